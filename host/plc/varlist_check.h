// Checks at start that the variable list describes the loaded library: the
// same number of rows, each with the library's type code and value size.
// A list of another build would make every sample undecodable. Main
// thread, before startPLC.
#pragma once

#include <string>

#include "plc/plc_api.h"
#include "plc/varlist.h"

namespace host {

// False with a message naming the list and the first mismatch.
bool check_varlist(const PlcApi &api, const VarList &list, const std::string &list_path, std::string *error);

}  // namespace host
