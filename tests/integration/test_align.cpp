// Tick alignment through the real library and its real timer: a host thread
// makes a sync event every 87 ms, calibrates, then aligns at every event; the
// cycle period and phase follow. Tolerances are wide for shared machines.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "dynlib.h"
#include "malvik.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Lib {
    void *h = nullptr;
    Lib() {
        std::string err;
        h = dynlib::open(std::string(MALVIK_BUILD_DIR) + "/" + MALVIK_LIBRARY_PATH, &err);
        EXPECT_NE(h, nullptr) << err;
    }
    ~Lib() { dynlib::close(h); }
    template <typename T>
    T fn(const char *name) {
        return dynlib::fn<T>(h, name);
    }
};

struct Event {
    Clock::time_point at;
    uint32_t tick;
    int64_t since_cycle_ns;  // from the current cycle's start to the event
};

TEST(RealAlign, CycleFollowsAn87msSyncEvent) {
    Lib lib;
    ASSERT_NE(lib.h, nullptr);
    auto start = lib.fn<int (*)(int, char **)>("startPLC");
    auto stop = lib.fn<void (*)()>("stopPLC");
    auto align = lib.fn<void (*)(int32_t)>("align_tick");
    auto get_time = lib.fn<void (*)(TimeSpec *)>("PLC_GetTime");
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
    const Event &a = events[settle];
    const Event &b = events.back();
    double period_ms = std::chrono::duration<double, std::milli>(b.at - a.at).count() / (b.tick - a.tick);
    // 4 cycles per 87 ms sync period: 21.75 ms, against 20 ms unaligned.
    EXPECT_GT(period_ms, 20.8);
    EXPECT_LT(period_ms, 24.0);

    // Phase lock: at each event the current cycle began a similar, short
    // time before it. Unaligned, that time would sweep the whole 20 ms.
    std::vector<int64_t> since;
    for (size_t i = settle; i < events.size(); ++i) since.push_back(events[i].since_cycle_ns / 1000000);
    std::vector<int64_t> sorted = since;
    std::sort(sorted.begin(), sorted.end());
    int64_t median = sorted[sorted.size() / 2];
    size_t near = static_cast<size_t>(std::count_if(since.begin(), since.end(), [&](int64_t ms) {
        return ms >= median - 4 && ms <= median + 4;
    }));
    std::string all;
    for (int64_t ms : since) all += std::to_string(ms) + " ";
    EXPECT_GE(near * 10, since.size() * 8) << "ms since cycle start at each event: " << all;
    EXPECT_LE(median, 12) << all;
    EXPECT_GE(median, 0) << all;
}

}  // namespace
