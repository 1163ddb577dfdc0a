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

// How a variable's value sits in its registers: an integer (two's
// complement or unsigned) or an IEEE 754 float, over one, two or four
// registers. A value wider than one register goes high word first unless
// the entry says low word first; each register is big-endian, as Modbus
// sends it.
enum class Encoding { Int16, UInt16, Int32, UInt32, Int64, UInt64, Float32, Float64 };

const char *encoding_name(Encoding e);
// Registers an encoded value takes: 1, 2 or 4.
int encoding_registers(Encoding e);

struct ModbusEntry {
    ModbusTable table = ModbusTable::Coil;
    uint16_t address = 0;  // the first register (or the bit)
    int var = -1;          // index into VarList::vars
    double scale = 1.0;    // encoded value = value x scale (registers only)
    Encoding encoding = Encoding::UInt16;  // registers only
    bool low_word_first = false;           // two or four registers: least significant word at address
    bool readonly = false;                 // a coil or holding register that refuses writes
    // Registers (or bits) the entry takes from address on.
    int width() const { return table_of_bits(table) ? 1 : encoding_registers(encoding); }
};

struct ModbusMap {
    std::vector<ModbusEntry> entries;  // sorted by table, then address; no two overlap in a table
    // Index into entries of the entry that starts at (table, address), or -1.
    int find(ModbusTable table, uint16_t address) const;
};

// The default map: BOOL inputs as coils, BOOL outputs as discrete inputs,
// 16-bit inputs as holding registers and 16-bit outputs as input
// registers, each table in row order from address 0. Other types and
// internal variables are left out.
ModbusMap default_modbus_map(const VarList &list);

// The encoding a variable gets when the map says none: BOOL and integers
// of up to 16 bits one register, 32-bit integers two, 64-bit ones four
// (signed as their type); REAL float32 and LREAL float64, but a REAL or
// LREAL with a scale (a scaled number, such as tenths of a degree) and a
// TIME (seconds x scale) one int16 register. False for types no register
// holds (STRING, unknown types).
bool default_encoding(const TypeInfo &type, bool scaled, Encoding *out);

// Reads a map file: one mapping per line,
//   TABLE ADDRESS NAME [ENCODING] [SCALE] [WORD ORDER] [readonly]
// TABLE is coil, discrete, holding or input (or the longer forms
// discrete_input, holding_register, input_register); NAME a variable name
// as --force takes it; ENCODING one of int16, uint16, int32, uint32, int64,
// uint64, float32, float64 (default: default_encoding); WORD ORDER
// high-first (the default) or low-first; the words after NAME in any order,
// readonly last; '#' starts a comment. An integer variable whose values do
// not all fit the encoding (after the scale) is refused, as is a mapping
// that overlaps another. False with a message naming the file and line on
// error.
bool load_modbus_map(const std::string &path, const VarList &list, ModbusMap *out, std::string *error);

// The map as a table for people, one line per entry.
std::string format_modbus_map(const ModbusMap &map, const VarList &list);

// ---- Values ----
// Every conversion is checked: a value that does not fit its registers (out
// of range, not a number) or registers that do not fit the variable give
// false, which the server answers with ILLEGAL DATA VALUE; nothing is ever
// clamped, wrapped or stored half.

// A bit for a coil or discrete input (a BOOL variable).
inline bool bit_of(const Value &v) { return v.b; }
// The entry's registers for value v (entry.width() of them, in the order
// they are sent).
bool registers_of(const ModbusEntry &entry, const TypeInfo &type, const Value &v, uint16_t *regs);
// The in-memory bytes of a variable for a written bit or registers.
bool bytes_of_bit(const TypeInfo &type, bool bit, std::vector<uint8_t> *bytes);
bool bytes_of_registers(const ModbusEntry &entry, const TypeInfo &type, const uint16_t *regs,
                        std::vector<uint8_t> *bytes);

}  // namespace host
