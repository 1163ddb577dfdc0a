// Record types of the library function blocks (res0_fblib.cpp): LOGGER,
// PYTHON_EVAL (also PYTHON_POLL) and PYTHON_GEAR. Members are cells in
// declaration order. The runtime's Python bridge (py_ext.cpp) reads and
// answers PYTHON_EVAL records, so it includes this header too.
#pragma once

#include "iec.h"

struct LOGGER {
    BOOL_CELL EN;
    BOOL_CELL ENO;
    BOOL_CELL TRIGGER;
    STRING_CELL MESSAGE;
    DINT_CELL SEVERITY;
    BOOL_CELL TRIGGER_PREV;
};

// One record type for PYTHON_EVAL and PYTHON_POLL.
struct PYTHON_EVAL {
    BOOL_CELL EN;
    BOOL_CELL ENO;
    BOOL_CELL TRIGGER;
    STRING_CELL SCRIPT;
    BOOL_CELL READY;
    STRING_CELL ANSWER;
    DINT_CELL PHASE;
    STRING_CELL EXCHANGE;
    STRING_CELL PENDING;
    BOOL_CELL TRIGGER_PREV;
    BOOL_CELL LATCHED;
};
using PYTHON_POLL = PYTHON_EVAL;

constexpr IEC_DINT PHASE_IDLE = 0;
constexpr IEC_DINT PHASE_QUEUED = 1;
constexpr IEC_DINT PHASE_RUNNING = 2;
constexpr IEC_DINT PHASE_ANSWERED = 3;

struct PYTHON_GEAR {
    BOOL_CELL EN;
    BOOL_CELL ENO;
    UINT_CELL PERIOD;
    BOOL_CELL TRIGGER;
    STRING_CELL SCRIPT;
    BOOL_CELL READY;
    STRING_CELL ANSWER;
    PYTHON_EVAL EVALUATOR;
    UINT_CELL CYCLES;
    UINT_CELL COUNT_INC;
    BOOL_CELL PERIOD_DUE;
    UINT_CELL COUNT_NEXT;
    BOOL_CELL FIRE;
};
