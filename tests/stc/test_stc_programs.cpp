// Programs compiled by malvik-stc, run on the simulation runtime (virtual
// time): expressions and statements against their expected values, timers
// to the millisecond, the task rule and the run-time error rule.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "sim_program.h"

using stc_test::SimProgram;

namespace {

std::string built(const char *name) { return std::string(STC_PROGRAMS_DIR) + "/" + name; }

// Every OK_ variable of expressions.st is TRUE after one cycle.
TEST(StcPrograms, ExpressionsAndStatementsGiveTheirExpectedValues) {
    SimProgram p(built("expressions"));
    p.cycle();
    int cases = 0;
    for (const std::string &n : p.names()) {
        if (n.find(".OK_") == std::string::npos) continue;
        ++cases;
        EXPECT_TRUE(p.b(n)) << n;
    }
    EXPECT_GT(cases, 80);
    EXPECT_EQ(p.log(0).size(), 0u) << "no run-time error";
}

// Virtual time: the task's 1 ms cycle advances the clock by exactly 1 ms.
TEST(StcPrograms, StandardTimersAndCounterToTheMillisecond) {
    SimProgram p(built("timers"));
    EXPECT_EQ(p.period_ns(), 1000000u);
    p.cycles(5);
    p.set_bool("GO", true);
    p.cycle();  // the cycle that sees GO: the timers start here
    EXPECT_TRUE(p.b("PULSE_Q"));
    EXPECT_TRUE(p.b("OFF_Q"));
    EXPECT_EQ(p.i("COUNT"), 1);
    p.cycles(29);  // 29 ms after the start
    EXPECT_TRUE(p.b("PULSE_Q"));
    p.cycle();  // 30 ms
    EXPECT_FALSE(p.b("PULSE_Q"));
    p.cycles(69);  // 99 ms
    EXPECT_FALSE(p.b("ON_Q"));
    EXPECT_EQ(p.time_ms("ON_ET"), 99);
    p.cycle();  // 100 ms
    EXPECT_TRUE(p.b("ON_Q"));
    EXPECT_EQ(p.time_ms("ON_ET"), 100);

    p.set_bool("GO", false);
    p.cycle();
    EXPECT_FALSE(p.b("ON_Q"));
    EXPECT_TRUE(p.b("OFF_Q"));
    p.cycles(49);
    EXPECT_TRUE(p.b("OFF_Q"));
    p.cycle();  // 50 ms after GO fell
    EXPECT_FALSE(p.b("OFF_Q"));

    for (int k = 0; k < 2; ++k) {  // two more rising edges: the counter reaches PV 3
        p.set_bool("GO", true);
        p.cycle();
        p.set_bool("GO", false);
        p.cycle();
    }
    EXPECT_EQ(p.i("COUNT"), 3);
    EXPECT_TRUE(p.b("COUNT_Q"));
}

TEST(StcPrograms, CycleIsTheGcdOfTheIntervalsAndEachTaskRunsOnItsOwn) {
    SimProgram p(built("tasks"));
    EXPECT_EQ(p.period_ns(), 5000000u);
    p.cycles(10);
    EXPECT_EQ(p.i("LINE.FAST_COUNT.RUNS"), 5);  // cycles 1, 3, 5, 7, 9
    EXPECT_EQ(p.i("LINE.SLOW_COUNT.RUNS"), 2);  // cycles 1, 6
}

TEST(StcPrograms, RunTimeErrorsGiveDefinedResultsAndLogOncePerPlace) {
    SimProgram p(built("errors"));
    p.set<int16_t>("MODE", 7);  // no value of MODE_T, as only a host can write
    p.cycles(5);
    EXPECT_EQ(p.i("Q_DIV"), 0);
    EXPECT_EQ(p.i("Q_MOD"), 0);
    EXPECT_EQ(p.i("Q_IDX"), 0);
    for (int k = 1; k <= 5; ++k) EXPECT_EQ(p.i("A[" + std::to_string(k) + "]"), k) << "the write outside A is lost";
    EXPECT_EQ(p.s("Q_STR"), "abcd");
    EXPECT_EQ(p.i("Q_FOR"), 0);
    EXPECT_EQ(p.i("Q_CASE"), 0);
    EXPECT_EQ(p.r("Q_REAL"), 0.0);
    EXPECT_EQ(p.i("Q_SAT"), 127);
    EXPECT_EQ(p.s("Q_MID"), "") << "MID(IN, L, P) from a position after the end";
    std::vector<std::string> log = p.log(0);
    const char *expected[] = {"ERRORS line 30: division by zero",  "ERRORS line 31: MOD by zero",
                              "ERRORS line 32: array index out of range", "ERRORS line 33: array index out of range",
                              "ERRORS line 34: string too long",  "ERRORS line 36: FOR step is 0",
                              "ERRORS line 39: CASE selector is no value of MODE_T", "ERRORS line 43: division by zero",
                              "ERRORS line 44: conversion out of range", "ERRORS line 45: MID outside the string"};
    ASSERT_EQ(log.size(), std::size(expected)) << "one message per place, in five cycles";
    for (size_t k = 0; k < log.size(); ++k) EXPECT_EQ(log[k].rfind(expected[k], 0), 0u) << log[k];
}

TEST(StcPrograms, DeclarationsLocationsRetainAndGlobals) {
    SimProgram p(built("features"));
    p.set<int16_t>("SETTING", 1234);
    p.set_bool("SWITCH", true);
    for (int k = 0; k < 3; ++k) {
        p.cycle();
        for (const std::string &n : p.names()) {
            if (n.find(".OK_") != std::string::npos) {
                EXPECT_TRUE(p.b(n)) << n << " in cycle " << k + 1;
            }
        }
    }
    EXPECT_TRUE(p.b("LAMP"));
    EXPECT_EQ(p.i("PLANT.SHARED"), 3);
    EXPECT_EQ(p.log(0).size(), 1u) << "the STRING[4] input cut once";
    EXPECT_FALSE(p.has("RES0.P1.SCRATCH")) << "a temporary is no row";

    // The variable list: direction from the section or the location, retain
    // from RETAIN and the block's own retained member, the location column.
    std::ifstream in(built("features") + "/malvik-vars.txt");
    std::stringstream text;
    text << in.rdbuf();
    const char *rows[] = {
        "PLANT.SHARED\t4\t4\tDINT\tinternal\t0\t-\n",
        "RES0.P1.SWITCH\t15\t1\tBOOL\tinput\t0\t%IX1.2\n",
        "RES0.P1.SETTING\t3\t2\tINT\tinput\t0\t%IW4\n",
        "RES0.P1.LAMP\t15\t1\tBOOL\toutput\t0\t%QX0.5\n",
        "RES0.P1.KEPT\t4\t4\tDINT\tinternal\t1\t-\n",
        "RES0.P1.EDGE.CLK\t15\t1\tBOOL\tinternal\t0\t-\n",
        "RES0.P1.EDGE.CLK_LAST\t15\t1\tBOOL\tinternal\t1\t-\n",
        "RES0.P1.O.IN_.MODE\t3\t2\tINT\tinternal\t0\t-\n",
        "RES0.P1.O.HISTORY[2]\t4\t4\tDINT\tinternal\t0\t-\n",
        "RES0.P1.PARTS[2].LEVEL\t0\t4\tREAL\tinternal\t0\t-\n",
        "RES0.P1.T.LABEL\t16\t127\tSTRING\tinternal\t0\t-\n",
    };
    for (const char *r : rows) EXPECT_NE(text.str().find(r), std::string::npos) << r << "\n" << text.str();
}

}  // namespace
