// Where the host finds its library, the variable list and the state
// directory, and the switch into that directory. Main thread only.
#pragma once

#include <string>

namespace host {

// Path of the running executable, and its directory.
std::string executable_path();
std::string executable_dir();
// The library built next to the host, or installed in the library
// directory beside its bin directory.
std::string default_library_path();
// malvik-vars.txt in the directory of the library.
std::string varlist_beside(const std::string &library_path);
// Per-user state directory: $XDG_STATE_HOME/malvik, else
// ~/.local/state/malvik; on Windows %LOCALAPPDATA%\malvik.
std::string default_state_dir();
// Whether a new file can be created and written in the directory; touches
// nothing that is already there.
bool probe_writable(const std::string &dir);
// Creates the directory, checks that a file can be written there and makes
// it the working directory. False with a message otherwise.
bool enter_state_dir(const std::string &dir, std::string *error);
// Absolute form of a path given relative to the directory the host was
// started in.
std::string absolute_path(const std::string &path);

}  // namespace host
