// What a program swap carries from the old program into the new one: the
// value of every variable whose name and type match, and the forces the
// user had set, by name. Pure functions of the two variable lists, used by
// the main thread while no PLC runs.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "plc/plc_api.h"
#include "plc/varlist.h"

namespace host {

// A variable's value by name: the full name and its bytes in memory.
using NamedValue = std::pair<std::string, std::vector<uint8_t>>;

struct CarryOver {
    // Rows of the new program and the old program's values for them.
    std::vector<int32_t> rows;
    std::vector<std::vector<uint8_t>> values;
    // Full names, for the report.
    std::vector<std::string> fresh;             // new: start from their initial values
    std::vector<std::string> changed;           // same name, other type: initial values
    std::vector<std::string> retained_changed;  // among changed, retained in the new program
    std::vector<std::string> gone;              // only in the old program
};

// The two variables hold the same kind of value: the same base type and size
// (a plain and a pointer cell of one type match).
bool same_value_type(const Variable &a, const Variable &b);

// old_values: the old program's value of each of its variables, in its
// list's order (empty entries are not carried).
CarryOver plan_carry_over(const VarList &old_list, const std::vector<std::vector<uint8_t>> &old_values,
                          const VarList &new_list);

// Forces by name onto the new list: the index in new_list.vars and the
// value of each that has a variable of the same name and type; the names
// of those that have none go to *dropped.
std::vector<std::pair<int, std::vector<uint8_t>>> map_forces(const std::vector<NamedValue> &forces,
                                                             const VarList &new_list,
                                                             std::vector<std::string> *dropped);

// Every variable's value in the loaded library, read from its cell (the
// variable itself, not a forced copy). Only while no PLC thread runs
// cycles: after stopPLC, before the library is unloaded.
std::vector<std::vector<uint8_t>> read_stopped_values(const PlcApi &api, const VarList &list);

// "NAME.1.vcd" for the recording after swap n of "NAME.vcd" (n from 1);
// a path without an extension gets ".1".
std::string swapped_recording_path(const std::string &path, unsigned n);

}  // namespace host
