// Opening the host's output files (recordings, the statistics file) so that
// an output path never reaches anything but a regular file: a device node,
// a FIFO or a directory already at the path is refused, and opening never
// blocks (a FIFO without a reader would hold the host before its start).
#pragma once

#include <cstdio>
#include <string>

namespace host {

// Whether nothing is at path, or a regular file (a symbolic link counts as
// what it points to). False with the reason otherwise.
bool regular_or_absent(const std::string &path, std::string *why);

// Creates or truncates path for writing, binary, unbuffered. no_follow: a
// symbolic link at path is refused instead of followed (for files the host
// names itself, such as PATH.tmp). Null with the reason (strerror or "not a
// regular file") when it fails; nothing is truncated unless it is a regular
// file.
std::FILE *open_output_file(const std::string &path, bool no_follow, std::string *why);

}  // namespace host
