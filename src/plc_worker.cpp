// The background worker, shared by every platform backend: the loop and the
// bookkeeping are written once here, on the backend's primitives (a
// background thread, auto-reset events). Called by the PLC thread (wake)
// and by host threads (start, drain, stop).
//
// The argument, in three rules:
// (1) A wake adds one to `requested` and then sets `wake_event`: two
//     lock-free steps, so the waker never waits on the worker thread,
//     whatever that thread is doing or where it was preempted.
// (2) A run covers every wake counted before it began: the worker reads
//     `requested` before it calls fn and publishes that count in `finished`
//     after fn returned. It waits on `wake_event` only when `finished`
//     equals `requested`; a wake after that read leaves the event set, so
//     the wait returns at once and no wake is lost.
// (3) A drainer waits on `done_event`, set after every run, until
//     `finished` has reached the `requested` it read. Each drainer that is
//     satisfied sets the event again for the next one, so concurrent
//     drainers never strand each other on the one event.
#include "plc_worker.h"

#include <cstdint>

#include "platform/platform.h"

namespace {

// ---- Worker state (one worker at a time) ----
struct Worker {
    MalvikHandle thread = nullptr;
    MalvikHandle wake_event = nullptr;  // a run is asked for
    MalvikHandle done_event = nullptr;  // a run finished
    uint32_t requested = 0;             // wakes so far (atomic)
    uint32_t finished = 0;              // wakes covered by finished runs (atomic)
    bool stopping = false;              // atomic
    WorkerFn fn = nullptr;
    void *arg = nullptr;
};
Worker worker_record;
bool worker_running = false;  // start and stop only, never concurrently

uint32_t worker_load(const uint32_t *word) { return __atomic_load_n(word, __ATOMIC_ACQUIRE); }

// Whether finished has reached target, in wrap-around arithmetic.
bool worker_covered(uint32_t finished, uint32_t target) { return static_cast<int32_t>(finished - target) >= 0; }

uint32_t worker_main(void *) {
    Worker &w = worker_record;
    for (;;) {
        uint32_t covered = worker_load(&w.requested);
        if (covered != worker_load(&w.finished)) {
            w.fn(w.arg);
            __atomic_store_n(&w.finished, covered, __ATOMIC_RELEASE);
            plat_event_set(w.done_event);
            continue;
        }
        if (__atomic_load_n(&w.stopping, __ATOMIC_ACQUIRE)) return 0;
        if (plat_event_wait(w.wake_event) != 0) return 1;
    }
}

void worker_close_events(Worker &w) {
    plat_event_close(w.wake_event);
    plat_event_close(w.done_event);
    w.wake_event = w.done_event = nullptr;
}

}  // namespace

MalvikHandle worker_start(WorkerFn fn, void *arg) {
    Worker &w = worker_record;
    if (worker_running || !fn) return nullptr;
    w.wake_event = plat_event_create();
    w.done_event = plat_event_create();
    if (!w.wake_event || !w.done_event) {
        worker_close_events(w);
        return nullptr;
    }
    w.fn = fn;
    w.arg = arg;
    w.requested = w.finished = 0;
    w.stopping = false;
    w.thread = plat_thread_start_background(worker_main, nullptr);
    if (!w.thread) {
        worker_close_events(w);
        return nullptr;
    }
    worker_running = true;
    return &worker_record;
}

void worker_wake(MalvikHandle handle) {
    if (handle != &worker_record) return;
    __atomic_fetch_add(&worker_record.requested, 1u, __ATOMIC_ACQ_REL);
    plat_event_set(worker_record.wake_event);
}

void worker_drain(MalvikHandle handle) {
    if (handle != &worker_record) return;
    Worker &w = worker_record;
    uint32_t target = worker_load(&w.requested);
    bool waited = false;
    while (!worker_covered(worker_load(&w.finished), target)) {
        if (plat_event_wait(w.done_event) != 0) return;
        waited = true;
    }
    // Passes the finished run on to a drainer that may wait behind this one.
    if (waited) plat_event_set(w.done_event);
}

void worker_stop(MalvikHandle handle) {
    if (handle != &worker_record || !worker_running) return;
    Worker &w = worker_record;
    __atomic_store_n(&w.stopping, true, __ATOMIC_RELEASE);
    plat_event_set(w.wake_event);
    plat_thread_join(w.thread);  // the loop ends once every wake is covered
    plat_thread_close(w.thread);
    w.thread = nullptr;
    worker_close_events(w);
    worker_running = false;
}
