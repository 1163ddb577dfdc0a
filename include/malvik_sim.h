/* Malvik simulation library (libmalvik-sim.so): the extensions it exports
 * beside the whole interface of malvik.h.
 *
 * The simulation library holds the same application and runtime as
 * libmalvik.so, on the deterministic platform backend: its wall clock and
 * monotonic clock are virtual and its cycle timer never expires by itself.
 * A host starts the PLC as usual (startPLC; the PLC thread then waits for
 * ever), runs each cycle itself with malvik_sim_cycle, on one thread of its
 * own, as fast as the CPU allows, and reads and writes cells between cycles
 * through UnpackVar and RegisterDebugVariable; stopPLC runs the last cycle
 * at the virtual time then reached. Nothing here exists in libmalvik.so. */
#ifndef MALVIK_SIM_H
#define MALVIK_SIM_H

#include "malvik.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Sets the virtual wall clock, in milliseconds since 1970-01-01 00:00 UTC.
 * Call it before startPLC: it is the time of the start, and cycle n runs
 * n periods later. */
MALVIK_API void malvik_sim_set_clock(int64_t epoch_ms);
/* The virtual wall clock, in milliseconds since 1970. */
MALVIK_API int64_t malvik_sim_clock_ms(void);
/* Between startPLC and stopPLC, from one thread, never concurrently with
 * itself: advances both virtual clocks by one cycle period
 * (common_ticktime__ in whole milliseconds, at least 1) and runs one cycle
 * on the calling thread, with the cycle statistics kept as the PLC thread
 * keeps them. Returns the cycle's tick (__tick). */
MALVIK_API uint32_t malvik_sim_cycle(void);

#ifdef __cplusplus
}
#endif

#endif
