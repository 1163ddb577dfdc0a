// Resource RES0: its task flag, the program instance and the code of the
// program VORNAK1, which runs an on-delay timer and a rising-edge detector
// (standard blocks of src/stdlib).
// Init runs on the thread that starts the PLC, the body on the PLC thread.
#include <initializer_list>

#include "app.h"
#include "malvik.h"

// ---- Module state ----
VORNAK1 RES0__INSTANCE0;
uint8_t TASK0 = 0;

namespace {
constexpr IEC_TIME T_500MS = {0, 500000000};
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
    TON_init__(&p->PULSE_TIMER, retain);
    R_TRIG_init__(&p->START_EDGE, retain);
    for (WORD_CELL *c : {&p->COPY_TMP_1, &p->COPY_TMP_2, &p->COPY_TMP_3}) iec_init(*c, IEC_WORD{0}, retain);
}

void VORNAK1_body__(VORNAK1 *p) {
    IEC_SET(p->START_EDGE.CLK, 1);
    R_TRIG_body__(&p->START_EDGE);
    IEC_SET(p->FIRST_CYCLE, iec_bool(iec_get(p->START_EDGE.Q)));
    IEC_SET(p->PULSE_TIMER.IN, iec_get(p->PULSE) ? 0 : 1);
    IEC_SET(p->PULSE_TIMER.PT, T_500MS);
    TON_body__(&p->PULSE_TIMER);
    IEC_SET(p->PULSE, iec_bool(iec_get(p->PULSE_TIMER.Q)));
    IEC_SET(p->BLINK_RESET, (iec_get(p->BLINK) && iec_get(p->PULSE)) ? 1 : 0);
    IEC_SET(p->BLINK, (!iec_get(p->BLINK_RESET) && (iec_get(p->BLINK) || iec_get(p->PULSE))) ? 1 : 0);
    IEC_SET(p->OUT_1, iec_bool(iec_get(p->IN_1)));
    IEC_SET(p->OUT_2, iec_bool(iec_get(p->IN_2)));
    IEC_SET(p->OUT_3, iec_bool(iec_get(p->IN_3)));
    IEC_SET(p->OUT_4, ((iec_get(p->BLINK) && iec_get(p->IN_5)) || iec_get(p->IN_4)) ? 1 : 0);
    IEC_SET(p->COPY_TMP_1, iec_get(p->VALUE_IN_1));
    IEC_SET(p->VALUE_OUT_1, iec_get(p->COPY_TMP_1));
    IEC_SET(p->COPY_TMP_2, iec_get(p->VALUE_IN_2));
    IEC_SET(p->VALUE_OUT_2, iec_get(p->COPY_TMP_2));
    IEC_SET(p->COPY_TMP_3, iec_get(p->VALUE_IN_3));
    IEC_SET(p->VALUE_OUT_3, iec_get(p->COPY_TMP_3));
}
