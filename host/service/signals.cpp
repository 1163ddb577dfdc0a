// Stop signals of the host.
#include "service/signals.h"

#include <atomic>
#include <csignal>

#include "view/keyboard.h"

namespace host {

namespace {

// ---- Module state ----
std::atomic<int> g_signal{0};  // the first stop signal, 0 before it
static_assert(std::atomic<int>::is_always_lock_free);
std::atomic<bool> g_swap{false};  // SIGUSR1 came and the main loop has not taken it yet
static_assert(std::atomic<bool>::is_always_lock_free);

#if defined(SIGUSR1)
extern "C" void on_swap_signal(int sig) {
    g_swap.store(true);
    std::signal(sig, on_swap_signal);
}
#endif

extern "C" void on_stop_signal(int sig) {
    int none = 0;
    if (g_signal.compare_exchange_strong(none, sig)) {
        std::signal(sig, on_stop_signal);  // stays installed where signal() resets it
        return;
    }
    // The second one: at once. The recordings are written in whole lines,
    // so they stay readable up to their last flush.
    Keyboard::restore_from_signal();
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

}  // namespace

void install_stop_signals() {
    std::signal(SIGINT, on_stop_signal);
    std::signal(SIGTERM, on_stop_signal);
#if defined(SIGHUP)
    std::signal(SIGHUP, on_stop_signal);
#endif
#if defined(SIGBREAK)
    std::signal(SIGBREAK, on_stop_signal);  // Ctrl-Break, a closed console window
#endif
#if defined(SIGPIPE)
    std::signal(SIGPIPE, SIG_IGN);
#endif
#if defined(SIGTTOU)
    // Terminal job control never halts the PLC: a background job's output
    // or terminal settings (SIGTTOU), its reads (SIGTTIN) and Ctrl-Z
    // (SIGTSTP) would stop every thread, cycles included, and a stopped
    // process does not even hear SIGTERM.
    std::signal(SIGTTOU, SIG_IGN);
    std::signal(SIGTTIN, SIG_IGN);
    std::signal(SIGTSTP, SIG_IGN);
#endif
#if defined(SIGUSR1)
    std::signal(SIGUSR1, on_swap_signal);  // take the newer build of the library
#endif
#if defined(SIGXFSZ)
    // A file size limit reached makes the write fail (a recording reports
    // it) instead of killing the PLC.
    std::signal(SIGXFSZ, SIG_IGN);
#endif
}

bool stop_requested() { return g_signal.load() != 0; }

bool take_swap_request() { return g_swap.exchange(false); }

const char *stop_signal_name() {
    switch (g_signal.load()) {
        case 0: return "";
        case SIGINT: return "SIGINT";
        case SIGTERM: return "SIGTERM";
#if defined(SIGHUP)
        case SIGHUP: return "SIGHUP";
#endif
#if defined(SIGBREAK)
        case SIGBREAK: return "SIGBREAK";
#endif
        default: return "a signal";
    }
}

}  // namespace host
