// Tick alignment through the real library and its real timer: a host thread
// makes a sync event every 87 ms, calibrates, then aligns at every event; the
// cycle period and phase follow. Tolerances are wide for shared machines.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "plc/dynlib.h"
#include "malvik.h"
#include "../support/real_lib.h"

namespace {

using Clock = std::chrono::steady_clock;

using test_support::Lib;

struct Event {
    Clock::time_point at;
    uint32_t tick;
    int64_t since_cycle_ns;  // from the current cycle's start to the event
};

TEST(RealAlign, CycleFollowsAn87msSyncEvent) {
    Lib lib;
    ASSERT_NE(lib.h, nullptr);
    auto start = MALVIK_EXPORT(lib.h, startPLC);
    auto stop = MALVIK_EXPORT(lib.h, stopPLC);
    auto align = MALVIK_EXPORT(lib.h, align_tick);
    auto get_time = MALVIK_EXPORT(lib.h, PLC_GetTime);
    auto *tick = static_cast<uint32_t *>(dynlib::symbol(lib.h, "__tick"));
    // The cycle stamp is published as one aligned 64-bit word.
    auto *stamp = static_cast<uint64_t *>(dynlib::symbol(lib.h, "__CURRENT_TIME"));
    ASSERT_TRUE(start && stop && align && get_time && tick && stamp);
    ASSERT_EQ(start(0, nullptr), 0);

    const auto sync = std::chrono::milliseconds(87);
    const int calibration_events = 10;
    const int aligned_events = 50;  // about 4.4 s
    std::vector<Event> events;
    // Absolute-time periodic sleep: the events do not drift with the
    // thread's wake-up latency.
    Clock::time_point next = Clock::now() + sync;
    for (int i = 0; i < calibration_events + aligned_events; ++i) {
        std::this_thread::sleep_until(next);
        next += sync;
        if (i < calibration_events) {
            align(-1);
            continue;
        }
        TimeSpec now;
        get_time(&now);
        uint64_t bits = __atomic_load_n(stamp, __ATOMIC_ACQUIRE);
        TimeSpec cycle;
        std::memcpy(&cycle, &bits, sizeof cycle);
        events.push_back({Clock::now(), __atomic_load_n(tick, __ATOMIC_ACQUIRE),
                          (static_cast<int64_t>(now.tv_sec) - cycle.tv_sec) * 1000000000 + now.tv_nsec -
                              cycle.tv_nsec});
        align(0);
    }
    stop();

    // Skip the first aligned events while the phase settles.
    const size_t settle = 10;
    std::string trace = "ms since cycle start / cycles since the last event:";
    for (size_t i = settle; i < events.size(); ++i)
        trace += " " + std::to_string(events[i].since_cycle_ns / 1000000) + "/" +
                 std::to_string(events[i].tick - events[i - 1].tick);
    const Event &a = events[settle];
    const Event &b = events.back();
    double period_ms = std::chrono::duration<double, std::milli>(b.at - a.at).count() / (b.tick - a.tick);
    // Four cycles per 87 ms sync period make 21.75 ms, against 20 ms when
    // not aligned. At phase 0 the cycle due at an event falls together with
    // the re-arming made at that event; the expiry that has already released
    // the PLC thread is kept, so no sync period loses a cycle. Wide bounds
    // for a loaded machine.
    EXPECT_GT(period_ms, 20.8) << trace;
    EXPECT_LT(period_ms, 24.5) << trace;

    // Phase lock: at each event a cycle has just started or is just due, so
    // the time since the current cycle's start is near 0 or near a period.
    // Unaligned it would sweep the whole 20 ms.
    size_t near = 0;
    for (size_t i = settle; i < events.size(); ++i) {
        int64_t ms = events[i].since_cycle_ns / 1000000;
        if (ms <= 5 || (ms >= 17 && ms <= 30)) ++near;
    }
    EXPECT_GE(near * 10, (events.size() - settle) * 7) << trace;
}

}  // namespace
