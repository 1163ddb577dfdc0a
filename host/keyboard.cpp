// Non-blocking key reads: termios on POSIX, the console runtime on Windows.
#include "keyboard.h"

#include <csignal>
#include <cstring>

#if defined(_WIN32)
#include <conio.h>
#include <io.h>
#include <stdio.h>
#else
#include <poll.h>
#include <termios.h>
#include <unistd.h>
#endif

namespace host {

#if defined(_WIN32)
Keyboard::Keyboard() { active_ = _isatty(_fileno(stdin)) != 0; }
Keyboard::~Keyboard() {}
int Keyboard::poll() {
    if (!active_ || !_kbhit()) return 0;
    return _getch();
}
void Keyboard::restore_from_signal() {}
#else
static_assert(sizeof(termios) <= 64, "room for the saved terminal settings");

// ---- Module state ----
// The settings to restore, for the signal handler: written before raw mode
// is set and g_raw raised, read only while g_raw is set.
static termios g_saved_for_signal;
static volatile sig_atomic_t g_raw = 0;

void Keyboard::restore_from_signal() {
    if (g_raw) tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_for_signal);
}

Keyboard::Keyboard() {
    if (!isatty(STDIN_FILENO)) return;
    termios t;
    if (tcgetattr(STDIN_FILENO, &t) != 0) return;
    std::memcpy(saved_, &t, sizeof t);
    g_saved_for_signal = t;
    g_raw = 1;
    t.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));  // ISIG stays: Ctrl-C still interrupts
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    active_ = tcsetattr(STDIN_FILENO, TCSANOW, &t) == 0;
    if (!active_) g_raw = 0;
}

Keyboard::~Keyboard() {
    if (!active_) return;
    g_raw = 0;
    termios t;
    std::memcpy(&t, saved_, sizeof t);
    tcsetattr(STDIN_FILENO, TCSANOW, &t);
}

int Keyboard::poll() {
    if (!active_) return 0;
    pollfd p{STDIN_FILENO, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0 || !(p.revents & POLLIN)) return 0;
    unsigned char c = 0;
    return read(STDIN_FILENO, &c, 1) == 1 ? c : 0;
}
#endif

}  // namespace host
