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
};

struct VarList {
    std::vector<Variable> vars;  // in row order
    // False for a list in the older five-column form, which says nothing of
    // direction or retain (every variable then reads as internal, not
    // retained).
    bool has_direction = false;
};

// Reads the list, in the seven-column form (row, name, type code, value
// size, type name, direction, retain) or the older five-column form; all
// rows of one file have the same form. False with a message naming the file
// and line on error.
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
