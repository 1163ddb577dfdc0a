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

constexpr IEC_TIME T_0S = {0, 0};
constexpr IEC_TIME T_500MS = {0, 500000000};

// EN starts at 1 and VORNAK1_body__ leaves it alone, so the timer works from the first cycle. With
// EN at 0, TON_body clears ENO and returns, leaving Q, ET and IN_LAST as they were.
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

// Q compares CLK with its value in the previous call, so CLK_LAST must be updated after Q.
// VORNAK1_body__ holds CLK at 1: starting from CLK_LAST 0 the first call gives Q 1 and the next
// gives 0; starting from a kept CLK_LAST of 1, Q stays 0.
void R_TRIG_body(R_TRIG &r) {
    if (!r.EN.value) {
        IEC_SET(r.ENO, 0);
        return;
    }
    IEC_SET(r.ENO, 1);
    IEC_SET(r.Q, (r.CLK.value && !r.CLK_LAST.value) ? 1 : 0);
    IEC_SET(r.CLK_LAST, r.CLK.value ? 1 : 0);
}

void TON_body(TON &t) {
    if (!t.EN.value) {
        IEC_SET(t.ENO, 0);
        return;
    }
    IEC_SET(t.ENO, 1);
    IEC_SET(t.NOW, __CURRENT_TIME);
    // A start needs a rising IN while idle. The elapsed time is first tested in the next call, so
    // even a PT of zero gives Q one call later.
    if (t.TIMER_MODE.value == TIMER_IDLE && !t.IN_LAST.value && t.IN.value) {
        IEC_SET(t.TIMER_MODE, TIMER_RUNNING);
        IEC_SET(t.Q, 0);
        IEC_SET(t.STARTED_AT, t.NOW.value);
    } else if (!t.IN.value) {
        IEC_SET(t.ET, T_0S);
        IEC_SET(t.Q, 0);
        IEC_SET(t.TIMER_MODE, TIMER_IDLE);
    } else if (t.TIMER_MODE.value == TIMER_RUNNING) {
        // With STARTED_AT 10.0 s and PT 0.5 s, NOW 10.48 s gives ET 0.48 s. At 10.5 s the limit is
        // met: Q becomes 1 and ET is set to PT, however late the call comes.
        if (LE_TIME(1, nullptr, 2, iec_time_add(t.STARTED_AT.value, t.PT.value), t.NOW.value)) {
            IEC_SET(t.TIMER_MODE, TIMER_EXPIRED);
            IEC_SET(t.Q, 1);
            IEC_SET(t.ET, t.PT.value);
        } else {
            IEC_SET(t.ET, iec_time_sub(t.NOW.value, t.STARTED_AT.value));
        }
    }
    IEC_SET(t.IN_LAST, t.IN.value ? 1 : 0);
}

}  // namespace

void RES0_init__() {
    TASK0 = 0;
    VORNAK1_init__(&RES0__INSTANCE0, 0);
}

// The resource's only task is due on every tick.
void RES0_run__(uint32_t) {
    TASK0 = 1;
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
    IEC_SET(p->FIRST_CYCLE, iec_bool(p->START_EDGE.Q.value));
    // PULSE still holds the previous cycle's value here. A timer started at 0 ms expires at 500 ms
    // and sets PULSE; at 520 ms that PULSE drops IN and clears Q; at 540 ms timing starts again.
    IEC_SET(p->PULSE_TIMER.IN, p->PULSE.value ? 0 : 1);
    IEC_SET(p->PULSE_TIMER.PT, T_500MS);
    TON_body(p->PULSE_TIMER);
    IEC_SET(p->PULSE, iec_bool(p->PULSE_TIMER.Q.value));
    // BLINK_RESET has to see the old BLINK, before the next line writes it. With PULSE 1, BLINK 0
    // turns to 1 and BLINK 1 turns to 0; with PULSE 0 it keeps its value.
    IEC_SET(p->BLINK_RESET, (p->BLINK.value && p->PULSE.value) ? 1 : 0);
    IEC_SET(p->BLINK, (!p->BLINK_RESET.value && (p->BLINK.value || p->PULSE.value)) ? 1 : 0);
    IEC_SET(p->OUT_1, iec_bool(p->IN_1.value));
    IEC_SET(p->OUT_2, iec_bool(p->IN_2.value));
    IEC_SET(p->OUT_3, iec_bool(p->IN_3.value));
    IEC_SET(p->OUT_4, ((p->BLINK.value && p->IN_5.value) || p->IN_4.value) ? 1 : 0);
    IEC_SET(p->COPY_TMP_1, p->VALUE_IN_1.value);
    IEC_SET(p->VALUE_OUT_1, p->COPY_TMP_1.value);
    IEC_SET(p->COPY_TMP_2, p->VALUE_IN_2.value);
    IEC_SET(p->VALUE_OUT_2, p->COPY_TMP_2.value);
    IEC_SET(p->COPY_TMP_3, p->VALUE_IN_3.value);
    IEC_SET(p->VALUE_OUT_3, p->COPY_TMP_3.value);
}
