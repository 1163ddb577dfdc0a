// The runtime with a program of its own (FAST and SLOW, two rows): it
// starts, cycles, traces and forces the rows of both instances, and the
// variable list generator writes that program's list.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "malvik.h"
#include "platform/platform_test.h"
#include "program.h"
#include "../support/scratch_dir.h"

namespace {

struct Sample {
    uint16_t count;
    uint8_t odd;
};

Sample next_sample() {
    EXPECT_TRUE(testplat::step());
    uint32_t tick = 0, size = 0;
    void *buffer = nullptr;
    EXPECT_EQ(GetDebugData(&tick, &size, &buffer), 0);
    Sample s{};
    EXPECT_EQ(size, 3u);
    if (size == 3) {
        std::memcpy(&s.count, buffer, 2);
        s.odd = static_cast<uint8_t *>(buffer)[2];
    }
    FreeDebugData();
    return s;
}

TEST(SecondProgram, CyclesTracesAndForcesRowsOfTwoInstances) {
    test_support::ScratchDir dir;
    ASSERT_EQ(startPLC(0, nullptr), 0);
    suspendDebug(0);
    RegisterDebugVariable(0, nullptr);
    RegisterDebugVariable(1, nullptr);
    RegisterDebugVariable(2, nullptr);  // beyond the table: ignored
    resumeDebug();

    Sample s = next_sample();
    uint16_t first = s.count;
    EXPECT_GE(first, 1);
    for (int i = 1; i <= 4; ++i) {
        s = next_sample();
        EXPECT_EQ(s.count, first + i);
    }
    EXPECT_EQ(s.odd, SLOW.COUNT.value & 1);
    EXPECT_GE(SLOW.COUNT.value, 2) << "SLOW counts every second cycle";

    // A force of the other instance's row holds against its program.
    const uint8_t odd = 1;
    RegisterDebugVariable(1, &odd);
    next_sample();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(next_sample().odd, 1);
    EXPECT_NE(SLOW.ODD.flags & MALVIK_FORCED_BIT, 0);
    stopPLC();
}

TEST(SecondProgram, VariableListOfItsOwnRows) {
    std::ifstream in(SECOND_PROGRAM_VARLIST);
    ASSERT_TRUE(in) << SECOND_PROGRAM_VARLIST;
    std::stringstream text;
    text << in.rdbuf();
    std::string rows = text.str().substr(text.str().find("\n0\t") + 1);
    EXPECT_EQ(rows, "0\tFAST.COUNT\t12\t2\tWORD\toutput\t0\t-\n1\tSLOW.ODD\t15\t1\tBOOL\toutput\t0\t-\n");
}

}  // namespace
