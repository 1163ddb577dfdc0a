// The web interface's access token.
#include "web/web_token.h"

#include <cctype>
#include <cerrno>
#include <cstring>

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace host {

// Runs over the longer of the two lengths with no early exit and gathers differences by OR, so a
// mismatch found once cannot be cancelled by later bytes.
bool token_equal(const std::string &a, const std::string &b) {
    size_t n = a.size() > b.size() ? a.size() : b.size();
    // The lengths are compared separately because the loop pads the shorter text with zeros: "a"
    // and "a" plus a NUL byte would otherwise count as equal.
    unsigned diff = a.size() == b.size() ? 0u : 1u;
    for (size_t i = 0; i < n; ++i) {
        unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
        unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
        diff |= unsigned(x ^ y);
    }
    return diff == 0;
}

#if defined(_WIN32)

// The Windows build has no web interface, hence no token.
bool random_token(std::string *) { return false; }
bool load_web_token(const std::string &, bool, std::string *, std::string *, std::string *error) {
    *error = "the web interface is not available in the Windows build";
    return false;
}

#else

bool random_token(std::string *token) {
    unsigned char bytes[32];
    size_t got = 0;
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
    // carries on from got until all 32 are there.
    while (got < sizeof bytes) {
        ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        got += size_t(n);
    }
    static const char digits[] = "0123456789abcdef";
    // Touched only once all the bytes are in, so a failure leaves the caller's string as it was.
    token->clear();
    for (unsigned char b : bytes) {
        // High half first: byte 0x3f becomes "3" then "f".
        token->push_back(digits[b >> 4]);
        token->push_back(digits[b & 15]);
    }
    return true;
}

namespace {

// True means a file is there, not that this call wrote it. The token is not handed back;
// load_web_token reads it from the file in either case.
bool create_token_file(const std::string &path, std::string *error) {
    std::string token;
    if (!random_token(&token)) {
        *error = "cannot make a web token: no random source (" + std::string(std::strerror(errno)) + ")";
        return false;
    }
    // O_EXCL: two hosts starting at once never overwrite each other's token.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (errno == EEXIST) return true;  // made meanwhile: read that one
        *error = "cannot create the web token file " + path + ": " + std::strerror(errno);
        return false;
    }
    token += '\n';
    bool ok = ::write(fd, token.data(), token.size()) == ssize_t(token.size());
    // Kept now because close may overwrite errno.
    int saved = errno;
    // close can report a late write error; it counts only when the write itself succeeded, so the
    // first error is the one reported.
    if (::close(fd) != 0 && ok) {
        ok = false;
        saved = errno;
    }
    // A partly written file must go, or the next start would find it and read a cut-off token.
    if (!ok) {
        ::unlink(path.c_str());
        *error = "cannot write the web token file " + path + ": " + std::strerror(saved);
    }
    return ok;
}

}  // namespace

bool load_web_token(const std::string &path, bool create, std::string *token, std::string *note,
                    std::string *error) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) {
        if (errno != ENOENT || !create) {
            *error = "cannot read the web token file " + path + ": " + std::strerror(errno);
            return false;
        }
        if (!create_token_file(path, error)) return false;
    }
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *error = "cannot read the web token file " + path + ": " + std::strerror(errno);
        return false;
    }
    // fstat asks the open descriptor, so the mode belongs to the very file being read. 0644 & 0700
    // gives 0600. A failed fchmod only changes the note; loading goes on.
    if (::fstat(fd, &st) == 0 && (st.st_mode & 077) != 0) {
        if (::fchmod(fd, st.st_mode & 0700) == 0)
            *note = "the web token file " + path + " could be read by others; it is now readable by its owner only";
        else
            *note = "the web token file " + path + " can be read by others (" + std::strerror(errno) + ")";
    }
    std::string text;
    char buf[512];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buf, size_t(n));
        // Bounds the memory for a huge file: text ends at 4608 bytes at most (4096 + 512).
        if (text.size() > 4096) break;
    }
    ::close(fd);
    // The first line, without surrounding blanks.
    size_t end = text.find_first_of("\r\n");
    if (end != std::string::npos) text.resize(end);
    size_t a = text.find_first_not_of(" \t");
    size_t b = text.find_last_not_of(" \t");
    // For " abc ", a is 1 and b is 3, giving substr(1, 3). A blank line becomes empty and is
    // refused below.
    text = a == std::string::npos ? std::string() : text.substr(a, b - a + 1);
    // Characters that pass through a URL, a cookie and a header unchanged.
    bool plain = !text.empty() && text.size() <= 256;
    for (char c : text)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.' || c == '~')) plain = false;
    if (!plain) {
        *error = "the web token file " + path +
                 " must hold one token of 1 to 256 letters, digits or - _ . ~ on its first line";
        return false;
    }
    *token = text;
    return true;
}

#endif

}  // namespace host
