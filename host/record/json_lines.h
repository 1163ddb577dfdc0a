// JSON output of the host for scripts (nlohmann-json): the variable table
// ("malvik-host vars --json") and the per-sample JSON lines of --view json.
#pragma once

#include <string>

#include "record/recorder.h"
#include "plc/varlist.h"

namespace host {

// The variable table as a JSON array of {row, name, type, code, size,
// direction, retain} (the last two when the list has them).
std::string varlist_json(const VarList &list);

}  // namespace host
