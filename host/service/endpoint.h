// "[ADDRESS:]PORT" of the host's servers (--modbus, --http): the address
// defaults to 127.0.0.1, an IPv6 address comes in brackets, and port 0 picks
// a free one. Pure functions, main thread.
#pragma once

#include <cstdint>
#include <string>

namespace host {

// False with "OPTION WHERE: ..." when the address is empty or the port is
// not a number from 0 to 65535; hint is added to the port's message.
bool parse_endpoint(const std::string &option, const std::string &where, std::string *address, uint16_t *port,
                    std::string *error, const std::string &hint);

}  // namespace host
