// Scenarios of malvik-sim: a text file of timed steps, one a line, read
// against the program's variable list before the simulation starts.
//
//   at T#1s500ms set START = TRUE         one-time write, the program owns the cell again after it
//   at T#3s force STOP = TRUE             forced until unforced
//   at T#5s unforce STOP
//   at T#2s expect MOTOR = TRUE           checked after the first cycle at or after T#2s
//   at T#2s..T#10s expect LEVEL >= 40.0   checked after every cycle of the range
//
// Comments run from '#' or '//' to the end of the line, or sit between
// (* and *) on one line; blank lines are ignored.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "plc/codec.h"
#include "plc/varlist.h"

namespace sim {

enum class StepKind { Set, Force, Unforce, Expect };
enum class Compare { Eq, Ne, Lt, Le, Gt, Ge };

struct Step {
    int line = 0;           // in the scenario file, from 1
    std::string text;       // the line as written, comments removed, for reports
    StepKind kind = StepKind::Set;
    int64_t from_ns = 0;    // virtual time from the start
    int64_t to_ns = 0;      // == from_ns for a single time
    bool range = false;
    int var = -1;           // index into the variable list
    Compare compare = Compare::Eq;
    std::vector<uint8_t> bytes;  // the value in the variable's in-memory form
    host::Value value;           // the same, decoded, for comparisons
};

struct Scenario {
    std::vector<Step> steps;  // in file order
    int64_t end_ns = 0;       // the latest time any step names
};

// Parses the scenario text. False with "FILE:LINE: error: what" in *error
// for the first bad line.
bool parse_scenario(const std::string &text, const std::string &file, const host::VarList &list, Scenario *out,
                    std::string *error);

// Whether a value seen satisfies value COMPARE expected, for a variable of
// this type. Strings compare by their bytes, BOOL and TIME by value, REAL
// exactly.
bool compare_holds(const host::TypeInfo &type, const host::Value &seen, Compare compare, const host::Value &expected);

const char *compare_text(Compare compare);

}  // namespace sim
