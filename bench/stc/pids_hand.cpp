// The benchmark's reference for pids.st: the same 100 PID loops written by
// hand over cells (as src/app writes its program), built at run time with
// the flags malvik-stc builds generated code with.
#include "iec.h"

namespace {
struct PIDS_HAND {
    Cell<float> SP[100], PV[100], OUT[100], I_TERM[100], LAST_E[100], E, D;
    Cell<int16_t> I;
};
PIDS_HAND pids;
uint8_t task;
}  // namespace

extern "C" __attribute__((visibility("default"))) void pids_hand_init() {}

extern "C" __attribute__((visibility("default"))) void pids_hand_run(uint32_t) {
    constexpr float KP = 2.0f, KI = 0.1f, KD = 0.05f;
    __atomic_store_n(&task, 1, __ATOMIC_RELAXED);
    PIDS_HAND *p = &pids;
    for (int i = 0; i < 100; ++i) {
        IEC_SET(p->I, int16_t(i + 1));
        IEC_SET(p->E, iec_get(p->SP[i]) - iec_get(p->PV[i]));
        float it = iec_get(p->I_TERM[i]) + KI * iec_get(p->E);
        IEC_SET(p->I_TERM[i], it < -100.0f ? -100.0f : it > 100.0f ? 100.0f : it);
        IEC_SET(p->D, iec_get(p->E) - iec_get(p->LAST_E[i]));
        float out = KP * iec_get(p->E) + iec_get(p->I_TERM[i]) + KD * iec_get(p->D);
        IEC_SET(p->OUT[i], out < 0.0f ? 0.0f : out > 100.0f ? 100.0f : out);
        IEC_SET(p->LAST_E[i], iec_get(p->E));
    }
}
