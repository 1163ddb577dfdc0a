// Contract of platform.h on the real backend of this build (POSIX natively,
// Win32 under Wine): semaphores, the cycle timer, threads, compare-exchange,
// the lock, the load hooks, the wall clock and the replacing rename. Timing bounds are wide:
// these run on shared, noisy machines.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"

#if defined(__linux__)
#include <sys/prctl.h>
#endif

// The core's load hooks, counting the backend's calls: the backend calls
// plc_on_load once before main and plc_on_unload only at the end.
namespace {
// Both counters are constant-initialised, so they hold 0 before any constructor or load hook runs.
// A hook that fires ahead of main is counted, and no later static initialisation sets the count
// back.
std::atomic<int> loads{0}, unloads{0};
}
void plc_on_load() { loads.fetch_add(1); }
void plc_on_unload() { unloads.fetch_add(1); }

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Elapsed time keeps its fraction of a millisecond as a double. The clock is the steady one, so a
// change of the system time during a test cannot bend the bounds.
double ms_since(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Runs fn() on a thread of its own; the result is read with a bounded wait.
// A thread still blocked at the end ends the process: a waiter that is
// never released is the failure these tests look for.
class Async {
public:
    // The thread's lambda holds this object's address and its own copy of fn. The object must
    // therefore stay where it was built until the thread is joined, which is why lists of them
    // store unique_ptr.
    template <typename F>
    explicit Async(F fn) : promise_(), result_(promise_.get_future()), thread_([this, fn] { promise_.set_value(fn()); }) {}
    ~Async() {
        // The future is valid only while get() has not been called. After get() the value has
        // already been delivered, so the join is short. Otherwise the thread gets 10 more seconds,
        // and then _Exit ends the process without running destructors, because joining a blocked
        // thread would hang for good.
        if (result_.valid() && result_.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            std::fprintf(stderr, "a waiter stayed blocked\n");
            std::_Exit(1);
        }
        thread_.join();
    }
    // Asking does not consume the result, so a test can first see false while the thread blocks
    // and later true on the same object. It must come before get(), which leaves the future
    // without a state to wait on.
    bool done_within(milliseconds limit) { return result_.wait_for(limit) == std::future_status::ready; }
    // Waits without a limit and works once, so the tests first assert done_within() and only then
    // fetch the value.
    int get() { return result_.get(); }

private:
    // The order of these three matters: members are built in declaration order, and the thread
    // starts running as soon as it is built. It must come last so that the promise it fulfils, and
    // the future taken from it, already exist.
    std::promise<int> promise_;
    std::future<int> result_;
    std::thread thread_;
};

// ---- Semaphores ----

TEST(Semaphore, CountsAtMostOne) {
    struct Case {
        int initial;
        int first_try;
    };
    // An initial count above the maximum is cut to one. With initial 5 the first try gives 1 and
    // the second 0, just as with initial 1. With initial 0 both tries give 0. From there all three
    // cases are at zero and share the remaining steps.
    for (Case c : {Case{0, 0}, Case{1, 1}, Case{5, 1}}) {
        SCOPED_TRACE(c.initial);
        MalvikHandle s = plat_sem_create(c.initial);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(plat_sem_try(s), c.first_try);
        EXPECT_EQ(plat_sem_try(s), 0);
        EXPECT_EQ(plat_sem_release(s), 1);
        EXPECT_EQ(plat_sem_release(s), 0) << "a release at the maximum must fail";
        EXPECT_EQ(plat_sem_try(s), 1) << "two releases must collapse into one count";
        EXPECT_EQ(plat_sem_try(s), 0);
        plat_sem_close(s);
    }
}

TEST(Semaphore, WaitTakesOrBlocksUntilRelease) {
    MalvikHandle s = plat_sem_create(1);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(plat_sem_wait(s), 0);
    EXPECT_EQ(plat_sem_try(s), 0) << "wait must consume the count";
    {
        // The inner scope joins the waiter before the semaphore is tried again and closed. The 100
        // ms check needs the thread to be still waiting, so the later success can only come from
        // the release.
        Async waiter([s] { return plat_sem_wait(s); });
        EXPECT_FALSE(waiter.done_within(milliseconds(100))) << "wait on a zero count must block";
        EXPECT_EQ(plat_sem_release(s), 1);
        ASSERT_TRUE(waiter.done_within(milliseconds(5000)));
        EXPECT_EQ(waiter.get(), 0);
    }
    EXPECT_EQ(plat_sem_try(s), 0) << "the woken waiter took the count";
    plat_sem_close(s);
}

TEST(Semaphore, CloseReleasesBlockedWaiter) {
    MalvikHandle s = plat_sem_create(0);
    ASSERT_NE(s, nullptr);
    Async waiter([s] { return plat_sem_wait(s); });
    EXPECT_FALSE(waiter.done_within(milliseconds(100)));
    plat_sem_close(s);
    ASSERT_TRUE(waiter.done_within(milliseconds(5000))) << "close must release the waiter";
    // A nonzero result tells the waiter that it was let go by the close and holds no count.
    EXPECT_NE(waiter.get(), 0);
}

TEST(Semaphore, ReleaseHandsTheCountToTheBlockedWaiterAlsoWhenItsWakeIsDeferred) {
    MalvikHandle s = plat_sem_create(0);
    ASSERT_NE(s, nullptr);
    Async waiter([s] { return plat_sem_wait(s); });
    EXPECT_FALSE(waiter.done_within(milliseconds(100)));
    // With wakes deferred, a release settles who owns the count at once and leaves only the
    // wake-up for later. Here the first release gives its count to the waiter, so the try finds 0.
    // The second release raises the count from 0 to 1 and succeeds, and that count is still there
    // for the try after the flush.
    plat_sem_defer_wakes(1);
    EXPECT_EQ(plat_sem_release(s), 1);
    EXPECT_EQ(plat_sem_try(s), 0) << "the count belongs to the waiter, not to a later try";
    EXPECT_EQ(plat_sem_release(s), 1) << "the count is 0 again after the hand-over";
#if !defined(_WIN32)
    EXPECT_FALSE(waiter.done_within(milliseconds(50))) << "the wake-up waits for the flush";
#endif
    plat_sem_flush_wakes();
    ASSERT_TRUE(waiter.done_within(milliseconds(5000)));
    EXPECT_EQ(waiter.get(), 0);
    plat_sem_defer_wakes(0);
    EXPECT_EQ(plat_sem_try(s), 1) << "the second release left a count";
    plat_sem_close(s);
}

TEST(Semaphore, CloseWakesEveryWaiterAndCountsHandedOverBeforeItStillSucceed) {
    MalvikHandle s = plat_sem_create(0);
    ASSERT_NE(s, nullptr);
    std::vector<std::unique_ptr<Async>> waiters;
    for (int i = 0; i < 6; ++i) waiters.push_back(std::make_unique<Async>([s] { return plat_sem_wait(s); }));
    // The two releases below rely on waiters already being blocked. With nobody waiting, the first
    // would raise the count to its maximum of one and the second would fail.
    std::this_thread::sleep_for(milliseconds(200));  // all of them blocked
    EXPECT_EQ(plat_sem_release(s), 1);
    EXPECT_EQ(plat_sem_release(s), 1);
    plat_sem_close(s);
    int taken = 0, failed = 0;
    // Which waiters get a count is left open; only the totals are fixed. Six waiters and two
    // successful releases give 2 that return 0 and 4 that the close lets go with an error, even if
    // a thread that was handed a count runs only after the close.
    for (auto &w : waiters) {
        ASSERT_TRUE(w->done_within(milliseconds(5000))) << "close must release every waiter";
        (w->get() == 0 ? taken : failed)++;
    }
    EXPECT_EQ(taken, 2);
    EXPECT_EQ(failed, 4);
}

// Host threads that block and a thread that only tries, all using one
// semaphore as a lock: never two inside, no release lost (a lost one
// leaves a waiter blocked), and one count left at the end.
TEST(Semaphore, BlockingAndTryingThreadsKeepTheCountExact) {
    MalvikHandle s = plat_sem_create(1);
    ASSERT_NE(s, nullptr);
    std::atomic<int> inside{0}, overlaps{0};
    std::atomic<long> tries_taken{0};
    // fetch_add returns the number of threads inside before this one. Anything but 0 means that
    // two threads held the semaphore together, so overlaps counts the broken exclusions.
    auto critical = [&] {
        if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
        inside.fetch_sub(1);
    };
    std::atomic<bool> stop{false};
    // This thread never blocks: it spins on try and competes with the waiters for each count. That
    // exercises a release which finds a blocked waiter while another thread is trying to take the
    // same count.
    std::thread trier([&] {
        while (!stop.load()) {
            if (plat_sem_try(s)) {
                critical();
                tries_taken.fetch_add(1);
                EXPECT_EQ(plat_sem_release(s), 1);
            }
        }
    });
    std::vector<std::unique_ptr<Async>> hosts;
    for (int t = 0; t < 4; ++t)
        hosts.push_back(std::make_unique<Async>([&] {
            // The return value names the step that failed: 1 for a wait that got no count, 2 for a
            // release that found the count already at its maximum. 0 means that all 5000 rounds
            // were exact.
            for (int i = 0; i < 5000; ++i) {
                if (plat_sem_wait(s) != 0) return 1;
                critical();
                if (plat_sem_release(s) != 1) return 2;
            }
            return 0;
        }));
    for (auto &h : hosts) {
        ASSERT_TRUE(h->done_within(milliseconds(30000)));
        EXPECT_EQ(h->get(), 0);
    }
    // The trier is stopped only after the hosts have finished, so they meet competition all the
    // way through. Once it is joined no thread holds the count, and exactly one try may succeed.
    stop = true;
    trier.join();
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(plat_sem_try(s), 1);
    EXPECT_EQ(plat_sem_try(s), 0);
    plat_sem_close(s);
}

TEST(Semaphore, RacingReleasesOfAFreeSemaphoreSucceedOnce) {
    for (int round = 0; round < 100; ++round) {
        MalvikHandle s = plat_sem_create(0);
        ASSERT_NE(s, nullptr);
        std::atomic<int> go{0}, released{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 6; ++t)
            threads.emplace_back([&] {
                // All six threads spin here until go is set, so that their releases fall as close
                // together as possible. Each adds its own return value to the sum: one release
                // takes the count from 0 to 1 and adds 1, the other five add 0.
                while (go.load() == 0) {
                }
                released.fetch_add(plat_sem_release(s));
            });
        go = 1;
        for (auto &t : threads) t.join();
        EXPECT_EQ(released.load(), 1) << round;
        EXPECT_EQ(plat_sem_try(s), 1);
        plat_sem_close(s);
    }
}

#if defined(__linux__)
// The raised resolution reaches the thread that asks for it (the PLC
// thread) as the minimum timer slack, and no other thread.
TEST(TimerPrecision, MinimumSlackForTheAskingThreadOnly) {
    // prctl reports the slack of the calling thread in nanoseconds, and a new thread on Linux
    // starts with its creator's current value. The host thread below is created by the test thread
    // after the change, so it would also show a change that had leaked to its creator.
    long before = prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
    long in_thread = 0, other = 0;
    plat_raise_timer_resolution();
    std::thread plc([&] {
        plat_thread_timer_precision();
        in_thread = prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
    });
    plc.join();
    std::thread host([&] { other = prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0); });
    host.join();
    EXPECT_EQ(in_thread, 1);
    EXPECT_EQ(prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0), before);
    EXPECT_EQ(other, before);
}
#endif

TEST(Semaphore, PoolExhaustionFailsCleanlyAndRecovers) {
    std::vector<MalvikHandle> all;
    // The limit of 10000 only ends the loop on a backend without a bound, and the assertion below
    // then fails. On a bounded pool the loop ends at the first null handle.
    for (int i = 0; i < 10000; ++i) {
        MalvikHandle s = plat_sem_create(0);
        if (!s) break;
        all.push_back(s);
    }
    ASSERT_LT(all.size(), 10000u) << "the backend pool is expected to be bounded";
    // The error is read before the handles are closed, while the failed create is still the last
    // backend call.
    EXPECT_NE(plat_last_error(), 0u);
    for (MalvikHandle s : all) plat_sem_close(s);
    MalvikHandle again = plat_sem_create(1);
    ASSERT_NE(again, nullptr) << "closed objects must return to the pool";
    EXPECT_EQ(plat_sem_try(again), 1);
    plat_sem_close(again);
}

// ---- Stale, null and foreign handles ----

TEST(Handles, StaleHandleFailsAndNeverReachesItsSuccessor) {
    MalvikHandle old_sem = plat_sem_create(1);
    ASSERT_NE(old_sem, nullptr);
    plat_sem_close(old_sem);
    // The backend reuses the freed storage for the next object.
    MalvikHandle fresh = plat_sem_create(0);
    ASSERT_NE(fresh, nullptr);
    EXPECT_NE(fresh, old_sem);

    // The successor starts with count 0 so that a stray effect would show. A stale release that
    // reached it would make the later try return 1, and a stale close would make its own release
    // return 0.
    EXPECT_EQ(plat_sem_try(old_sem), 0);
    EXPECT_NE(plat_sem_wait(old_sem), 0);
    EXPECT_EQ(plat_sem_release(old_sem), 0);
    plat_sem_close(old_sem);  // a second close does nothing
    EXPECT_EQ(plat_sem_try(fresh), 0) << "the stale release must not reach the new semaphore";
    EXPECT_EQ(plat_sem_release(fresh), 1) << "the stale close must not close the new semaphore";
    EXPECT_EQ(plat_sem_try(fresh), 1);
    plat_sem_close(fresh);

    MalvikHandle old_timer = plat_timer_create();
    ASSERT_NE(old_timer, nullptr);
    plat_timer_close(old_timer);
    MalvikHandle timer = plat_timer_create();
    ASSERT_NE(timer, nullptr);
    EXPECT_EQ(plat_timer_set(old_timer, 0, 1000), 0);
    EXPECT_NE(plat_last_error(), 0u);
    Clock::time_point t0 = Clock::now();
    // The live timer is never armed, so a stale wait that was taken for a wait on it would block.
    // The time limit catches a call that fails only after a delay.
    EXPECT_NE(plat_timer_wait(old_timer), 0);
    EXPECT_LT(ms_since(t0), 1000.0) << "a wait on a closed timer must fail at once";
    plat_timer_close(timer);
}

TEST(Handles, NullAndForeignHandlesFailAtOnce) {
    // The two groups of calls report in opposite senses: try, release and timer_set return 1 for
    // success and 0 for failure, while the waits and join return 0 for success and nonzero for
    // failure.
    EXPECT_EQ(plat_sem_try(nullptr), 0);
    EXPECT_NE(plat_sem_wait(nullptr), 0);
    EXPECT_EQ(plat_sem_release(nullptr), 0);
    plat_sem_close(nullptr);
    EXPECT_EQ(plat_timer_set(nullptr, 0, 1), 0);
    EXPECT_NE(plat_timer_wait(nullptr), 0);
    plat_timer_close(nullptr);
    EXPECT_NE(plat_thread_join(nullptr), 0);
    plat_thread_close(nullptr);

    // A live handle of another kind is refused too.
    MalvikHandle sem = plat_sem_create(1);
    MalvikHandle timer = plat_timer_create();
    ASSERT_TRUE(sem && timer);
    EXPECT_NE(plat_timer_wait(sem), 0);
    EXPECT_EQ(plat_timer_set(sem, 0, 1), 0);
    EXPECT_EQ(plat_sem_try(timer), 0);
    EXPECT_NE(plat_thread_join(sem), 0);
    plat_timer_close(sem);
    EXPECT_EQ(plat_sem_try(sem), 1) << "closing as the wrong kind must not close it";
    plat_sem_close(sem);
    plat_timer_close(timer);
}

// ---- The cycle timer ----

class Timer : public ::testing::Test {
protected:
    // The resolution is raised before any timer exists. A failed assertion here makes gtest skip
    // the test body, but TearDown still runs, then with a null handle.
    void SetUp() override {
        plat_raise_timer_resolution();
        timer_ = plat_timer_create();
        ASSERT_NE(timer_, nullptr);
    }
    // Several tests close timer_ themselves, so this can be a second close of the same handle. It
    // counts on stale and null handles being ignored.
    void TearDown() override { plat_timer_close(timer_); }
    // Arms with a first delay and period in ms; returns the arming time.
    Clock::time_point arm(int64_t delay_ms, uint32_t period_ms) {
        // The time is taken before the timer is armed, so a measured wait includes the arming
        // itself and the lower bounds still hold if that is slow. The delay goes to the backend in
        // units of 100 ns, so 40 ms becomes 400000, while the period stays in milliseconds.
        Clock::time_point t0 = Clock::now();
        EXPECT_EQ(plat_timer_set(timer_, delay_ms * 10000, period_ms), 1);
        return t0;
    }
    MalvikHandle timer_ = nullptr;
};

// Timers may fire a little early on coarse clocks; late is the noisy side.
constexpr double kEarly = 5.0;
constexpr double kLate = 300.0;

TEST_F(Timer, ExpiresAfterTheDelayThenEveryPeriod) {
    constexpr double period = 40.0;
    Clock::time_point t0 = arm(40, 40);
    // Each expiry is measured from the arming time, not from the one before, so lateness must not
    // add up. The third is due at 120 ms and may come between 115 and 420 ms.
    for (int k = 1; k <= 3; ++k) {
        ASSERT_EQ(plat_timer_wait(timer_), 0);
        double t = ms_since(t0);
        EXPECT_GE(t, k * period - kEarly) << "expiry " << k;
        EXPECT_LE(t, k * period + kLate) << "expiry " << k;
    }
}

TEST_F(Timer, ZeroDelayExpiresAtOnce) {
    // The period is far above the allowed lateness of 300 ms, so an expiry that came only after a
    // full period would fail the check.
    Clock::time_point t0 = arm(0, 1000);
    ASSERT_EQ(plat_timer_wait(timer_), 0);
    EXPECT_LE(ms_since(t0), kLate);
}

TEST_F(Timer, OverrunGivesOneExpiryThenKeepsThePeriod) {
    constexpr double period = 50.0;
    Clock::time_point t0 = arm(50, 50);
    // Miss about three expiries.
    std::this_thread::sleep_for(milliseconds(175));
    Clock::time_point before = Clock::now();
    ASSERT_EQ(plat_timer_wait(timer_), 0);
    EXPECT_LE(ms_since(before), kLate) << "the signalled state must be kept";
    // The missed expiries are lost: the next one is the schedule's next
    // point after now, not another immediate one.
    double t1 = ms_since(t0);
    // Rounds up to the next multiple of the period. If the first wait returned at 175 ms, 175 / 50
    // cuts to 3 and the next point is 4 * 50 = 200 ms. Working from the measured time keeps this
    // right on a slow machine: 212 ms gives 250. Had the missed expiries queued up, the second
    // wait would return at once, before 195 ms.
    double next_due = (static_cast<int>(t1 / period) + 1) * period;
    ASSERT_EQ(plat_timer_wait(timer_), 0);
    double t2 = ms_since(t0);
    EXPECT_GE(t2, next_due - kEarly) << "first wait at " << t1 << " ms";
    EXPECT_LE(t2, next_due + kLate);
}

TEST_F(Timer, RearmingReplacesTheSchedule) {
    // An expiry already signalled is dropped by the new schedule.
    arm(0, 1000);
    // Gives the zero-delay schedule time to expire with nobody waiting. If that expiry outlived
    // the second arming, the wait would return almost at once instead of after about 200 ms.
    std::this_thread::sleep_for(milliseconds(30));
    Clock::time_point t0 = arm(200, 1000);
    ASSERT_EQ(plat_timer_wait(timer_), 0);
    EXPECT_GE(ms_since(t0), 200.0 - kEarly);

    // A far schedule is replaced by a near one.
    arm(10000, 10000);
    t0 = arm(50, 1000);
    ASSERT_EQ(plat_timer_wait(timer_), 0);
    EXPECT_GE(ms_since(t0), 50.0 - kEarly);
    EXPECT_LE(ms_since(t0), 50.0 + kLate);
}

TEST_F(Timer, CloseReleasesBlockedWaiterAndLaterWaitsFail) {
    // The waiter gets its own copy of the handle and never reads the fixture's member. timer_
    // keeps the closed handle, which the last check uses to show that a new wait fails too.
    MalvikHandle t = timer_;
    arm(60000, 60000);
    Async waiter([t] { return plat_timer_wait(t); });
    EXPECT_FALSE(waiter.done_within(milliseconds(100)));
    plat_timer_close(timer_);
    ASSERT_TRUE(waiter.done_within(milliseconds(5000))) << "close must release the waiter";
    EXPECT_NE(waiter.get(), 0);
    EXPECT_NE(plat_timer_wait(timer_), 0);
}

// A timer closed under a blocked waiter leaves nothing behind for the next
// timer (which may take over the same storage): re-arming that one with no
// thread waiting still drops a pending expiry.
TEST_F(Timer, RearmingAfterAClosedWaiterStillReplacesThePendingExpiry) {
    MalvikHandle t = timer_;
    {
        Async waiter([t] { return plat_timer_wait(t); });
        EXPECT_FALSE(waiter.done_within(milliseconds(50)));
        plat_timer_close(timer_);
        ASSERT_TRUE(waiter.done_within(milliseconds(5000)));
        EXPECT_NE(waiter.get(), 0);
    }
    // The new handle replaces the closed one in the fixture, so arm() and TearDown work on the
    // successor.
    timer_ = plat_timer_create();
    ASSERT_NE(timer_, nullptr);
    arm(0, 1000);
    std::this_thread::sleep_for(milliseconds(30));
    Clock::time_point t0 = arm(200, 1000);
    ASSERT_EQ(plat_timer_wait(timer_), 0);
    EXPECT_GE(ms_since(t0), 200.0 - kEarly);
}

TEST_F(Timer, FarDelayDoesNotExpireAndCloseStillReleases) {
    // The largest delay a host can hand in: no overflow, no early expiry.
    EXPECT_EQ(plat_timer_set(timer_, INT64_MAX / 100, UINT32_MAX), 1);
    MalvikHandle t = timer_;
    Async waiter([t] { return plat_timer_wait(t); });
    EXPECT_FALSE(waiter.done_within(milliseconds(100)));
    plat_timer_close(timer_);
    ASSERT_TRUE(waiter.done_within(milliseconds(5000)));
    EXPECT_NE(waiter.get(), 0);
}

TEST_F(Timer, CloseReleasesWaiterOfUnarmedTimer) {
    MalvikHandle t = timer_;
    // A timer that was never armed must block its waiter, not fail the wait; only the close ends
    // it.
    Async waiter([t] { return plat_timer_wait(t); });
    EXPECT_FALSE(waiter.done_within(milliseconds(100)));
    plat_timer_close(timer_);
    ASSERT_TRUE(waiter.done_within(milliseconds(5000)));
    EXPECT_NE(waiter.get(), 0);
}

// ---- Threads ----

std::atomic<int> thread_runs{0};

uint32_t count_run(void *arg) {
    // Adding the pointed-to value, not just 1, shows that the argument arrived. The int belongs to
    // the caller and must live until the thread has been joined.
    thread_runs.fetch_add(*static_cast<int *>(arg));
    return 7;
}

TEST(Thread, RunsAndJoinsOnce) {
    thread_runs = 0;
    int add = 3;
    MalvikHandle t = plat_thread_start(count_run, &add);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(plat_thread_join(t), 0);
    EXPECT_EQ(thread_runs.load(), 3);
    EXPECT_NE(plat_thread_join(t), 0) << "a second join must fail";
    plat_thread_close(t);
    EXPECT_NE(plat_thread_join(t), 0) << "a join after close must fail";
}

uint32_t wait_then_count(void *arg) {
    // The argument is the semaphore handle itself. The run is counted only if the wait took a
    // count, so a wait ended by a close would not pass for a run.
    if (plat_sem_wait(static_cast<MalvikHandle>(arg)) == 0) thread_runs.fetch_add(1);
    return 0;
}

TEST(Thread, CloseBeforeJoinLeavesItRunning) {
    thread_runs = 0;
    MalvikHandle gate = plat_sem_create(0);
    ASSERT_NE(gate, nullptr);
    MalvikHandle t = plat_thread_start(wait_then_count, gate);
    ASSERT_NE(t, nullptr);
    // The thread is still held at the gate here, so the handle is closed while the thread is
    // alive. With no handle left to join, the test polls the counter for up to 5 seconds, and it
    // closes the gate only after that.
    plat_thread_close(t);
    EXPECT_EQ(plat_sem_release(gate), 1);
    Clock::time_point t0 = Clock::now();
    while (thread_runs.load() == 0 && ms_since(t0) < 5000) std::this_thread::sleep_for(milliseconds(5));
    EXPECT_EQ(thread_runs.load(), 1);
    plat_sem_close(gate);
}

// ---- Compare-exchange and lock ----

TEST(Atomics, CompareExchangeReturnsOldValue) {
    // The call returns the word's old value, so the exchange took place exactly when returned
    // equals compared. In the second case 1 does not match 0: the call returns 1 and the word
    // stays 1. The extreme values check the full signed range.
    struct Case {
        int32_t word, compared, exchange, returned, after;
    };
    for (Case c : {Case{0, 0, 1, 0, 1}, Case{1, 0, 1, 1, 1}, Case{-5, -5, INT32_MIN, -5, INT32_MIN},
                   Case{INT32_MAX, INT32_MIN, 0, INT32_MAX, INT32_MAX}}) {
        int32_t word = c.word;
        EXPECT_EQ(plat_cas32(&word, c.compared, c.exchange), c.returned) << c.word;
        EXPECT_EQ(word, c.after) << c.word;
    }
}

TEST(Atomics, CompareExchangeAndLockAreIndivisibleAcrossThreads) {
    constexpr int kThreads = 4, kRounds = 20000;
    alignas(4) int32_t cas_word = 0;
    long locked_count = 0;  // plain: only ever touched under the lock
    MalvikLock lock;
    plat_lock_init(&lock);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&] {
            for (int r = 0; r < kRounds; ++r) {
                // A lock-free increment: the addition counts only if the old value returned is the
                // one that was read. If seen is 5 and another thread has made it 6, the call
                // returns 6, nothing is written, and the loop reads again. No increment is lost,
                // so four threads of 20000 rounds end at 80000.
                int32_t seen = __atomic_load_n(&cas_word, __ATOMIC_RELAXED);
                while (plat_cas32(&cas_word, seen, seen + 1) != seen) seen = __atomic_load_n(&cas_word, __ATOMIC_RELAXED);
                plat_lock_enter(&lock);
                ++locked_count;
                plat_lock_leave(&lock);
            }
        });
    }
    for (std::thread &t : threads) t.join();
    plat_lock_destroy(&lock);
    EXPECT_EQ(cas_word, kThreads * kRounds);
    EXPECT_EQ(locked_count, kThreads * kRounds);
}

TEST(LoadHooks, TheBackendCallsTheLoadHookOnceBeforeMainAndTheUnloadHookNotYet) {
    EXPECT_EQ(loads.load(), 1);
    EXPECT_EQ(unloads.load(), 0);
}

// ---- Wall clock ----

TEST(WallClock, MatchesTheSystemClockAndAdvances) {
    // The milliseconds start at -1, outside the valid range, so a call that did not write them
    // fails the check below.
    int32_t s0 = 0, ms0 = -1;
    plat_wall_clock(&s0, &ms0);
    long long now = static_cast<long long>(std::time(nullptr));
    EXPECT_LE(std::llabs(now - s0), 5);
    EXPECT_GE(ms0, 0);
    EXPECT_LE(ms0, 999);
    std::this_thread::sleep_for(milliseconds(60));
    int32_t s1 = 0, ms1 = -1;
    plat_wall_clock(&s1, &ms1);
    // The difference in milliseconds may be negative when a second boundary lies between the
    // readings. From 10 s 980 ms to 11 s 40 ms it gives 1000 + (40 - 980) = 60.
    long long advanced = (static_cast<long long>(s1) - s0) * 1000 + (ms1 - ms0);
    EXPECT_GE(advanced, 40);
    EXPECT_LE(advanced, 5000);
}

// ---- Files ----

void write_file(const std::string &path, const char *text) {
    FILE *f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fputs(text, f);
    std::fclose(f);
}

std::string read_file(const std::string &path) {
    FILE *f = std::fopen(path.c_str(), "rb");
    // The marker differs from every text the tests write, so a missing file cannot be mistaken for
    // an empty one. At most 63 bytes are read, which is enough for these short contents.
    if (!f) return "<missing>";
    char buf[64] = {};
    size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    return std::string(buf, n);
}

TEST(Files, RenameReplacesAnExistingFile) {
    const std::string from = "platform_rename_from.tmp", to = "platform_rename_to.tmp";
    write_file(from, "new");
    // The old text is longer than the new one, so a replacement that only wrote over its beginning
    // would leave a visible tail.
    write_file(to, "old contents");
    ASSERT_EQ(plat_rename_replace(from.c_str(), to.c_str()), 1);
    EXPECT_EQ(read_file(to), "new");
    EXPECT_EQ(read_file(from), "<missing>");

    // Onto a missing destination works too; a missing source fails.
    const std::string fresh = "platform_rename_fresh.tmp";
    // Clears away what an interrupted earlier run may have left, so that the destination really is
    // missing. The rename then moves the file off its second name, and only the fresh name is left
    // to remove at the end.
    std::remove(fresh.c_str());
    ASSERT_EQ(plat_rename_replace(to.c_str(), fresh.c_str()), 1);
    EXPECT_EQ(read_file(fresh), "new");
    EXPECT_EQ(plat_rename_replace("platform_rename_absent.tmp", to.c_str()), 0);
    EXPECT_NE(plat_last_error(), 0u);
    std::remove(fresh.c_str());
}

}  // namespace
