// The unit tests compile plc_align.cpp with its PLC_SetTimer call renamed to
// recorded_PLC_SetTimer (align_timer_recorder.cpp), which keeps the values of
// each call, before their conversion to 100 ns and whole milliseconds, and
// then arms the timer as PLC_SetTimer does.
#pragma once

#include <cstdint>

namespace align_recorder {

struct Arming {
    uint64_t first_delay = 0;  // 0 before any
    uint64_t interval = 0;
};
// The last arming made by align_tick and the number of them so far.
Arming last();
uint32_t count();

}  // namespace align_recorder
