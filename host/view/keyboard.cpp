// Non-blocking key reads: termios on POSIX, the console input on Windows.
#include "view/keyboard.h"

#include <csignal>
#include <cstring>

#if defined(_WIN32)
#include <windows.h>
#else
#include <poll.h>
#include <termios.h>
#include <unistd.h>
#endif

namespace host {

#if defined(_WIN32)
// ---- Module state ----
// The console input mode to restore, for the signal handler.
static HANDLE g_input = nullptr;
static DWORD g_saved_mode = 0;
static volatile LONG g_raw = 0;

// Keys come from the console input itself, without line input and echo
// (Ctrl-C stays a signal): the C runtime's _kbhit misses them on some
// consoles.
Keyboard::Keyboard() {
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    DWORD mode = 0;
    if (in == INVALID_HANDLE_VALUE || !GetConsoleMode(in, &mode)) return;
    g_input = in;
    g_saved_mode = mode;
    std::memcpy(saved_, &mode, sizeof mode);
    DWORD raw = (mode & ~DWORD(ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT)) | ENABLE_PROCESSED_INPUT;
    active_ = SetConsoleMode(in, raw) != 0;
    if (active_) InterlockedExchange(&g_raw, 1);
}

Keyboard::~Keyboard() {
    if (!active_) return;
    InterlockedExchange(&g_raw, 0);
    DWORD mode = 0;
    std::memcpy(&mode, saved_, sizeof mode);
    SetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), mode);
}

int Keyboard::poll() {
    if (!active_) return 0;
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    for (;;) {
        // The wait, not only the count, has some consoles take in pending
        // input from their terminal.
        if (WaitForSingleObject(in, 0) != WAIT_OBJECT_0) return 0;
        DWORD waiting = 0;
        if (!GetNumberOfConsoleInputEvents(in, &waiting) || waiting == 0) return 0;
        INPUT_RECORD rec;
        DWORD n = 0;
        if (!ReadConsoleInputA(in, &rec, 1, &n) || n == 0) return 0;
        if (rec.EventType == KEY_EVENT && rec.Event.KeyEvent.bKeyDown && rec.Event.KeyEvent.uChar.AsciiChar)
            return static_cast<unsigned char>(rec.Event.KeyEvent.uChar.AsciiChar);
    }
}

void Keyboard::restore_from_signal() {
    if (InterlockedCompareExchange(&g_raw, 0, 1) == 1) SetConsoleMode(g_input, g_saved_mode);
}
#else
static_assert(sizeof(termios) <= 64, "room for the saved terminal settings");

// ---- Module state ----
// The settings to restore, for the signal handler: written before raw mode
// is set and g_raw raised, read only while g_raw is set.
static termios g_saved_for_signal;
static volatile sig_atomic_t g_raw = 0;

bool in_foreground(int fd) {
    pid_t group = tcgetpgrp(fd);
    return group < 0 || group == getpgrp();
}

void Keyboard::restore_from_signal() {
    if (g_raw) tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_for_signal);
}

Keyboard::Keyboard() {
    // Only a host in the terminal's foreground process group takes the
    // keyboard: a background job (`malvik-host &`) leaves it to the shell.
    if (!isatty(STDIN_FILENO) || !in_foreground(STDIN_FILENO)) return;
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
