// Tick alignment on the deterministic backend: the test sets the wall clock,
// the cycle's time stamp and __tick, calls align_tick on the test thread and
// reads back both the raw values handed to PLC_SetTimer and the arming made.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>

#include "malvik.h"
#include "platform/platform.h"
#include "platform/platform_test.h"
#include "../support/align_probe.h"
#include "cell_access.h"

namespace {

constexpr int32_t kBaseSec = 1000;

// Clock and cycle stamps in milliseconds since kBaseSec (may be negative).
TimeSpec stamp(int64_t ms) {
    int64_t total = kBaseSec * 1000LL + ms;
    return {static_cast<int32_t>(total / 1000), static_cast<int32_t>(total % 1000) * 1000000};
}
void clock_at(int64_t ms) {
    TimeSpec t = stamp(ms);
    testplat::set_clock(t.tv_sec, t.tv_nsec / 1000000);
}
void cycle_at(int64_t ms) { plc_store_current_time(stamp(ms)); }

// An alignment call at ms whose current cycle started elapsed_ms earlier.
void align_at(int64_t ms, int64_t elapsed_ms, int32_t phase) {
    clock_at(ms);
    cycle_at(ms - elapsed_ms);
    align_tick(phase);
}
// A calibration of n sync periods: n calls, the first at start_ms. The
// alignment call that ends it is left to the caller.
void calibrate(int64_t start_ms, int n) {
    for (int i = 0; i < n; ++i) {
        clock_at(start_ms + i);
        align_tick(-1);
    }
}

class Align : public ::testing::Test {
protected:
    void SetUp() override {
        // The timer the cycle driver would create; no PLC thread is needed.
        PLC_timer = plat_timer_create();
        ASSERT_NE(PLC_timer, nullptr);
        testplat::clear_armings();
    }
    void TearDown() override { plat_timer_close(PLC_timer); }
    static size_t armed() { return testplat::armings().size(); }
    static testplat::Arming last() { return testplat::armings().back(); }
};

// ---- Known answers, from calibration to arming ----

struct Example {
    const char *name;
    uint64_t T;
    int n;           // sync periods in the calibration
    int64_t span_ms; // first calibration call to the alignment call ending it
    uint32_t tick;
    int32_t phase;
    int64_t elapsed_ms;
    int64_t Tsync;
    int32_t Nticks;
    int64_t FreqCorr;
    int64_t first_delay;
    int64_t interval;
    int64_t delay_100ns;
    uint32_t period_ms;
};

void PrintTo(const Example &e, std::ostream *os) { *os << e.name; }

class AlignExample : public Align, public ::testing::WithParamInterface<Example> {};

TEST_P(AlignExample, CalibratesAndArms) {
    const Example &e = GetParam();
    common_ticktime__ = e.T;
    __tick = e.tick;
    calibrate(0, e.n);
    EXPECT_EQ(armed(), 0u) << "calibration calls leave the timer alone";
    align_at(e.span_ms, e.elapsed_ms, e.phase);

    AlignView v = plc_align_view();
    EXPECT_EQ(v.calibration_count, -2);
    EXPECT_EQ(v.Tsync, e.Tsync);
    EXPECT_EQ(v.Nticks, e.Nticks);
    EXPECT_EQ(v.FreqCorr, e.FreqCorr);
    EXPECT_EQ(static_cast<int64_t>(align_recorder::last().first_delay), e.first_delay);
    EXPECT_EQ(static_cast<int64_t>(align_recorder::last().interval), e.interval);
    ASSERT_EQ(armed(), 1u);
    EXPECT_EQ(last().delay_100ns, e.delay_100ns);
    EXPECT_EQ(last().period_ms, e.period_ms);
}

// The sub-cycle rows run with last_tick below __tick, as after an earlier
// alignment at tick 4. "n1" is a single calibration call: Tsync is the time
// from it to the alignment call.
INSTANTIATE_TEST_SUITE_P(
    KnownAnswers, AlignExample,
    ::testing::Values(
        Example{"multi_n5_phase50", 20000000, 5, 435, 1, 50, 6, 87000000, 4, 7000000, 14531250, 20531250, 145312, 20},
        Example{"multi_one_tick_phase20", 20000000, 2, 55, 1, 20, 3, 27500000, 1, 7500000, 22000000, 27500000, 220000,
                27},
        Example{"sub_n10_phase25", 20000000, 10, 80, 5, 25, 5, 8000000, 0, 4000000, 22000000, 27000000, 220000, 27},
        Example{"sub_T_multiple_of_Tsync", 16000000, 2, 16, 1, 0, 0, 8000000, 0, 8000000, 24000000, 24000000, 240000,
                24},
        Example{"multi_n1_phase0", 20000000, 1, 87, 1, 0, 0, 87000000, 4, 7000000, 21750000, 21750000, 217500, 21}),
    [](const ::testing::TestParamInfo<Example> &row) { return std::string(row.param.name); });

// ---- Calibration states ----

TEST_F(Align, AlignmentBeforeAnyCalibrationDoesNothing) {
    __tick = 3;
    align_at(100, 5, 0);
    align_at(200, 5, 50);
    AlignView v = plc_align_view();
    EXPECT_EQ(v.calibration_count, -1);
    EXPECT_EQ(v.Tsync, 0);
    EXPECT_EQ(v.last_tick, 0u);
    EXPECT_EQ(armed(), 0u);
}

TEST_F(Align, RecalibrationKeepsOldValuesUntilItEndsFromTheNewBegin) {
    calibrate(0, 1);
    align_at(87, 0, 0);
    ASSERT_EQ(plc_align_view().Tsync, 87000000);
    ASSERT_EQ(armed(), 1u);

    calibrate(1000, 1);
    AlignView v = plc_align_view();
    EXPECT_EQ(v.calibration_count, 0);
    EXPECT_EQ(v.cal_begin.tv_sec, kBaseSec + 1);
    EXPECT_EQ(v.Tsync, 87000000);
    EXPECT_EQ(v.Nticks, 4);
    EXPECT_EQ(armed(), 1u);

    // 55 ms from the new begin, not from the first calibration.
    align_at(1055, 0, 0);
    v = plc_align_view();
    EXPECT_EQ(v.calibration_count, -2);
    EXPECT_EQ(v.Tsync, 55000000);
    EXPECT_EQ(v.Nticks, 2);
    EXPECT_EQ(v.FreqCorr, 15000000);
    EXPECT_EQ(align_recorder::last().first_delay, 27500000u);
    EXPECT_EQ(align_recorder::last().interval, 27500000u);
    ASSERT_EQ(armed(), 2u);
    EXPECT_EQ(last().period_ms, 27u);
}

// All calls within one clock millisecond give no period: the calibration
// stays open, the failed call counting as a sync event, and the previous
// results stay until a measurable span ends it.
TEST_F(Align, CalibrationWithinOneMillisecondStaysOpen) {
    calibrate(0, 1);
    align_at(87, 0, 0);
    calibrate(500, 1);
    align_at(500, 0, 0);
    AlignView v = plc_align_view();
    EXPECT_EQ(v.calibration_count, 1);
    EXPECT_EQ(v.Tsync, 87000000);
    EXPECT_EQ(armed(), 1u);

    align_at(500 + 2 * 43, 0, 0);  // two sync periods since the begin
    v = plc_align_view();
    EXPECT_EQ(v.calibration_count, -2);
    EXPECT_EQ(v.Tsync, 43000000);
    EXPECT_EQ(v.Nticks, 2);
    EXPECT_EQ(armed(), 2u);
}

TEST_F(Align, ClockGoingBackRestartsTheCalibration) {
    calibrate(1000, 3);
    align_at(400, 0, 0);
    AlignView v = plc_align_view();
    EXPECT_EQ(v.calibration_count, 0);
    EXPECT_EQ(v.cal_begin.tv_nsec, 400000000);
    EXPECT_EQ(v.Tsync, 0);
    EXPECT_EQ(armed(), 0u);

    align_at(487, 0, 0);
    EXPECT_EQ(plc_align_view().Tsync, 87000000);
    EXPECT_EQ(armed(), 1u);
}

// ---- Alignment ----

TEST_F(Align, SubCycleAlignsAtMostOncePerTickAndNotAfterAWrap) {
    calibrate(0, 1);  // Tsync 8 ms: sub-cycle mode with T = 20 ms
    struct Step {
        uint32_t tick;
        bool arms;
    };
    // A tick that wrapped to a smaller value (modulo or at 2^32) aligns
    // nothing until it passes the last aligned tick again.
    const Step steps[] = {{5, true},  {5, false},          {6, true},  {1, false}, {6, false},
                          {7, true},  {0xFFFFFFFFu, true}, {0, false}, {1, false}};
    int64_t ms = 8;
    size_t expected = 0;
    for (const Step &s : steps) {
        __tick = s.tick;
        align_at(ms, 5, 25);
        ms += 8;
        if (s.arms) ++expected;
        EXPECT_EQ(armed(), expected) << "tick " << s.tick;
        if (s.arms) {
            EXPECT_EQ(plc_align_view().last_tick, s.tick);
            EXPECT_EQ(last().delay_100ns, 220000);
            EXPECT_EQ(last().period_ms, 27u);
        }
    }
    EXPECT_EQ(plc_align_view().last_tick, 0xFFFFFFFFu);
}

TEST_F(Align, NegativeFirstDelayArmsAtOnce) {
    calibrate(0, 1);
    // The cycle has run 30 ms: Q = 20 + (30 + 7) / 4 = 29.25 ms, 0.75 ms ago.
    align_at(87, 30, 0);
    EXPECT_EQ(static_cast<int64_t>(align_recorder::last().first_delay), -750000);
    EXPECT_EQ(align_recorder::last().interval, 29250000u);
    ASSERT_EQ(armed(), 1u);
    EXPECT_EQ(last().delay_100ns, 0);
    EXPECT_EQ(last().period_ms, 29u);
}

// At phase 0 an event that comes just before a cycle is due (21 ms into a
// 21.75 ms period) is early for that cycle: the cycle keeps its time, 0.75 ms
// on, and the period is corrected from it, Q = 20 + (-0.75 + 7) / 4 = 21.5625
// ms. Taken as 21 ms late for the last cycle, the timer was re-armed 6 ms on
// and the cycle due in 0.75 ms never ran: that sync period lost a cycle.
TEST_F(Align, AnEventJustBeforeADueCycleKeepsThatCycle) {
    calibrate(0, 1);
    align_at(87, 21, 0);
    EXPECT_EQ(static_cast<int64_t>(align_recorder::last().first_delay), 750000);
    EXPECT_EQ(align_recorder::last().interval, 21562500u);
    // And just after a cycle started nothing changes: measured from it.
    align_at(174, 1, 0);
    EXPECT_EQ(static_cast<int64_t>(align_recorder::last().first_delay), 20000000 + 2000000 - 1000000);
}

// elapsed is usable within the range of a signed 32-bit count of ns; beyond
// it (before the first cycle the stamp is {0, 0}) nothing is armed.
TEST_F(Align, ElapsedOutsideItsRangeArmsNothing) {
    calibrate(0, 1);
    clock_at(87);
    align_tick(0);  // __CURRENT_TIME still {0, 0}
    EXPECT_EQ(plc_align_view().calibration_count, -2) << "the calibration still ends";
    EXPECT_EQ(plc_align_view().Tsync, 87000000);
    EXPECT_EQ(armed(), 0u);

    struct Case {
        int64_t elapsed_ms;
        bool arms;
    };
    const Case cases[] = {{2147, true}, {2148, false}, {-1, true}};
    size_t expected = 0;
    for (const Case &c : cases) {
        align_at(10000, c.elapsed_ms, 0);
        if (c.arms) ++expected;
        EXPECT_EQ(armed(), expected) << c.elapsed_ms;
    }
}

// A phase of several periods can drive the period below zero; read unsigned
// it would stall the cycle, so the timer keeps its schedule.
TEST_F(Align, PhaseBeyondWhatThePeriodAbsorbsKeepsTheSchedule) {
    struct Case {
        int sync_ms;
        int32_t phase;
        bool arms;
        int64_t first_delay;
    };
    const Case cases[] = {
        {8, 150, true, 12000000},    // sub-cycle: 24 - 12 ms, period 17 ms
        {8, 400, false, 0},          // sub-cycle: period 24 - 32 + 5 ms < 0
        {87, 100, true, 12562500},   // multi-cycle, one whole period ahead
        {87, 1000, false, 0},        // multi-cycle: Q < 0
        {87, INT32_MAX, false, 0},   // wraps without undefined behaviour
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.phase);
        size_t before = armed();
        // A fresh calibration per case; a new tick so sub-cycle mode aligns.
        calibrate(100000 * (&c - cases), 1);
        __tick += 1;
        align_at(100000 * (&c - cases) + c.sync_ms, 5, c.phase);
        EXPECT_EQ(armed(), before + (c.arms ? 1 : 0));
        if (c.arms) {
            EXPECT_EQ(static_cast<int64_t>(align_recorder::last().first_delay), c.first_delay);
        }
    }
}

// The stamp written by a real PLC thread on the test backend is the one read.
TEST(AlignRunning, ReArmsTheCycleTimer) {
    ASSERT_EQ(startPLC(0, nullptr), 0);
    calibrate(0, 1);
    clock_at(80);
    ASSERT_TRUE(testplat::step());
    clock_at(87);
    align_tick(0);
    auto a = testplat::armings();
    ASSERT_EQ(a.size(), 2u);
    // elapsed 7 ms: Q = 20 + (7 + 7) / 4 = 23.5 ms, first expiry 16.5 ms on.
    EXPECT_EQ(a[1].delay_100ns, 165000);
    EXPECT_EQ(a[1].period_ms, 23u);
    stopPLC();
}

}  // namespace
