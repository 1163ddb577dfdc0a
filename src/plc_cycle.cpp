// Cycle driver and lifecycle: startPLC and stopPLC (host thread), the PLC
// thread's loop, the cycle (__run) with its calls into the application, the
// debugger and the Python bridge, the wall clock and the timer arming.
#include <clocale>
#include <cstdio>
#include <mutex>
#include <thread>

#include "malvik.h"
#include "platform/platform.h"
#include "plc_cycle.h"
#include "plc_debugger.h"
#include "plc_retain.h"
#include "cell_access.h"
#include "plc_stats.h"
#include "plc_write.h"
#include "plc_hot.h"

// ---- Module state ----
// Handles of the platform objects; they keep their old values once closed.
MalvikHandle PLC_timer = nullptr;
MalvikHandle PLC_thread = nullptr;
MalvikHandle debug_sem MALVIK_CYCLE_DATA = nullptr;
MalvikHandle debug_wait_sem MALVIK_CYCLE_DATA = nullptr;
MalvikHandle python_sem MALVIK_CYCLE_DATA = nullptr;
MalvikHandle python_wait_sem MALVIK_CYCLE_DATA = nullptr;
// Written by the PLC thread only; read by other threads with atomic loads.
int32_t PLC_shutdown MALVIK_CYCLE_DATA = 0;
uint32_t __tick MALVIK_CYCLE_DATA = 0;
TimeSpec __CURRENT_TIME MALVIK_ALIGNED8 MALVIK_CYCLE_DATA = {0, 0};

namespace {
// The thread running PLC_timer_notify's cycle, whose time stamp is then in
// __CURRENT_TIME (plc_cycle_time); 0 between cycles. Other threads that
// call into the cycle's steps meanwhile read the clock themselves.
uint64_t cycle_stamped_by MALVIK_CYCLE_DATA = 0;

// How far __init got: 1 once the Python bridge is about to be initialised.
int init_level = 0;
// 1 once startPLC has armed the timer for the thread it started; that thread
// takes its first schedule only then.
int start_armed = 0;

// Where the lifecycle stands. startPLC and stopPLC hold lifecycle_lock from
// begin to end, so they never overlap: a second stopPLC, or a startPLC
// racing a stop, waits until the stop is complete and then finds the state
// it left. A start while running fails without touching anything.
// Before the first start, and after a start that failed half-way, a stop
// has no thread to end and runs the rest of its steps.
enum class Lifecycle { Loaded, HalfStarted, Running, Stopped };
std::mutex lifecycle_lock;
Lifecycle lifecycle = Lifecycle::Loaded;

void print_error(const char *format) {
    std::printf(format, static_cast<int>(plat_last_error()));
    std::fflush(stdout);
}

bool create_semaphore(MalvikHandle *sem, int initial, const char *failure_format) {
    MalvikHandle h = plat_sem_create(initial);
    plc_store_handle(*sem, h);
    if (h) return true;
    print_error(failure_format);
    return false;
}

void close_semaphores() {
    plat_sem_close(plc_load_handle(debug_wait_sem));
    plat_sem_close(plc_load_handle(debug_sem));
    plat_sem_close(plc_load_handle(python_wait_sem));
    plat_sem_close(plc_load_handle(python_sem));
}

// Closes what an earlier start that failed half-way left open, so a host
// that retries does not leak objects. After a stop, or on the first start,
// the handles are stale or null and closing them has no effect.
void close_leftovers() {
    plat_timer_close(plc_load_handle(PLC_timer));
    close_semaphores();
}

// Steps of the start up to and including __init; false when one failed.
// What was created before the failing step stays open.
bool start_objects(int argc, char **argv) {
    close_leftovers();
    std::setlocale(LC_NUMERIC, "C");
    if (!create_semaphore(&debug_sem, 1, "startPLC CreateSemaphore debug_sem error: %d\n")) return false;
    if (!create_semaphore(&debug_wait_sem, 0, "startPLC CreateSemaphore debug_wait_sem error: %d\n")) return false;
    if (!create_semaphore(&python_sem, 1, "startPLC CreateSemaphore python_sem error: %d\n")) return false;
    if (!create_semaphore(&python_wait_sem, 0, "startPLC CreateSemaphore python_wait_sem error: %d\n"))
        return false;
    plat_raise_timer_resolution();
    // Unnamed: a named timer would be shared with, and drivable by, every
    // other process of the session.
    MalvikHandle timer = plat_timer_create();
    plc_store_handle(PLC_timer, timer);
    if (!timer) {
        print_error("CreateWaitableTimer failed (%d)\n");
        return false;
    }
    return __init(argc, argv) == 0;
}
}  // namespace

int startPLC(int argc, char **argv) {
    std::lock_guard<std::mutex> guard(lifecycle_lock);
    if (lifecycle == Lifecycle::Running) return 1;
    if (!start_objects(argc, argv)) {
        lifecycle = Lifecycle::HalfStarted;
        return 1;
    }
    debug_cycles_begin();
    __atomic_store_n(&start_armed, 0, __ATOMIC_RELEASE);
    // The thread gets this run's timer: it waits on that one alone, so a
    // later start can never hand an old thread a new timer. A thread that
    // cannot be created is not reported: the start counts as done, no cycle
    // runs, and stopPLC still releases everything.
    MalvikHandle thread = plat_thread_start(PlcLoop, plc_load_handle(PLC_timer));
    plc_store_handle(PLC_thread, thread);
    if (!thread) debug_cycles_end();
    // Armed once the thread exists: creating it takes milliseconds when its
    // stack is populated and locked (real-time hosts), and a first expiry
    // armed before would fall before its first wait, a period lost at start.
    PLC_SetTimer(common_ticktime__, common_ticktime__);
    __atomic_store_n(&start_armed, 1, __ATOMIC_RELEASE);
    lifecycle = Lifecycle::Running;
    return 0;
}

void stopPLC() {
    std::lock_guard<std::mutex> guard(lifecycle_lock);
    if (lifecycle == Lifecycle::Stopped) return;  // stopped already: nothing to do
    MalvikHandle thread = lifecycle == Lifecycle::Running ? plc_load_handle(PLC_thread) : nullptr;
    plat_timer_close(plc_load_handle(PLC_timer));
    // Cleanup only once the last cycle is over. A join that fails on a
    // thread that was started leaves everything as it is: the thread may
    // still use it, and a later stopPLC tries again.
    if (thread && plat_thread_join(thread) != 0) return;
    if (thread) debug_cycles_end();
    __cleanup();
    close_semaphores();
    plat_thread_close(thread);
    lifecycle = Lifecycle::Stopped;
}

// arg: the timer of this run (startPLC passes it); null: PLC_timer. The
// loop ends on its own shutdown state, never on what a later run writes.
MALVIK_CYCLE_CODE uint32_t PlcLoop(void *arg) {
    MalvikHandle timer = arg ? arg : plc_load_handle(PLC_timer);
    int32_t shutdown = 0;
    // startPLC's thread waits for its first arming (microseconds), so that
    // the statistics begin with that schedule, not with a later re-arm.
    while (arg && __atomic_load_n(&start_armed, __ATOMIC_ACQUIRE) == 0) std::this_thread::yield();
    plat_thread_timer_precision();
    plc_stats_begin();
    // Host threads the cycle releases are woken once it is over.
    plat_sem_defer_wakes(1);
    retain_background_saves(true);
    __atomic_store_n(&PLC_shutdown, 0, __ATOMIC_RELEASE);
    for (;;) {
        bool timed = plat_timer_wait(timer) == 0;
        int64_t woke = plat_mono_ns();
        if (!timed) {
            shutdown = 1;
            __atomic_store_n(&PLC_shutdown, 1, __ATOMIC_RELEASE);
        }
        PLC_timer_notify();
        plc_stats_cycle(woke, plat_mono_ns(), timed);
        plat_sem_flush_wakes();
        if (shutdown != 0) {
            plat_sem_defer_wakes(0);
            retain_background_saves(false);
            return 1;
        }
    }
}

MALVIK_CYCLE_CODE void PLC_timer_notify() {
    TimeSpec now;
    PLC_GetTime(&now);
    plc_store_current_time(now);
    __atomic_store_n(&cycle_stamped_by, plat_thread_self(), __ATOMIC_RELAXED);
    __run();
    __atomic_store_n(&cycle_stamped_by, uint64_t{0}, __ATOMIC_RELAXED);
}

MALVIK_CYCLE_CODE bool plc_cycle_time(TimeSpec *now) {
    uint64_t by = __atomic_load_n(&cycle_stamped_by, __ATOMIC_RELAXED);
    if (by == 0 || by != plat_thread_self()) return false;
    *now = plc_load_current_time();
    return true;
}

MALVIK_CYCLE_CODE void PLC_GetTime(TimeSpec *now) {
    if (!now) return;  // a host's null record is ignored
    int32_t seconds = 0, milliseconds = 0;
    plat_wall_clock(&seconds, &milliseconds);
    now->tv_sec = seconds;
    now->tv_nsec = milliseconds * 1000000;
}

void PLC_SetTimer(uint64_t first_delay, uint64_t interval) {
    int64_t delay = static_cast<int64_t>(first_delay);
    int64_t delay_100ns = delay < 100 ? 0 : delay / 100;
    // Whole milliseconds, at least 1; a period beyond the 32-bit count (about
    // 49 days) saturates instead of wrapping to 0, which would arm a
    // one-shot timer and stall the cycle.
    uint64_t ms = interval <= 999999 ? 1 : interval / 1000000;
    uint32_t period_ms = ms > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(ms);
    // The schedule the cycle statistics measure against, handed over just
    // before the timer takes it (a wake-up of the old schedule in between
    // is told apart by its time).
    int64_t now = plat_mono_ns();
    int64_t due = delay_100ns > (INT64_MAX - now) / 100 ? INT64_MAX : now + delay_100ns * 100;
    plc_stats_armed(due, static_cast<int64_t>(period_ms) * 1000000);
    if (!plat_timer_set(plc_load_handle(PLC_timer), delay_100ns, period_ms)) print_error("SetWaitableTimer failed (%d)\n");
}

int __init(int argc, char **argv) {
    init_level = 0;
    if (common_ticktime__ == 0) common_ticktime__ = 1000000;
    config_init__();
    __init_debug();
    init_level = 1;
    return __init_py_ext(argc, argv);
}

MALVIK_CYCLE_CODE void __run() {
    // What the cycle reads first and what it reads after the program, asked
    // for at once: after a long sleep they arrive while the program runs.
    // So is the stack below this frame, which the cycle's calls fill (about
    // 0.6 KiB for the application); each of its lines would otherwise be
    // fetched when a call first writes it, one after another.
    __builtin_prefetch(&greatest_tick_count__, 0, 3);
    debug_prefetch_cycle();
    const char *frame = static_cast<const char *>(__builtin_frame_address(0));
    for (int line = 1; line <= 16; ++line) __builtin_prefetch(frame - 64 * line, 1, 3);
    uint32_t tick = __tick + 1;
    if (greatest_tick_count__ != 0) tick %= greatest_tick_count__;
    __atomic_store_n(&__tick, tick, __ATOMIC_RELEASE);
    __retrieve_py_ext();
    plc_write_apply();  // a host's one-time writes, before the program sees its variables
    config_run__(tick);
    __publish_debug();
    __publish_py_ext();
}

void __cleanup() {
    if (init_level > 0) __cleanup_py_ext();
    __cleanup_debug();
}
