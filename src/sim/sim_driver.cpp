// Cycle driver of the simulation library: the host's thread runs each cycle
// itself in virtual time, in place of the PLC thread, which waits on a
// timer that the deterministic backend never fires. Built into
// libmalvik-sim only, beside the deterministic backend.
#include "malvik_sim.h"
#include "platform/platform.h"
#include "platform/platform_test.h"
#include "plc_retain.h"
#include "plc_stats.h"

namespace {
// Set once the PLC thread is known to wait on the timer: from then on this
// thread alone runs cycles and keeps the statistics (the backend's lock
// orders its writes before ours).
bool sim_plc_thread_parked = false;

int64_t sim_period_ms() {
    uint64_t ms = common_ticktime__ / 1000000u;
    return ms == 0 ? 1 : static_cast<int64_t>(ms);
}
}  // namespace

void malvik_sim_set_clock(int64_t epoch_ms) {
    int64_t seconds = epoch_ms / 1000, ms = epoch_ms % 1000;
    if (ms < 0) {
        ms += 1000;
        --seconds;
    }
    testplat::set_clock(static_cast<int32_t>(seconds), static_cast<int32_t>(ms));
}

int64_t malvik_sim_clock_ms() {
    int32_t seconds = 0, ms = 0;
    plat_wall_clock(&seconds, &ms);
    return int64_t(seconds) * 1000 + ms;
}

uint32_t malvik_sim_cycle() {
    if (!sim_plc_thread_parked) {
        sim_plc_thread_parked = testplat::wait_for_timer_waiter();
        // This thread runs the cycles now: its saves go to the background
        // worker as the PLC thread's do, instead of waiting for the file.
        retain_background_saves(true);
    }
    int64_t period = sim_period_ms();
    testplat::advance_clock_ms(period);
    testplat::advance_mono_ns(period * 1000000);
    // Woken exactly on time: the virtual timer is never late.
    int64_t woke = plat_mono_ns();
    PLC_timer_notify();
    plc_stats_cycle(woke, plat_mono_ns(), true);
    return __atomic_load_n(&__tick, __ATOMIC_ACQUIRE);
}
