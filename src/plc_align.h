// Internal view of the tick alignment's state (plc_align.cpp), for the
// runtime's own tests; read on the thread that calls align_tick.
#pragma once

#include <cstdint>

#include "malvik.h"

struct AlignView {
    int32_t calibration_count;
    TimeSpec cal_begin;
    int64_t Tsync;
    int32_t Nticks;
    int64_t FreqCorr;
    uint32_t last_tick;
};

AlignView plc_align_view();
