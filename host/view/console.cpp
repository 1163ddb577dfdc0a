// Terminal output with an in-place frame (ANSI cursor movement; enabled on
// Windows consoles through virtual terminal processing).
#include "view/console.h"

#include "view/keyboard.h"

#include <algorithm>
#include <cstdio>

#if defined(_WIN32)
#include <io.h>
#include <windows.h>
#else
#include <sys/ioctl.h>
#include <unistd.h>
#endif

namespace host {

#if defined(_WIN32)
namespace {

// Whether the console really interprets escape sequences: some accept the
// virtual terminal flag and print the sequences as text all the same. A
// cursor-forward sequence moves the cursor one column when interpreted and
// four when printed; the cursor goes back, and printed text is blanked.
bool escapes_interpreted(HANDLE out) {
    CONSOLE_SCREEN_BUFFER_INFO before, after;
    if (!GetConsoleScreenBufferInfo(out, &before)) return false;
    DWORD n = 0;
    if (!WriteConsoleA(out, "\x1b[1C", 4, &n, nullptr) || !GetConsoleScreenBufferInfo(out, &after)) return false;
    int moved = (after.dwCursorPosition.Y - before.dwCursorPosition.Y) * before.dwSize.X + after.dwCursorPosition.X -
                before.dwCursorPosition.X;
    SetConsoleCursorPosition(out, before.dwCursorPosition);
    if (moved != 1) {
        WriteConsoleA(out, "    ", 4, &n, nullptr);
        SetConsoleCursorPosition(out, before.dwCursorPosition);
    }
    return moved == 1;
}

}  // namespace
#endif

Console::Console() {
#if defined(_WIN32)
    // A live frame needs a console that interprets escape sequences (the
    // virtual terminal mode); otherwise the view falls back to plain lines.
    tty_ = false;
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    if (_isatty(_fileno(stdout)) && GetConsoleMode(out, &mode) &&
        SetConsoleMode(out, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING | ENABLE_PROCESSED_OUTPUT)) {
        tty_ = escapes_interpreted(out);
        if (!tty_) SetConsoleMode(out, mode);
    }
#else
    // A background job writes plain lines: a frame redrawn in place would
    // scribble over the shell's own prompt and output.
    tty_ = isatty(STDOUT_FILENO) != 0 && in_foreground(STDOUT_FILENO);
#endif
}

int Console::width() const {
#if defined(_WIN32)
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &info))
        return info.srWindow.Right - info.srWindow.Left + 1;
#else
    struct winsize ws {};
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
    if (drawn_ == 0) return;
    std::printf("\x1b[%zuF\x1b[J", drawn_);
    drawn_ = 0;
}

void Console::draw_frame_locked() {
    for (const auto &l : frame_) std::printf("%s\x1b[K\n", l.c_str());
    drawn_ = frame_.size();
}

std::string fit_line(const std::string &line, int columns) {
    std::string out;
    int used = 0;
    for (size_t i = 0; i < line.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(line[i]);
        bool continuation = (c & 0xC0) == 0x80;  // of a UTF-8 character: no column of its own
        if (!continuation && used == columns) break;
        if (!continuation) ++used;
        // A control character (from a STRING value) would move the cursor.
        out += (c < 0x20 || c == 0x7F) ? '?' : static_cast<char>(c);
    }
    return out;
}

std::vector<std::string> fit_frame(const std::vector<std::string> &lines, int width, int height) {
    // The last column stays free: some terminals wrap on writing it.
    int columns = std::max(1, width - 1);
    size_t rows = size_t(std::max(1, height - 1));
    std::vector<std::string> out;
    for (size_t i = 0; i < lines.size() && i < rows; ++i) out.push_back(fit_line(lines[i], columns));
    return out;
}

void Console::set_output(Output out) {
    std::lock_guard<std::mutex> lock(mutex_);
    output_ = out;
    if (out != Output::Stdout) tty_ = false;  // no frame then
}

void Console::flush_stdout_locked() {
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
    if (tty_) erase_frame_locked();
    std::printf("%s\n", text.c_str());
    if (tty_) draw_frame_locked();
    flush_stdout_locked();
}

void Console::frame(const std::vector<std::string> &lines) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!tty_ || stdout_gone_) return;
    // Move to the top of the old frame and overwrite it line by line. The
    // move counts lines, so none may wrap: each is cut to the width, and
    // the frame to the height, of the terminal.
    // After a size change the terminal has rewrapped the old frame, so a
    // move up by its lines no longer reaches its top: the screen is cleared
    // and the frame drawn whole from the top instead.
    int w = width(), h = height();
    if (drawn_ > 0 && (w != frame_width_ || h != frame_height_)) {
        std::printf("\x1b[H\x1b[2J");
        drawn_ = 0;
    }
    frame_width_ = w;
    frame_height_ = h;
    if (drawn_ > 0) std::printf("\x1b[%zuF", drawn_);
    frame_ = fit_frame(lines, w, h);
    for (const auto &l : frame_) std::printf("%s\x1b[K\n", l.c_str());
    if (drawn_ > frame_.size()) std::printf("\x1b[J");
    drawn_ = frame_.size();
    flush_stdout_locked();
}

void Console::keep_frame() {
    std::lock_guard<std::mutex> lock(mutex_);
    frame_.clear();
    drawn_ = 0;
    if (!stdout_gone_) flush_stdout_locked();
}

}  // namespace host
