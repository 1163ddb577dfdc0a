// The state directory's lock: flock on POSIX, LockFileEx on Windows.
#include "service/state_lock.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace host {

namespace {

std::string in_use(const std::string &dir, const std::string &pid_text) {
    std::string pid;
    for (char c : pid_text)
        if (c >= '0' && c <= '9') pid += c;
        else if (!pid.empty()) break;
    return "state directory " + dir + " is in use by malvik-host " + (pid.empty() ? "(PID not known yet)" : "PID " + pid) +
           "; one host per state directory (give another with --state-dir)";
}

}  // namespace

#if defined(_WIN32)

// The lock covers one byte far beyond the PID text, so others can still
// read the PID while it is held.
constexpr DWORD kLockOffset = 1u << 20;

bool StateLock::acquire(const std::string &dir, std::string *error) {
    std::string path = (std::filesystem::path(dir) / kStateLockName).string();
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        *error = "cannot open the lock file " + path + " (error " + std::to_string(GetLastError()) + ")";
        return false;
    }
    OVERLAPPED at{};
    at.Offset = kLockOffset;
    if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
        char buf[32] = {};
        DWORD n = 0;
        ReadFile(h, buf, sizeof buf - 1, &n, nullptr);
        CloseHandle(h);
        *error = in_use(dir, std::string(buf, n));
        return false;
    }
    BY_HANDLE_FILE_INFORMATION info;
    if (GetFileInformationByHandle(h, &info) && info.nNumberOfLinks > 1) {
        // A second name (a hard link) would receive the PID: the lock moves
        // to a new file of its own, the other name keeps its data.
        CloseHandle(h);
        DeleteFileA(path.c_str());
        h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                        CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE || !LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
            DWORD why = GetLastError();
            if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
            *error = "cannot replace the lock file " + path + ", which has a second name (error " +
                     std::to_string(why) + ")";
            return false;
        }
    }
    std::string pid = std::to_string(GetCurrentProcessId()) + "\n";
    DWORD n = 0;
    SetFilePointer(h, 0, nullptr, FILE_BEGIN);
    WriteFile(h, pid.data(), DWORD(pid.size()), &n, nullptr);
    SetEndOfFile(h);
    handle_ = h;
    return true;
}

StateLock::~StateLock() {
    if (handle_) CloseHandle(static_cast<HANDLE>(handle_));  // releases the lock
}

#else

bool StateLock::acquire(const std::string &dir, std::string *error) {
    std::string path = (std::filesystem::path(dir) / kStateLockName).string();
    // Never through a symbolic link someone put there.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        *error = "cannot open the lock file " + path + ": " + std::strerror(errno);
        return false;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int why = errno;
        char buf[32] = {};
        ssize_t n = pread(fd, buf, sizeof buf - 1, 0);
        ::close(fd);
        *error = why == EWOULDBLOCK ? in_use(dir, std::string(buf, n > 0 ? size_t(n) : 0))
                                    : "cannot lock " + path + ": " + std::strerror(why);
        return false;
    }
    struct stat st;
    if (fstat(fd, &st) == 0 && st.st_nlink > 1) {
        // A second name (a hard link) would receive the PID: the lock moves
        // to a new file of its own, the other name keeps its data.
        ::unlink(path.c_str());
        int fresh = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
        int why = errno;
        if (fresh >= 0 && flock(fresh, LOCK_EX | LOCK_NB) != 0) {
            why = errno;
            ::close(fresh);
            fresh = -1;
        }
        ::close(fd);
        if (fresh < 0) {
            *error = "cannot replace the lock file " + path + ", which has a second name: " + std::strerror(why);
            return false;
        }
        fd = fresh;
    }
    std::string pid = std::to_string(getpid()) + "\n";
    if (ftruncate(fd, 0) != 0 || pwrite(fd, pid.data(), pid.size(), 0) != ssize_t(pid.size())) {
        // The lock holds all the same; only the PID in messages is missing.
    }
    fd_ = fd;
    return true;
}

StateLock::~StateLock() {
    if (fd_ >= 0) ::close(fd_);  // releases the lock
}

#endif

}  // namespace host
