// The library's cycle statistics as the host shows and records them: read
// through the optional malvik_cycle_stats exports (a library without them
// simply has none), summarised for the live view's status line and the
// final summary, and written as JSON for --stats.
#pragma once

#include <cstdint>
#include <string>

#include "modbus/modbus_stats.h"
#include "plc/plc_api.h"

namespace host {

struct DurationFigures {
    uint64_t count = 0, min_ns = 0, mean_ns = 0, max_ns = 0, p50_ns = 0, p99_ns = 0, p999_ns = 0;
};

struct CycleFigures {
    bool available = false;  // the library keeps statistics
    uint64_t cycles = 0;     // cycles run
    uint64_t lost = 0;       // timer expiries that got no cycle
    uint64_t overruns = 0;   // cycles that started after the next was due
    uint64_t period_ns = 0;
    DurationFigures wake;  // wake-up latency against the due time (an early one as 0)
    DurationFigures early;  // how early the early wake-ups came (count: how many)
    DurationFigures exec;  // cycle execution time
};

CycleFigures read_cycle_figures(const PlcApi &api);

// "850 ns", "12.3 us", "4.56 ms", "1.20 s".
std::string duration_text(uint64_t ns);

// "cycles 1234, lost 0, overruns 0, wake p50 12.3 us p99 40.1 us max 80.0 us,
// exec max 3.10 us"; empty when the library keeps no statistics.
std::string cycle_status(const CycleFigures &f);

// What else goes into the --stats file beside the library's figures.
struct StatsContext {
    double elapsed_s = 0;
    bool final = false;  // written after the stop
    uint32_t tick = 0;
    uint64_t samples = 0;
    uint64_t samples_missed = 0;
    bool modbus = false;  // the Modbus TCP server runs
    ModbusStats modbus_stats = {};
    uint64_t swaps = 0;  // program swaps done
};

// The figures as one JSON document.
std::string stats_json(const CycleFigures &f, const StatsContext &c);
// Writes stats_json to path through a temporary file renamed over it, so a
// reader never sees half a document. False with a message on failure.
bool write_stats_file(const std::string &path, const CycleFigures &f, const StatsContext &c, std::string *error);

}  // namespace host
