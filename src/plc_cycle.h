// Internal interface of the cycle driver (plc_cycle.cpp) beyond its exports.
#pragma once

#include "malvik.h"

// The current cycle's time stamp when PLC_timer_notify runs the cycle (its
// __CURRENT_TIME), asked on the thread that runs it; false, and nothing
// written, on any other thread and for a cycle a host runs through __run
// itself, which has no stamp of its own.
bool plc_cycle_time(TimeSpec *now);
