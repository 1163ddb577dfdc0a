// Layout identity and the retain files' check. Main thread, before startPLC.
#include "service/identity.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "service/digest.h"

namespace host {

namespace {

void put_u32(std::string *s, uint32_t v) {
    for (int i = 0; i < 4; ++i) s->push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

uint32_t get_u32(const std::vector<uint8_t> &b, size_t at) {
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The identity bytes the library makes of the text: two hexadecimal digits
// a byte (one digit alone is its value, a pair not starting with a digit
// 0), an odd last digit ignored, at most the first 1024 characters.
std::vector<uint8_t> identity_bytes(const std::string &hex) {
    std::vector<uint8_t> out;
    size_t length = hex.size() < 1024 ? hex.size() : 1024;
    for (size_t i = 0; i + 1 < length; i += 2) {
        int high = hex_digit(hex[i]), low = hex_digit(hex[i + 1]);
        out.push_back(static_cast<uint8_t>(high < 0 ? 0 : low < 0 ? high : high * 16 + low));
    }
    return out;
}

// The first four bytes in hexadecimal and an ellipsis when there are more.
std::string short_hex(const uint8_t *b, size_t n) {
    std::string s;
    char buf[3];
    for (size_t i = 0; i < n && i < 4; ++i) {
        std::snprintf(buf, sizeof buf, "%02X", b[i]);
        s += buf;
    }
    if (n == 0) return "empty";
    return n > 4 ? s + "..." : s;
}

enum class Verdict { Missing, Accepted, Refused, SizeDiffers };

// A start reads at most this much beyond what the table needs, as the
// library does: a larger file is refused without reading it.
constexpr uint64_t kLongerFileSlack = 1u << 20;

// Reads a retain file the way the library opens it: never through a
// symlink, never blocking (a FIFO or device is refused), only a regular
// file with one name and at most limit bytes. Missing: no entry at all.
Verdict read_retain_file(const char *name, uint64_t limit, std::vector<uint8_t> *bytes, std::string *why) {
#if defined(_WIN32)
    HANDLE h = CreateFileA(name, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        DWORD e = GetLastError();
        if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) return Verdict::Missing;
        *why = "cannot be read (error " + std::to_string(e) + ")";
        return Verdict::Refused;
    }
    BY_HANDLE_FILE_INFORMATION info;
    uint64_t size = 0;
    if (GetFileType(h) != FILE_TYPE_DISK || !GetFileInformationByHandle(h, &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
        *why = "not a regular file";
    else if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
        *why = "a link (links are not followed)";
    else if (info.nNumberOfLinks > 1)
        *why = "a file with a second name (hard link)";
    else if ((size = uint64_t(info.nFileSizeHigh) << 32 | info.nFileSizeLow) > limit)
        *why = "too large (" + std::to_string(size) + " bytes)";
    if (why->empty()) {
        bytes->resize(size);
        DWORD got = 0;
        if (size > 0 && (!ReadFile(h, bytes->data(), DWORD(size), &got, nullptr) || got != size))
            *why = "cannot be read (error " + std::to_string(GetLastError()) + ")";
    }
    CloseHandle(h);
#else
    int fd = ::open(name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        int e = errno;
        struct stat st;
        if (e == ENOENT && ::lstat(name, &st) != 0) return Verdict::Missing;
        *why = e == ELOOP ? "a symlink (links are not followed)" : std::string("cannot be read: ") + std::strerror(e);
        return Verdict::Refused;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0) *why = std::string("cannot be read: ") + std::strerror(errno);
    else if (!S_ISREG(st.st_mode)) *why = "not a regular file";
    else if (st.st_nlink > 1) *why = "a file with a second name (hard link)";
    else if (uint64_t(st.st_size) > limit) *why = "too large (" + std::to_string(st.st_size) + " bytes)";
    if (why->empty()) {
        // Regular files never block; read to the end, but never past limit.
        uint8_t chunk[4096];
        for (;;) {
            ssize_t got = ::read(fd, chunk, sizeof chunk);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) *why = std::string("cannot be read: ") + std::strerror(errno);
            if (got <= 0) break;
            bytes->insert(bytes->end(), chunk, chunk + got);
            if (bytes->size() > limit) {
                *why = "too large (over " + std::to_string(limit) + " bytes)";
                break;
            }
        }
    }
    ::close(fd);
#endif
    return why->empty() ? Verdict::Accepted : Verdict::Refused;
}

// The file as the library judges it: what it can open and read, its CRC over
// the whole file, then the identity; and the retained size, which the
// library does not compare.
Verdict judge(const PlcApi &api, const char *name, const std::vector<uint8_t> &id, uint32_t size,
              std::vector<uint8_t> *bytes, bool *readable, std::string *why) {
    std::string file = name;
    std::vector<uint8_t> &b = *bytes;
    std::string unreadable;
    const uint64_t needed = 12 + uint64_t(id.size()) + size;
    Verdict opened = read_retain_file(name, needed + kLongerFileSlack, &b, &unreadable);
    if (opened == Verdict::Missing) return Verdict::Missing;
    *readable = opened == Verdict::Accepted;
    if (opened == Verdict::Refused) {
        *why = file + ": " + unreadable;
        return Verdict::Refused;
    }
    constexpr uint32_t kResidue = 0x2144DF1C;  // the CRC-32 of data followed by its own CRC
    if (b.empty() || api.GenerateCRC32Sum(b.data(), uint32_t(b.size()), 0) != kResidue) {
        *why = file + ": damaged (CRC)";
        return Verdict::Refused;
    }
    uint32_t file_id_size = b.size() >= 8 ? get_u32(b, 4) : 0;
    if (b.size() < 12 || file_id_size > b.size() - 12) {
        *why = file + ": damaged (too short for its header)";
        return Verdict::Refused;
    }
    if (file_id_size != id.size() || !std::equal(id.begin(), id.end(), b.begin() + 8)) {
        *why = file + ": identity differs (file " + short_hex(b.data() + 8, file_id_size) + ", this build " +
               short_hex(id.data(), id.size()) + ")";
        return Verdict::Refused;
    }
    if (b.size() < needed) {
        *why = file + ": damaged (too short for this build's " + std::to_string(size) + " bytes of retained data)";
        return Verdict::Refused;
    }
    uint32_t file_size = get_u32(b, 0);
    if (file_size != size || b.size() != needed) {
        *why = file + ": sizes differ (file " + std::to_string(file_size) + " bytes of retained data, this build " +
               std::to_string(size) + ")";
        return Verdict::SizeDiffers;
    }
    return Verdict::Accepted;
}

// Writes bytes to a new file at path, never replacing one; false on failure.
bool write_new_file(const std::string &path, const std::vector<uint8_t> &bytes) {
    std::FILE *f = std::fopen(path.c_str(), "wbx");
    if (!f) return false;
    bool ok = (bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size());
    ok = std::fclose(f) == 0 && ok;
    if (!ok) std::remove(path.c_str());
    return ok;
}

// Moves a refused file aside to the first free NAME.refused,
// NAME.refused.1 ... (the names the library uses), never replacing an
// earlier one; where it cannot be renamed (a bind-mounted file) and its
// bytes were read, they are copied there, as the library does. The name it
// went to and how, or empty with *error set.
std::string move_aside(const char *name, const std::vector<uint8_t> *bytes, std::string *error) {
    namespace fs = std::filesystem;
    for (int n = 0; n < 100; ++n) {
        std::string aside = std::string(name) + ".refused" + (n == 0 ? "" : "." + std::to_string(n));
        std::error_code ec;
        // This host holds the state directory's lock: nobody else adds a
        // name between the check and the rename.
        if (fs::exists(fs::symlink_status(aside, ec))) continue;
        fs::rename(name, aside, ec);
        if (!ec) return "moved aside to " + aside;
        *error = ec.message();
        if (bytes && write_new_file(aside, *bytes)) return "copied aside to " + aside;
        return std::string();
    }
    *error = "every name up to " + std::string(name) + ".refused.99 is taken";
    return std::string();
}

}  // namespace

std::string layout_identity(const VarList &list) {
    if (!list.has_direction) return std::string();
    std::string layout = "malvik retained layout 1\n";
    for (const Variable &v : list.vars) {
        if (!v.retained) continue;
        layout += v.name;
        layout.push_back('\0');
        put_u32(&layout, v.code);
        put_u32(&layout, v.size);
    }
    return sha256_hex(layout);
}

uint32_t retained_size(const VarList &list) {
    uint32_t n = 0;
    for (const Variable &v : list.vars) n += v.retained ? v.size : 0;
    return n;
}

RetainCheck check_retain_files(const PlcApi &api, const std::string &identity, uint32_t size) {
    RetainCheck r;
    std::vector<uint8_t> id = identity_bytes(identity);
    for (const char *name : {"retain_buffer_file", "retain_buffer_file.bak"}) {
        std::string why;
        std::vector<uint8_t> bytes;
        bool readable = false;
        Verdict v = judge(api, name, id, size, &bytes, &readable, &why);
        if (v == Verdict::Missing) continue;
        r.any_file = true;
        if (v == Verdict::Accepted) {
            r.restored = true;
            return r;
        }
        // A refused file goes aside before the first save can touch it. A
        // copy of one the library accepts would not keep it from the
        // restore, so only a refused one is copied.
        std::string error, aside = move_aside(name, v == Verdict::Refused && readable ? &bytes : nullptr, &error);
        if (!aside.empty()) {
            why += "; " + aside;
        } else if (v == Verdict::SizeDiffers) {
            // The library accepts such a file: say that it is used.
            r.reasons += (r.reasons.empty() ? "" : "; ") + why + "; cannot move it aside (" + error +
                         "), so it is restored as it is";
            r.restored = true;
            return r;
        } else {
            why += "; cannot move it aside (" + error + "), it is kept and not overwritten";
        }
        r.reasons += (r.reasons.empty() ? "" : "; ") + why;
    }
    return r;
}

}  // namespace host
