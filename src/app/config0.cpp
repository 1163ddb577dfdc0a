// Application configuration: the cycle period, the tick modulus and the two
// entry points the cycle driver calls (init on the starting thread, run on
// the PLC thread).
#include "malvik.h"

uint64_t common_ticktime__ = 20000000;  // 20 ms
uint32_t greatest_tick_count__ = 0;     // no tick modulus

void config_init__() { RES0_init__(); }

void config_run__(uint32_t tick) { RES0_run__(tick); }
