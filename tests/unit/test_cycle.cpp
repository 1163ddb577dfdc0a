// The program VORNAK1 cycle by cycle on the deterministic backend, with the
// test thread running the cycles (PLC_timer_notify) at clock stamps it
// sets: pulses, blink, copies, forced cells, clock steps, and the tick.
#include <gtest/gtest.h>

#include <vector>

#include "app/app.h"
#include "malvik.h"
#include "platform/platform_test.h"

namespace {

constexpr int32_t kEpoch = 1000000000;

class Program : public testing::Test {
protected:
    VORNAK1 &p = RES0__INSTANCE0;
    int cycle = 0;
    int64_t offset_ms = 0;  // clock step applied to every later cycle

    void SetUp() override { config_init__(); }

    // Runs the next cycle, 20 ms after the previous one.
    void run() {
        ++cycle;
        testplat::set_clock(kEpoch, 0);
        testplat::advance_clock_ms(20 * cycle + offset_ms);
        PLC_timer_notify();
    }
    // Runs up to and including cycle `last`; returns the cycles with PULSE.
    std::vector<int> pulses_until(int last) {
        std::vector<int> pulses;
        while (cycle < last) {
            run();
            if (p.PULSE.value) pulses.push_back(cycle);
        }
        return pulses;
    }
    static void force(BOOL_CELL &c, IEC_BOOL v) {
        c.value = v;
        c.flags |= FORCED_BIT;
    }
};

TEST_F(Program, PulseEvery27CyclesBlinkTogglesOnEachPulse) {
    uint8_t blink = 0;
    std::vector<int> pulses, blink_changes, blink_resets;
    int32_t last_et_ms = -20;
    for (int c = 1; c <= 90; ++c) {
        run();
        if (p.PULSE.value) pulses.push_back(c);
        if (p.BLINK.value != blink) blink_changes.push_back(c);
        if (p.BLINK_RESET.value) blink_resets.push_back(c);
        blink = p.BLINK.value;
        EXPECT_EQ(p.FIRST_CYCLE.value, c == 1 ? 1 : 0) << c;
        if (p.PULSE_TIMER.TIMER_MODE.value == TIMER_RUNNING) {
            int32_t et_ms = p.PULSE_TIMER.ET.value.tv_sec * 1000 + p.PULSE_TIMER.ET.value.tv_nsec / 1000000;
            EXPECT_EQ(et_ms, last_et_ms + 20) << c;
            last_et_ms = et_ms;
        } else {
            last_et_ms = -20;
        }
    }
    EXPECT_EQ(pulses, (std::vector<int>{26, 53, 80}));
    EXPECT_EQ(blink_changes, pulses);
    // BLINK_RESET only in the pulse cycles where BLINK was TRUE before.
    EXPECT_EQ(blink_resets, (std::vector<int>{53}));
    EXPECT_EQ(p.START_EDGE.CLK_LAST.flags, RETAINED_BIT);
}

TEST_F(Program, TimerModesAroundAPulse) {
    pulses_until(25);
    EXPECT_EQ(p.PULSE_TIMER.TIMER_MODE.value, TIMER_RUNNING);
    EXPECT_EQ(p.PULSE_TIMER.ET.value.tv_nsec, 480000000);
    run();  // 26: runs out
    EXPECT_EQ(p.PULSE_TIMER.TIMER_MODE.value, TIMER_EXPIRED);
    EXPECT_EQ(p.PULSE_TIMER.ET.value.tv_nsec, 500000000);
    run();  // 27: IN FALSE, back to idle
    EXPECT_EQ(p.PULSE_TIMER.IN.value, 0);
    EXPECT_EQ(p.PULSE_TIMER.TIMER_MODE.value, TIMER_IDLE);
    EXPECT_EQ(p.PULSE_TIMER.ET.value.tv_nsec, 0);
    run();  // 28: restarts with this cycle's stamp
    EXPECT_EQ(p.PULSE_TIMER.TIMER_MODE.value, TIMER_RUNNING);
    EXPECT_EQ(p.PULSE_TIMER.STARTED_AT.value.tv_nsec, 560000000);
}

TEST_F(Program, CopiesAndOut4) {
    struct {
        IEC_BOOL blink, in4, in5, out4;
    } rows[] = {{0, 0, 0, 0}, {0, 0, 1, 0}, {0, 1, 0, 1}, {0, 1, 1, 1},
                {1, 0, 0, 0}, {1, 0, 1, 1}, {1, 1, 0, 1}, {1, 1, 1, 1}};
    for (auto &r : rows) {
        force(p.BLINK, r.blink);
        p.IN_4.value = r.in4;
        p.IN_5.value = r.in5;
        p.IN_1.value = r.in4;
        p.IN_2.value = r.in5;
        p.IN_3.value = r.blink;
        const int n = cycle + 1;
        p.VALUE_IN_1.value = static_cast<IEC_WORD>(1000 + n);
        p.VALUE_IN_2.value = 0xFFFF;
        p.VALUE_IN_3.value = static_cast<IEC_WORD>(n);
        run();
        EXPECT_EQ(p.OUT_4.value, r.out4) << int(r.blink) << int(r.in4) << int(r.in5);
        EXPECT_EQ(p.OUT_1.value, r.in4);
        EXPECT_EQ(p.OUT_2.value, r.in5);
        EXPECT_EQ(p.OUT_3.value, r.blink);
        EXPECT_EQ(p.VALUE_OUT_1.value, 1000 + n);
        EXPECT_EQ(p.VALUE_OUT_2.value, 0xFFFF);
        EXPECT_EQ(p.VALUE_OUT_3.value, n);
        EXPECT_EQ(p.COPY_TMP_1.value, 1000 + n);
    }
    // Inputs that nothing reads stay as the host left them.
    p.VALUE_IN_4.value = 44;
    run();
    EXPECT_EQ(p.VALUE_IN_4.value, 44);
    EXPECT_EQ(p.VALUE_IN_5.value, 0);
}

TEST_F(Program, ForcedInputAndForcedOutput) {
    force(p.IN_1, 1);
    run();
    EXPECT_EQ(p.OUT_1.value, 1);
    p.IN_1 = {1, 0};
    force(p.OUT_1, 0);
    run();
    EXPECT_EQ(p.OUT_1.value, 0);
    // A forced non-zero byte reads as TRUE and is copied as 1.
    force(p.IN_2, 0x40);
    run();
    EXPECT_EQ(p.OUT_2.value, 1);
}

TEST_F(Program, PulseForcedFalseKeepsTheTimerExpired) {
    force(p.PULSE, 0);
    EXPECT_TRUE(pulses_until(100).empty());
    EXPECT_EQ(p.PULSE_TIMER.IN.value, 1);
    EXPECT_EQ(p.PULSE_TIMER.TIMER_MODE.value, TIMER_EXPIRED);
    EXPECT_EQ(p.PULSE_TIMER.Q.value, 1);
    EXPECT_EQ(p.PULSE_TIMER.STARTED_AT.value.tv_nsec, 20000000);  // started once, in cycle 1
    EXPECT_EQ(p.BLINK.value, 0);
}

TEST_F(Program, PresetForcedZeroPulsesEveryThirdCycle) {
    p.PULSE_TIMER.PT.flags |= FORCED_BIT;  // value T#0s from init
    EXPECT_EQ(pulses_until(12), (std::vector<int>{2, 5, 8, 11}));
}

TEST_F(Program, TimerEnableForcedFalseFreezesTheTimer) {
    pulses_until(26);  // Q TRUE in cycle 26
    ASSERT_EQ(p.PULSE.value, 1);
    force(p.PULSE_TIMER.EN, 0);
    const TON before = p.PULSE_TIMER;
    uint8_t blink = p.BLINK.value;
    for (int i = 0; i < 4; ++i) {
        run();
        EXPECT_EQ(p.PULSE_TIMER.ENO.value, 0);
        EXPECT_EQ(p.PULSE.value, 1);
        EXPECT_NE(p.BLINK.value, blink) << "BLINK changes every cycle while Q stays TRUE";
        blink = p.BLINK.value;
        EXPECT_EQ(p.PULSE_TIMER.IN.value, 0);  // NOT PULSE
        const TON &t = p.PULSE_TIMER;
        EXPECT_EQ(t.Q.value, before.Q.value);
        EXPECT_EQ(t.TIMER_MODE.value, before.TIMER_MODE.value);
        EXPECT_EQ(t.IN_LAST.value, before.IN_LAST.value);
        EXPECT_EQ(t.ET.value.tv_nsec, before.ET.value.tv_nsec);
        EXPECT_EQ(t.NOW.value.tv_nsec, before.NOW.value.tv_nsec);
        EXPECT_EQ(t.NOW.value.tv_sec, before.NOW.value.tv_sec);
        EXPECT_EQ(t.STARTED_AT.value.tv_nsec, before.STARTED_AT.value.tv_nsec);
    }
}

TEST_F(Program, RestoredClockLastSuppressesFirstCycle) {
    p.START_EDGE.CLK_LAST.value = 1;  // as a valid retain file restores it
    for (int c = 0; c < 3; ++c) {
        run();
        EXPECT_EQ(p.FIRST_CYCLE.value, 0);
    }
}

TEST_F(Program, ClockStepShiftsTheRunningTimer) {
    pulses_until(5);
    offset_ms = 300;  // the wall clock jumps forward between cycles 5 and 6
    run();
    EXPECT_EQ(p.PULSE_TIMER.ET.value.tv_nsec, 400000000);  // 120 ms + 300 ms - 20 ms
    // Runs out when 20c + 300 >= 20 + 500, in cycle 11 instead of 26.
    EXPECT_EQ(pulses_until(12), (std::vector<int>{11}));
}

TEST_F(Program, ClockStepBackwardsGivesNegativeElapsedTime) {
    pulses_until(2);  // started at 20 ms
    offset_ms = -1000;
    run();  // stamp 60 - 1000 ms: 980 ms before the start
    EXPECT_EQ(p.PULSE_TIMER.ET.value.tv_sec, 0);
    EXPECT_EQ(p.PULSE_TIMER.ET.value.tv_nsec, -960000000);
    EXPECT_EQ(p.PULSE_TIMER.TIMER_MODE.value, TIMER_RUNNING);
}

TEST(Tick, CountsWithAndWithoutModulus) {
    struct {
        uint32_t modulus, start;
        std::vector<uint32_t> ticks;
    } cases[] = {
        {0, 0, {1, 2, 3}},
        {0, 4294967294u, {4294967295u, 0, 1}},
        {3, 0, {1, 2, 0, 1, 2, 0}},
        {3, 4294967295u, {0, 1, 2}},  // wraps to 0 first, then modulo
        {1, 7, {0, 0}},
    };
    config_init__();
    for (auto &c : cases) {
        greatest_tick_count__ = c.modulus;
        __tick = c.start;
        std::vector<uint32_t> seen;
        for (size_t i = 0; i < c.ticks.size(); ++i) {
            __run();
            seen.push_back(__tick);
        }
        EXPECT_EQ(seen, c.ticks) << "modulus " << c.modulus << " from " << c.start;
    }
}

TEST(Tick, TimeStampIsTheWallClockInWholeMilliseconds) {
    config_init__();
    testplat::set_clock(1234567890, 999);
    TimeSpec t{-1, -1};
    PLC_GetTime(&t);
    EXPECT_EQ(t.tv_sec, 1234567890);
    EXPECT_EQ(t.tv_nsec, 999000000);
    testplat::set_clock(5, 0);
    PLC_timer_notify();
    EXPECT_EQ(__CURRENT_TIME.tv_sec, 5);
    EXPECT_EQ(__CURRENT_TIME.tv_nsec, 0);
    EXPECT_EQ(RES0__INSTANCE0.PULSE_TIMER.NOW.value.tv_sec, 5);
}

}  // namespace
