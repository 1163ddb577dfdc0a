// The run's recordings.
#include "record/recordings.h"

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "record/output_file.h"
#include "service/state_lock.h"

namespace host {

// The comparison runs in two steps, by spelling first and then by what the file system holds, so
// it also works for outputs that do not exist yet.
bool same_file(const std::string &a, const std::string &b) {
    namespace fs = std::filesystem;
    // Needs no file on disk: /a/./x.csv and /a/x.csv match here even before either is created.
    if (fs::path(a).lexically_normal() == fs::path(b).lexically_normal()) return true;
    std::error_code ec;
    // Catches symbolic and hard links. An error, such as both paths being absent, counts as
    // different files.
    return fs::equivalent(a, b, ec) && !ec;
}

// Runs before any output is opened, since opening truncates. It stops at the first conflict, with
// the message in error.
bool check_output_paths(const std::vector<OutputPath> &outputs, const std::vector<OutputPath> &inputs,
                        const std::string &state_dir, std::string *error) {
    namespace fs = std::filesystem;
    struct File {
        const char *option;
        std::string path;
    };
    std::vector<File> files;
    for (const OutputPath &o : outputs) {
        if (o.path.empty()) continue;
        files.push_back({o.option, o.path});
        // The temporary name gets an entry of its own: with --stats /a/s, a --csv of /a/s.tmp is
        // refused too.
        if (std::string(o.option) == "--stats") files.push_back({o.option, o.path + ".tmp"});
    }
    for (size_t i = 0; i < files.size(); ++i) {
        std::string why;
        if (!regular_or_absent(files[i].path, &why)) {
            *error = std::string(files[i].option) + " " + files[i].path + ": " + why + "; give a file path";
            return false;
        }
        for (const OutputPath &in : inputs) {
            if (in.path.empty() || !same_file(files[i].path, in.path)) continue;
            *error = std::string(files[i].option) + " " + files[i].path + " is " + in.option +
                     ", an input of this run; give another path";
            return false;
        }
        for (size_t j = i + 1; j < files.size(); ++j) {
            // Entries from one option share the same pointer, so the statistics file is not
            // compared with its own .tmp.
            if (files[i].option == files[j].option || !same_file(files[i].path, files[j].path)) continue;
            *error = std::string(files[i].option) + " and " + files[j].option + " name the same file " +
                     files[i].path + "; give each its own";
            return false;
        }
        // The retain files, their temporary name and the refused copies
        // (NAME.refused, NAME.refused.1 ...) all begin with the main name.
        fs::path name = fs::path(files[i].path).lexically_normal();
        std::string kept = name.filename().string();
        // The prefix test also catches names not on disk yet, and same_file on the directory sees
        // through a link to state_dir.
        bool host_file = kept.rfind("retain_buffer_file", 0) == 0 && same_file(name.parent_path().string(), state_dir);
        for (const char *fixed : {"retain_buffer_file", "retain_buffer_file.bak", kStateLockName}) {
            // These fixed names are compared by identity, so a link elsewhere that leads to one of
            // them is caught; kept then names the real file in the message.
            if (host_file || !same_file(files[i].path, (fs::path(state_dir) / fixed).string())) continue;
            host_file = true;
            kept = fixed;
        }
        if (host_file) {
            *error = std::string(files[i].option) + " " + files[i].path + " is the host's file " + kept +
                     " in the state directory; give another path";
            return false;
        }
    }
    return true;
}

bool Recordings::open(const RecordingPaths &paths, const std::vector<const Variable *> &vars, std::string *error) {
    // Keeps the three vectors the same length, because poll() and close() use one index for all of
    // them.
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
            // Adds 1 for each variable that is not BOOL: five traced with two BOOL gives 3.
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

// The pointers are borrowed: recorders_ keeps ownership, so they must not be used after this
// object is gone.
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
        // Flushed even after a failure was reported, because a failed FileRecorder drops its
        // pending text here; skipping it would let samples pile up in memory. Flushing first also
        // lets failure() below see an error from this very write.
        recorders_[i]->flush();
        if (reported_[i]) continue;
        std::string why = recorders_[i]->failure();
        if (why.empty()) continue;
        reported_[i] = true;
        console.line("malvik-host: " + why + "; recording it stops, the PLC runs on", kError);
    }
}

// One failure does not end the loop, so the remaining files are still completed. A write error
// from earlier in the run also makes the result false, though its message is not repeated.
bool Recordings::close(int64_t stop_ns, Console &console) {
    bool ok = true;
    for (size_t i = 0; i < recorders_.size(); ++i) {
        std::string error;
        if (!recorders_[i]->close(stop_ns, &error)) {
            if (!reported_[i]) console.line("malvik-host: " + error, kError);
            reported_[i] = true;
            ok = false;
        } else if (announce_[i]) {
            wrote_.push_back(recorders_[i]->path());
        }
    }
    return ok;
}

// Prints nothing before close(), which fills wrote_.
void Recordings::announce(Console &console) const {
    for (const auto &p : wrote_) console.line("malvik-host: wrote " + p);
}

}  // namespace host
