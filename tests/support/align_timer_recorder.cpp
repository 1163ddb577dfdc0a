// See align_timer_recorder.h.
#include "align_timer_recorder.h"

#include "malvik.h"

namespace {
align_recorder::Arming last_arming;
// Nothing resets this count, so it runs on across tests in the same process.
uint32_t armings = 0;
}  // namespace

extern "C" void recorded_PLC_SetTimer(uint64_t first_delay, uint64_t interval) {
    last_arming = {first_delay, interval};
    ++armings;
    // The rename does not apply in this file, so this call arms the timer instead of recursing.
    PLC_SetTimer(first_delay, interval);
}

namespace align_recorder {
Arming last() { return last_arming; }
uint32_t count() { return armings; }
}  // namespace align_recorder
