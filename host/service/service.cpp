// Service manager notification through libsystemd's sd_notify.
#include "service/service.h"

#if defined(MALVIK_HOST_SYSTEMD)
#include <systemd/sd-daemon.h>
#endif

#include <cstdlib>

namespace host {

bool WatchdogPacer::due(std::chrono::steady_clock::time_point now, uint32_t tick) {
    if (interval_.count() <= 0) return false;
    // The first pet needs no wait. After it, both conditions must hold: with an interval of 10 s,
    // a call 4 s after the last pet returns false, and one at 5 s returns true only if tick has
    // moved. A refused call changes no state.
    if (petted_ && (now - last_ < interval_ / 2 || tick == last_tick_)) return false;
    petted_ = true;
    last_ = now;
    last_tick_ = tick;
    return true;
}

bool ServiceNotifier::supported() {
#if defined(MALVIK_HOST_SYSTEMD)
    return true;
#else
    return false;
#endif
}

ServiceNotifier::ServiceNotifier() {
    const char *socket = std::getenv("NOTIFY_SOCKET");
    listening_ = socket && *socket && supported();
#if defined(MALVIK_HOST_SYSTEMD)
    uint64_t usec = 0;
    // 0: not asked for (or for another process, by WATCHDOG_PID).
    if (listening_ && sd_watchdog_enabled(0, &usec) > 0) watchdog_ = std::chrono::microseconds(usec);
#endif
    // The member starts with a zero interval, for which due() always returns false, so it is
    // rebuilt once the manager's interval is known.
    pacer_ = WatchdogPacer(watchdog_);
}

void ServiceNotifier::notify(const std::string &state) {
#if defined(MALVIK_HOST_SYSTEMD)
    if (listening_) sd_notify(0, state.c_str());
#else
    (void)state;
#endif
}

void ServiceNotifier::poll(uint32_t start_tick, uint32_t tick) {
    if (!listening_) return;
    if (!ready_) {
        if (tick == start_tick) return;  // not one cycle yet
        // Control falls through to the pacer, so the first WATCHDOG=1 can follow READY=1 in the
        // same call.
        ready_ = true;
        notify("READY=1\nSTATUS=PLC running");
    }
    if (pacer_.due(std::chrono::steady_clock::now(), tick)) notify("WATCHDOG=1");
}

void ServiceNotifier::stopping() { notify("STOPPING=1\nSTATUS=stopping the PLC"); }

}  // namespace host
