// Host synchronisation primitives: the debug section, the debug hand-over,
// the Python exchange, the two compare-exchanges, and the load-time set-up
// of Atomic64CS (plc_on_load, called by the backend's loader hooks). Called from host threads and from the PLC thread; the PLC
// thread only ever tries and releases, never waits.
#include "malvik.h"
#include "platform/platform.h"
#include "cell_access.h"
#include "plc_hot.h"

// ---- Module state ----
// The semaphore handles are written by startPLC and read here with atomic
// loads: a host thread may go on calling across a restart.
uint8_t __DEBUG MALVIK_CYCLE_DATA = 0;  // read and written as one atomic byte
MalvikLock Atomic64CS;    // set up at load, torn down at unload
namespace {
uint32_t __debug_tick MALVIK_CYCLE_DATA = 0;  // __tick of the last InitiateDebugTransfer
}  // namespace

void plc_on_load() { plat_lock_init(&Atomic64CS); }
void plc_on_unload() { plat_lock_destroy(&Atomic64CS); }

// A null word from a host is ignored: nothing is stored, and the result
// differs from the compared value, so the caller sees an exchange that did
// not happen (0 would pass for a successful exchange of 0).
MALVIK_CYCLE_CODE int32_t AtomicCompareExchange(int32_t *word, int32_t compared, int32_t exchange) {
    if (!word) return ~compared;
    return plat_cas32(word, compared, exchange);
}

int64_t AtomicCompareExchange64(int64_t *word, int64_t compared, int64_t exchange) {
    if (!word) return ~compared;
    plat_lock_enter(&Atomic64CS);
    // Atomic accesses under the lock let readers such as GetLogCount load
    // the word without taking the lock.
    int64_t old = __atomic_load_n(word, __ATOMIC_ACQUIRE);
    if (old == compared) __atomic_store_n(word, exchange, __ATOMIC_RELEASE);
    plat_lock_leave(&Atomic64CS);
    return old;
}

MALVIK_CYCLE_CODE int TryEnterDebugSection() {
    if (!plat_sem_try(plc_load_handle(debug_sem))) return 0;
    if (__atomic_load_n(&__DEBUG, __ATOMIC_ACQUIRE) != 0) return 1;
    plat_sem_release(plc_load_handle(debug_sem));
    return 0;
}

MALVIK_CYCLE_CODE void LeaveDebugSection() { plat_sem_release(plc_load_handle(debug_sem)); }

MALVIK_CYCLE_CODE void InitiateDebugTransfer() {
    __atomic_store_n(&__debug_tick, plc_load_tick(), __ATOMIC_RELEASE);
    plat_sem_release(plc_load_handle(debug_wait_sem));
}

int WaitDebugData(uint32_t *tick) {
    int r = plat_sem_wait(plc_load_handle(debug_wait_sem)) == 0 ? 0 : 1;
    if (tick) *tick = __atomic_load_n(&__debug_tick, __ATOMIC_ACQUIRE);
    return r;
}

int suspendDebug(int switch_off) {
    plat_sem_wait(plc_load_handle(debug_sem));
    __atomic_store_n(&__DEBUG, static_cast<uint8_t>(switch_off == 0 ? 1 : 0), __ATOMIC_RELEASE);
    if (switch_off != 0) plat_sem_release(plc_load_handle(debug_sem));
    return 0;
}

void resumeDebug() {
    __atomic_store_n(&__DEBUG, static_cast<uint8_t>(1), __ATOMIC_RELEASE);
    plat_sem_release(plc_load_handle(debug_sem));
}

int WaitPythonCommands() { return plat_sem_wait(plc_load_handle(python_wait_sem)); }

MALVIK_CYCLE_CODE void UnBlockPythonCommands() { plat_sem_release(plc_load_handle(python_wait_sem)); }

MALVIK_CYCLE_CODE int TryLockPython() { return plat_sem_try(plc_load_handle(python_sem)); }

int LockPython() { return plat_sem_wait(plc_load_handle(python_sem)); }

MALVIK_CYCLE_CODE void UnLockPython() { plat_sem_release(plc_load_handle(python_sem)); }
