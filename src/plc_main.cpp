// Cycle driver and lifecycle: startPLC and stopPLC (host thread), the PLC
// thread's loop, the cycle (__run) with its calls into the application, the
// debugger and the Python bridge, the wall clock and the timer arming.
#include <clocale>
#include <cstdio>

#include "malvik.h"
#include "platform/platform.h"
#include "plc_main.h"

// ---- Module state ----
// Handles of the platform objects; they keep their old values once closed.
MalvikHandle PLC_timer = nullptr;
MalvikHandle PLC_thread = nullptr;
MalvikHandle debug_sem = nullptr;
MalvikHandle debug_wait_sem = nullptr;
MalvikHandle python_sem = nullptr;
MalvikHandle python_wait_sem = nullptr;
// Written by the PLC thread only; read by other threads with atomic loads.
int32_t PLC_shutdown = 0;
uint32_t __tick = 0;
alignas(8) TimeSpec __CURRENT_TIME = {0, 0};

namespace {
// How far __init got: 1 once the Python bridge is about to be initialised.
int init_level = 0;
// A PLC thread was started and stopPLC has not run since. Guards against a
// second startPLC creating a second PLC thread on the same state.
bool plc_started = false;

void print_error(const char *format) {
    std::printf(format, static_cast<int>(plat_last_error()));
    std::fflush(stdout);
}

bool create_semaphore(MalvikHandle *sem, int initial, const char *failure_format) {
    *sem = plat_sem_create(initial);
    if (*sem) return true;
    print_error(failure_format);
    return false;
}
}  // namespace

int startPLC(int argc, char **argv) {
    if (plc_started) return 1;
    std::setlocale(LC_NUMERIC, "C");
    if (!create_semaphore(&debug_sem, 1, "startPLC CreateSemaphore debug_sem error: %d\n")) return 1;
    if (!create_semaphore(&debug_wait_sem, 0, "startPLC CreateSemaphore debug_wait_sem error: %d\n")) return 1;
    if (!create_semaphore(&python_sem, 1, "startPLC CreateSemaphore python_sem error: %d\n")) return 1;
    if (!create_semaphore(&python_wait_sem, 0, "startPLC CreateSemaphore python_wait_sem error: %d\n")) return 1;
    plat_raise_timer_resolution();
    // Unnamed: a named timer would be shared with, and drivable by, every
    // other process of the session.
    PLC_timer = plat_timer_create();
    if (!PLC_timer) {
        print_error("CreateWaitableTimer failed (%d)\n");
        return 1;
    }
    if (__init(argc, argv) != 0) return 1;
    PLC_SetTimer(common_ticktime__, common_ticktime__);
    PLC_thread = plat_thread_start(PlcLoop, nullptr);
    plc_started = true;
    return 0;
}

void stopPLC() {
    plat_timer_close(PLC_timer);
    plat_thread_join(PLC_thread);
    __cleanup();
    plat_sem_close(debug_wait_sem);
    plat_sem_close(debug_sem);
    plat_sem_close(python_wait_sem);
    plat_sem_close(python_sem);
    plat_thread_close(PLC_thread);
    plc_started = false;
}

uint32_t PlcLoop(void *) {
    __atomic_store_n(&PLC_shutdown, 0, __ATOMIC_RELEASE);
    for (;;) {
        if (plat_timer_wait(PLC_timer) != 0) __atomic_store_n(&PLC_shutdown, 1, __ATOMIC_RELEASE);
        PLC_timer_notify();
        if (plc_load_shutdown() != 0) return 1;
    }
}

void PLC_timer_notify() {
    TimeSpec now;
    PLC_GetTime(&now);
    plc_store_current_time(now);
    __run();
}

void PLC_GetTime(TimeSpec *now) {
    int32_t seconds = 0, milliseconds = 0;
    plat_wall_clock(&seconds, &milliseconds);
    now->tv_sec = seconds;
    now->tv_nsec = milliseconds * 1000000;
}

void PLC_SetTimer(uint64_t first_delay, uint64_t interval) {
    int64_t delay = static_cast<int64_t>(first_delay);
    int64_t delay_100ns = delay < 100 ? 0 : delay / 100;
    uint32_t period_ms = interval <= 999999 ? 1u : static_cast<uint32_t>(interval / 1000000);
    if (!plat_timer_set(PLC_timer, delay_100ns, period_ms)) print_error("SetWaitableTimer failed (%d)\n");
}

int __init(int argc, char **argv) {
    init_level = 0;
    if (common_ticktime__ == 0) common_ticktime__ = 1000000;
    config_init__();
    __init_debug();
    init_level = 1;
    return __init_py_ext(argc, argv);
}

void __run() {
    uint32_t tick = __tick + 1;
    if (greatest_tick_count__ != 0) tick %= greatest_tick_count__;
    __atomic_store_n(&__tick, tick, __ATOMIC_RELEASE);
    __retrieve_py_ext();
    config_run__(tick);
    __publish_debug();
    __publish_py_ext();
}

void __cleanup() {
    if (init_level > 0) __cleanup_py_ext();
    __cleanup_debug();
}
