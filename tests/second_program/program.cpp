// The tiny program's configuration and code: the entry points and settings
// the runtime reaches by name (see src/app/config0.cpp).
#include "malvik.h"
#include "program.h"

COUNTER FAST;
COUNTER SLOW;

uint64_t common_ticktime__ = 10000000;  // 10 ms
uint32_t greatest_tick_count__ = 0;

namespace {
void counter_init(COUNTER &c) {
    iec_init(c.COUNT, IEC_WORD{0}, 0);
    iec_init(c.ODD, IEC_BOOL{0}, 0);
}
void counter_body(COUNTER &c) {
    IEC_SET(c.COUNT, iec_get(c.COUNT) + 1);
    IEC_SET(c.ODD, iec_get(c.COUNT) & 1);
}
}  // namespace

void config_init__() {
    counter_init(FAST);
    counter_init(SLOW);
}

void config_run__(uint32_t tick) {
    counter_body(FAST);
    if (tick % 2 == 0) counter_body(SLOW);
}
