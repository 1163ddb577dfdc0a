// Library function blocks of the resource module: LOGGER, PYTHON_EVAL,
// PYTHON_POLL and PYTHON_GEAR. Init functions run on the thread that starts
// the PLC (or the caller's), bodies on the PLC thread inside the cycle.
#include "fblib.h"
#include "iec_std.h"
#include "malvik.h"

// ---- Module state ----
// None: every block keeps its state in its own instance record.

namespace {
const IEC_STRING EMPTY_STRING = iec_string_empty();

// A MESSAGE whose nchars a host set beyond the STRING's 126 characters is
// logged with its 126 characters; the bytes after them belong to other cells.
uint32_t message_len(const IEC_STRING &s) { return s.nchars > IEC_STRING_LEN ? IEC_STRING_LEN : s.nchars; }
}  // namespace

// ---- LOGGER ----

void LOGGER_init__(LOGGER *l, uint8_t retain) {
    iec_init(l->EN, IEC_BOOL{1}, retain);
    iec_init(l->ENO, IEC_BOOL{1}, retain);
    iec_init(l->TRIGGER, IEC_BOOL{0}, retain);
    iec_init(l->MESSAGE, EMPTY_STRING, retain);
    iec_init(l->SEVERITY, IEC_DINT{2}, retain);
    iec_init(l->TRIGGER_PREV, IEC_BOOL{0}, retain);
}

void LOGGER_body__(LOGGER *l) {
    if (!iec_get(l->EN)) {
        IEC_SET(l->ENO, 0);
        return;
    }
    IEC_SET(l->ENO, 1);
    if (iec_get(l->TRIGGER) && !iec_get(l->TRIGGER_PREV)) {
        // The level is the low 8 bits of SEVERITY; LogMessage refuses a
        // level above 3. The text is read whole first: a host may force it.
        uint8_t level = static_cast<uint8_t>(static_cast<uint32_t>(iec_get(l->SEVERITY)) & 0xFFu);
        IEC_STRING message = iec_get(l->MESSAGE);
        LogMessage(level, message.chars, message_len(message));
    }
    IEC_SET(l->TRIGGER_PREV, iec_bool(iec_get(l->TRIGGER)));
}

// ---- PYTHON_EVAL and PYTHON_POLL ----

void PYTHON_EVAL_init__(PYTHON_EVAL *p, uint8_t retain) {
    iec_init(p->EN, IEC_BOOL{1}, retain);
    iec_init(p->ENO, IEC_BOOL{1}, retain);
    iec_init(p->TRIGGER, IEC_BOOL{0}, retain);
    iec_init(p->SCRIPT, EMPTY_STRING, retain);
    iec_init(p->READY, IEC_BOOL{0}, retain);
    iec_init(p->ANSWER, EMPTY_STRING, retain);
    iec_init(p->PHASE, PHASE_IDLE, retain);
    iec_init(p->EXCHANGE, EMPTY_STRING, retain);
    iec_init(p->PENDING, EMPTY_STRING, retain);
    iec_init(p->TRIGGER_PREV, IEC_BOOL{0}, retain);
    iec_init(p->LATCHED, IEC_BOOL{0}, retain);
}

void PYTHON_EVAL_body__(PYTHON_EVAL *p) {
    if (!iec_get(p->EN)) {
        IEC_SET(p->ENO, 0);
        return;
    }
    IEC_SET(p->ENO, 1);
    __PythonEvalFB(0, p);
}

void PYTHON_POLL_init__(PYTHON_EVAL *p, uint8_t retain) { PYTHON_EVAL_init__(p, retain); }

void PYTHON_POLL_body__(PYTHON_EVAL *p) {
    if (!iec_get(p->EN)) {
        IEC_SET(p->ENO, 0);
        return;
    }
    IEC_SET(p->ENO, 1);
    __PythonEvalFB(1, p);
}

// ---- PYTHON_GEAR ----

void PYTHON_GEAR_init__(PYTHON_GEAR *g, uint8_t retain) {
    iec_init(g->EN, IEC_BOOL{1}, retain);
    iec_init(g->ENO, IEC_BOOL{1}, retain);
    iec_init(g->PERIOD, IEC_UINT{0}, retain);
    iec_init(g->TRIGGER, IEC_BOOL{0}, retain);
    iec_init(g->SCRIPT, EMPTY_STRING, retain);
    iec_init(g->READY, IEC_BOOL{0}, retain);
    iec_init(g->ANSWER, EMPTY_STRING, retain);
    PYTHON_EVAL_init__(&g->EVALUATOR, retain);
    iec_init(g->CYCLES, IEC_UINT{0}, retain);
    iec_init(g->COUNT_INC, IEC_UINT{0}, retain);
    iec_init(g->PERIOD_DUE, IEC_BOOL{0}, retain);
    iec_init(g->COUNT_NEXT, IEC_UINT{0}, retain);
    iec_init(g->FIRE, IEC_BOOL{0}, retain);
}

void PYTHON_GEAR_body__(PYTHON_GEAR *g) {
    if (!iec_get(g->EN)) {
        IEC_SET(g->ENO, 0);
        return;
    }
    IEC_SET(g->ENO, 1);
    IEC_SET(g->COUNT_INC, ADD__UINT__UINT(1, nullptr, 2, iec_get(g->CYCLES), IEC_UINT{1}));
    IEC_SET(g->PERIOD_DUE, EQ__BOOL__UINT(1, nullptr, 2, iec_get(g->PERIOD), iec_get(g->COUNT_INC)));
    IEC_SET(g->COUNT_NEXT, iec_get(g->PERIOD_DUE) ? IEC_UINT{0} : iec_get(g->COUNT_INC));
    IEC_SET(g->CYCLES, iec_get(g->COUNT_NEXT));
    IEC_SET(g->FIRE, AND__BOOL__BOOL(1, nullptr, 2, iec_get(g->PERIOD_DUE), iec_get(g->TRIGGER)));
    // BOOLs copied from cells a host may force to any byte go out as 0 or 1.
    IEC_SET(g->EVALUATOR.TRIGGER, iec_bool(iec_get(g->FIRE)));
    IEC_SET(g->EVALUATOR.SCRIPT, iec_get(g->SCRIPT));
    PYTHON_EVAL_body__(&g->EVALUATOR);
    IEC_SET(g->READY, iec_bool(iec_get(g->EVALUATOR.READY)));
    IEC_SET(g->ANSWER, iec_get(g->EVALUATOR.ANSWER));
}
