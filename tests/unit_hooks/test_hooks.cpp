// The cycle driver's calls into the debugger and the Python bridge, seen
// through the recording fakes: start-up order and a failing Python bridge,
// the order of the hooks in a cycle, the last cycle and the cleanup order at
// stop, and an overrunning cycle.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_hooks.h"
#include "malvik.h"
#include "platform/platform_test.h"

namespace {

using Names = std::vector<std::string>;

// The calls recorded from index `from` on.
Names names_from(size_t from) {
    Names all = fakehooks::names();
    return Names(all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())), all.end());
}

int count(const char *hook) {
    int n = 0;
    for (const auto &c : fakehooks::calls()) n += c.hook == hook;
    return n;
}

TEST(Hooks, FailingPythonBridgeStopsTheStartSilently) {
    char arg0[] = "host", arg1[] = "-x";
    char *argv[] = {arg0, arg1, nullptr};
    TASK0 = 1;
    fakehooks::fail_init_py_ext(7);
    testing::internal::CaptureStdout();
    EXPECT_EQ(startPLC(2, argv), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(fakehooks::names(), (Names{"init_debug", "init_py_ext"}));
    EXPECT_EQ(fakehooks::calls()[0].task0, 0) << "config_init__ runs before __init_debug";
    EXPECT_EQ(fakehooks::init_argc(), 2);
    EXPECT_EQ(fakehooks::init_argv(), argv);
    // Everything created so far stays open; the timer is unarmed, no thread.
    EXPECT_EQ(testplat::open_semaphores(), 4);
    EXPECT_TRUE(testplat::timer_open());
    EXPECT_TRUE(testplat::armings().empty());
    EXPECT_EQ(PLC_thread, nullptr);
    EXPECT_EQ(testplat::timer_waits(), 0u);

    // __init got as far as the Python bridge, so the cleanup includes it.
    stopPLC();
    EXPECT_EQ(names_from(2), (Names{"cleanup_py_ext", "cleanup_debug"}));
    EXPECT_EQ(__tick, 0u);
    EXPECT_EQ(testplat::open_semaphores(), 0);
}

TEST(Hooks, CleanupWithoutInitSkipsThePythonBridge) {
    stopPLC();
    EXPECT_EQ(fakehooks::names(), (Names{"cleanup_debug"}));
    __cleanup();
    EXPECT_EQ(fakehooks::names(), (Names{"cleanup_debug", "cleanup_debug"}));
}

TEST(Hooks, OrderWithinACycle) {
    greatest_tick_count__ = 2;
    ASSERT_EQ(startPLC(0, nullptr), 0);
    ASSERT_TRUE(testplat::step());
    ASSERT_TRUE(testplat::step());
    ASSERT_TRUE(testplat::step());
    const Names cycle{"retrieve_py_ext", "publish_debug", "publish_py_ext"};
    Names expected{"init_debug", "init_py_ext"};
    for (int i = 0; i < 3; ++i) expected.insert(expected.end(), cycle.begin(), cycle.end());
    EXPECT_EQ(fakehooks::names(), expected);
    auto calls = fakehooks::calls();
    const uint32_t ticks[] = {1, 0, 1};  // every hook sees the tick after modulo
    for (int i = 0; i < 3; ++i)
        for (int h = 0; h < 3; ++h) EXPECT_EQ(calls[2 + 3 * i + h].tick, ticks[i]) << i << " " << h;
    // The application runs between __retrieve_py_ext and __publish_debug.
    EXPECT_EQ(calls[3].task0, 1);
    stopPLC();
    EXPECT_EQ(count("retrieve_debug"), 0);
}

TEST(Hooks, StopRunsOneLastCycleThenCleansUpPythonBeforeDebug) {
    ASSERT_EQ(startPLC(0, nullptr), 0);
    ASSERT_TRUE(testplat::step());
    ASSERT_TRUE(testplat::step());
    const size_t before_stop = fakehooks::calls().size();
    stopPLC();
    EXPECT_EQ(names_from(before_stop),
              (Names{"retrieve_py_ext", "publish_debug", "publish_py_ext", "cleanup_py_ext", "cleanup_debug"}));
    auto calls = fakehooks::calls();
    for (size_t i = 0; i < calls.size(); ++i) {
        const bool last_cycle = i >= before_stop && i < before_stop + 3;
        EXPECT_EQ(calls[i].shutdown, last_cycle || i >= before_stop + 3 ? 1 : 0) << i;
        if (calls[i].hook == "publish_debug") {
            EXPECT_EQ(calls[i].force_save, last_cycle ? 1 : 0) << i;
        }
    }
    EXPECT_EQ(calls[before_stop].tick, 3u);
}

TEST(Hooks, OverrunningCycleIsFollowedByExactlyOneImmediateCycle) {
    ASSERT_EQ(startPLC(0, nullptr), 0);
    ASSERT_TRUE(testplat::step());
    fakehooks::block_next_cycle();
    testplat::fire_timer();
    ASSERT_TRUE(fakehooks::wait_until_blocked());
    // Three periods pass while the cycle is still running.
    for (int i = 0; i < 3; ++i) testplat::fire_timer();
    const uint64_t waits = testplat::timer_waits();
    fakehooks::release();
    ASSERT_TRUE(testplat::wait_for_timer_waiter());
    EXPECT_EQ(testplat::timer_waits(), waits + 2) << "one wait satisfied at once, then a blocking one";
    EXPECT_EQ(count("publish_debug"), 3);
    EXPECT_EQ(__tick, 3u);
    // Nothing else is queued: the next cycle needs the next expiry.
    ASSERT_TRUE(testplat::step());
    EXPECT_EQ(count("publish_debug"), 4);
    stopPLC();
}

}  // namespace
