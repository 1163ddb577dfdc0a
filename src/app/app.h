// Record types of the compiled application: the program VORNAK1 with its
// embedded TON and R_TRIG instances, and (fblib.h) the library function
// blocks. Members are cells in declaration order.
#pragma once

#include "fblib.h"
#include "iec.h"

// TON on-delay timer, embedded in VORNAK1 as PULSE_TIMER.
struct TON {
    BOOL_CELL EN;
    BOOL_CELL ENO;
    BOOL_CELL IN;
    TIME_CELL PT;
    BOOL_CELL Q;
    TIME_CELL ET;
    SINT_CELL TIMER_MODE;
    BOOL_CELL IN_LAST;
    TIME_CELL NOW;
    TIME_CELL STARTED_AT;
};

constexpr IEC_SINT TIMER_IDLE = 0;
constexpr IEC_SINT TIMER_RUNNING = 1;
constexpr IEC_SINT TIMER_EXPIRED = 2;

// R_TRIG rising-edge detector, embedded in VORNAK1 as START_EDGE.
struct R_TRIG {
    BOOL_CELL EN;
    BOOL_CELL ENO;
    BOOL_CELL CLK;
    BOOL_CELL Q;
    BOOL_CELL CLK_LAST;
};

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
