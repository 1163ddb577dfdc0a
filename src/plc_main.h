// Internal helpers of the runtime core shared with the other modules:
// lock-free access to the data the PLC thread publishes every cycle.
#pragma once

#include <cstdint>
#include <cstring>

#include "malvik.h"

using plc_u64_alias = uint64_t __attribute__((may_alias));

// The cycle time stamp as one 64-bit word, so a reader on another thread
// always gets both fields of the same cycle.
inline TimeSpec plc_load_current_time() {
    uint64_t bits = __atomic_load_n(reinterpret_cast<plc_u64_alias *>(&__CURRENT_TIME), __ATOMIC_ACQUIRE);
    TimeSpec t;
    std::memcpy(&t, &bits, sizeof t);
    return t;
}

inline void plc_store_current_time(const TimeSpec &t) {
    uint64_t bits;
    std::memcpy(&bits, &t, sizeof bits);
    __atomic_store_n(reinterpret_cast<plc_u64_alias *>(&__CURRENT_TIME), bits, __ATOMIC_RELEASE);
}

inline uint32_t plc_load_tick() { return __atomic_load_n(&__tick, __ATOMIC_ACQUIRE); }

inline int32_t plc_load_shutdown() { return __atomic_load_n(&PLC_shutdown, __ATOMIC_ACQUIRE); }
