// The unit tests' view into the tick alignment: align_probe.cpp compiles
// src/plc_align.cpp into itself, with its PLC_SetTimer call going to a
// recorder, so the tests read the module's state and every arming it makes
// while the library's own module keeps nothing for them.
#pragma once

#include <cstdint>

#include "malvik.h"

// The alignment's state; read on the thread that calls align_tick.
struct AlignView {
    int32_t calibration_count;
    TimeSpec cal_begin;
    int64_t Tsync;
    int32_t Nticks;
    int64_t FreqCorr;
    uint32_t last_tick;
};
AlignView plc_align_view();

namespace align_recorder {

// The values of an arming, before their conversion to 100 ns and whole
// milliseconds (the recorder then arms the timer as PLC_SetTimer does).
struct Arming {
    uint64_t first_delay = 0;  // 0 before any
    uint64_t interval = 0;
};
// The last arming made by align_tick and the number of them so far.
Arming last();
uint32_t count();

}  // namespace align_recorder
