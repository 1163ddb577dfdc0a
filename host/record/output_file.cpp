// Output files that are regular files only.
#include "record/output_file.h"

#include <cerrno>
#include <cstring>

#include <sys/stat.h>
#if !defined(_WIN32)
#include <fcntl.h>
#include <unistd.h>
#endif

namespace host {

namespace {
const char *const kNotRegular = "not a regular file (a device, FIFO, socket or directory is never written)";
}

bool regular_or_absent(const std::string &path, std::string *why) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return true;  // absent (or unreachable: opening will say why)
    if (S_ISREG(st.st_mode)) return true;
    *why = kNotRegular;
    return false;
}

std::FILE *open_output_file(const std::string &path, bool no_follow, std::string *why) {
#if defined(_WIN32)
    (void)no_follow;
    if (!regular_or_absent(path, why)) return nullptr;
    std::FILE *f = std::fopen(path.c_str(), "wb");
    if (!f) *why = std::strerror(errno);
#else
    // O_NONBLOCK: a FIFO opens at once (or fails with ENXIO) instead of
    // waiting for a reader; no O_TRUNC before the type is known.
    int flags = O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | (no_follow ? O_NOFOLLOW : 0);
    int fd = ::open(path.c_str(), flags, 0644);
    if (fd < 0) {
        *why = errno == ENXIO ? kNotRegular : std::strerror(errno);
        return nullptr;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        *why = kNotRegular;
        ::close(fd);
        return nullptr;
    }
    if (::ftruncate(fd, 0) != 0 || ::fcntl(fd, F_SETFL, O_WRONLY) != 0) {
        *why = std::strerror(errno);
        ::close(fd);
        return nullptr;
    }
    std::FILE *f = ::fdopen(fd, "wb");
    if (!f) {
        *why = std::strerror(errno);
        ::close(fd);
        return nullptr;
    }
#endif
    std::setvbuf(f, nullptr, _IONBF, 0);
    return f;
}

}  // namespace host
