// Record type of the compiled application: the program VORNAK1 with its
// embedded TON and R_TRIG instances (the standard blocks of
// stdlib/std_fbs.h). Members are cells in declaration order.
#pragma once

#include "iec.h"
#include "stdlib/std_fbs.h"

struct VORNAK1 {
    BOOL_CELL OUT_1;
    BOOL_CELL OUT_2;
    BOOL_CELL OUT_3;
    BOOL_CELL OUT_4;
    BOOL_CELL FIRST_CYCLE;
    BOOL_CELL PULSE;
    BOOL_CELL BLINK_RESET;
    BOOL_CELL BLINK;
    BOOL_CELL IN_1;
    BOOL_CELL IN_2;
    BOOL_CELL IN_3;
    BOOL_CELL IN_4;
    BOOL_CELL IN_5;
    WORD_CELL VALUE_IN_1;
    WORD_CELL VALUE_IN_2;
    WORD_CELL VALUE_IN_3;
    WORD_CELL VALUE_IN_4;
    WORD_CELL VALUE_IN_5;
    WORD_CELL VALUE_IN_6;
    WORD_CELL VALUE_OUT_1;
    WORD_CELL VALUE_OUT_2;
    WORD_CELL VALUE_OUT_3;
    TON PULSE_TIMER;
    R_TRIG START_EDGE;
    WORD_CELL COPY_TMP_1;
    WORD_CELL COPY_TMP_2;
    WORD_CELL COPY_TMP_3;
};
