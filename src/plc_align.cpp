// Tick alignment: align_tick, called by the host on a host thread at each
// outside sync event, measures the sync period and re-arms the cycle timer so
// that the cycle follows it. Calls must not overlap; no lock is kept.
#include <cstdint>

#include "bytes.h"
#include "cell_access.h"
#include "malvik.h"

namespace {

constexpr int32_t CAL_IDLE = -1;  // no calibration has begun
constexpr int32_t CAL_DONE = -2;  // calibrated

// ---- Module state ----
// Lives from load to unload; startPLC and stopPLC do not reset it.
// calibration_count: CAL_IDLE, CAL_DONE, or while calibrating the number of
// calibration calls after the first one.
int32_t calibration_count = CAL_IDLE;
TimeSpec cal_begin = {0, 0};  // first call of the current calibration
int64_t Tsync = 0;            // measured sync period, ns
int32_t Nticks = 0;           // whole cycle periods per sync period; <= 0: sub-cycle mode
int64_t FreqCorr = 0;         // ns: remainder beyond Nticks periods, or the stretch to a multiple of Tsync
uint32_t last_tick = 0;       // __tick at the last sub-cycle alignment

void calibration_call() {
    if (calibration_count == CAL_IDLE || calibration_count == CAL_DONE) {
        PLC_GetTime(&cal_begin);
        calibration_count = 0;
    } else if (calibration_count < INT32_MAX) {
        // Saturates after 2^31 - 1 calls rather than wrapping into the
        // CAL_ states.
        ++calibration_count;
    }
}

// Ends the running calibration; false when it could not measure a period.
// Tsync, Nticks and FreqCorr are written only by a calibration that ends.
bool end_calibration(uint64_t T) {
    TimeSpec now;
    PLC_GetTime(&now);
    int64_t n = static_cast<int64_t>(calibration_count) + 1;
    int64_t D = wrap_add64(static_cast<int64_t>(wrap_sub32(now.tv_sec, cal_begin.tv_sec)) * 1000000000,
                      wrap_sub32(now.tv_nsec, cal_begin.tv_nsec));
    int64_t tsync = D / n;
    if (tsync == 0) {
        // All calls so far fell within one clock millisecond: no period can
        // be derived (and T modulo 0 is undefined). The calibration stays
        // open, this call counting as one more sync event, so that a later
        // alignment call measures over a longer span and ends it.
        calibration_call();
        return false;
    }
    if (tsync < 0) {
        // The wall clock went back during the calibration: the span is
        // worthless. Start measuring again from this event.
        cal_begin = now;
        calibration_count = 0;
        return false;
    }
    uint64_t utsync = static_cast<uint64_t>(tsync);
    Tsync = tsync;
    Nticks = static_cast<int32_t>(static_cast<uint32_t>(utsync / T));
    if (Nticks > 0)
        FreqCorr = static_cast<int64_t>(utsync % T);
    else
        FreqCorr = static_cast<int64_t>(utsync - T % utsync);
    calibration_count = CAL_DONE;
    return true;
}

void arm(int64_t first_delay, int64_t interval) {
    // A period that is not positive (a phase of several periods, beyond what
    // the correction can absorb) would read as an enormous unsigned period
    // and stall the cycle; the timer keeps its schedule instead.
    if (interval <= 0) return;
    PLC_SetTimer(static_cast<uint64_t>(first_delay), static_cast<uint64_t>(interval));
}

void align(int32_t phase_percent, uint64_t T) {
    TimeSpec now;
    PLC_GetTime(&now);
    // Read after the clock: a cycle that starts meanwhile is the one the
    // timer is re-armed from, seen with an elapsed of zero or just below.
    TimeSpec cycle = plc_load_current_time();
    int64_t elapsed = (static_cast<int64_t>(now.tv_sec) - cycle.tv_sec) * 1000000000 +
                      (static_cast<int64_t>(now.tv_nsec) - cycle.tv_nsec);
    // The phase error is meaningful only within about 2.1 s of the cycle
    // start (the range of a signed 32-bit count of ns). Beyond it, as before
    // the first cycle while the time stamp is still {0, 0} or when the cycle
    // has stalled, the timer is not armed from it.
    if (elapsed < INT32_MIN || elapsed > INT32_MAX) return;
    int64_t t = static_cast<int64_t>(T);
    uint64_t phase = static_cast<uint64_t>(phase_percent);
    if (Nticks > 0) {
        int64_t P = wrap_add64(t, FreqCorr / Nticks);
        uint64_t offset = phase * static_cast<uint64_t>(P) / 100;
        // The phase error is taken within half a period of the wanted
        // phase: an event that comes just before a cycle is due is early
        // for that cycle, not late by almost a period for the last one.
        // Measured from the last cycle it re-armed the timer past the cycle
        // about to start, and that sync period lost a cycle.
        // (A cycle already overdue, elapsed beyond a period, is measured
        // from the last one as before.)
        int64_t since = elapsed;
        int64_t from_phase = wrap_sub64(elapsed, static_cast<int64_t>(offset));
        if (from_phase > P / 2 && elapsed < P) since = wrap_sub64(elapsed, P);
        int64_t error = static_cast<int64_t>(static_cast<uint64_t>(since) - offset + static_cast<uint64_t>(FreqCorr));
        int64_t Q = wrap_add64(t, error / Nticks);
        // The coming cycle (since < 0) keeps its time and the new schedule
        // runs from it; else it runs from the last cycle.
        int64_t first = since < 0 ? -since : wrap_sub64(Q, since);
        arm(first, Nticks == 1 ? P : Q);
    } else {
        // At most one alignment per cycle.
        uint32_t tick = plc_load_tick();
        if (tick <= last_tick) return;
        last_tick = tick;
        int64_t S = wrap_add64(t, FreqCorr);
        int64_t offset = wrap_mul64(phase_percent, Tsync) / 100;
        int64_t first_delay = wrap_sub64(S, offset);
        arm(first_delay, wrap_add64(first_delay, elapsed));
    }
}

}  // namespace

void align_tick(int32_t phase_percent) {
    if (phase_percent < 0) {
        calibration_call();
        return;
    }
    if (calibration_count == CAL_IDLE) return;
    uint64_t T = common_ticktime__;
    // A period of 0 exists only before startPLC settles it: nothing to
    // divide by, so nothing is measured or armed.
    if (T == 0) return;
    if (calibration_count >= 0 && !end_calibration(T)) return;
    align(phase_percent, T);
}
