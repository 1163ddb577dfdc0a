// Terminal output with an in-place frame (ANSI cursor movement; enabled on
// Windows consoles through virtual terminal processing).
#include "console.h"

#include <cstdio>

#if defined(_WIN32)
#include <io.h>
#include <windows.h>
#else
#include <sys/ioctl.h>
#include <unistd.h>
#endif

namespace host {

Console::Console() {
#if defined(_WIN32)
    tty_ = _isatty(_fileno(stdout)) != 0;
    if (tty_) {
        HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
        DWORD mode = 0;
        // A console that refuses escape sequences counts as no terminal, so output falls back to
        // plain lines. The current mode is read first so that its other bits are kept.
        tty_ = GetConsoleMode(out, &mode) &&
               SetConsoleMode(out, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING | ENABLE_PROCESSED_OUTPUT);
    }
#else
    tty_ = isatty(STDOUT_FILENO) != 0;
#endif
}

int Console::width() const {
#if defined(_WIN32)
    CONSOLE_SCREEN_BUFFER_INFO info;
    // Measures the visible window, not the scroll buffer. Both edges are inclusive, hence the + 1:
    // 0 to 119 is 120 columns.
    if (GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &info))
        return info.srWindow.Right - info.srWindow.Left + 1;
#else
    struct winsize ws {};
    // A terminal may report 0 columns when it doesn't know its size; that falls through to 80.
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
#endif
    return 80;
}

int Console::height() const {
#if defined(_WIN32)
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &info))
        return info.srWindow.Bottom - info.srWindow.Top + 1;
#else
    struct winsize ws {};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_row > 0) return ws.ws_row;
#endif
    return 24;
}

void Console::erase_frame_locked() {
    // Needed because terminals treat a count of 0 as 1, which would wipe the line above.
    if (drawn_ == 0) return;
    // With three lines drawn, moves up three lines to the first column and clears to the end of
    // the screen.
    std::printf("\x1b[%zuF\x1b[J", drawn_);
    drawn_ = 0;
}

void Console::draw_frame_locked() {
    // Each entry must fill exactly one screen row; a wrapped line would make drawn_ too small for
    // the next move up.
    for (const auto &l : frame_) std::printf("%s\x1b[K\n", l.c_str());
    drawn_ = frame_.size();
}

void Console::set_output(Output out) {
    std::lock_guard<std::mutex> lock(mutex_);
    output_ = out;
    if (out != Output::Stdout) tty_ = false;  // no frame then
}

void Console::flush_stdout_locked() {
    // ferror also catches a write that failed before this flush.
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        stdout_gone_ = true;
        tty_ = false;
    }
}

void Console::line(const std::string &text, Priority priority) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (output_ == Output::Journal) {
        // The journal names the program itself.
        const std::string prefix = "malvik-host: ";
        // A text shorter than the prefix simply compares unequal and is printed whole.
        const char *body = text.compare(0, prefix.size(), prefix) == 0 ? text.c_str() + prefix.size() : text.c_str();
        std::fprintf(stderr, "<%d>%s\n", int(priority), body);
        std::fflush(stderr);
        return;
    }
    if (output_ == Output::Stderr) {
        std::fprintf(stderr, "%s\n", text.c_str());
        std::fflush(stderr);
        return;
    }
    if (stdout_gone_) return;
    // Erase, print and redraw happen under one lock, so the line lands above the frame.
    if (tty_) erase_frame_locked();
    std::printf("%s\n", text.c_str());
    if (tty_) draw_frame_locked();
    flush_stdout_locked();
}

void Console::frame(const std::vector<std::string> &lines) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!tty_ || stdout_gone_) return;
    // Move to the top of the old frame and overwrite it line by line.
    if (drawn_ > 0) std::printf("\x1b[%zuF", drawn_);
    frame_ = lines;
    for (const auto &l : frame_) std::printf("%s\x1b[K\n", l.c_str());
    // When five lines shrink to three, this clears the two left over.
    if (drawn_ > frame_.size()) std::printf("\x1b[J");
    drawn_ = frame_.size();
    flush_stdout_locked();
}

void Console::keep_frame() {
    std::lock_guard<std::mutex> lock(mutex_);
    // With nothing stored or counted as drawn, a later line() neither erases nor repeats the old
    // frame.
    frame_.clear();
    drawn_ = 0;
    if (!stdout_gone_) flush_stdout_locked();
}

}  // namespace host
