// The standard function blocks of IEC 61131-3 (bistables, edge detectors,
// counters, timers) and the init functions of every block in std_fbs.def.
// Init runs on the thread that starts the PLC, bodies on the PLC thread.
#include "stdlib/std_fbs.h"

#include <limits>

#include "stdlib/iec_std.h"

// ---- Module state ----
// None: every block keeps its state in its own instance record.

// ---- Init functions, from the member list ----

#define MALVIK_FB(block, kind) \
    void block##_init__(block *p, uint8_t retain) {
#define MALVIK_FB_VAR(block, member, type, direction, declared_retain, initial) \
    iec_init(p->member, IEC_##type initial, IEC_BOOL(declared_retain ? 1 : retain));
#define MALVIK_FB_INSTANCE(block, member, type) type##_init__(&p->member, retain);
#define MALVIK_FB_END(block) }
#define MALVIK_FB_ALIAS(block, record) \
    void block##_init__(record *p, uint8_t retain) { record##_init__(p, retain); }
#include "stdlib/std_fbs.def"

namespace {

constexpr IEC_TIME T_0S = {0, 0};

// A running timer: runs out (TIMER_EXPIRED, Q := q_done, ET := PT) once
// STARTED_AT + PT <= NOW, else ET counts the time since STARTED_AT.
template <typename T>
void timer_advance(T *t, IEC_BOOL q_done) {
    if (LE_TIME(1, nullptr, 2, iec_time_add(iec_get(t->STARTED_AT), iec_get(t->PT)), iec_get(t->NOW))) {
        IEC_SET(t->TIMER_MODE, TIMER_EXPIRED);
        IEC_SET(t->Q, q_done);
        IEC_SET(t->ET, iec_get(t->PT));
    } else {
        IEC_SET(t->ET, iec_time_sub(iec_get(t->NOW), iec_get(t->STARTED_AT)));
    }
}

// Counting stops at the ends of the count's type instead of wrapping.
template <typename C>
void count_up(C &cv) {
    using V = decltype(cv.value);
    if (iec_get(cv) < std::numeric_limits<V>::max()) IEC_SET(cv, iec_get(cv) + 1);
}
template <typename C>
void count_down(C &cv) {
    using V = decltype(cv.value);
    if (iec_get(cv) > std::numeric_limits<V>::min()) IEC_SET(cv, iec_get(cv) - 1);
}

template <typename B>
void ctu_body(B *p) {
    if (!iec_fb_enabled(p)) return;
    bool edge = iec_get(p->CU) && !iec_get(p->CU_LAST);
    if (iec_get(p->R)) IEC_SET(p->CV, 0);
    else if (edge) count_up(p->CV);
    IEC_SET(p->Q, iec_get(p->CV) >= iec_get(p->PV) ? 1 : 0);
    IEC_SET(p->CU_LAST, iec_bool(iec_get(p->CU)));
}

template <typename B>
void ctd_body(B *p) {
    if (!iec_fb_enabled(p)) return;
    bool edge = iec_get(p->CD) && !iec_get(p->CD_LAST);
    if (iec_get(p->LD)) IEC_SET(p->CV, iec_get(p->PV));
    else if (edge) count_down(p->CV);
    IEC_SET(p->Q, iec_get(p->CV) <= 0 ? 1 : 0);
    IEC_SET(p->CD_LAST, iec_bool(iec_get(p->CD)));
}

// Reset wins over load, and an up and a down edge in the same run cancel.
template <typename B>
void ctud_body(B *p) {
    if (!iec_fb_enabled(p)) return;
    bool up = iec_get(p->CU) && !iec_get(p->CU_LAST);
    bool down = iec_get(p->CD) && !iec_get(p->CD_LAST);
    if (iec_get(p->R)) IEC_SET(p->CV, 0);
    else if (iec_get(p->LD)) IEC_SET(p->CV, iec_get(p->PV));
    else if (up && !down) count_up(p->CV);
    else if (down && !up) count_down(p->CV);
    IEC_SET(p->QU, iec_get(p->CV) >= iec_get(p->PV) ? 1 : 0);
    IEC_SET(p->QD, iec_get(p->CV) <= 0 ? 1 : 0);
    IEC_SET(p->CU_LAST, iec_bool(iec_get(p->CU)));
    IEC_SET(p->CD_LAST, iec_bool(iec_get(p->CD)));
}

}  // namespace

// ---- Bistables ----

void SR_body__(SR *p) {
    if (!iec_fb_enabled(p)) return;
    IEC_SET(p->Q1, (iec_get(p->S1) || (!iec_get(p->R) && iec_get(p->Q1))) ? 1 : 0);
}

void RS_body__(RS *p) {
    if (!iec_fb_enabled(p)) return;
    IEC_SET(p->Q1, (!iec_get(p->R1) && (iec_get(p->S) || iec_get(p->Q1))) ? 1 : 0);
}

// ---- Edge detectors ----

void R_TRIG_body__(R_TRIG *r) {
    if (!iec_fb_enabled(r)) return;
    IEC_SET(r->Q, (iec_get(r->CLK) && !iec_get(r->CLK_LAST)) ? 1 : 0);
    IEC_SET(r->CLK_LAST, iec_get(r->CLK) ? 1 : 0);
}

void F_TRIG_body__(F_TRIG *f) {
    if (!iec_fb_enabled(f)) return;
    IEC_SET(f->Q, (!iec_get(f->CLK) && iec_get(f->CLK_LAST)) ? 1 : 0);
    IEC_SET(f->CLK_LAST, iec_get(f->CLK) ? 1 : 0);
}

// ---- Counters ----

#define MALVIK_COUNTER_BODIES_(suffix)                          \
    void CTU##suffix##_body__(CTU##suffix *p) { ctu_body(p); }  \
    void CTD##suffix##_body__(CTD##suffix *p) { ctd_body(p); }  \
    void CTUD##suffix##_body__(CTUD##suffix *p) { ctud_body(p); }
MALVIK_COUNTER_BODIES_()
MALVIK_COUNTER_BODIES_(_DINT)
MALVIK_COUNTER_BODIES_(_LINT)
MALVIK_COUNTER_BODIES_(_UDINT)
MALVIK_COUNTER_BODIES_(_ULINT)
#undef MALVIK_COUNTER_BODIES_

// ---- Timers ----

// Pulse: a rising edge of IN while not timing gives Q TRUE for PT; edges
// during the pulse are ignored. ET counts up to PT and stays there while IN
// is TRUE after the pulse; it is T#0s again once the pulse ended and IN is
// FALSE.
void TP_body__(TP *t) {
    if (!iec_fb_enabled(t)) return;
    IEC_SET(t->NOW, plc_load_current_time());
    if (iec_get(t->TIMER_MODE) == TIMER_IDLE && !iec_get(t->IN_LAST) && iec_get(t->IN)) {
        IEC_SET(t->TIMER_MODE, TIMER_RUNNING);
        IEC_SET(t->STARTED_AT, iec_get(t->NOW));
        IEC_SET(t->Q, 1);
        IEC_SET(t->ET, T_0S);
    }
    if (iec_get(t->TIMER_MODE) == TIMER_RUNNING) {
        timer_advance(t, 0);
    }
    if (iec_get(t->TIMER_MODE) == TIMER_EXPIRED && !iec_get(t->IN)) {
        IEC_SET(t->TIMER_MODE, TIMER_IDLE);
        IEC_SET(t->ET, T_0S);
    }
    IEC_SET(t->IN_LAST, iec_bool(iec_get(t->IN)));
}

// On-delay: Q rises once IN has been TRUE for PT since its rising edge; IN
// FALSE resets Q and ET at once.
void TON_body__(TON *t) {
    if (!iec_fb_enabled(t)) return;
    IEC_SET(t->NOW, plc_load_current_time());
    if (iec_get(t->TIMER_MODE) == TIMER_IDLE && !iec_get(t->IN_LAST) && iec_get(t->IN)) {
        IEC_SET(t->TIMER_MODE, TIMER_RUNNING);
        IEC_SET(t->Q, 0);
        IEC_SET(t->STARTED_AT, iec_get(t->NOW));
    } else if (!iec_get(t->IN)) {
        IEC_SET(t->ET, T_0S);
        IEC_SET(t->Q, 0);
        IEC_SET(t->TIMER_MODE, TIMER_IDLE);
    } else if (iec_get(t->TIMER_MODE) == TIMER_RUNNING) {
        timer_advance(t, 1);
    }
    IEC_SET(t->IN_LAST, iec_get(t->IN) ? 1 : 0);
}

// Off-delay: Q is TRUE while IN is TRUE and for PT after its falling edge;
// a rising edge meanwhile cancels the delay (ET back to T#0s).
void TOF_body__(TOF *t) {
    if (!iec_fb_enabled(t)) return;
    IEC_SET(t->NOW, plc_load_current_time());
    if (iec_get(t->IN)) {
        IEC_SET(t->TIMER_MODE, TIMER_IDLE);
        IEC_SET(t->Q, 1);
        IEC_SET(t->ET, T_0S);
    } else if (iec_get(t->IN_LAST) && iec_get(t->TIMER_MODE) == TIMER_IDLE) {
        IEC_SET(t->TIMER_MODE, TIMER_RUNNING);
        IEC_SET(t->STARTED_AT, iec_get(t->NOW));
    }
    if (!iec_get(t->IN) && iec_get(t->TIMER_MODE) == TIMER_RUNNING) {
        timer_advance(t, 0);
    }
    IEC_SET(t->IN_LAST, iec_bool(iec_get(t->IN)));
}
