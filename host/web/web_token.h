// The web interface's access token: made from the system's random source
// at the first start and kept in the state directory (mode 0600), or read
// from a file the user names. Compared in constant time. Main thread at
// start; token_equal from any server thread.
#pragma once

#include <string>

namespace host {

// The file name of the token in the state directory.
inline constexpr const char *kWebTokenFile = "http-token";

// Reads the token from path; when create is true and the file does not
// exist, writes a new random one there first (0600). A file that others
// may read is made 0600 and noted in *note. False with a message.
bool load_web_token(const std::string &path, bool create, std::string *token, std::string *note,
                    std::string *error);

// 64 hexadecimal digits from 32 random bytes (getrandom); false when the
// system has no random source.
bool random_token(std::string *token);

// Equality whose time depends on the lengths only, never on where the
// texts first differ.
bool token_equal(const std::string &a, const std::string &b);

}  // namespace host
