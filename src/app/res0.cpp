// Resource RES0: its task flag, the program instance and the code of the
// program VORNAK1 with its embedded on-delay timer and rising-edge detector.
// Init runs on the thread that starts the PLC, the body on the PLC thread.
#include <initializer_list>

#include "app.h"
#include "iec_std.h"
#include "malvik.h"

// ---- Module state ----
VORNAK1 RES0__INSTANCE0;
uint8_t TASK0 = 0;

namespace {

// Times are {seconds, nanoseconds} pairs, so 500000000 in the second field is half a second.
constexpr IEC_TIME T_0S = {0, 0};
constexpr IEC_TIME T_500MS = {0, 500000000};

// EN must start at 1: the program body never writes it, and TON_body does nothing but clear ENO
// while it is 0.
void TON_init(TON &t, IEC_BOOL retain) {
    iec_init(t.EN, IEC_BOOL{1}, retain);
    iec_init(t.ENO, IEC_BOOL{1}, retain);
    iec_init(t.IN, IEC_BOOL{0}, retain);
    iec_init(t.PT, T_0S, retain);
    iec_init(t.Q, IEC_BOOL{0}, retain);
    iec_init(t.ET, T_0S, retain);
    iec_init(t.TIMER_MODE, TIMER_IDLE, retain);
    iec_init(t.IN_LAST, IEC_BOOL{0}, retain);
    iec_init(t.NOW, T_0S, retain);
    iec_init(t.STARTED_AT, T_0S, retain);
}

void R_TRIG_init(R_TRIG &r, IEC_BOOL retain) {
    iec_init(r.EN, IEC_BOOL{1}, retain);
    iec_init(r.ENO, IEC_BOOL{1}, retain);
    iec_init(r.CLK, IEC_BOOL{0}, retain);
    iec_init(r.Q, IEC_BOOL{0}, retain);
    // CLK_LAST is declared retained: kept whatever retain says.
    iec_init(r.CLK_LAST, IEC_BOOL{0}, IEC_BOOL{1});
}

// Q is 1 for the single call in which CLK is set and CLK_LAST is not. While EN is 0, Q and
// CLK_LAST keep their values.
void R_TRIG_body(R_TRIG &r) {
    if (!iec_get(r.EN)) {
        IEC_SET(r.ENO, 0);
        return;
    }
    IEC_SET(r.ENO, 1);
    IEC_SET(r.Q, (iec_get(r.CLK) && !iec_get(r.CLK_LAST)) ? 1 : 0);
    // Must follow the Q computation; stored earlier, CLK_LAST would equal CLK and no edge would
    // ever show.
    IEC_SET(r.CLK_LAST, iec_get(r.CLK) ? 1 : 0);
}

void TON_body(TON &t) {
    if (!iec_get(t.EN)) {
        IEC_SET(t.ENO, 0);
        return;
    }
    IEC_SET(t.ENO, 1);
    IEC_SET(t.NOW, plc_load_current_time());
    // Starting needs a rising IN in idle mode; ET still holds the zero left by init or the last
    // reset.
    if (iec_get(t.TIMER_MODE) == TIMER_IDLE && !iec_get(t.IN_LAST) && iec_get(t.IN)) {
        IEC_SET(t.TIMER_MODE, TIMER_RUNNING);
        IEC_SET(t.Q, 0);
        IEC_SET(t.STARTED_AT, iec_get(t.NOW));
    } else if (!iec_get(t.IN)) {
        IEC_SET(t.ET, T_0S);
        IEC_SET(t.Q, 0);
        IEC_SET(t.TIMER_MODE, TIMER_IDLE);
    } else if (iec_get(t.TIMER_MODE) == TIMER_RUNNING) {
        // Due once STARTED_AT + PT <= NOW: started at 10.0 s with PT 500 ms, it expires in the
        // first cycle stamped 10.5 s or later. ET is then set to PT, hiding the overshoot. In
        // expired mode no branch runs, so Q and ET hold until IN drops.
        if (LE_TIME(1, nullptr, 2, iec_time_add(iec_get(t.STARTED_AT), iec_get(t.PT)), iec_get(t.NOW))) {
            IEC_SET(t.TIMER_MODE, TIMER_EXPIRED);
            IEC_SET(t.Q, 1);
            IEC_SET(t.ET, iec_get(t.PT));
        } else {
            IEC_SET(t.ET, iec_time_sub(iec_get(t.NOW), iec_get(t.STARTED_AT)));
        }
    }
    IEC_SET(t.IN_LAST, iec_get(t.IN) ? 1 : 0);
}

}  // namespace

void RES0_init__() {
    __atomic_store_n(&TASK0, 0, __ATOMIC_RELAXED);
    VORNAK1_init__(&RES0__INSTANCE0, 0);
}

// The resource's only task is due on every tick.
void RES0_run__(uint32_t) {
    __atomic_store_n(&TASK0, 1, __ATOMIC_RELAXED);
    VORNAK1_body__(&RES0__INSTANCE0);
}

void VORNAK1_init__(VORNAK1 *p, uint8_t retain) {
    for (BOOL_CELL *c : {&p->OUT_1, &p->OUT_2, &p->OUT_3, &p->OUT_4, &p->FIRST_CYCLE, &p->PULSE,
                         &p->BLINK_RESET, &p->BLINK, &p->IN_1, &p->IN_2, &p->IN_3, &p->IN_4, &p->IN_5})
        iec_init(*c, IEC_BOOL{0}, retain);
    for (WORD_CELL *c : {&p->VALUE_IN_1, &p->VALUE_IN_2, &p->VALUE_IN_3, &p->VALUE_IN_4, &p->VALUE_IN_5,
                         &p->VALUE_IN_6, &p->VALUE_OUT_1, &p->VALUE_OUT_2, &p->VALUE_OUT_3})
        iec_init(*c, IEC_WORD{0}, retain);
    TON_init(p->PULSE_TIMER, retain);
    R_TRIG_init(p->START_EDGE, retain);
    for (WORD_CELL *c : {&p->COPY_TMP_1, &p->COPY_TMP_2, &p->COPY_TMP_3}) iec_init(*c, IEC_WORD{0}, retain);
}

void VORNAK1_body__(VORNAK1 *p) {
    IEC_SET(p->START_EDGE.CLK, 1);
    R_TRIG_body(p->START_EDGE);
    IEC_SET(p->FIRST_CYCLE, iec_bool(iec_get(p->START_EDGE.Q)));
    // PULSE is still last cycle's value here, so the timer restarts itself. With exact 20 ms steps
    // it starts in cycle 0, expires in cycle 25, is reset in 26 and starts again in 27: PULSE
    // lasts one cycle in every 27, or 540 ms.
    IEC_SET(p->PULSE_TIMER.IN, iec_get(p->PULSE) ? 0 : 1);
    IEC_SET(p->PULSE_TIMER.PT, T_500MS);
    TON_body(p->PULSE_TIMER);
    IEC_SET(p->PULSE, iec_bool(iec_get(p->PULSE_TIMER.Q)));
    // Each PULSE toggles BLINK. BLINK_RESET has to be computed from the old BLINK first: 0 with a
    // pulse gives reset 0 and BLINK 1; 1 with a pulse gives reset 1 and BLINK 0.
    IEC_SET(p->BLINK_RESET, (iec_get(p->BLINK) && iec_get(p->PULSE)) ? 1 : 0);
    IEC_SET(p->BLINK, (!iec_get(p->BLINK_RESET) && (iec_get(p->BLINK) || iec_get(p->PULSE))) ? 1 : 0);
    IEC_SET(p->OUT_1, iec_bool(iec_get(p->IN_1)));
    IEC_SET(p->OUT_2, iec_bool(iec_get(p->IN_2)));
    IEC_SET(p->OUT_3, iec_bool(iec_get(p->IN_3)));
    // IN_4 holds the output on steadily; IN_5 alone makes it follow BLINK.
    IEC_SET(p->OUT_4, ((iec_get(p->BLINK) && iec_get(p->IN_5)) || iec_get(p->IN_4)) ? 1 : 0);
    IEC_SET(p->COPY_TMP_1, iec_get(p->VALUE_IN_1));
    IEC_SET(p->VALUE_OUT_1, iec_get(p->COPY_TMP_1));
    IEC_SET(p->COPY_TMP_2, iec_get(p->VALUE_IN_2));
    IEC_SET(p->VALUE_OUT_2, iec_get(p->COPY_TMP_2));
    IEC_SET(p->COPY_TMP_3, iec_get(p->VALUE_IN_3));
    IEC_SET(p->VALUE_OUT_3, iec_get(p->COPY_TMP_3));
}
