// Host synchronisation primitives on the deterministic backend: the debug
// section, the debug hand-over, the Python exchange and the two
// compare-exchanges. The semaphores are created here as startPLC would, so
// no PLC thread runs; "host" threads are plain std::threads.
#include <gtest/gtest.h>

#include <cstdint>

#include <thread>
#include <vector>

#include "malvik.h"
#include "platform/platform.h"
#include "platform/platform_test.h"

namespace {

class Sync : public testing::Test {
protected:
    void SetUp() override {
        debug_sem = plat_sem_create(1);
        debug_wait_sem = plat_sem_create(0);
        python_sem = plat_sem_create(1);
        python_wait_sem = plat_sem_create(0);
    }
    void TearDown() override {
        for (MalvikHandle h : {debug_sem, debug_wait_sem, python_sem, python_wait_sem}) plat_sem_close(h);
    }
    // Count of a semaphore, read by taking it: 1 or 0. Restores it.
    static int count_of(MalvikHandle sem) {
        if (!plat_sem_try(sem)) return 0;
        plat_sem_release(sem);
        return 1;
    }
};

TEST(CompareExchange, ThirtyTwoBit) {
    struct {
        int32_t word, compared, exchange, returned, after;
    } cases[] = {
        {0, 0, 1, 0, 1},
        {1, 0, 1, 1, 1},
        {-5, -5, 7, -5, 7},
        {INT32_MIN, INT32_MAX, 0, INT32_MIN, INT32_MIN},
    };
    for (auto &c : cases) {
        int32_t w = c.word;
        EXPECT_EQ(AtomicCompareExchange(&w, c.compared, c.exchange), c.returned) << c.word;
        EXPECT_EQ(w, c.after) << c.word;
    }
}

TEST(CompareExchange, SixtyFourBitComparesBothHalves) {
    const int64_t hi1_lo5 = (int64_t{1} << 32) | 5, hi2_lo5 = (int64_t{2} << 32) | 5;
    const int64_t hi1_lo6 = (int64_t{1} << 32) | 6;
    struct {
        int64_t word, compared, exchange, after;
    } cases[] = {
        {hi1_lo5, hi2_lo5, 9, hi1_lo5},  // low halves equal, high differ
        {hi1_lo5, hi1_lo6, 9, hi1_lo5},  // high equal, low differ
        {hi1_lo5, hi1_lo5, hi2_lo5, hi2_lo5},
        {-1, -1, INT64_MIN, INT64_MIN},
    };
    // Usable before any start: the lock exists from load.
    for (auto &c : cases) {
        int64_t w = c.word;
        EXPECT_EQ(AtomicCompareExchange64(&w, c.compared, c.exchange), c.word);
        EXPECT_EQ(w, c.after);
    }
}

TEST(CompareExchange, SixtyFourBitIsIndivisibleAcrossThreads) {
    int64_t counter = 0;
    constexpr int kThreads = 4, kEach = 5000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < kEach; ++i) {
                int64_t seen = AtomicCompareExchange64(&counter, 0, 0);
                while (AtomicCompareExchange64(&counter, seen, seen + (int64_t{1} << 32) + 1) != seen)
                    seen = AtomicCompareExchange64(&counter, 0, 0);
            }
        });
    for (auto &t : threads) t.join();
    const int64_t n = kThreads * kEach;
    EXPECT_EQ(counter, (n << 32) + n);
}

// Nothing is stored, and the result differs from the compared value, so a
// caller never takes it for a successful exchange.
TEST(CompareExchange, NullWordIsIgnored) {
    for (int32_t compared : {0, 1, -1, INT32_MIN, INT32_MAX}) {
        EXPECT_NE(AtomicCompareExchange(nullptr, compared, 1), compared);
        EXPECT_NE(AtomicCompareExchange64(nullptr, compared, 1), compared);
    }
    int64_t w = 3;  // the lock was left free
    EXPECT_EQ(AtomicCompareExchange64(&w, 3, 4), 3);
    PLC_GetTime(nullptr);
}

TEST_F(Sync, TryEnterDebugSection) {
    __DEBUG = 0;
    EXPECT_EQ(TryEnterDebugSection(), 0);
    EXPECT_EQ(count_of(debug_sem), 1);

    __DEBUG = 1;
    EXPECT_EQ(TryEnterDebugSection(), 1);
    EXPECT_EQ(count_of(debug_sem), 0);
    EXPECT_EQ(TryEnterDebugSection(), 0);  // already inside
    LeaveDebugSection();
    EXPECT_EQ(count_of(debug_sem), 1);

    // A host holding the section keeps the cycle out whatever __DEBUG is.
    EXPECT_EQ(suspendDebug(0), 0);
    EXPECT_EQ(__DEBUG, 1);
    EXPECT_EQ(TryEnterDebugSection(), 0);
    __DEBUG = 0;
    EXPECT_EQ(TryEnterDebugSection(), 0);
    resumeDebug();
    EXPECT_EQ(__DEBUG, 1);
    EXPECT_EQ(count_of(debug_sem), 1);
}

TEST_F(Sync, SuspendSwitchOffThenResume) {
    __DEBUG = 1;
    EXPECT_EQ(suspendDebug(1), 0);
    EXPECT_EQ(__DEBUG, 0);
    EXPECT_EQ(count_of(debug_sem), 1);
    resumeDebug();
    EXPECT_EQ(__DEBUG, 1);
    // The release in resumeDebug had no effect: the count is still 1, not 2.
    EXPECT_EQ(plat_sem_try(debug_sem), 1);
    EXPECT_EQ(plat_sem_try(debug_sem), 0);
    plat_sem_release(debug_sem);
}

TEST_F(Sync, SuspendWaitsUntilTheCycleLeavesTheSection) {
    __DEBUG = 1;
    ASSERT_EQ(TryEnterDebugSection(), 1);  // the cycle is inside
    std::thread host([] { suspendDebug(0); });
    ASSERT_TRUE(testplat::wait_for_sem_waiters(1));
    LeaveDebugSection();
    host.join();
    EXPECT_EQ(count_of(debug_sem), 0);  // now held by the host
    EXPECT_EQ(TryEnterDebugSection(), 0);
    resumeDebug();
    EXPECT_EQ(TryEnterDebugSection(), 1);
    LeaveDebugSection();
}

TEST_F(Sync, SignalsBeforeOneWaitMergeAndCarryTheNewestTick) {
    __tick = 5;
    InitiateDebugTransfer();
    __tick = 9;
    InitiateDebugTransfer();
    uint32_t tick = 0;
    EXPECT_EQ(WaitDebugData(&tick), 0);
    EXPECT_EQ(tick, 9u);

    // The second wait blocks until the next signal.
    int result = -1;
    uint32_t second = 0;
    std::thread host([&] { result = WaitDebugData(&second); });
    ASSERT_TRUE(testplat::wait_for_sem_waiters(1));
    __tick = 12;
    InitiateDebugTransfer();
    host.join();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(second, 12u);
}

TEST_F(Sync, ReleasesWithoutHoldingHaveNoEffect) {
    LeaveDebugSection();
    UnLockPython();
    UnBlockPythonCommands();
    UnBlockPythonCommands();
    for (MalvikHandle sem : {debug_sem, python_sem, python_wait_sem}) {
        EXPECT_EQ(plat_sem_try(sem), 1);
        EXPECT_EQ(plat_sem_try(sem), 0);  // never counted past 1
    }
}

TEST_F(Sync, PythonLockIsTriedNotWaitedByTheCycle) {
    std::thread host([] { EXPECT_EQ(LockPython(), 0); });
    host.join();  // python_sem now taken by the host thread
    EXPECT_EQ(TryLockPython(), 0);
    UnLockPython();
    EXPECT_EQ(TryLockPython(), 1);
    EXPECT_EQ(TryLockPython(), 0);
    UnLockPython();
}

TEST_F(Sync, PythonWakeUpsMerge) {
    UnBlockPythonCommands();
    UnBlockPythonCommands();
    EXPECT_EQ(WaitPythonCommands(), 0);
    int result = -1;
    std::thread host([&] { result = WaitPythonCommands(); });
    ASSERT_TRUE(testplat::wait_for_sem_waiters(1));
    EXPECT_EQ(result, -1);  // still blocked: the two signals made one wake-up
    UnBlockPythonCommands();
    host.join();
    EXPECT_EQ(result, 0);
}

// Every operation is safe on closed semaphores: waits fail instead of
// blocking, and the tick is still stored.
TEST_F(Sync, OperationsAfterCloseFailCleanly) {
    TearDown();
    __tick = 77;
    InitiateDebugTransfer();
    uint32_t tick = 0;
    EXPECT_EQ(WaitDebugData(&tick), 1);
    EXPECT_EQ(tick, 77u);
    EXPECT_EQ(WaitDebugData(nullptr), 1);
    __DEBUG = 1;
    EXPECT_EQ(TryEnterDebugSection(), 0);
    LeaveDebugSection();
    EXPECT_EQ(suspendDebug(0), 0);
    resumeDebug();
    EXPECT_EQ(TryLockPython(), 0);
    EXPECT_NE(LockPython(), 0);
    UnLockPython();
    EXPECT_NE(WaitPythonCommands(), 0);
    UnBlockPythonCommands();
}

// stopPLC signals debug_wait_sem and closes it right after: the woken host
// has been handed the signal and its wait succeeds.
TEST_F(Sync, WaiterWokenJustBeforeTheCloseSucceeds) {
    int result = -1;
    uint32_t tick = 0;
    std::thread host([&] { result = WaitDebugData(&tick); });
    ASSERT_TRUE(testplat::wait_for_sem_waiters(1));
    __tick = 31;
    InitiateDebugTransfer();
    plat_sem_close(debug_wait_sem);
    host.join();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(tick, 31u);
}

TEST_F(Sync, WaiterBlockedWhenTheSemaphoreIsClosedIsReleased) {
    int result = -1;
    std::thread host([&] { result = WaitDebugData(nullptr); });
    ASSERT_TRUE(testplat::wait_for_sem_waiters(1));
    plat_sem_close(debug_wait_sem);
    host.join();
    EXPECT_EQ(result, 1);
}

}  // namespace
