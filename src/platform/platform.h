// The few platform operations the runtime core needs. Each backend
// (platform_win32.cpp, platform_posix.cpp, platform_test.cpp) defines every
// function below; the build compiles exactly one of them. The core includes
// only this header, never a platform header.
//
// Handles (MalvikHandle, malvik.h) are opaque values owned by the backend. A handle stays safe to
// pass after it was closed: every operation on a closed (stale) or null
// handle fails at once without effect, also when the backend has since
// reused the underlying storage for a new object.
#pragma once

#include <cstdint>
#include <cstdio>

#include "malvik.h"

using PlatThreadFn = uint32_t (*)(void *);

// ---- Semaphores: counting, maximum count 1 ----

// New unnamed semaphore with the given initial count (0 or 1); null on failure.
MalvikHandle plat_sem_create(int initial);
// Takes the semaphore if that needs no waiting: 1 taken, 0 not taken.
int plat_sem_try(MalvikHandle sem);
// Waits without limit: 0 taken, non-zero on failure (closed, stale, null).
// A waiter blocked when the semaphore is closed fails too.
int plat_sem_wait(MalvikHandle sem);
// Adds 1 to the count: 1 released, 0 at the maximum (no effect) or invalid.
int plat_sem_release(MalvikHandle sem);
// Closes the semaphore; current and later waits fail.
void plat_sem_close(MalvikHandle sem);
// While deferring is on for the calling thread, waking a thread blocked on
// a released semaphore is put off until plat_sem_flush_wakes (or until
// deferring is turned off): the PLC thread's cycle makes no system call and
// is not preempted by the threads it wakes. The release itself (the count
// handed over) takes effect at once.
void plat_sem_defer_wakes(int on);
void plat_sem_flush_wakes();

// ---- The cycle timer: auto-reset, periodic ----

// New unnamed, unarmed timer; null on failure.
MalvikHandle plat_timer_create();
// (Re)arms, replacing any earlier schedule: first expiry after delay_100ns
// units of 100 ns (0 = at once), then every period_ms milliseconds.
// 1 on success, 0 on failure (last error set).
int plat_timer_set(MalvikHandle timer, int64_t delay_100ns, uint32_t period_ms);
// Waits for an expiry: 0 when signalled (consuming the signalled state),
// non-zero on failure. Expiries while already signalled are not counted.
int plat_timer_wait(MalvikHandle timer);
// Closes the timer: the current and every later wait fail; a waiter is
// never left blocked.
void plat_timer_close(MalvikHandle timer);

// ---- Threads ----

// Starts fn(arg) at once with the default stack; null on failure.
MalvikHandle plat_thread_start(PlatThreadFn fn, void *arg);
// Waits until the thread has ended: 0 when it ended, non-zero on failure
// (null, stale or already joined handle).
int plat_thread_join(MalvikHandle thread);
// Releases the handle (after a join; before it, the thread runs detached).
void plat_thread_close(MalvikHandle thread);
// Starts fn(arg) at once as a background thread: normal priority, allowed
// on every CPU, whatever the scheduling of the calling thread (a host may
// start the PLC from a real-time thread pinned to one CPU). Joined and
// closed like any other thread; null on failure.
MalvikHandle plat_thread_start_background(PlatThreadFn fn, void *arg);
// An identity of the calling thread, different for every thread alive.
uint64_t plat_thread_self();

// ---- Events: auto-reset, for the background worker (plc_worker.cpp) ----

// New unset event; null on failure.
MalvikHandle plat_event_create();
// Sets the event (no effect when set already). Never blocks and takes no
// lock a waiter may hold, so the PLC thread may call it; a deferring
// thread's wake-up is put off like a semaphore's (plat_sem_defer_wakes).
void plat_event_set(MalvikHandle event);
// Waits until the event is set and clears it: 0; non-zero on failure.
int plat_event_wait(MalvikHandle event);
// Closes the event; current and later waits fail.
void plat_event_close(MalvikHandle event);

// ---- Atomics ----

// One indivisible compare-exchange on an aligned 32-bit word: when *word
// equals compared, stores exchange. Returns the old value. Sequentially
// consistent.
int32_t plat_cas32(int32_t *word, int32_t compared, int32_t exchange);

// ---- Process-local lock kept in caller storage (Atomic64CS) ----

void plat_lock_init(MalvikLock *lock);
void plat_lock_enter(MalvikLock *lock);
void plat_lock_leave(MalvikLock *lock);
void plat_lock_destroy(MalvikLock *lock);

// ---- Files of the state directory ----
// Paths are relative to the working directory. A PlatFile belongs to its
// caller from open to close and must not be used after the close. Every
// function that fails sets the last error.

struct PlatFileRec;
using PlatFile = PlatFileRec *;

// Every open below refuses a symlink (never followed), anything but a
// regular file (a FIFO or device never blocks it) and a file with more than
// one name (a hard link would carry writes to the other name).
//
// Opens an existing file for reading as a C stream; refuses one longer than
// max_size bytes. Null on refusal or failure.
std::FILE *plat_file_open_stream(const char *path, uint64_t max_size);
// Opens a file for writing, keeping its content; a missing file is created
// readable and writable by the owner only. Null on refusal or failure.
PlatFile plat_file_open_write(const char *path);
// Writes n bytes at offset: 1 when all were written, else 0.
int plat_file_write_at(PlatFile file, uint64_t offset, const void *data, uint32_t n);
// Sets the file's length: 1 on success, else 0.
int plat_file_truncate(PlatFile file, uint64_t size);
// Makes the file's content and length durable on the device: 1 on success.
int plat_file_sync(PlatFile file);
// The same for an existing file by its name, also when this process may
// read it but not write it (mode 0444): 1 on success.
int plat_file_sync_path(const char *path);
// Closes the file: 1 on success (also when a close reports an error, the
// file is gone), else 0.
int plat_file_close(PlatFile file);
// Renames a file, replacing an existing destination; a symlink is renamed
// itself, never followed. 1 on success, 0 on failure.
int plat_rename_replace(const char *from, const char *to);
// Renames without replacing: 1 renamed, -1 when the destination exists
// (nothing changed), 0 on another failure.
int plat_rename_noreplace(const char *from, const char *to);
// Whether anything (a symlink itself included) exists at path.
int plat_path_exists(const char *path);
// Removes path when it is not a directory (a symlink is removed itself,
// never what it points to): 1 removed, else 0.
int plat_file_remove(const char *path);
// Makes the creations, removals and renames in the working directory
// durable: 1 on success, else 0.
int plat_dir_sync();

// ---- Library load and unload ----
// Defined by the core, called by the backend: plc_on_load as the library
// (or the program linking the core statically) is loaded, before any export
// is called; plc_on_unload as it is unloaded. The backend owns the loader
// hooks (the DLL entry point, constructor and destructor functions).

void plc_on_load();
void plc_on_unload();

// ---- Clock, timer resolution, errors ----

// Wall clock: whole seconds since 1970-01-01 00:00 UTC (32-bit) and
// milliseconds within the second (0..999).
void plat_wall_clock(int32_t *seconds, int32_t *milliseconds);
// Raises the system timer resolution to 1 ms for the rest of the process.
void plat_raise_timer_resolution();
// Called by the PLC thread as it starts, after the resolution was raised:
// gives this thread alone the most precise timer wake-ups the platform
// allows (POSIX: the minimum timer slack), leaving the host's threads as
// they are.
void plat_thread_timer_precision();
// Monotonic clock in nanoseconds from an arbitrary origin; never goes back.
// The time base of the timer's schedule and of the cycle statistics.
int64_t plat_mono_ns();
// Numeric error code of the platform call of this thread that failed last.
uint32_t plat_last_error();
