// Internal interface of the debugger (plc_debugger.cpp): the lifecycle's
// notices, and for tests where the debug sample is built. Not exported.
#pragma once

#include <cstdint>

// Tests only: build samples into buffer instead of debug_buffer (null
// restores debug_buffer). The buffer must hold the value sizes of all rows of
// the table the walks visit (STRING counted as 127).
void debug_use_sample_buffer_for_test(uint8_t *buffer);

// startPLC: PLC cycles are about to run (after __init). stopPLC, once the
// PLC thread has ended: no more cycles; posted forces reach their cells.
void debug_cycles_begin();
void debug_cycles_end();
