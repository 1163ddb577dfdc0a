// The swap test program's configuration and code (see program.h).
#include "malvik.h"
#include "program.h"

// Each config_run__ call is one cycle over state held in PROG, which config_init__ sets
// beforehand; COUNT follows the clock, TOTAL the number of calls.
SWAPDEMO PROG;

uint64_t common_ticktime__ = 20000000;  // 20 ms
uint32_t greatest_tick_count__ = 0;

namespace {
constexpr IEC_TIME ZERO = {0, 0};
constexpr IEC_TIME COUNT_EVERY = {0, 100000000};
#if SWAP_VARIANT == 2
constexpr IEC_DINT LIMIT = 20;
#else
constexpr IEC_DINT LIMIT = 10;
#endif

// Comparing nanoseconds only on equal seconds needs both times normalized.
bool at_least(IEC_TIME a, IEC_TIME b) { return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec >= b.tv_nsec; }
}  // namespace

void config_init__() {
    iec_init(PROG.IN_1, IEC_BOOL{0}, 0);
    iec_init(PROG.OUT_1, IEC_BOOL{0}, 0);
    iec_init(PROG.COUNT, IEC_DINT{0}, 0);
    iec_init(PROG.STEP, IEC_SINT{0}, 0);
    iec_init(PROG.LAST, ZERO, 0);
    iec_init(PROG.TOTAL, IEC_DINT{0}, 1);
    iec_init(PROG.HIGH, IEC_BOOL{0}, 0);
#if SWAP_VARIANT == 2
    iec_init(PROG.EXTRA, IEC_DINT{7}, 0);
#endif
}

void config_run__(uint32_t) {
    IEC_TIME now = plc_load_current_time();
    IEC_TIME last = iec_get(PROG.LAST);
    // Zero LAST marks a clock not yet started, so this cycle only stamps it.
    if (last.tv_sec == 0 && last.tv_nsec == 0) IEC_SET(PROG.LAST, now);
    else if (at_least(iec_time_sub(now, last), COUNT_EVERY)) {
        // Steps by 100 ms rather than to now, so lateness doesn't accumulate: counting at 115 ms
        // past LAST leaves the next count due 85 ms later.
        IEC_SET(PROG.LAST, iec_time_add(last, COUNT_EVERY));
        IEC_SET(PROG.COUNT, iec_get(PROG.COUNT) + 1);
        if (iec_get(PROG.COUNT) % 5 == 0) IEC_SET(PROG.STEP, (iec_get(PROG.STEP) + 1) % 3);
    }
    IEC_SET(PROG.TOTAL, iec_get(PROG.TOTAL) + 1);
    IEC_SET(PROG.OUT_1, iec_get(PROG.IN_1));
    IEC_SET(PROG.HIGH, iec_get(PROG.COUNT) > LIMIT);
}
