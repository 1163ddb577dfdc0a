// The file recorder shared by the VCD, CSV and JSON lines writers.
#include "record/recorder.h"

#include "record/output_file.h"

#include <cerrno>
#include <cstring>

namespace host {

FileRecorder::FileRecorder(const std::string &path, const char *kind, std::FILE *stream)
    : path_(path), kind_(kind) {
    if (stream) {
        file_ = stream;
        owned_ = false;
        return;
    }
    // Unbuffered: each flush is one write of whole lines, never a piece.
    std::string why;
    file_ = open_output_file(path, false, &why);
    if (!file_) open_error_ = std::string("cannot create the ") + kind + " file " + path + ": " + why;
}

FileRecorder::~FileRecorder() {
    std::string ignored;
    close(0, &ignored);
}

void FileRecorder::flush_locked() {
    if (!file_ || pending_.empty()) return;
    if (failure_.empty() && !reader_gone_) {
        errno = 0;
        bool ok = std::fwrite(pending_.data(), 1, pending_.size(), file_) == pending_.size();
        ok = std::fflush(file_) == 0 && ok;
        if (!ok && !owned_ && errno == EPIPE) reader_gone_ = true;
        else if (!ok)
            failure_ = std::string("writing the ") + kind_ + " file " + path_ + " failed: " +
                       (errno ? std::strerror(errno) : "write error");
    }
    // After a failure the file is incomplete anyway: drop what comes, so a
    // full disk does not also fill the memory.
    pending_.clear();
}

void FileRecorder::flush() {
    std::lock_guard<std::mutex> lock(mutex_);
    flush_locked();
}

std::string FileRecorder::failure() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return failure_;
}

bool FileRecorder::close(int64_t stop_ns, std::string *error) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!closed_ && file_) {
        closed_ = true;
        finish_locked(stop_ns);
        flush_locked();
        if (owned_) {
            errno = 0;
            if (std::fclose(file_) != 0 && failure_.empty())
                failure_ = std::string("writing the ") + kind_ + " file " + path_ + " failed: " +
                           (errno ? std::strerror(errno) : "write error");
        }
        file_ = nullptr;
    }
    if (!failure_.empty()) {
        *error = failure_;
        return false;
    }
    return true;
}

std::string seconds_text(int64_t ns) {
    char buf[40];
    uint64_t mag = ns < 0 ? uint64_t(0) - uint64_t(ns) : uint64_t(ns);
    std::snprintf(buf, sizeof buf, "%s%llu.%09llu", ns < 0 ? "-" : "", static_cast<unsigned long long>(mag / 1000000000u),
                  static_cast<unsigned long long>(mag % 1000000000u));
    return buf;
}

}  // namespace host
