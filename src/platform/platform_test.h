// Instruments of the deterministic test backend (platform_test.cpp). Tests
// set the wall clock, fire timer expiries, step the PLC thread one cycle at
// a time, see every arming of the timer, and make chosen platform calls
// fail with a chosen error code. Nothing here exists in a production build.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace testplat {

// ---- Wall clock ----
void set_clock(int32_t seconds, int32_t milliseconds);
void advance_clock_ms(int64_t ms);

// ---- Timer ----
struct Arming {
    int64_t delay_100ns;
    uint32_t period_ms;
    bool thread_alive = false;  // a PLC thread (not a background one) had been started and not ended
};
// Every successful plat_timer_set, in order.
std::vector<Arming> armings();
void clear_armings();
// One expiry of the (single) open timer: sets it signalled. Expiries while it
// is already signalled are not counted.
void fire_timer();
// Fires one expiry and waits until the thread waiting on the timer has run
// the cycle and is waiting again (or has ended), and the background worker
// has finished what the cycle handed it. False after a 10 s guard.
bool step();
// The same without waiting for the file worker.
bool step_cycle();
// Waits until a thread is blocked on the timer. False after a 10 s guard.
bool wait_for_timer_waiter();
// Number of times a thread has entered plat_timer_wait.
uint64_t timer_waits();
// Whether the timer was created and is not yet closed.
bool timer_open();

// ---- Failure injection ----
enum class Op {
    SemCreate,
    TimerCreate,
    TimerSet,
    ThreadStart,
    FileOpenWrite,
    FileWrite,
    FileSync,
    Rename,
    DirSync,
    WorkerStart,  // plat_thread_start_background
    Count
};
// The nth next call (1 = the very next) of op fails with error_code.
void fail_nth(Op op, int nth, uint32_t error_code);
// Every call of op fails with error_code until stop_failing(op).
void fail_always(Op op, uint32_t error_code);
// Every call of a file op on path fails with error_code until
// stop_failing(op); for a rename, path is the destination.
void fail_path(Op op, const std::string &path, uint32_t error_code);
void stop_failing(Op op);

// ---- Background threads ----
// While on, a background thread's wait for an event returns only while
// another thread waits for an event too (a drain of the worker): what the
// worker is handed is stored only when somebody waits for it.
void hold_worker(bool on);
// While on, a background thread that sets an event (the worker after a
// run, in the middle of its bookkeeping) stops there; and a wait until one
// has (false after a 10 s guard).
void freeze_worker(bool on);
bool wait_worker_frozen();
// Waits until every background thread is in an event wait, set or not: a
// held worker stays there (false after a 10 s guard).
bool worker_waiting();

// ---- Lock ----
// Called by every thread right after it leaves the process-local lock (so,
// for the log, between a writer's winning exchange and its copy); null for
// none. The hook may block the calling thread to hold it there.
void set_lock_leave_hook(void (*hook)());

// ---- Observation ----
int open_semaphores();
// Number of threads blocked in plat_sem_wait right now, and a wait until
// exactly n are (false after a 10 s guard).
int sem_waiters();
bool wait_for_sem_waiters(int n);
int timer_resolution_raises();
// Calls of plat_thread_timer_precision (made by the PLC thread as it starts).
int thread_precision_calls();

// ---- Monotonic clock (plat_mono_ns) ----
// Stands still unless moved; with a step, every read returns the current
// value and then advances it by the step (so a cycle that reads the clock
// at its start and at its end takes exactly one step).
void set_mono_ns(int64_t ns);
void advance_mono_ns(int64_t ns);
int64_t mono_ns();
void set_mono_step(int64_t ns);

// ---- Files and power loss ----
// Every file operation but a close, a read-only open and an existence
// check counts as a step.
uint64_t file_steps();
// Starts the power-loss model: the regular files now in the working
// directory count as durable, but for those named in not_durable, whose
// bytes are still pending (their entries are durable); from here on every
// write, length change, creation, rename and removal stays pending until
// it is synced, and steps are counted from 0.
void power_model_begin(const std::set<std::string> &not_durable = {});
// Snapshots the model when step n (counted from the begin) has completed;
// at once when it already has. Without a snapshot the cut is "now".
void power_cut_after(uint64_t n);
// The directory contents (name -> bytes) that a power cut at the snapshot
// can leave: each pending write of each file dropped, kept or torn (its
// first half kept, the rest garbled), each length change dropped or kept,
// and any prefix of the pending directory operations.
using DiskState = std::map<std::string, std::vector<uint8_t>>;
std::vector<DiskState> power_cut_outcomes();
void power_model_end();
// Replaces everything in the working directory with the state.
void materialize(const DiskState &state);

}  // namespace testplat
