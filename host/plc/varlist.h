// The variable list shipped with the library (malvik-vars.txt): loading it
// and resolving the names users type (full names or unique dotted suffixes).
// Used by the host's main thread before the PLC starts.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "plc/codec.h"

namespace host {

// What the application does with a variable: inputs are set from outside
// and never written by the application, outputs are written by it and read
// from outside, the rest is internal.
enum class Direction { Internal, Input, Output };

const char *direction_name(Direction d);

struct Variable {
    int32_t row = 0;
    std::string name;       // full name, such as RES0.INSTANCE0.PULSE_TIMER.ET
    uint32_t code = 0;      // type code of the row
    uint32_t size = 0;      // value size in bytes (STRING: 127)
    std::string type_name;  // BOOL, SINT, WORD, TIME, STRING...
    TypeInfo type;
    Direction direction = Direction::Internal;
    bool retained = false;  // the application retains the cell
    std::string location{}; // %IX0.0, %QW3...: a located variable's address; empty when not located
};

struct VarList {
    std::vector<Variable> vars;  // in row order
    // False for a list in the older five-column form, which says nothing of
    // direction or retain (every variable then reads as internal, not
    // retained).
    bool has_direction = false;
    // False for a list without the location column.
    bool has_location = false;
};

// Reads the list: row, name, type code, value size, type name, then
// direction and retain, then location ("-" for a variable that is not
// located); lists of the older five- and seven-column forms load too, and
// columns after the eighth are ignored (later versions append them). All
// rows of one file have the same number of columns. A row's value type
// follows its type code; a value size that differs from the code's is an
// error. False with a message naming the file and line on error.
bool load_varlist(const std::string &path, VarList *out, std::string *error);

// Index into list.vars of the variable a user means by name: the full name
// or a suffix of it that starts after a dot, compared without regard to
// case. -1 with a message (closest names suggested) when the name is
// unknown or ambiguous.
int resolve_name(const VarList &list, const std::string &name, std::string *error);

// The name without the resource and instance prefix, for display:
// RES0.INSTANCE0.PULSE_TIMER.ET -> PULSE_TIMER.ET.
std::string short_name(const std::string &full);

}  // namespace host
