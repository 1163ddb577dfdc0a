// Recorders of the traced variables: Value Change Dump and CSV files. The
// debug thread feeds them one decoded sample at a time; the main thread
// opens them before the PLC starts and closes them after it stopped.
#pragma once

#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "codec.h"
#include "varlist.h"

namespace host {

class Recorder {
public:
    virtual ~Recorder() = default;
    // tick: the sample's cycle number, counted on without wrapping.
    virtual void sample(uint64_t tick, const std::vector<Value> &values) = 0;
    // Completes the file; false with a message when writing failed.
    virtual bool close(std::string *error) = 0;
    virtual const std::string &path() const = 0;
};

// A recorder writing one file: opens it at once, completes it on close.
class FileRecorder : public Recorder {
public:
    // kind names the file in messages ("VCD", "CSV").
    FileRecorder(const std::string &path, const char *kind)
        : path_(path), kind_(kind), out_(path, std::ios::binary | std::ios::trunc) {}
    bool ok() const { return static_cast<bool>(out_); }
    bool close(std::string *error) override {
        if (closed_) return true;
        closed_ = true;
        out_.flush();
        out_.close();
        if (!out_) {
            *error = std::string("writing the ") + kind_ + " file " + path_ + " failed";
            return false;
        }
        return true;
    }
    const std::string &path() const override { return path_; }

protected:
    std::string path_;
    const char *kind_;
    std::ofstream out_;
    bool closed_ = false;
};

// Both open the file at once; null with a message when that fails.
// vars: the traced variables in row order; period_ns: the cycle period.
std::unique_ptr<Recorder> open_vcd(const std::string &path, const std::vector<const Variable *> &vars,
                                   uint64_t period_ns, std::string *error);
std::unique_ptr<Recorder> open_csv(const std::string &path, const std::vector<const Variable *> &vars,
                                   uint64_t period_ns, std::string *error);

}  // namespace host
