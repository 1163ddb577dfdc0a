// Two builds of one small program for the program swap tests: a counter
// driven by the cycle's clock (one count each 100 ms), a three-step state
// machine, a retained total and an output that compares the count. The
// second build (SWAP_VARIANT 2) compares with another limit and has one
// more variable.
#pragma once

#include "iec.h"

struct SWAPDEMO {
    BOOL_CELL IN_1;      // input, copied to OUT_1
    BOOL_CELL OUT_1;
    DINT_CELL COUNT;     // one more each 100 ms
    SINT_CELL STEP;      // 0 -> 1 -> 2 -> 0, one step each 5 counts
    TIME_CELL LAST;      // when COUNT last went up
    DINT_CELL TOTAL;     // cycles, retained
    BOOL_CELL HIGH;      // COUNT above the limit
#if SWAP_VARIANT == 2
    DINT_CELL EXTRA;     // new in the second build
#endif
};

extern SWAPDEMO PROG;
