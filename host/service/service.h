// Service mode (--service): the host tells the service manager when the
// PLC runs (READY=1), pets its watchdog only while cycles progress
// (WATCHDOG=1), so a stalled PLC thread gets the service restarted, and
// says when it stops (STOPPING=1). The notification protocol comes from
// libsystemd where the build has it; without it the calls do nothing.
// Main thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace host {

// When to pet the watchdog: at half its interval, and only when the cycle
// counter moved since the last pet. Pure logic, for tests.
class WatchdogPacer {
public:
    explicit WatchdogPacer(std::chrono::microseconds interval) : interval_(interval) {}
    // True when a pet is due now; then it counts as done.
    bool due(std::chrono::steady_clock::time_point now, uint32_t tick);

private:
    std::chrono::microseconds interval_;
    bool petted_ = false;
    std::chrono::steady_clock::time_point last_{};
    uint32_t last_tick_ = 0;
};

class ServiceNotifier {
public:
    // Reads the service manager's settings from the environment.
    ServiceNotifier();
    // The build can notify a service manager (libsystemd).
    static bool supported();
    // A service manager listens (NOTIFY_SOCKET is set).
    bool listening() const { return listening_; }
    // The watchdog interval the manager asked for, 0 when none.
    std::chrono::microseconds watchdog() const { return watchdog_; }

    // The main loop's call: READY=1 once the first cycle ran after start
    // (tick moved from start_tick), then WATCHDOG=1 as the pacer says.
    void poll(uint32_t start_tick, uint32_t tick);
    void stopping();

private:
    void notify(const std::string &state);

    bool listening_ = false;
    bool ready_ = false;
    std::chrono::microseconds watchdog_{0};
    WatchdogPacer pacer_{std::chrono::microseconds(0)};
};

}  // namespace host
