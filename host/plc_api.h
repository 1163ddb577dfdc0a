// The library's exports the host uses, resolved by name at run time from a
// library loaded by path. Filled on the main thread before any host thread
// starts; read-only afterwards.
#pragma once

#include <cstdint>
#include <string>

#include "malvik.h"

namespace host {

struct PlcApi {
    void *library = nullptr;

    int (*startPLC)(int, char **) = nullptr;
    void (*stopPLC)() = nullptr;
    int (*suspendDebug)(int) = nullptr;
    void (*resumeDebug)() = nullptr;
    void (*RegisterDebugVariable)(int32_t, const void *) = nullptr;
    void (*ResetDebugVariables)() = nullptr;
    int (*GetDebugData)(uint32_t *, uint32_t *, void **) = nullptr;
    int32_t (*FreeDebugData)() = nullptr;
    uint32_t (*GetLogCount)(uint8_t) = nullptr;
    uint32_t (*GetLogMessage)(uint8_t, uint32_t, char *, uint32_t, uint32_t *, int32_t *, int32_t *) = nullptr;
    void (*align_tick)(int32_t) = nullptr;
    const char *(*PythonIterator)(const char *, void **) = nullptr;
    void (*PLC_GetTime)(TimeSpec *) = nullptr;
    void (*for_each_variable)(VarRowFn) = nullptr;  // __for_each_variable_do
    uint32_t (*GenerateCRC32Sum)(const void *, uint32_t, uint32_t) = nullptr;
    // Cycle statistics; null with a library that keeps none.
    int (*cycle_stats_read)(malvik_cycle_stats *) = nullptr;
    uint64_t (*stats_percentile)(const malvik_duration_stats *, double) = nullptr;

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
