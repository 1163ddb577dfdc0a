// Recorders of the traced variables: Value Change Dump, CSV and JSON lines.
// The debug thread feeds them one decoded sample at a time; the main thread
// opens them before the PLC starts, flushes them about twice a second and
// closes them after the PLC stopped.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "plc/codec.h"
#include "plc/varlist.h"

namespace host {

// When a sample's cycle ran: its cycle number, counted on without wrapping,
// and the cycle's own time stamp (the library's __CURRENT_TIME, wall clock).
struct SampleTime {
    uint64_t tick = 0;
    int64_t epoch_ns = 0;  // the cycle's time stamp, nanoseconds since 1970
    int64_t time_ns = 0;   // the same, from the recording's origin (the start)
};

class Recorder {
public:
    virtual ~Recorder() = default;
    virtual void sample(const SampleTime &at, const std::vector<Value> &values) = 0;
    // Writes what was recorded so far to the file, in whole lines.
    virtual void flush() = 0;
    // The first write error ("writing the VCD file X failed: reason"),
    // empty while there was none.
    virtual std::string failure() const = 0;
    // Completes the file; stop_ns: the stop's time from the origin. False
    // with a message when writing failed at any time.
    virtual bool close(int64_t stop_ns, std::string *error) = 0;
    virtual const std::string &path() const = 0;
};

// A recorder writing one file. Samples collect in memory and go to the file
// in whole lines on flush(), so a host killed at any moment leaves a file
// that ends with a complete line and lacks at most what came since the
// last flush. Thread-safe: the debug thread records, the main thread
// flushes and closes.
class FileRecorder : public Recorder {
public:
    // kind names the file in messages ("VCD", "CSV"). stream: write to this
    // open stream (not closed at the end) instead of creating path; a
    // reader of it that goes away (a closed pipe) is no error, writing just
    // stops.
    FileRecorder(const std::string &path, const char *kind, std::FILE *stream = nullptr);
    ~FileRecorder() override;
    bool ok() const { return file_ != nullptr; }
    // Why the file could not be created.
    const std::string &open_error() const { return open_error_; }
    void flush() override;
    std::string failure() const override;
    bool close(int64_t stop_ns, std::string *error) override;
    const std::string &path() const override { return path_; }

protected:
    // Adds text (whole lines) to what the next flush writes. Caller holds mutex_.
    void append_locked(const std::string &text) { pending_ += text; }
    // Written just before the file is closed. Caller holds mutex_.
    virtual void finish_locked(int64_t /*stop_ns*/) {}

    mutable std::mutex mutex_;

private:
    void flush_locked();

    std::string path_;
    const char *kind_;
    std::FILE *file_ = nullptr;
    bool owned_ = true;
    bool reader_gone_ = false;
    std::string open_error_;
    std::string pending_;
    std::string failure_;
    bool closed_ = false;
};

// All open the file at once; null with a message when that fails.
// vars: the traced variables in row order.
// bool_only: only the BOOL variables, as 1-bit wires with a 1 us time
// scale, for readers that take nothing but single-bit signals.
// What the VCD header says of the recording: the program that wrote it, and
// the start's time (seconds since 1970, written in UTC) or -1 for the local
// time now. A simulation gives its virtual start, so two runs write the same
// bytes.
struct VcdOrigin {
    const char *writer = "malvik-host";
    int64_t epoch_s = -1;
};
std::unique_ptr<Recorder> open_vcd(const std::string &path, const std::vector<const Variable *> &vars,
                                   bool bool_only, std::string *error, const VcdOrigin &origin = VcdOrigin{});
std::unique_ptr<Recorder> open_csv(const std::string &path, const std::vector<const Variable *> &vars,
                                   std::string *error);
// One JSON object per sample on the stream (standard output), one line
// each: {"tick":N,"time":epoch seconds,"t":seconds from the start,
// "values":{"full name":value,...}}.
std::unique_ptr<Recorder> open_json_lines(std::FILE *stream, const std::vector<const Variable *> &vars);

// Seconds with all nine decimals of the nanoseconds: -1.500000000.
std::string seconds_text(int64_t ns);

}  // namespace host
