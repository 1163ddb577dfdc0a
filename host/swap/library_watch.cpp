// The watch compares the file's identity (device, inode, size, modification
// time) at most every 200 ms: one system call per poll.
#include "swap/library_watch.h"

#include <sys/stat.h>

#include <utility>

namespace host {

LibraryWatch::LibraryWatch(std::string path) : path_(std::move(path)) { seen_ = read(); }

LibraryWatch::Stamp LibraryWatch::read() const {
    Stamp s;
    struct stat st;
    if (::stat(path_.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return s;
    s.present = true;
    s.dev = static_cast<uint64_t>(st.st_dev);
    s.ino = static_cast<uint64_t>(st.st_ino);
    s.size = static_cast<uint64_t>(st.st_size);
#if defined(_WIN32)
    s.mtime_ns = static_cast<int64_t>(st.st_mtime) * 1000000000;
#else
    s.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
#endif
    return s;
}

bool LibraryWatch::poll() {
    auto now = std::chrono::steady_clock::now();
    if (now - last_poll_ < std::chrono::milliseconds(200)) return false;
    last_poll_ = now;
    Stamp s = read();
    if (!s.present || s == seen_) {
        candidate_ = Stamp{};
        return false;
    }
    // Taken when two polls in a row saw the same new file.
    bool stable = s == candidate_;
    candidate_ = s;
    return stable;
}

void LibraryWatch::settle() {
    seen_ = read();
    candidate_ = Stamp{};
}

}  // namespace host
