// The runtime's library blocks: LOGGER, PYTHON_EVAL, PYTHON_POLL and
// PYTHON_GEAR (their init functions come from std_fbs.def, in
// std_fbs.cpp). Bodies run on the PLC thread inside the cycle.
#include "malvik.h"
#include "stdlib/iec_std.h"
#include "stdlib/std_fbs.h"

// ---- Module state ----
// None: every block keeps its state in its own instance record.

namespace {
// A MESSAGE whose nchars a host set beyond the STRING's 126 characters is
// logged with its 126 characters; the bytes after them belong to other cells.
uint32_t message_len(const IEC_STRING &s) { return s.nchars > IEC_STRING_LEN ? IEC_STRING_LEN : s.nchars; }
}  // namespace

// ---- LOGGER ----

void LOGGER_body__(LOGGER *l) {
    if (!iec_fb_enabled(l)) return;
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

void PYTHON_EVAL_body__(PYTHON_EVAL *p) {
    if (!iec_fb_enabled(p)) return;
    __PythonEvalFB(0, p);
}

void PYTHON_POLL_body__(PYTHON_EVAL *p) {
    if (!iec_fb_enabled(p)) return;
    __PythonEvalFB(1, p);
}

// ---- PYTHON_GEAR ----

void PYTHON_GEAR_body__(PYTHON_GEAR *g) {
    if (!iec_fb_enabled(g)) return;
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
