// See align_probe.h. The unit-test core links this file in place of
// src/plc_align.cpp.
#include "malvik.h"

extern "C" decltype(PLC_SetTimer) recorded_PLC_SetTimer;
#define PLC_SetTimer recorded_PLC_SetTimer
#include "plc_align.cpp"
#undef PLC_SetTimer

#include "align_probe.h"

AlignView plc_align_view() { return {calibration_count, cal_begin, Tsync, Nticks, FreqCorr, last_tick}; }

namespace {
align_recorder::Arming last_arming;
uint32_t armings = 0;
}  // namespace

extern "C" void recorded_PLC_SetTimer(uint64_t first_delay, uint64_t interval) {
    last_arming = {first_delay, interval};
    ++armings;
    PLC_SetTimer(first_delay, interval);
}

namespace align_recorder {
Arming last() { return last_arming; }
uint32_t count() { return armings; }
}  // namespace align_recorder
