// startPLC and stopPLC on the deterministic backend: what each failing
// start step prints and leaves open, how the timer is armed, the last cycle
// at stop, and host misuse (double stop, stop without start, second start).
#include <gtest/gtest.h>

#include <clocale>
#include <cstring>
#include <ostream>
#include <string>
#include <thread>

#include "app/app.h"
#include "malvik.h"
#include "platform/platform.h"
#include "platform/platform_test.h"

namespace {

using testplat::Op;

// Runs startPLC with stdout captured; returns what it printed.
std::string start_capturing(int *result) {
    // Capturing brackets the call, and callers compare the whole text, so a message printed twice
    // or an extra line fails as well. The return value goes out through result, which callers
    // preset to -1, a value a finished start replaces.
    testing::internal::CaptureStdout();
    *result = startPLC(0, nullptr);
    return testing::internal::GetCapturedStdout();
}

// One start step made to fail, and the state that startPLC must leave behind.
struct StartFailure {
    const char *name;
    Op op;
    // Which call of op fails, counted from 1: the third SemCreate is the one for python_sem.
    int nth;
    uint32_t code;
    const char *message;
    // Semaphores made before the failing step, so nth - 1 for the semaphore rows and all 4 for the
    // timer.
    int open_semaphores;
    // 1 just in the timer row: the timer resolution is raised after the four semaphores and before
    // the timer is created.
    int raises;
};
// GoogleTest finds this function through the argument's namespace and shows the name in failures
// instead of the raw bytes of the struct.
void PrintTo(const StartFailure &f, std::ostream *os) { *os << f.name; }

class StartFails : public testing::TestWithParam<StartFailure> {};

TEST_P(StartFails, PrintsOnceAndLeavesEarlierObjectsOpen) {
    const StartFailure &f = GetParam();
    testplat::fail_nth(f.op, f.nth, f.code);
    int result = -1;
    EXPECT_EQ(start_capturing(&result), f.message);
    EXPECT_EQ(result, 1);
    // A failed start closes nothing itself. Whatever was created before the failing step stays
    // open until a later start or stop deals with it.
    EXPECT_EQ(testplat::open_semaphores(), f.open_semaphores);
    EXPECT_EQ(testplat::timer_resolution_raises(), f.raises);
    EXPECT_FALSE(testplat::timer_open());
    EXPECT_TRUE(testplat::armings().empty());
    // Neither the thread nor an arming exists after any of these failures, since both steps come
    // after the timer has been created.
    EXPECT_EQ(PLC_thread, nullptr);
    EXPECT_EQ(testplat::timer_waits(), 0u);

    // A retry succeeds and leaks nothing from the failed attempt.
    ASSERT_EQ(startPLC(0, nullptr), 0);
    // In the PythonWaitSem row three semaphores were still open before this start. A count of 4
    // and not 7 shows that they do not pile up.
    EXPECT_EQ(testplat::open_semaphores(), 4);
    stopPLC();
    EXPECT_EQ(testplat::open_semaphores(), 0);
    EXPECT_FALSE(testplat::timer_open());
}

INSTANTIATE_TEST_SUITE_P(
    EachStep, StartFails,
    testing::Values(
        StartFailure{"DebugSem", Op::SemCreate, 1, 8, "startPLC CreateSemaphore debug_sem error: 8\n", 0, 0},
        StartFailure{"DebugWaitSem", Op::SemCreate, 2, 1455, "startPLC CreateSemaphore debug_wait_sem error: 1455\n",
                     1, 0},
        StartFailure{"PythonSem", Op::SemCreate, 3, 5, "startPLC CreateSemaphore python_sem error: 5\n", 2, 0},
        StartFailure{"PythonWaitSem", Op::SemCreate, 4, 87, "startPLC CreateSemaphore python_wait_sem error: 87\n", 3,
                     0},
        StartFailure{"Timer", Op::TimerCreate, 1, 1450, "CreateWaitableTimer failed (1450)\n", 4, 1}),
    [](const testing::TestParamInfo<StartFailure> &p) { return std::string(p.param.name); });

TEST(Start, ArmsTheTimerWithTheCyclePeriod) {
    // Starts from another locale name, so the check below shows that startPLC itself selects "C"
    // for numbers.
    std::setlocale(LC_NUMERIC, "C.UTF-8");
    ASSERT_EQ(startPLC(0, nullptr), 0);
    EXPECT_STREQ(std::setlocale(LC_NUMERIC, nullptr), "C");
    auto a = testplat::armings();
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].delay_100ns, 200000);  // first cycle 20 ms after arming
    EXPECT_EQ(a[0].period_ms, 20u);
    // Armed once the PLC thread exists: a first expiry armed before its
    // creation (milliseconds with a locked stack) falls before its first wait.
    EXPECT_TRUE(a[0].thread_alive);
    EXPECT_EQ(testplat::open_semaphores(), 4);
    EXPECT_EQ(testplat::timer_resolution_raises(), 1);
    stopPLC();
}

TEST(Start, ZeroTickTimeBecomesOneMillisecond) {
    common_ticktime__ = 0;
    ASSERT_EQ(startPLC(0, nullptr), 0);
    // The replacement is written back to the variable and not just used for the timer, so code
    // that reads common_ticktime__ later sees the real period of 1000000 ns.
    EXPECT_EQ(common_ticktime__, 1000000u);
    auto a = testplat::armings();
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].delay_100ns, 10000);
    EXPECT_EQ(a[0].period_ms, 1u);
    stopPLC();
}

TEST(Start, ArmingFailureIsPrintedAndTheStartStillSucceeds) {
    testplat::fail_nth(Op::TimerSet, 1, 6);
    int result = -1;
    EXPECT_EQ(start_capturing(&result), "SetWaitableTimer failed (6)\n");
    EXPECT_EQ(result, 0);
    ASSERT_TRUE(testplat::step());  // the thread runs on a fired expiry all the same
    stopPLC();
}

// A missing thread is not reported by the return value. stopPLC must therefore cope with a null
// PLC_thread: it still closes the semaphores, and no last cycle runs, so the tick stays 0.
TEST(Start, ThreadThatCannotBeCreatedStillAllowsACleanStop) {
    testplat::fail_nth(Op::ThreadStart, 1, 8);
    ASSERT_EQ(startPLC(0, nullptr), 0);
    EXPECT_EQ(PLC_thread, nullptr);
    stopPLC();
    EXPECT_EQ(testplat::open_semaphores(), 0);
    EXPECT_EQ(__tick, 0u);
}

TEST(Start, FirstCycleSeesTheTickAfterTheLastOneAndTask0) {
    __tick = 41;  // never reset by a start
    // Set before the start so that clearing it can be seen. startPLC puts it back to 0, and the
    // first cycle sets it again.
    TASK0 = 1;
    ASSERT_EQ(startPLC(0, nullptr), 0);
    EXPECT_EQ(TASK0, 0);
    ASSERT_TRUE(testplat::step());
    EXPECT_EQ(__tick, 42u);
    EXPECT_EQ(TASK0, 1);
    EXPECT_EQ(PLC_shutdown, 0);
    stopPLC();
}

// Both inputs are nanoseconds and both divisions round down: a delay of 199 is 1 unit of 100 ns,
// and an interval of 2500000 is 2 ms. The period is then kept between 1 and 4294967295 ms. The
// delay is read as a signed number, so the top half of its range counts as negative.
TEST(SetTimer, ConvertsDelayAndPeriod) {
    struct {
        uint64_t first_delay, interval;
        int64_t delay_100ns;
        uint32_t period_ms;
    } cases[] = {
        {20000000, 20000000, 200000, 20},
        {0, 999999, 0, 1},
        {0, 1000000, 0, 1},
        {0, 1999999, 0, 1},
        {0, 2500000, 0, 2},
        {0, 0, 0, 1},
        {50, 20000000, 0, 20},  // below 100 ns: at once
        {99, 20000000, 0, 20},
        {100, 20000000, 1, 20},
        {199, 20000000, 1, 20},
        {static_cast<uint64_t>(-1), 20000000, 0, 20},  // negative: at once
        {static_cast<uint64_t>(INT64_MIN), 20000000, 0, 20},
        {static_cast<uint64_t>(INT64_MAX), 20000000, INT64_MAX / 100, 20},
        {0, 4294967295ull * 1000000, 0, 4294967295u},
        // Beyond the 32-bit millisecond count: saturated, never 0.
        {0, 4294967296ull * 1000000, 0, 4294967295u},
        {0, UINT64_MAX, 0, 4294967295u},
    };
    // PLC_SetTimer arms the global PLC_timer, so this test creates one itself without a start and
    // has to close it at the end.
    PLC_timer = plat_timer_create();
    for (auto &c : cases) {
        // Without this the armings of earlier rows would add up, and a[0] would stay that of the
        // first row.
        testplat::clear_armings();
        PLC_SetTimer(c.first_delay, c.interval);
        auto a = testplat::armings();
        ASSERT_EQ(a.size(), 1u);
        EXPECT_EQ(a[0].delay_100ns, c.delay_100ns) << c.first_delay;
        EXPECT_EQ(a[0].period_ms, c.period_ms) << c.interval;
    }
    plat_timer_close(PLC_timer);
}

TEST(Stop, RunsExactlyOneLastCycleWithShutdownSet) {
    ASSERT_EQ(startPLC(0, nullptr), 0);
    ASSERT_TRUE(testplat::step());
    ASSERT_TRUE(testplat::step());
    EXPECT_EQ(__tick, 2u);
    EXPECT_EQ(PLC_shutdown, 0);
    stopPLC();
    // Exactly 3: the two stepped cycles and the one that stopPLC runs with PLC_shutdown set. No
    // step() is needed for it.
    EXPECT_EQ(__tick, 3u);
    EXPECT_EQ(PLC_shutdown, 1);
    EXPECT_EQ(testplat::open_semaphores(), 0);
    EXPECT_FALSE(testplat::timer_open());
}

TEST(Stop, TwiceAndWithoutStartAreHarmless) {
    stopPLC();  // never started
    EXPECT_EQ(__tick, 0u);
    ASSERT_EQ(startPLC(0, nullptr), 0);
    ASSERT_TRUE(testplat::step());
    stopPLC();
    const uint32_t tick = __tick;
    stopPLC();
    // The second stop finds nothing running and adds no cycle.
    EXPECT_EQ(__tick, tick);
    EXPECT_EQ(testplat::open_semaphores(), 0);
    uint32_t seen = 0;
    // Once the semaphores are closed the wait must return an error instead of blocking, because
    // nothing would ever signal it.
    EXPECT_EQ(WaitDebugData(&seen), 1);  // after stop the wait fails at once
    EXPECT_NE(WaitPythonCommands(), 0);
}

TEST(Stop, RestartKeepsCountingTicks) {
    for (uint32_t round = 1; round <= 2; ++round) {
        ASSERT_EQ(startPLC(0, nullptr), 0);
        ASSERT_TRUE(testplat::step());
        stopPLC();
        // The tick carries on over the restart: the first round ends at 2, the second counts 3 for
        // its step and 4 for its last cycle.
        EXPECT_EQ(__tick, 2 * round);  // one stepped cycle + the last cycle
        EXPECT_EQ(testplat::open_semaphores(), 0);
    }
}

TEST(Stop, ReleasesAHostBlockedInWaitDebugData) {
    ASSERT_EQ(startPLC(0, nullptr), 0);
    int result = -1;
    std::thread host([&] { result = WaitDebugData(nullptr); });
    // The host must already be blocked when the stop begins. If stopPLC finished first, the wait
    // would fail with 1 and the test would not show the release of a waiter.
    ASSERT_TRUE(testplat::wait_for_sem_waiters(1));
    stopPLC();
    host.join();
    EXPECT_EQ(result, 0) << "__cleanup_debug signals the waiter before the close";
}

TEST(Start, SecondStartWhileRunningFails) {
    ASSERT_EQ(startPLC(0, nullptr), 0);
    // The handles are copied so that the checks below can tell whether the refused start replaced
    // any of them.
    const MalvikHandle timer = PLC_timer, thread = PLC_thread, sem = debug_sem;
    int result = -1;
    // This refusal prints nothing, unlike a step that fails, so the return value 1 is the only
    // sign the host gets.
    EXPECT_EQ(start_capturing(&result), "");
    EXPECT_EQ(result, 1);
    EXPECT_EQ(PLC_timer, timer);
    EXPECT_EQ(PLC_thread, thread);
    EXPECT_EQ(debug_sem, sem);
    EXPECT_EQ(testplat::open_semaphores(), 4);
    // Still one arming: the refused start must not arm the timer again, as that would shift the
    // cycle of the running program.
    EXPECT_EQ(testplat::armings().size(), 1u);
    ASSERT_TRUE(testplat::step());
    EXPECT_EQ(__tick, 1u);
    stopPLC();
    EXPECT_EQ(__tick, 2u);
    EXPECT_EQ(testplat::open_semaphores(), 0);
}

TEST(Start, ConcurrentStartsCreateOnePlcThread) {
    int results[2] = {-1, -1};
    std::thread a([&] { results[0] = startPLC(0, nullptr); });
    std::thread b([&] { results[1] = startPLC(0, nullptr); });
    a.join();
    b.join();
    // Either thread may win, so the sum is checked: one start returns 0 and the other 1. The four
    // semaphores below, not eight, show that the loser created none of its own.
    EXPECT_EQ(results[0] + results[1], 1);
    EXPECT_EQ(testplat::open_semaphores(), 4);
    stopPLC();
    EXPECT_EQ(testplat::open_semaphores(), 0);
}

}  // namespace
