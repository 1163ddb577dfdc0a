// The background worker: one thread, at normal priority, that runs a
// function after wake-ups, so the thread that wakes it (the PLC thread)
// never waits on what the function does (the retain store's file writes).
// Built once on the platform's primitives (a background thread and two
// events); at most one worker exists at a time.
#pragma once

#include "malvik.h"

using WorkerFn = void (*)(void *);

// Starts the worker; null on failure or when one already runs.
MalvikHandle worker_start(WorkerFn fn, void *arg);
// Asks for one more run of fn. Lock-free: never waits on fn nor on the
// worker thread, so the PLC thread may call it. Wakes that arrive before
// a run begins coalesce into that run.
void worker_wake(MalvikHandle worker);
// Waits until every wake made before the call has been covered by a
// finished run (at once when none is outstanding). Never on the PLC thread.
void worker_drain(MalvikHandle worker);
// Drains, ends the thread and releases the worker.
void worker_stop(MalvikHandle worker);
