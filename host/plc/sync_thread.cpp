// Periodic sync events on absolute deadlines of the monotonic clock, so the
// period does not drift with the time spent in align_tick.
#include "plc/sync_thread.h"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace host {

int SyncThread::default_calibration(double period_ms) {
    return std::max(5, static_cast<int>(std::ceil(2000.0 / period_ms)));
}

void SyncThread::start() { thread_ = std::thread([this] { run(); }); }

void SyncThread::request_stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    cv_.notify_all();
}

void SyncThread::join() {
    if (thread_.joinable()) thread_.join();
}

void SyncThread::run() {
    using clock = std::chrono::steady_clock;
    const auto period = std::chrono::duration_cast<clock::duration>(std::chrono::duration<double, std::milli>(period_ms_));
    auto next = clock::now() + period;
    std::unique_lock<std::mutex> lock(mutex_);
    const uint64_t calibration = static_cast<uint64_t>(calibration_);
    uint64_t calibration_calls = 0;
    for (;;) {
        if (cv_.wait_until(lock, next, [this] { return stopping_; })) return;
        // The sync event. The first calibration_ events calibrate, the
        // following ones align.
        bool calibrating = calibration_calls < calibration;
        api_.align_tick(calibrating ? -1 : phase_);
        if (calibrating) ++calibration_calls;
        else aligned_.store(true);
        events_.fetch_add(1);
        next += period;
        // After a stall, skip the events that are already past instead of
        // firing them in a burst. While calibrating, each skipped event
        // still gets its calibration call now: the library divides the
        // measured time by the number of calls, so a lost one would
        // stretch the measured period for good.
        auto now = clock::now();
        if (next < now) {
            auto behind = (now - next) / period + 1;
            if (calibration_calls < calibration)
                for (auto k = behind; k > 0; --k, ++calibration_calls) api_.align_tick(-1);
            next += period * behind;
        }
    }
}

}  // namespace host
