// The Modbus register map of malvik-host: which variable sits at which
// address of the four Modbus tables, built by default from the variable
// list's direction column or read from a map file, and the conversion of
// values to and from coils and 16-bit registers. Pure data and functions,
// built on every platform (`vars --modbus` prints a map even where the
// server is not available).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "plc/codec.h"
#include "plc/varlist.h"

namespace host {

enum class ModbusTable { Coil, DiscreteInput, HoldingRegister, InputRegister };

// A decimal number from 0 to 65535 (an address or a port), digits only.
bool parse_u16(const std::string &s, uint16_t *out);

const char *table_name(ModbusTable t);
// Coils and holding registers can be written by clients.
inline bool table_writable(ModbusTable t) { return t == ModbusTable::Coil || t == ModbusTable::HoldingRegister; }
// Coils and discrete inputs hold bits; the other two 16-bit registers.
inline bool table_of_bits(ModbusTable t) { return t == ModbusTable::Coil || t == ModbusTable::DiscreteInput; }

struct ModbusEntry {
    ModbusTable table = ModbusTable::Coil;
    uint16_t address = 0;
    int var = -1;          // index into VarList::vars
    double scale = 1.0;    // register = value x scale (registers only)
    bool readonly = false; // a coil or holding register that refuses writes
};

struct ModbusMap {
    std::vector<ModbusEntry> entries;  // sorted by table, then address; addresses unique per table
    // Index into entries of the entry at (table, address), or -1.
    int find(ModbusTable table, uint16_t address) const;
};

// The default map: BOOL inputs as coils, BOOL outputs as discrete inputs,
// 16-bit inputs as holding registers and 16-bit outputs as input
// registers, each table in row order from address 0. Other types and
// internal variables are left out.
ModbusMap default_modbus_map(const VarList &list);

// Reads a map file: one mapping per line,
//   TABLE ADDRESS NAME [SCALE] [readonly]
// TABLE is coil, discrete, holding or input (or the longer forms
// discrete_input, holding_register, input_register); NAME a variable name
// as --force takes it; '#' starts a comment. False with a message naming
// the file and line on error.
bool load_modbus_map(const std::string &path, const VarList &list, ModbusMap *out, std::string *error);

// The map as a table for people, one line per entry.
std::string format_modbus_map(const ModbusMap &map, const VarList &list);

// ---- Values ----

// A bit for a coil or discrete input (a BOOL variable).
inline bool bit_of(const Value &v) { return v.b; }
// The register a value reads as: round(value x scale) limited to the
// register's range, two's complement for signed types (INT, REAL, TIME).
uint16_t register_of(const TypeInfo &type, const Value &v, double scale);
// The in-memory bytes of a variable for a written bit or register, false
// when the value does not fit the variable (ILLEGAL DATA VALUE).
bool bytes_of_bit(const TypeInfo &type, bool bit, std::vector<uint8_t> *bytes);
bool bytes_of_register(const TypeInfo &type, uint16_t reg, double scale, std::vector<uint8_t> *bytes);

}  // namespace host
