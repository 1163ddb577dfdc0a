// The recordings of one run (VCD, CSV, JSON lines on standard output):
// opened together before the PLC starts, flushed by the main loop at least
// once a second, closed after the PLC stopped. Main thread only; the
// recorders themselves take samples from the debug thread.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "view/console.h"
#include "record/recorder.h"
#include "plc/varlist.h"

namespace host {

struct RecordingPaths {
    std::string vcd;      // absolute, or empty
    std::string csv;      // absolute, or empty
    bool vcd_bool_only = false;
    bool json_lines = false;  // JSON lines on standard output
};

class Recordings {
public:
    // False with a message when a file cannot be created (the paths were
    // checked by check_output_paths).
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

// An output file of the run (--vcd, --csv, --stats; absolute paths, empty
// when not given).
struct OutputPath {
    const char *option;
    std::string path;
};
// False with a message when two outputs name one file (the statistics'
// temporary PATH.tmp counts as its file), an output names one of the run's
// inputs (the library, the variable list, the map file, the host's own
// program; by file identity, so another name or a hard link is caught too)
// or a file the host and the library keep in the state directory (retain
// files, lock file), or an output path holds something other than a regular
// file (a device, a FIFO): no output overwrites another, an input or the
// retained data.
bool check_output_paths(const std::vector<OutputPath> &outputs, const std::vector<OutputPath> &inputs,
                        const std::string &state_dir, std::string *error);

}  // namespace host
