// --watch: notices a new library file at the library's path. A build that
// writes a temporary file and renames it over the path gives a new file
// identity at once; one that writes in place is taken once the file has
// stayed unchanged for a moment. Main thread only, polled by its loop.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace host {

class LibraryWatch {
public:
    explicit LibraryWatch(std::string path);
    // True once when the file at the path is a new one (or changed) and has
    // been stable since the previous poll that saw it.
    bool poll();
    // The current file counts as seen (after a swap, or a refused one).
    void settle();
    // A file other than the one seen is at the path now (a newer build).
    bool changed() const {
        Stamp s = read();
        return s.present && !(s == seen_);
    }

private:
    struct Stamp {
        uint64_t dev = 0, ino = 0, size = 0;
        int64_t mtime_ns = 0;
        bool present = false;
        bool operator==(const Stamp &o) const {
            return dev == o.dev && ino == o.ino && size == o.size && mtime_ns == o.mtime_ns && present == o.present;
        }
    };
    Stamp read() const;

    std::string path_;
    Stamp seen_;       // the file the host runs (or refused)
    Stamp candidate_;  // a different file seen at the last poll
    std::chrono::steady_clock::time_point last_poll_{};
};

}  // namespace host
