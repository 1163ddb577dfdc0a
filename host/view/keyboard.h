// Single-key commands for the live view on a terminal (u: lift all forces,
// q: stop). Puts the terminal into non-canonical, no-echo mode while it
// exists, keeping Ctrl-C working. Main thread only.
#pragma once

namespace host {

#if !defined(_WIN32)
// Whether this process may use the terminal on fd without job control
// stopping it: it is in the terminal's foreground process group, or the
// terminal is not its controlling one (no job control applies then).
bool in_foreground(int fd);
#endif

class Keyboard {
public:
    Keyboard();   // does nothing unless standard input is a terminal and the host in its foreground
    ~Keyboard();  // restores the terminal
    bool active() const { return active_; }
    // The next key pressed, or 0 when none is waiting. Never blocks.
    int poll();

    // Puts the terminal back as it was before a Keyboard changed it; safe to
    // call from a signal handler (a forced exit skips the destructor).
    static void restore_from_signal();

private:
    bool active_ = false;
    unsigned char saved_[64] = {};  // the terminal settings to restore
};

}  // namespace host
