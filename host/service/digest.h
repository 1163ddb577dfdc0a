// SHA-256 of a file in hexadecimal: the host's default build identity
// (PLC_ID), so a retain file written by another build is rejected.
// Called on the main thread before startPLC.
#pragma once

#include <string>

namespace host {

// Upper-case hexadecimal SHA-256 of the file, or empty when it cannot be read.
std::string sha256_file_hex(const std::string &path);
// The same of a byte string (for tests).
std::string sha256_hex(const std::string &bytes);

}  // namespace host
