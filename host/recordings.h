// The recordings of one run (VCD, CSV, JSON lines on standard output):
// opened together before the PLC starts, flushed by the main loop at least
// once a second, closed after the PLC stopped. Main thread only; the
// recorders themselves take samples from the debug thread.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "console.h"
#include "recorder.h"
#include "varlist.h"

namespace host {

struct RecordingPaths {
    std::string vcd;      // absolute, or empty
    std::string csv;      // absolute, or empty
    bool vcd_bool_only = false;
    bool json_lines = false;  // JSON lines on standard output
};

class Recordings {
public:
    // False with a message when a file cannot be created or both paths
    // name one file.
    bool open(const RecordingPaths &paths, const std::vector<const Variable *> &vars, std::string *error);
    std::vector<Recorder *> sinks() const;
    // Flushes when half a second has passed since the last flush, and
    // reports a recorder's first write error once.
    void poll(Console &console);
    // Completes every file; reports the error of each that failed (unless
    // already reported). False when any failed.
    bool close(int64_t stop_ns, Console &console);
    // "wrote PATH" for each file that close() completed.
    void announce(Console &console) const;
    // Notes for the start banner ("VCD: 3 non-BOOL variables left out").
    const std::vector<std::string> &notes() const { return notes_; }

private:
    std::vector<std::unique_ptr<Recorder>> recorders_;
    std::vector<bool> reported_;
    std::vector<bool> announce_;  // "wrote" for files, not for standard output
    std::vector<std::string> notes_;
    std::vector<std::string> wrote_;
    std::chrono::steady_clock::time_point last_flush_ = std::chrono::steady_clock::now();
};

// Both name the same file (the same path, or one file by two names).
bool same_file(const std::string &a, const std::string &b);

}  // namespace host
