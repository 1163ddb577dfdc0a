// One host per state directory: an exclusive lock on the file
// malvik-host.lock there, held for the whole run. The lock belongs to the
// open file, so the system releases it when the host ends in any way, a
// crash or kill -9 included. The file holds the PID of the holder, for the
// message a second host gives. Main thread only.
#pragma once

#include <string>

namespace host {

class StateLock {
public:
    StateLock() = default;
    StateLock(const StateLock &) = delete;
    StateLock &operator=(const StateLock &) = delete;
    ~StateLock();
    // Takes the lock in dir. False with a message when another process
    // holds it ("... is in use by malvik-host PID 1234") or the file cannot
    // be opened.
    bool acquire(const std::string &dir, std::string *error);

private:
#if defined(_WIN32)
    void *handle_ = nullptr;
#else
    int fd_ = -1;
#endif
};

// The lock file's name in the state directory.
inline const char *kStateLockName = "malvik-host.lock";

}  // namespace host
