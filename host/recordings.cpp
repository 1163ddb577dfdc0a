// The run's recordings.
#include "recordings.h"

#include <cstdio>
#include <filesystem>
#include <system_error>

namespace host {

// Keeps the run's recorders in one list and takes them through opening, periodic flushing and
// closing. Flags in parallel vectors belong to the recorder at the same index; the reported flag
// is shared by poll() and close(), so one failure is not printed twice, and close() collects the
// paths that announce() prints afterwards. The path comparison keeps open() from letting two
// recorders write one file: comparing normalized spellings works even before the files exist, and
// the file system then finds links to one existing file.
bool same_file(const std::string &a, const std::string &b) {
    namespace fs = std::filesystem;
    if (fs::path(a).lexically_normal() == fs::path(b).lexically_normal()) return true;
    std::error_code ec;
    return fs::equivalent(a, b, ec) && !ec;
}

bool Recordings::open(const RecordingPaths &paths, const std::vector<const Variable *> &vars, std::string *error) {
    if (!paths.vcd.empty() && !paths.csv.empty() && same_file(paths.vcd, paths.csv)) {
        *error = "--vcd and --csv name the same file " + paths.vcd + "; give each its own";
        return false;
    }
    auto add = [&](std::unique_ptr<Recorder> r, bool announce) {
        recorders_.push_back(std::move(r));
        reported_.push_back(false);
        announce_.push_back(announce);
    };
    if (!paths.vcd.empty()) {
        auto r = open_vcd(paths.vcd, vars, paths.vcd_bool_only, error);
        if (!r) return false;
        add(std::move(r), true);
        if (paths.vcd_bool_only) {
            size_t left_out = 0;
            // Each comparison adds 0 or 1: five variables of which two are BOOL give 3.
            for (const Variable *v : vars) left_out += v->type.kind != Kind::Bool;
            if (left_out)
                notes_.push_back("VCD with BOOL variables only: " + std::to_string(left_out) +
                                 " other traced variables left out of it");
        }
    }
    if (!paths.csv.empty()) {
        auto r = open_csv(paths.csv, vars, error);
        if (!r) return false;
        add(std::move(r), true);
    }
    if (paths.json_lines) add(open_json_lines(stdout, vars), false);
    return true;
}

// The pointers are borrowed; the recorders stay owned by this object and must not be used after it
// is gone.
std::vector<Recorder *> Recordings::sinks() const {
    std::vector<Recorder *> v;
    for (const auto &r : recorders_) v.push_back(r.get());
    return v;
}

void Recordings::poll(Console &console) {
    auto now = std::chrono::steady_clock::now();
    if (now - last_flush_ < std::chrono::milliseconds(500)) return;
    last_flush_ = now;
    for (size_t i = 0; i < recorders_.size(); ++i) {
        recorders_[i]->flush();
        // A recorder already reported is still flushed; only its message is skipped.
        if (reported_[i]) continue;
        std::string why = recorders_[i]->failure();
        if (why.empty()) continue;
        reported_[i] = true;
        console.line("malvik-host: " + why + "; recording it stops, the PLC runs on", kError);
    }
}

bool Recordings::close(int64_t stop_ns, Console &console) {
    bool ok = true;
    for (size_t i = 0; i < recorders_.size(); ++i) {
        std::string error;
        if (!recorders_[i]->close(stop_ns, &error)) {
            if (!reported_[i]) console.line("malvik-host: " + error, kError);
            reported_[i] = true;
            // The loop goes on after a failure, so the remaining recorders are still closed.
            ok = false;
        } else if (announce_[i]) {
            wrote_.push_back(recorders_[i]->path());
        }
    }
    return ok;
}

void Recordings::announce(Console &console) const {
    for (const auto &p : wrote_) console.line("malvik-host: wrote " + p);
}

}  // namespace host
