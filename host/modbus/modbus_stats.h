// Counts of the Modbus TCP server, for the live view, the summary and the
// --stats file.
#pragma once

#include <cstdint>
#include <string>

namespace host {

struct ModbusStats {
    uint64_t clients = 0;     // connected now
    uint64_t accepted = 0;    // connections served since start
    uint64_t refused = 0;     // connections closed at once: too many clients
    uint64_t requests = 0;    // requests answered, exceptions included
    uint64_t exceptions = 0;  // requests answered with an exception
    uint64_t dropped = 0;     // connections closed for a malformed frame or an idle timeout
};

// One line for the live view and the summary.
std::string format_modbus_stats(const ModbusStats &s);

}  // namespace host
