// Path defaults of the host (Linux and Windows).
#include "service/paths.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "plc/dynlib.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#endif

#ifndef MALVIK_HOST_LIBDIR_FROM_BINDIR
// Locates the host's library, variable list and state directory, and moves the process into the
// latter. The library is searched for from the executable's directory, so the result does not
// normally depend on where the host was started. enter_state_dir() creates, probes and then enters
// its directory; as this changes what relative paths mean, those given by the user must pass
// through absolute_path() before it. The lookups return a fallback instead of reporting an error.
#define MALVIK_HOST_LIBDIR_FROM_BINDIR "../lib"
#endif

namespace fs = std::filesystem;

namespace host {

std::string executable_path() {
#if defined(_WIN32)
    char buf[MAX_PATH * 4];
    DWORD n = GetModuleFileNameA(nullptr, buf, sizeof buf);
    // A path that does not fit is cut off and n equals the buffer size, so that case counts as
    // unknown, like n == 0.
    if (n > 0 && n < sizeof buf) return std::string(buf, n);
#else
    std::error_code ec;
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) return self.string();
#endif
    return std::string();
}

std::string executable_dir() {
    std::string self = executable_path();
    if (!self.empty()) return fs::path(self).parent_path().string();
    std::error_code ec;
    // With the executable's path unknown, the working directory stands in for its directory, so
    // this must run before enter_state_dir() changes it.
    return fs::current_path(ec).string();
}

std::string default_library_path() {
    fs::path dir = executable_dir();
    fs::path beside = dir / dynlib::default_name();
    std::error_code ec;
    if (fs::exists(beside, ec)) return beside.string();
    fs::path installed = (dir / MALVIK_HOST_LIBDIR_FROM_BINDIR / dynlib::default_name()).lexically_normal();
    if (fs::exists(installed, ec)) return installed.string();
    // Neither file exists, yet a path is still returned; a result is no proof that the library is
    // there.
    return beside.string();
}

std::string varlist_beside(const std::string &library_path) {
    return (fs::path(library_path).parent_path() / "malvik-vars.txt").string();
}

std::string default_state_dir() {
#if defined(_WIN32)
    if (const char *local = std::getenv("LOCALAPPDATA"); local && *local) return (fs::path(local) / "malvik").string();
    if (const char *profile = std::getenv("USERPROFILE"); profile && *profile)
        return (fs::path(profile) / "AppData" / "Local" / "malvik").string();
#else
    // A variable that is set but empty counts as unset, and a relative XDG_STATE_HOME is passed
    // over in favour of HOME.
    if (const char *state = std::getenv("XDG_STATE_HOME"); state && *state && fs::path(state).is_absolute())
        return (fs::path(state) / "malvik").string();
    if (const char *home = std::getenv("HOME"); home && *home)
        return (fs::path(home) / ".local" / "state" / "malvik").string();
#endif
    // This last resort is relative, so it lands in the current working directory.
    return "malvik-state";
}

// The retain store writes its files here every second: a file must be
// creatable. The probe is a fresh name created exclusively and removed
// again, so nothing already in the directory (a symlink planted by another
// user, a file of the same name) is ever followed, truncated or removed.
bool probe_writable(const std::string &dir) {
#if defined(_WIN32)
    const unsigned long pid = GetCurrentProcessId();
#else
    const unsigned long pid = static_cast<unsigned long>(getpid());
#endif
    // Only a name that is already taken leads to another attempt, with the next number in it; any
    // other error means the directory is not writable. A hundred taken names also give false.
    for (int attempt = 0; attempt < 100; ++attempt) {
        fs::path probe = fs::path(dir) / (".malvik-host-probe-" + std::to_string(pid) + "-" + std::to_string(attempt));
#if defined(_WIN32)
        HANDLE h = CreateFileW(probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                               FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            DWORD e = GetLastError();
            if (e == ERROR_FILE_EXISTS || e == ERROR_ALREADY_EXISTS) continue;
            return false;
        }
        DWORD done = 0;
        bool ok = WriteFile(h, "x", 1, &done, nullptr) && done == 1;
        CloseHandle(h);  // removes the file
        return ok;
#else
        int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return false;
        }
        bool ok = ::write(fd, "x", 1) == 1;
        // close() stands before the && so that the descriptor is released even when the write
        // failed, and an error that shows up only on closing still counts.
        ok = ::close(fd) == 0 && ok;
        ::unlink(probe.c_str());
        return ok;
#endif
    }
    return false;
}

bool enter_state_dir(const std::string &dir, std::string *error) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    // An already existing directory is no error for create_directories, so a later start passes
    // here too.
    if (ec || !fs::is_directory(dir, ec)) {
        *error = "state directory " + dir + " cannot be created: " + (ec ? ec.message() : "not a directory");
        return false;
    }
    if (!probe_writable(dir)) {
        *error = "state directory " + dir + " is not writable";
        return false;
    }
    // Entering comes last, so a failure in the earlier steps leaves the working directory as it
    // was.
    fs::current_path(dir, ec);
    if (ec) {
        *error = "cannot enter the state directory " + dir + ": " + ec.message();
        return false;
    }
    return true;
}

std::string absolute_path(const std::string &path) {
    std::error_code ec;
    fs::path p = fs::absolute(path, ec);
    // Started in /home/u, "../a/x.csv" becomes /home/a/x.csv; the ".." is resolved by text alone,
    // without looking at links. If no absolute form can be made, the path comes back unchanged.
    return ec ? path : p.lexically_normal().string();
}

}  // namespace host
