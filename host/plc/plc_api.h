// The library's exports the host uses, resolved by name at run time from a
// library loaded by path. Filled on the main thread before any host thread
// starts; read-only afterwards.
#pragma once

#include <cstdint>
#include <string>

#include "plc/dynlib.h"
#include "malvik.h"

namespace host {

// Each function has the type include/malvik.h declares for its export.
struct PlcApi {
    void *library = nullptr;

    MALVIK_EXPORT_T(startPLC) startPLC = nullptr;
    MALVIK_EXPORT_T(stopPLC) stopPLC = nullptr;
    MALVIK_EXPORT_T(suspendDebug) suspendDebug = nullptr;
    MALVIK_EXPORT_T(resumeDebug) resumeDebug = nullptr;
    MALVIK_EXPORT_T(RegisterDebugVariable) RegisterDebugVariable = nullptr;
    MALVIK_EXPORT_T(ResetDebugVariables) ResetDebugVariables = nullptr;
    MALVIK_EXPORT_T(GetDebugData) GetDebugData = nullptr;
    MALVIK_EXPORT_T(FreeDebugData) FreeDebugData = nullptr;
    MALVIK_EXPORT_T(GetLogCount) GetLogCount = nullptr;
    MALVIK_EXPORT_T(GetLogMessage) GetLogMessage = nullptr;
    MALVIK_EXPORT_T(align_tick) align_tick = nullptr;
    MALVIK_EXPORT_T(PythonIterator) PythonIterator = nullptr;
    MALVIK_EXPORT_T(PLC_GetTime) PLC_GetTime = nullptr;
    MALVIK_EXPORT_T(__for_each_variable_do) for_each_variable = nullptr;
    MALVIK_EXPORT_T(GenerateCRC32Sum) GenerateCRC32Sum = nullptr;
    // Cycle statistics; null with a library that keeps none.
    MALVIK_EXPORT_T(malvik_cycle_stats_read) cycle_stats_read = nullptr;
    MALVIK_EXPORT_T(malvik_cycle_early_read) cycle_early_read = nullptr;  // optional
    MALVIK_EXPORT_T(malvik_stats_percentile) stats_percentile = nullptr;
    // One-time writes; null with a library that has none.
    MALVIK_EXPORT_T(malvik_write_variables) write_variables = nullptr;

    char **PLC_ID = nullptr;
    uint32_t *tick = nullptr;                // __tick, written by the PLC thread
    const uint64_t *ticktime_ns = nullptr;   // common_ticktime__
    const uint32_t *greatest_tick = nullptr; // greatest_tick_count__
    const TimeSpec *current_time = nullptr;  // __CURRENT_TIME, the cycle's time stamp

    // Atomic read of the cycle counter.
    uint32_t load_tick() const { return __atomic_load_n(tick, __ATOMIC_ACQUIRE); }
    // Atomic read of the cycle's time stamp (the PLC thread stores it as
    // one aligned 64-bit word), in nanoseconds since 1970.
    int64_t load_current_time_ns() const;
    // The library's wall clock now, the clock of the cycle time stamps.
    int64_t now_ns() const;
};

// Loads the library and resolves every export above. False with a message
// naming the library and the first missing export.
bool load_plc_api(const std::string &path, PlcApi *api, std::string *error);
void unload_plc_api(PlcApi *api);

}  // namespace host
