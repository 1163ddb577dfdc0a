// Cycle statistics on the deterministic backend: the test sets the
// monotonic clock before each expiry it fires, so every wake-up latency,
// execution time, overrun and lost expiry is known exactly; re-arming with
// PLC_SetTimer moves the due times. Also the histogram arithmetic, the
// reset, and a reader that must always get one consistent set.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "malvik.h"
#include "platform/platform_test.h"
#include "plc_stats.h"

namespace {

constexpr int64_t kMs = 1000000;
constexpr int64_t kUs = 1000;

malvik_cycle_stats read_stats() {
    malvik_cycle_stats s;
    EXPECT_EQ(malvik_cycle_stats_read(&s), 0);
    return s;
}

uint64_t histogram_total(const malvik_duration_stats &d) {
    uint64_t n = 0;
    for (uint64_t h : d.histogram) n += h;
    return n;
}

// A started PLC with the default 20 ms period, armed at mono time `armed`:
// the first expiry is due at armed + 20 ms.
class Stats : public testing::Test {
protected:
    int64_t armed = 0;
    void SetUp() override {
        armed = testplat::mono_ns();
        ASSERT_EQ(common_ticktime__, uint64_t(20 * kMs));
        ASSERT_EQ(startPLC(0, nullptr), 0);
        ASSERT_TRUE(testplat::wait_for_timer_waiter());  // the PLC thread has taken the arming
    }
    void TearDown() override { stopPLC(); }
    // Fires one expiry with the clock at `at` and waits for its cycle.
    static void wake_at(int64_t at) {
        testplat::set_mono_ns(at);
        ASSERT_TRUE(testplat::step());
    }
    int64_t due(int n) const { return armed + 20 * kMs * n; }  // n = 1: first expiry
};

TEST_F(Stats, LatencyAgainstTheDueTimesOfTheArming) {
    wake_at(due(1) + 30 * kUs);
    wake_at(due(2) + 10 * kUs);
    wake_at(due(3) + 50 * kUs);
    malvik_cycle_stats s = read_stats();
    EXPECT_EQ(s.cycles, 3u);
    EXPECT_EQ(s.period_ns, uint64_t(20 * kMs));
    EXPECT_EQ(s.wake_latency.count, 3u);
    EXPECT_EQ(s.wake_latency.min_ns, uint64_t(10 * kUs));
    EXPECT_EQ(s.wake_latency.max_ns, uint64_t(50 * kUs));
    EXPECT_EQ(s.wake_latency.mean_ns, uint64_t(30 * kUs));
    EXPECT_EQ(s.wake_latency.sum_ns, uint64_t(90 * kUs));
    EXPECT_EQ(s.wake_latency.histogram[plc_stats_bucket(30 * kUs)], 1u);
    EXPECT_EQ(histogram_total(s.wake_latency), 3u);
    EXPECT_EQ(s.overruns, 0u);
    EXPECT_EQ(s.lost_expiries, 0u);
    EXPECT_EQ(s.exec_time.count, 3u);
    EXPECT_EQ(s.exec_time.max_ns, 0u) << "the clock stood still during each cycle";
}

// An early wake-up (a timer that fires before its due time, as under Wine
// at 1 ms) counts as on time in the latency, and how early it came is kept
// beside, so a p50 of 0 no longer hides it; a reset empties both.
TEST_F(Stats, EarlyWakeUpsAreKeptBesideTheLatency) {
    wake_at(due(1) - 300 * kUs);
    wake_at(due(2) + 20 * kUs);
    wake_at(due(3) - 100 * kUs);
    malvik_cycle_stats s = read_stats();
    EXPECT_EQ(s.wake_latency.count, 3u);
    EXPECT_EQ(s.wake_latency.min_ns, 0u);
    EXPECT_EQ(s.wake_latency.max_ns, uint64_t(20 * kUs));
    malvik_duration_stats early;
    ASSERT_EQ(malvik_cycle_early_read(&early), 0);
    EXPECT_EQ(early.count, 2u);
    EXPECT_EQ(early.min_ns, uint64_t(100 * kUs));
    EXPECT_EQ(early.max_ns, uint64_t(300 * kUs));
    EXPECT_EQ(early.mean_ns, uint64_t(200 * kUs));
    EXPECT_EQ(histogram_total(early), 2u);
    EXPECT_EQ(malvik_cycle_early_read(nullptr), 1);
    malvik_cycle_stats_reset();
    ASSERT_EQ(malvik_cycle_early_read(&early), 0);
    EXPECT_EQ(early.count, 0u);
}

TEST_F(Stats, LateCycleIsAnOverrunAndTheExpiriesItCoveredAreLost) {
    wake_at(due(1) + 5 * kUs);
    // The second cycle starts 50 ms late: the expiries at due(3) and due(4)
    // fell while the timer was already signalled.
    wake_at(due(2) + 50 * kMs);
    // The schedule goes on at due(5).
    wake_at(due(5) + 7 * kUs);
    malvik_cycle_stats s = read_stats();
    EXPECT_EQ(s.cycles, 3u);
    EXPECT_EQ(s.overruns, 1u);
    EXPECT_EQ(s.lost_expiries, 2u);
    EXPECT_EQ(s.wake_latency.max_ns, uint64_t(50 * kMs));
    EXPECT_EQ(s.wake_latency.min_ns, uint64_t(5 * kUs));
}

TEST_F(Stats, StartingExactlyWhenTheNextIsDueIsAnOverrun) {
    wake_at(due(2));  // one period late: due(1)'s cycle never ran alone
    malvik_cycle_stats s = read_stats();
    EXPECT_EQ(s.overruns, 1u);
    EXPECT_EQ(s.lost_expiries, 1u);
    wake_at(due(3) + 1);
    EXPECT_EQ(read_stats().overruns, 1u);
}

TEST_F(Stats, RearmingMovesTheDueTimesAndAKeptExpiryOfTheOldScheduleCountsAgainstIt) {
    wake_at(due(1) + 2 * kUs);
    // Re-armed while the PLC thread waits: first expiry 5 ms later, then
    // every 10 ms.
    testplat::set_mono_ns(due(1) + 4 * kMs);
    int64_t rearmed = testplat::mono_ns();
    PLC_SetTimer(5 * kMs, 10 * kMs);
    wake_at(rearmed + 5 * kMs + 3 * kUs);
    wake_at(rearmed + 15 * kMs + 4 * kUs);
    // An expiry of the old schedule that the re-arm kept: due at T, the
    // re-arm comes 1 us later and its own first expiry only 8 ms after.
    int64_t old_due = rearmed + 25 * kMs;
    testplat::set_mono_ns(old_due + 1 * kUs);
    PLC_SetTimer(8 * kMs, 10 * kMs);
    wake_at(old_due + 6 * kUs);
    wake_at(old_due + 1 * kUs + 8 * kMs + 9 * kUs);
    malvik_cycle_stats s = read_stats();
    EXPECT_EQ(s.cycles, 5u);
    EXPECT_EQ(s.period_ns, uint64_t(10 * kMs));
    EXPECT_EQ(s.wake_latency.count, 5u);
    EXPECT_EQ(s.wake_latency.sum_ns, uint64_t((2 + 3 + 4 + 6 + 9) * kUs));
    EXPECT_EQ(s.wake_latency.max_ns, uint64_t(9 * kUs));
    EXPECT_EQ(s.overruns, 0u);
    EXPECT_EQ(s.lost_expiries, 0u);
}

TEST_F(Stats, RearmingDuringACycleMeasuresThatCycleAgainstTheOldSchedule) {
    // The test thread re-arms between the expiry and the cycle's end, as a
    // sync thread may: here before firing, with the clock already past the
    // old due time, so the cycle ends after the re-arm.
    testplat::set_mono_ns(due(1) + 3 * kUs);
    PLC_SetTimer(10 * kMs, 20 * kMs);
    wake_at(due(1) + 3 * kUs);
    wake_at(due(1) + 3 * kUs + 10 * kMs + 1 * kUs);
    malvik_cycle_stats s = read_stats();
    EXPECT_EQ(s.wake_latency.sum_ns, uint64_t(4 * kUs));
    EXPECT_EQ(s.overruns, 0u);
}

TEST_F(Stats, ExecutionTimeFromWakeUpToTheEndOfTheCycle) {
    testplat::set_mono_step(3 * kUs);  // each clock read moves it on
    wake_at(due(1));
    testplat::set_mono_step(0);
    malvik_cycle_stats s = read_stats();
    EXPECT_EQ(s.exec_time.count, 1u);
    EXPECT_EQ(s.exec_time.min_ns, uint64_t(3 * kUs));
    EXPECT_EQ(s.wake_latency.max_ns, 0u);
}

TEST_F(Stats, ResetGivesAnEmptySetAtOnceAndCountsFromTheNextCycle) {
    wake_at(due(1) + kUs);
    wake_at(due(2) + 2 * kUs);
    malvik_cycle_stats_reset();
    malvik_cycle_stats s = read_stats();
    EXPECT_EQ(s.cycles, 0u);
    EXPECT_EQ(s.wake_latency.count, 0u);
    EXPECT_EQ(s.period_ns, 0u);
    wake_at(due(3) + 4 * kUs);
    s = read_stats();
    EXPECT_EQ(s.cycles, 1u);
    EXPECT_EQ(s.wake_latency.min_ns, uint64_t(4 * kUs));
    EXPECT_EQ(histogram_total(s.wake_latency), 1u);
}

TEST(StatsLifecycle, StopCycleCountsWithoutLatencyAndARestartBeginsAfresh) {
    ASSERT_EQ(startPLC(0, nullptr), 0);
    ASSERT_TRUE(testplat::step());
    ASSERT_TRUE(testplat::step());
    stopPLC();
    malvik_cycle_stats s = read_stats();
    EXPECT_EQ(s.cycles, 3u) << "two timed cycles and the last one of the stop";
    EXPECT_EQ(s.wake_latency.count, 2u);
    EXPECT_EQ(s.exec_time.count, 3u);
    EXPECT_EQ(testplat::thread_precision_calls(), 1) << "the PLC thread asks for precise wake-ups as it starts";
    EXPECT_GE(testplat::timer_resolution_raises(), 1);
    ASSERT_EQ(startPLC(0, nullptr), 0);
    ASSERT_TRUE(testplat::wait_for_timer_waiter());
    EXPECT_EQ(read_stats().cycles, 0u);
    stopPLC();
    EXPECT_EQ(read_stats().cycles, 1u);
    EXPECT_EQ(testplat::thread_precision_calls(), 2);
}

TEST(StatsRead, NullIsRefused) {
    EXPECT_EQ(malvik_cycle_stats_read(nullptr), 1);
    EXPECT_EQ(malvik_stats_percentile(nullptr, 0.5), 0u);
}

// Every duration falls in the bucket whose floor is at most it and whose
// successor's floor is above it; floors grow by at most 1/8 per bucket.
TEST(StatsHistogram, BucketsCoverEveryDurationInEighthsOfAPowerOfTwo) {
    std::vector<uint64_t> values = {0, 1, 7, 8, 9, 15, 16, 17, 31, 32, 1000, 1023, 1024, 99999, 1ull << 38};
    for (uint64_t v = 1; v < (1ull << 39); v = v * 3 + 1) values.push_back(v);
    for (uint64_t v : values) {
        uint32_t b = plc_stats_bucket(v);
        ASSERT_LT(b, uint32_t(MALVIK_STATS_BUCKETS)) << v;
        EXPECT_LE(plc_stats_bucket_floor(b), v) << v;
        if (b + 1 < MALVIK_STATS_BUCKETS) {
            EXPECT_GT(plc_stats_bucket_floor(b + 1), v) << v;
        }
    }
    for (uint32_t b = 8; b + 1 < MALVIK_STATS_BUCKETS; ++b) {
        uint64_t lo = plc_stats_bucket_floor(b), hi = plc_stats_bucket_floor(b + 1);
        EXPECT_LE((hi - lo) * 8, lo) << b;
    }
    EXPECT_EQ(plc_stats_bucket(UINT64_MAX), uint32_t(MALVIK_STATS_BUCKETS - 1));
}

TEST(StatsHistogram, PercentilesOfAKnownSet) {
    malvik_duration_stats d{};
    for (uint64_t v = 1; v <= 1000; ++v) plc_stats_add(&d, v * kUs);  // 1 us .. 1 ms
    EXPECT_EQ(d.count, 1000u);
    EXPECT_EQ(d.min_ns, uint64_t(kUs));
    EXPECT_EQ(d.max_ns, uint64_t(1000 * kUs));
    struct Case {
        double fraction;
        double expected_ns;
    } cases[] = {{0.5, 500 * kUs}, {0.9, 900 * kUs}, {0.99, 990 * kUs}, {0.01, 10 * kUs}};
    for (const Case &c : cases) {
        double got = static_cast<double>(malvik_stats_percentile(&d, c.fraction));
        EXPECT_NEAR(got, c.expected_ns, c.expected_ns * 0.05) << c.fraction;
    }
    EXPECT_EQ(malvik_stats_percentile(&d, 0), uint64_t(kUs));
    EXPECT_EQ(malvik_stats_percentile(&d, 1), uint64_t(1000 * kUs));
    malvik_duration_stats empty{};
    EXPECT_EQ(malvik_stats_percentile(&empty, 0.5), 0u);
}

// A reader on another thread while cycles run: every set it gets is whole
// (each cycle adds to every field together), never a mix of two cycles.
TEST(StatsRead, ConcurrentReaderAlwaysGetsOneConsistentSet) {
    ASSERT_EQ(startPLC(0, nullptr), 0);
    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    std::atomic<uint64_t> reads{0};
    std::thread reader([&] {
        malvik_cycle_stats s;
        while (!done.load()) {
            malvik_cycle_stats_read(&s);
            reads.fetch_add(1);
            bool whole = s.exec_time.count == s.cycles && s.wake_latency.count == s.cycles &&
                         histogram_total(s.wake_latency) == s.cycles && histogram_total(s.exec_time) == s.cycles &&
                         s.wake_latency.sum_ns == s.cycles * 1000;
            if (!whole) torn.fetch_add(1);
        }
    });
    int64_t armed = testplat::mono_ns();
    for (int n = 1; n <= 300; ++n) {
        testplat::set_mono_ns(armed + 20 * kMs * n + 1000);
        ASSERT_TRUE(testplat::step());
    }
    while (reads.load() < 100) std::this_thread::yield();
    done = true;
    reader.join();
    EXPECT_EQ(torn.load(), 0);
    EXPECT_EQ(read_stats().cycles, 300u);
    stopPLC();
}

}  // namespace
