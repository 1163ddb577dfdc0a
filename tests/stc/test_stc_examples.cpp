// The examples of examples/, compiled for the simulation runtime and run on
// virtual time the way an engineer would commission them.
#include <gtest/gtest.h>

#include "sim_program.h"

using stc_test::SimProgram;

namespace {

std::string built(const char *name) { return std::string(STC_PROGRAMS_DIR) + "/" + name; }

TEST(StcExamples, ConveyorStartsHoldsStopsAndCountsRunningSeconds) {
    SimProgram p(built("conveyor"));
    p.cycle();
    EXPECT_FALSE(p.b("MOTOR"));
    p.set_bool("START_PB", true);
    p.cycle();
    p.set_bool("START_PB", false);
    p.cycles(50 * 3);  // 3 s at 20 ms
    EXPECT_TRUE(p.b("MOTOR")) << "self-holding";
    EXPECT_GE(p.i("RUN_SECONDS"), 2);
    EXPECT_LE(p.i("RUN_SECONDS"), 3);
    p.set_bool("JAM", true);
    p.cycle();
    EXPECT_TRUE(p.b("JAM_ALARM"));
    EXPECT_FALSE(p.b("MOTOR"));
    p.set_bool("JAM", false);
    p.set_bool("START_PB", true);
    p.cycle();
    EXPECT_FALSE(p.b("MOTOR")) << "the alarm holds the motor off until acknowledged";
    p.set_bool("ACK_PB", true);
    p.cycle();
    p.cycle();
    EXPECT_FALSE(p.b("JAM_ALARM"));
    EXPECT_TRUE(p.b("MOTOR"));
    p.set_bool("START_PB", false);
    p.set_bool("STOP_PB", true);
    p.cycle();
    EXPECT_FALSE(p.b("MOTOR"));
}

TEST(StcExamples, TrafficLightCyclesItsPhasesAndFlashesOnAFault) {
    SimProgram p(built("traffic_light"));
    auto state = [&] { return p.i("STATE"); };  // RED 0, RED_AMBER 1, GREEN 2, AMBER 3, FLASHING 4
    // Runs until the state changes; the time it took, in ms (20 ms cycles).
    auto phase_ms = [&] {
        int64_t from = state(), ms = 0;
        while (state() == from && ms < 60000) {
            p.cycle();
            ms += 20;
        }
        return ms;
    };
    p.cycle();
    EXPECT_EQ(state(), 0);
    EXPECT_TRUE(p.b("RED_LAMP") && !p.b("AMBER_LAMP") && !p.b("GREEN_LAMP"));
    // each phase lasts its time; the timer restarts in the cycle after a change
    EXPECT_EQ(phase_ms(), 10000);
    EXPECT_EQ(state(), 1);
    EXPECT_TRUE(p.b("RED_LAMP") && p.b("AMBER_LAMP"));
    EXPECT_EQ(phase_ms(), 2000 + 20);
    EXPECT_EQ(state(), 2);
    EXPECT_TRUE(p.b("GREEN_LAMP") && !p.b("RED_LAMP"));
    EXPECT_EQ(phase_ms(), 15000 + 20);
    EXPECT_EQ(state(), 3);
    EXPECT_EQ(phase_ms(), 3000 + 20);
    EXPECT_EQ(state(), 0);
    EXPECT_EQ(phase_ms(), 10000 + 20);
    EXPECT_EQ(phase_ms(), 2000 + 20);
    p.set_bool("PEDESTRIAN", true);  // a request cuts the green to 5 s
    p.cycle();
    p.set_bool("PEDESTRIAN", false);
    EXPECT_EQ(phase_ms(), 5000);
    EXPECT_EQ(state(), 3);

    p.set_bool("FAULT", true);
    int changes = 0;
    bool last = p.b("AMBER_LAMP");
    for (int k = 0; k < 150; ++k) {  // 3 s
        p.cycle();
        EXPECT_EQ(state(), 4);
        EXPECT_FALSE(p.b("RED_LAMP") || p.b("GREEN_LAMP"));
        if (p.b("AMBER_LAMP") != last) ++changes;
        last = p.b("AMBER_LAMP");
    }
    EXPECT_GE(changes, 5) << "amber flashes";
    p.set_bool("FAULT", false);
    p.cycle();
    EXPECT_EQ(state(), 0);
}

TEST(StcExamples, TankPidBringsTheLevelToTheSetpointAndHoldsIt) {
    SimProgram p(built("tank_pid"));
    EXPECT_EQ(p.period_ns(), 20000000u);
    p.cycles(50 * 600);  // 10 min
    EXPECT_NEAR(p.r("TANK_FARM.LEVEL"), 2.0, 0.02);
    EXPECT_GT(p.r("TANK_FARM.VALVE"), 0.0);
    EXPECT_LT(p.r("TANK_FARM.VALVE"), 100.0);
    p.set<float>("RES0.TANK1.SETPOINT", 1.0f);
    p.cycles(50 * 600);
    EXPECT_NEAR(p.r("TANK_FARM.LEVEL"), 1.0, 0.02);
    EXPECT_NEAR(p.r("RES0.TANK1.ERROR"), 0.0, 0.02);
}

TEST(StcExamples, BatchCounterCountsBatchesPerLineIntoArrays) {
    SimProgram p(built("batch_counter"));
    p.set<uint8_t>("RECIPE", 4);  // batches of 4
    auto bottle = [&](int line) {
        p.set_bool("SENSORS[" + std::to_string(line) + "]", true);
        p.cycle();
        p.set_bool("SENSORS[" + std::to_string(line) + "]", false);
        p.cycle();
    };
    for (int k = 0; k < 9; ++k) bottle(2);
    for (int k = 0; k < 4; ++k) bottle(3);
    EXPECT_EQ(p.i("BATCHES_DONE"), 3);
    EXPECT_EQ(p.i("TOTALS[1]"), 0);
    EXPECT_EQ(p.i("TOTALS[2]"), 8);
    EXPECT_EQ(p.i("TOTALS[3]"), 4);
    EXPECT_EQ(p.i("LINES[2].COUNT"), 1);
    EXPECT_EQ(p.i("HISTORY[2,1]"), 4);
    EXPECT_EQ(p.i("HISTORY[2,2]"), 4);
    EXPECT_EQ(p.i("HISTORY[2,3]"), 0);
    EXPECT_EQ(p.i("LAST_LINE"), 3);
    p.set<uint8_t>("RECIPE", 9);  // outside 1..4, as only a host can write: SIZES[RECIPE] is checked
    p.cycles(3);
    ASSERT_EQ(p.log(0).size(), 1u);
    EXPECT_NE(p.log(0)[0].find("FILLING line 62: array index out of range"), std::string::npos) << p.log(0)[0];
    p.set_bool("RESET", true);
    p.cycle();
    EXPECT_EQ(p.i("TOTALS[2]"), 0);
    EXPECT_EQ(p.i("BATCHES_DONE"), 0);
}

}  // namespace
