// The host's terminal output, shared by the live view (main thread) and the
// log thread: plain lines, and on a terminal a frame redrawn in place below
// them. Thread-safe.
#pragma once

#include <mutex>
#include <string>
#include <vector>

namespace host {

class Console {
public:
    Console();
    // Standard output is a terminal that understands cursor movement.
    bool is_terminal() const { return tty_; }
    // Terminal width in columns (80 when unknown).
    int width() const;
    // Terminal height in lines (24 when unknown).
    int height() const;
    // Prints one line above the frame (or just the line without a frame).
    void line(const std::string &text);
    // Replaces the frame on a terminal; ignored otherwise.
    void frame(const std::vector<std::string> &lines);
    // Leaves the last frame on the screen; later lines go below it.
    void keep_frame();

private:
    void erase_frame_locked();
    void draw_frame_locked();

    std::mutex mutex_;
    bool tty_ = false;
    std::vector<std::string> frame_;
    size_t drawn_ = 0;  // lines of the frame now on the screen
};

}  // namespace host
