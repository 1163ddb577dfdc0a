// The host's terminal output, shared by the live view (main thread) and the
// log thread: plain lines, and on a terminal a frame redrawn in place below
// them. Thread-safe.
#pragma once

#include <mutex>
#include <string>
#include <vector>

namespace host {

// Syslog priorities of journal lines.
enum Priority { kError = 3, kWarning = 4, kNotice = 5, kInfo = 6, kDebug = 7 };

// A frame line cut to at most columns terminal columns, control
// characters shown as '?'.
std::string fit_line(const std::string &line, int columns);
// The frame fitted to a terminal of width x height: no line wraps (the
// last column stays free) and one line below it stays free.
std::vector<std::string> fit_frame(const std::vector<std::string> &lines, int width, int height);

class Console {
public:
    // Where lines go: standard output (with the frame on a terminal),
    // standard error (standard output carries data, as with --view json),
    // or standard error as journal lines with a "<priority>" prefix
    // (--service).
    enum class Output { Stdout, Stderr, Journal };

    Console();
    // Main thread, before other threads print.
    void set_output(Output out);
    // Standard output is a terminal that understands cursor movement.
    bool is_terminal() const { return tty_; }
    // Terminal width in columns (80 when unknown).
    int width() const;
    // Terminal height in lines (24 when unknown).
    int height() const;
    // Prints one line above the frame (or just the line without a frame).
    // A standard output that was closed (a pipe whose reader left) is no
    // error: lines for it are dropped from then on.
    void line(const std::string &text, Priority priority = kInfo);
    // Replaces the frame on a terminal; ignored otherwise.
    void frame(const std::vector<std::string> &lines);
    // Leaves the last frame on the screen; later lines go below it.
    void keep_frame();

private:
    void erase_frame_locked();
    void draw_frame_locked();
    // Flushes standard output; on a failure stops using it.
    void flush_stdout_locked();

    std::mutex mutex_;
    bool tty_ = false;
    Output output_ = Output::Stdout;
    bool stdout_gone_ = false;
    std::vector<std::string> frame_;
    size_t drawn_ = 0;  // lines of the frame now on the screen
    int frame_width_ = 0, frame_height_ = 0;  // the terminal's size when it was drawn
};

}  // namespace host
