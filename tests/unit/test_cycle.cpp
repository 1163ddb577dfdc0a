// Cycle driver on the deterministic backend: the program's behaviour cycle
// by cycle, tick arithmetic and timer arming.
#include <gtest/gtest.h>

#include "app.h"
#include "malvik.h"
#include "platform/platform_test.h"

namespace {

// Runs one cycle on the test thread with the clock at ms since the start.
void cycle_at(int64_t ms) {
    testplat::set_clock(1000000000 + static_cast<int32_t>(ms / 1000), static_cast<int32_t>(ms % 1000));
    PLC_timer_notify();
}

TEST(Program, PulseEvery27CyclesAt20ms) {
    config_init__();
    std::vector<int> pulses;
    std::vector<int> blink_changes;
    uint8_t blink = 0;
    for (int c = 1; c <= 90; ++c) {
        cycle_at(20 * c);
        if (RES0__INSTANCE0.PULSE.value) pulses.push_back(c);
        if (RES0__INSTANCE0.BLINK.value != blink) blink_changes.push_back(c);
        blink = RES0__INSTANCE0.BLINK.value;
        EXPECT_EQ(RES0__INSTANCE0.FIRST_CYCLE.value, c == 1 ? 1 : 0) << c;
    }
    EXPECT_EQ(pulses, (std::vector<int>{26, 53, 80}));
    EXPECT_EQ(blink_changes, pulses);
}

TEST(Cycle, TickCountsModulo) {
    greatest_tick_count__ = 3;
    config_init__();
    std::vector<uint32_t> ticks;
    for (int i = 0; i < 6; ++i) {
        PLC_timer_notify();
        ticks.push_back(__tick);
    }
    EXPECT_EQ(ticks, (std::vector<uint32_t>{1, 2, 0, 1, 2, 0}));
}

TEST(Cycle, StartArmsPeriodAndStopRunsOneLastCycle) {
    ASSERT_EQ(startPLC(0, nullptr), 0);
    auto a = testplat::armings();
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].delay_100ns, 200000);
    EXPECT_EQ(a[0].period_ms, 20u);
    ASSERT_TRUE(testplat::step());
    ASSERT_TRUE(testplat::step());
    EXPECT_EQ(__tick, 2u);
    stopPLC();
    EXPECT_EQ(__tick, 3u);
    EXPECT_EQ(PLC_shutdown, 1);
}

}  // namespace
