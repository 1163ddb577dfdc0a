// Internal interface of the debugger (plc_debugger.cpp): the lifecycle's
// notices. Not exported.
#pragma once

// startPLC: PLC cycles are about to run (after __init). stopPLC, once the
// PLC thread has ended: no more cycles; posted forces reach their cells.
void debug_cycles_begin();
void debug_cycles_end();

// Start of a cycle: asks for the first lines of the debugger's plan and of
// the sample, so that after a long sleep they arrive while the program runs.
void debug_prefetch_cycle();
