// malvik-sim end to end with the built-in program's simulation library:
// steps land on the cycle their time falls on, to the millisecond; a
// failed expectation is reported with its line, cycle, time and value; a
// bad scenario exits 2 naming the line; two runs write the same bytes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "child_process.h"
#include "file_text.h"
#include "scratch_dir.h"

namespace {

namespace fs = std::filesystem;
using test_support::Child;
using test_support::ChildResult;

// Each test gets its own scratch directory. The scenario is passed by its bare name, so messages
// start with "s.scenario:" wherever that directory lies, and the child has to run inside it to
// find the file.
struct SimTest : ::testing::Test {
    test_support::ScratchDir scratch{"malvik-sim-test"};

    ChildResult sim(const std::string &scenario, std::vector<std::string> args = {},
                    const std::string &library = MALVIK_SIM_LIBRARY) {
        // The temporary stream closes at the end of this statement, so the scenario is completely
        // on disk before the child starts.
        std::ofstream(scratch.dir / "s.scenario") << scenario;
        // The library and the scenario go in front of the test's own options.
        args.insert(args.begin(), {library, "--scenario", "s.scenario"});
        Child c(MALVIK_SIM_BINARY, args, scratch.dir / "out.txt", scratch.dir / "out.txt");
        return c.wait(60);
    }
};

// The program copies IN_n to OUT_n and pulses PULSE for one cycle each time
// its 500 ms on-delay timer, started in cycle 1 (T#20ms), runs out.
TEST_F(SimTest, StepsAndExpectationsLandOnTheirCycles) {
    // A cycle is 20 ms, so T#520ms is cycle 26 and T#1060ms cycle 53; the range between them
    // covers cycles 27 to 52. The lines need not be in time order: T#80ms comes after T#1060ms.
    // OUT_2 is still TRUE in the cycle of the unforce, T#400ms, and falls only with the set at
    // T#420ms.
    ChildResult r = sim(
        "at T#500ms expect PULSE = FALSE\n"
        "at T#520ms expect PULSE = TRUE          # cycle 26 exactly\n"
        "at T#540ms..T#1040ms expect PULSE = FALSE\n"
        "at T#1060ms expect PULSE = TRUE\n"
        "at T#100ms set IN_1 = TRUE\n"
        "at T#80ms expect OUT_1 = FALSE\n"
        "at T#100ms expect OUT_1 = TRUE          // the set is seen by the cycle it falls on\n"
        "at T#200ms force IN_2 = TRUE\n"
        "at T#300ms set IN_2 = FALSE             (* no effect while forced *)\n"
        "at T#300ms..T#400ms expect OUT_2 = TRUE\n"
        "at T#400ms unforce IN_2\n"
        "at T#420ms set IN_2 = FALSE\n"
        "at T#420ms..T#2s expect OUT_2 = FALSE\n"
        "at T#0s..T#2s expect VALUE_OUT_1 <= 0\n");
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.code, 0) << r.output;
    // The set without effect gives a note only; the exit code above stays 0.
    EXPECT_NE(r.output.find("s.scenario:9: note: set of IN_2 has no effect: it is forced"), std::string::npos)
        << r.output;
    // With no --for the run lasts to the latest time in the scenario: T#2s / 20 ms = 100 cycles. A
    // range counts as one expectation, however many cycles it covers.
    EXPECT_NE(r.output.find("malvik-sim: 100 cycles, T#2s of virtual time; 9 expectations, 9 held, 0 failed"),
              std::string::npos)
        << r.output;
}

TEST_F(SimTest, AFailedExpectationIsReportedAndExitsOne) {
    ChildResult r = sim(
        "# must fail\n"
        "at T#520ms expect PULSE = FALSE\n"
        "at T#0s..T#1s expect BLINK = FALSE\n"
        "at T#2s expect OUT_1 = TRUE\n",
        {"--for", "T#1s"});
    EXPECT_EQ(r.code, 1) << r.output;
    EXPECT_NE(r.output.find("s.scenario:2: at T#520ms expect PULSE = FALSE: FAILED at cycle 26, T#520ms: PULSE is TRUE"),
              std::string::npos)
        << r.output;
    // Cycle 1 is at T#20ms, so T#0s..T#1s spans 50 cycles. BLINK is TRUE from cycle 26 to cycle
    // 50, which makes 25 failures, reported once with the first of them.
    EXPECT_NE(r.output.find("s.scenario:3: at T#0s..T#1s expect BLINK = FALSE: FAILED at cycle 26, T#520ms: BLINK is "
                            "TRUE (failed in 25 of 50 cycles)"),
              std::string::npos)
        << r.output;
    // The run is cut at T#1s, before this step is due. An expectation that was never checked
    // counts as failed, hence 3 failed below.
    EXPECT_NE(r.output.find("s.scenario:4: at T#2s expect OUT_1 = TRUE: never checked: the run ended at T#1s"),
              std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find("3 expectations, 0 held, 3 failed"), std::string::npos) << r.output;
}

TEST_F(SimTest, BadInputExitsTwoNamingIt) {
    // The first line is valid, but one bad line is enough to refuse the scenario with 2, which
    // stays distinct from the 1 of a failed expectation.
    ChildResult r = sim("at T#1s expect OUT_1 = TRUE\nat T#2s set IN_1 = 7\n");
    EXPECT_EQ(r.code, 2) << r.output;
    EXPECT_NE(r.output.find("s.scenario:2: error: value for IN_1 (BOOL)"), std::string::npos) << r.output;

    // This library is taken from the directory above the simulation library's own.
    r = sim("at T#1s expect OUT_1 = TRUE\n", {}, (fs::path(MALVIK_SIM_LIBRARY).parent_path().parent_path() /
                                                  "libmalvik.so").string());
    EXPECT_EQ(r.code, 2) << r.output;
    EXPECT_NE(r.output.find("is not a simulation library"), std::string::npos) << r.output;

    r = sim("at T#1s expect OUT_1 = TRUE\n", {"--for", "soon"});
    EXPECT_EQ(r.code, 2) << r.output;
}

TEST_F(SimTest, TwoRunsWriteTheSameBytes) {
    // The last step is at T#1m30s, so it is --for that carries the run on to T#2m.
    const char *scenario = "at T#1s set IN_1 = TRUE\nat T#1m30s force VALUE_IN_1 = 1234\n";
    std::string first[3];
    for (int run = 0; run < 2; ++run) {
        ChildResult r = sim(scenario, {"--for", "T#2m", "--vcd", "a.vcd", "--csv", "a.csv", "--view", "json"});
        ASSERT_EQ(r.code, 0) << r.output;
        // Both runs write to the same file names, so the contents are read into memory before the
        // second run replaces them.
        std::string now[3] = {test_support::read_text(scratch.dir / "a.vcd"),
                              test_support::read_text(scratch.dir / "a.csv"), r.output};
        if (run == 0) {
            EXPECT_NE(now[0].find("$date 2026-01-01 00:00:00 UTC $end"), std::string::npos);
            // Two minutes of 20 ms cycles are 6000 ticks, and 1767225720 is 2026-01-01 00:00:00
            // UTC (1767225600) plus 120 s: the time shown follows the virtual clock.
            EXPECT_NE(now[2].find("{\"tick\":6000,\"time\":1767225720.0,\"t\":120.0,"), std::string::npos)
                << now[2].substr(now[2].size() > 2000 ? now[2].size() - 2000 : 0);
            for (int i = 0; i < 3; ++i) first[i] = now[i];
        } else {
            // EXPECT_EQ would print both texts in full on a mismatch; this names only the output
            // that differs.
            for (int i = 0; i < 3; ++i) EXPECT_TRUE(now[i] == first[i]) << "output " << i << " differs";
        }
    }
}

}  // namespace
