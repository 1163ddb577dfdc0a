// One-time writes (malvik_write_variables) on the deterministic backend with
// the program's table: a batch lands whole in one cycle, before the program
// runs; a batch staged before the start lands before the first cycle; one
// batch waits at a time; bad batches are refused whole; a force wins; and a
// host writing batches while cycles run never has a cycle see half a batch.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "app/app.h"
#include "malvik.h"
#include "platform/platform_test.h"

namespace {

// Rows of the program's table.
constexpr int32_t ROW_IN_1 = 8, ROW_IN_2 = 9, ROW_VALUE_IN_1 = 13, ROW_VALUE_IN_2 = 14,
                  ROW_VALUE_IN_3 = 15, ROW_PT = 25;

struct Plc {
    Plc() {
        testplat::set_clock(1000000, 0);
        EXPECT_EQ(startPLC(0, nullptr), 0);
    }
    ~Plc() { stopPLC(); }
};

IEC_BOOL in1() { return RES0__INSTANCE0.IN_1.value; }

TEST(Write, ABatchLandsInOneCycleBeforeTheProgramRuns) {
    Plc plc;
    ASSERT_TRUE(testplat::step());
    IEC_BOOL yes = 1;
    uint16_t v = 1234;
    int32_t rows[] = {ROW_IN_1, ROW_VALUE_IN_1};
    const void *values[] = {&yes, &v};
    ASSERT_EQ(malvik_write_variables(rows, values, 2), 1);
    EXPECT_EQ(malvik_write_pending(), 1);
    EXPECT_EQ(in1(), 0);  // nothing before the cycle
    ASSERT_TRUE(testplat::step());
    EXPECT_EQ(malvik_write_pending(), 0);
    // The program of that same cycle saw both values and copied them.
    EXPECT_EQ(RES0__INSTANCE0.OUT_1.value, 1);
    EXPECT_EQ(RES0__INSTANCE0.VALUE_OUT_1.value, 1234);
    // Written, not forced: no flag was set.
    EXPECT_EQ(RES0__INSTANCE0.IN_1.flags & MALVIK_FORCED_BIT, 0);
}

TEST(Write, ABatchBeforeTheStartLandsBeforeTheFirstCycle) {
    uint16_t v = 77;
    int32_t rows[] = {ROW_VALUE_IN_2};
    const void *values[] = {&v};
    ASSERT_EQ(malvik_write_variables(rows, values, 1), 1);
    Plc plc;
    // The initialisation gave the initial value; the write waits.
    EXPECT_EQ(RES0__INSTANCE0.VALUE_IN_2.value, 0);
    ASSERT_TRUE(testplat::step());
    EXPECT_EQ(__tick, 1u);
    EXPECT_EQ(RES0__INSTANCE0.VALUE_OUT_2.value, 77);
}

TEST(Write, OneBatchWaitsAtATimeAndBadOnesAreRefusedWhole) {
    Plc plc;
    IEC_BOOL yes = 1;
    TimeSpec t = {2, 0};
    int32_t rows[] = {ROW_IN_1, ROW_PT};
    const void *values[] = {&yes, &t};
    ASSERT_EQ(malvik_write_variables(rows, values, 2), 1);
    EXPECT_EQ(malvik_write_variables(rows, values, 2), 0);  // the first still waits
    ASSERT_TRUE(testplat::step());
    EXPECT_EQ(malvik_write_variables(rows, values, 2), 1);
    ASSERT_TRUE(testplat::step());

    struct Bad {
        int32_t row;
        const void *value;
    } bad[] = {{40, &yes}, {-1, &yes}, {ROW_IN_2, nullptr}};
    for (const Bad &b : bad) {
        int32_t r[] = {ROW_IN_1, b.row};
        const void *val[] = {&yes, b.value};
        EXPECT_EQ(malvik_write_variables(r, val, 2), -1) << b.row;
        EXPECT_EQ(malvik_write_pending(), 0);
    }
    EXPECT_EQ(malvik_write_variables(nullptr, values, 1), -1);
    EXPECT_EQ(malvik_write_variables(rows, values, 0), 1);
    EXPECT_EQ(malvik_write_pending(), 0);
}

TEST(Write, AForcedRowKeepsItsForce) {
    Plc plc;
    IEC_BOOL yes = 1, no = 0;
    suspendDebug(0);
    RegisterDebugVariable(ROW_IN_2, &yes);
    resumeDebug();
    int32_t rows[] = {ROW_IN_2, ROW_IN_1};
    const void *values[] = {&no, &yes};
    ASSERT_EQ(malvik_write_variables(rows, values, 2), 1);
    ASSERT_TRUE(testplat::step());
    EXPECT_EQ(RES0__INSTANCE0.IN_2.value, 1);
    EXPECT_EQ(RES0__INSTANCE0.OUT_2.value, 1);
    EXPECT_EQ(RES0__INSTANCE0.IN_1.value, 1);  // the rest of the batch landed
}

// A host thread stages batches of three rows that all carry the same
// number while the PLC thread runs cycles; the program copies each row to
// an output in every cycle, so a cycle that saw part of a batch leaves
// outputs that differ. Writing the cells from the host thread directly
// fails this within a few thousand cycles.
TEST(Write, ConcurrentBatchesAreNeverSeenInPart) {
    Plc plc;
    std::atomic<bool> stop{false};
    std::atomic<uint32_t> staged{0};
    std::thread host([&] {
        uint16_t n = 0;
        while (!stop.load()) {
            uint16_t a = n, b = n, c = n;
            int32_t rows[] = {ROW_VALUE_IN_1, ROW_VALUE_IN_2, ROW_VALUE_IN_3};
            const void *values[] = {&a, &b, &c};
            if (malvik_write_variables(rows, values, 3) == 1) {
                ++n;
                staged.fetch_add(1);
            } else {
                std::this_thread::yield();
            }
        }
    });
    int mixed = 0;
    for (int i = 0; i < 20000; ++i) {
        ASSERT_TRUE(testplat::step_cycle());
        const VORNAK1 &p = RES0__INSTANCE0;
        if (p.VALUE_OUT_1.value != p.VALUE_OUT_2.value || p.VALUE_OUT_2.value != p.VALUE_OUT_3.value) ++mixed;
    }
    stop = true;
    host.join();
    EXPECT_EQ(mixed, 0);
    EXPECT_GT(staged.load(), 10u);  // batches did land meanwhile (few on a loaded machine)
}

}  // namespace
