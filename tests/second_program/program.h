// A second, tiny program, built against the runtime alone: two instances of
// COUNTER; its table names a cell of each.
#pragma once

#include "iec.h"

struct COUNTER {
    WORD_CELL COUNT;   // one more each cycle
    BOOL_CELL ODD;     // COUNT is odd
};

extern COUNTER FAST;  // counts every cycle
extern COUNTER SLOW;  // counts every second cycle
