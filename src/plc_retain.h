// Internal interface of the retain store beyond its exported functions.
#pragma once

// Waits until every save completed so far is on disk (written and, where the
// device allows, durable). Never called on the PLC thread.
void retain_drain();

// Called by the PLC thread's loop as it starts (true) and as it ends
// (false), on that thread. While it runs, a save that ValidateRetainBuffer
// completes on that thread is stored by the worker in the background, so
// the cycle never waits on the device. On every other thread (a host that
// runs the save steps or __run itself, whether a PLC thread runs or not)
// ValidateRetainBuffer returns only once the save is on disk, as a file
// closed there would be.
void retain_background_saves(bool on);
