// The host's sync thread: an outside periodic sync event made by a precise
// periodic timer. It calibrates the cycle with negative align_tick calls
// for the first events, then aligns at every event with the chosen phase.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "plc/plc_api.h"

namespace host {

class SyncThread {
public:
    // period_ms: sync period; phase_percent: alignment phase (0 or more);
    // calibration_events: events counted before the first alignment.
    SyncThread(const PlcApi &api, double period_ms, int32_t phase_percent, int calibration_events)
        : api_(api), period_ms_(period_ms), phase_(phase_percent), calibration_(calibration_events) {}
    ~SyncThread() {
        request_stop();
        join();
    }
    // The lifecycle of every host thread: start, request_stop, join.
    void start();
    // Wakes the thread at once; it makes no align_tick call after this.
    void request_stop();
    void join();
    uint64_t events() const { return events_.load(); }
    // True once the calibration ended with the first alignment call.
    bool calibrated() const { return aligned_.load(); }

    // Default number of calibration events: about two seconds' worth, at
    // least 5, so the 1 ms clock resolution costs little precision.
    static int default_calibration(double period_ms);

private:
    void run();

    const PlcApi &api_;
    double period_ms_;
    int32_t phase_;
    int calibration_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool stopping_ = false;  // guarded by mutex_
    std::atomic<uint64_t> events_{0};
    std::atomic<bool> aligned_{false};
};

}  // namespace host
