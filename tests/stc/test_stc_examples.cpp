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
    EXPECT_EQ(p.i("RUN_SECONDS"), 3) << "one count per second, exactly";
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
    // each phase lasts exactly its time, the first and the later ones alike
    EXPECT_EQ(phase_ms(), 10000);
    EXPECT_EQ(state(), 1);
    EXPECT_TRUE(p.b("RED_LAMP") && p.b("AMBER_LAMP"));
    EXPECT_EQ(phase_ms(), 2000);
    EXPECT_EQ(state(), 2);
    EXPECT_TRUE(p.b("GREEN_LAMP") && !p.b("RED_LAMP"));
    EXPECT_EQ(phase_ms(), 15000);
    EXPECT_EQ(state(), 3);
    EXPECT_EQ(phase_ms(), 3000);
    EXPECT_EQ(state(), 0);
    EXPECT_EQ(phase_ms(), 10000);
    EXPECT_EQ(phase_ms(), 2000);
    p.set_bool("PEDESTRIAN", true);  // a request cuts the green to 5 s
    p.cycle();                       // green's second cycle
    p.set_bool("PEDESTRIAN", false);
    EXPECT_EQ(phase_ms(), 5000 - 20);
    EXPECT_EQ(state(), 3);

    // Flashing starts with amber on, then 500 ms (25 cycles) off and on.
    p.set_bool("FAULT", true);
    std::vector<int> runs{0};
    bool last = true;
    for (int k = 0; k < 150; ++k) {  // 3 s
        p.cycle();
        EXPECT_EQ(state(), 4);
        EXPECT_FALSE(p.b("RED_LAMP") || p.b("GREEN_LAMP"));
        if (k == 0) {
            EXPECT_TRUE(p.b("AMBER_LAMP")) << "on at once";
        }
        if (p.b("AMBER_LAMP") != last) runs.push_back(0);
        last = p.b("AMBER_LAMP");
        ++runs.back();
    }
    EXPECT_EQ(runs, std::vector<int>(6, 25));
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
    // outside 1..4, as only a host can write: refused, the last valid recipe stays
    p.set<uint8_t>("RECIPE", 9);
    for (int k = 0; k < 3; ++k) bottle(2);
    EXPECT_TRUE(p.b("RECIPE_FAULT"));
    EXPECT_EQ(p.i("ACTIVE_RECIPE"), 4);
    EXPECT_EQ(p.i("TOTALS[2]"), 12);
    EXPECT_EQ(p.log(0).size(), 0u) << "no index out of range";
    p.set<uint8_t>("RECIPE", 2);
    p.cycle();
    EXPECT_FALSE(p.b("RECIPE_FAULT"));
    EXPECT_EQ(p.i("LINES[1].SIZE"), 12);
    p.set_bool("RESET", true);
    p.cycle();
    EXPECT_EQ(p.i("TOTALS[2]"), 0);
    EXPECT_EQ(p.i("BATCHES_DONE"), 0);
}

}  // namespace
