// The tiny program's configuration and code.
#include "malvik.h"
#include "program.h"

WEBTEST PANEL;

uint64_t common_ticktime__ = 20000000;  // 20 ms
uint32_t greatest_tick_count__ = 0;

void config_init__() {
    iec_init(PANEL.LABEL, iec_string_empty(), 0);
    iec_init(PANEL.IN_1, IEC_BOOL{0}, 0);
    iec_init(PANEL.OUT_1, IEC_BOOL{0}, 0);
}

void config_run__(uint32_t) { IEC_SET(PANEL.OUT_1, iec_get(PANEL.IN_1)); }
