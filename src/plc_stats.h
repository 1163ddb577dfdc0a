// Cycle statistics: kept by the PLC thread, read lock-free by any thread
// through the malvik_cycle_stats_* exports. This header holds the pieces
// the cycle path calls (plc_stats.cpp holds the state and the exports) and
// the histogram arithmetic, which the benchmark reuses for its reference
// loop so that both sides are binned alike.
#pragma once

#include <cstdint>

#include "malvik.h"

// Histogram bucket of a duration: values below 8 ns have a bucket each;
// above, every power of two is split into eight equal steps. The last
// bucket takes everything beyond its floor.
inline uint32_t plc_stats_bucket(uint64_t ns) {
    if (ns < 8) return static_cast<uint32_t>(ns);
    uint32_t octave = 63u - static_cast<uint32_t>(__builtin_clzll(ns));  // >= 3
    uint32_t step = static_cast<uint32_t>(ns >> (octave - 3)) & 7u;
    uint32_t b = (octave - 2) * 8 + step;
    return b < MALVIK_STATS_BUCKETS ? b : MALVIK_STATS_BUCKETS - 1;
}

// Smallest duration of a bucket.
inline uint64_t plc_stats_bucket_floor(uint32_t b) {
    if (b < 8) return b;
    uint32_t octave = b / 8 + 2;
    return (8ull + (b & 7u)) << (octave - 3);
}

// Adds one duration to a record owned by one writer thread. Stores are
// release stores so that a reader that sees one of them also sees the odd
// sequence word written before it (a sequence lock without fences).
inline void plc_stats_add(malvik_duration_stats *d, uint64_t ns) {
    uint64_t n = __atomic_load_n(&d->count, __ATOMIC_RELAXED);
    if (n == 0 || ns < __atomic_load_n(&d->min_ns, __ATOMIC_RELAXED)) __atomic_store_n(&d->min_ns, ns, __ATOMIC_RELEASE);
    if (ns > __atomic_load_n(&d->max_ns, __ATOMIC_RELAXED)) __atomic_store_n(&d->max_ns, ns, __ATOMIC_RELEASE);
    __atomic_store_n(&d->count, n + 1, __ATOMIC_RELEASE);
    __atomic_store_n(&d->sum_ns, __atomic_load_n(&d->sum_ns, __ATOMIC_RELAXED) + ns, __ATOMIC_RELEASE);
    uint64_t *h = &d->histogram[plc_stats_bucket(ns)];
    __atomic_store_n(h, __atomic_load_n(h, __ATOMIC_RELAXED) + 1, __ATOMIC_RELEASE);
}

// ---- Called by the runtime core ----

// PLC_SetTimer, on the arming host thread, just before the timer is armed:
// the first expiry is due at first_due_ns (plat_mono_ns time), then every
// period_ns. Several host threads may arm; the PLC thread never waits for
// them.
void plc_stats_armed(int64_t first_due_ns, int64_t period_ns);
// PlcLoop, on the PLC thread as it starts: a fresh set of statistics.
void plc_stats_begin();
// PlcLoop, on the PLC thread after each cycle: it woke at woke_ns (for a
// timer expiry when timed is true, else after the failed wait of the stop)
// and finished at done_ns.
void plc_stats_cycle(int64_t woke_ns, int64_t done_ns, bool timed);
