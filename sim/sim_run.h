// One simulation: loads a simulation library, runs its cycles in virtual
// time against a scenario, records, and reports the expectations that
// failed. Single-threaded: the library's own PLC thread only waits.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sim {

struct Options {
    std::string library;   // libmalvik-sim.so
    std::string varlist;   // empty: malvik-vars.txt beside the library
    std::string scenario;
    int64_t for_ns = -1;   // virtual run time; -1: up to the scenario's last time
    std::string vcd, csv;  // recordings, or empty
    bool json = false;     // JSON lines on standard output
    std::vector<std::string> trace;  // variables recorded; empty: all
};

// The virtual wall clock at the start: 2026-01-01 00:00:00 UTC, so that
// every run of a scenario sees the same dates and writes the same bytes.
constexpr int64_t START_EPOCH_MS = 1767225600000;

// Exit code: 0 all expectations held, 1 one failed (or the run failed),
// 2 bad scenario, options or library.
int run(const Options &options);

}  // namespace sim
