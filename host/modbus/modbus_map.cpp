// The Modbus register map: default map, map files and value conversion.
#include "modbus/modbus_map.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>

namespace host {

namespace {

// An integer-valued kind: its values are checked exactly, not through a
// double, when no scale applies.
bool integral(const TypeInfo &t) { return t.kind == Kind::Bool || t.kind == Kind::Int || t.kind == Kind::UInt; }

bool float_encoding(Encoding e) { return e == Encoding::Float32 || e == Encoding::Float64; }
bool signed_encoding(Encoding e) { return e == Encoding::Int16 || e == Encoding::Int32 || e == Encoding::Int64; }
// A register carries 16 bits, so Float32 with two registers gives 32. The range checks, the
// masking and the sign extension take their width from here.
int encoding_bits(Encoding e) { return 16 * encoding_registers(e); }

// The range of an integer encoding, as doubles (exact: powers of two).
double encoding_low(Encoding e) { return signed_encoding(e) ? -std::ldexp(1.0, encoding_bits(e) - 1) : 0.0; }
// One past the largest value.
double encoding_end(Encoding e) { return std::ldexp(1.0, encoding_bits(e) - (signed_encoding(e) ? 1 : 0)); }

// The range of an integer-valued type: [low, end).
double type_low(const TypeInfo &t) { return t.kind == Kind::Int ? -std::ldexp(1.0, int(8 * t.size) - 1) : 0.0; }
// A BOOL ends at 2 whatever its size, since it takes 0 and 1. A one-byte signed integer runs from
// -128 to 128 with the end excluded, a one-byte unsigned one from 0 to 256.
double type_end(const TypeInfo &t) {
    if (t.kind == Kind::Bool) return 2.0;
    return std::ldexp(1.0, int(8 * t.size) - (t.kind == Kind::Int ? 1 : 0));
}

// The encoded bits into registers in the entry's word order, and back.
void split(const ModbusEntry &e, uint64_t bits, uint16_t *regs) {
    int n = encoding_registers(e.encoding);
    for (int k = 0; k < n; ++k) {
        uint16_t word = static_cast<uint16_t>(bits >> (16 * k));  // word k, least significant first
        // With two registers and bits 0x12345678, word 0 is 0x5678: it goes to regs[0] when the
        // low word comes first, otherwise to regs[1].
        regs[e.low_word_first ? k : n - 1 - k] = word;
    }
}
// The index expression must stay the same as in split, or values written and read back would swap
// words. Bits above the encoding's width stay zero, which bytes_of_registers relies on when it
// extends the sign.
uint64_t join(const ModbusEntry &e, const uint16_t *regs) {
    int n = encoding_registers(e.encoding);
    uint64_t bits = 0;
    for (int k = 0; k < n; ++k) bits |= uint64_t(regs[e.low_word_first ? k : n - 1 - k]) << (16 * k);
    return bits;
}

// Two's complement of v in the encoding's width.
uint64_t mask(Encoding e, uint64_t v) {
    int bits = encoding_bits(e);
    // Shifting a 64-bit value by 64 is undefined, so the full width is returned as it is. For a
    // 16-bit encoding -5 becomes 0xFFFB.
    return bits >= 64 ? v : v & ((uint64_t(1) << bits) - 1);
}

// The order is by table, then by address. ModbusMap::find does a binary search with the same
// comparison, so the two must change together.
void sort_entries(ModbusMap *map) {
    std::sort(map->entries.begin(), map->entries.end(), [](const ModbusEntry &a, const ModbusEntry &b) {
        return a.table != b.table ? a.table < b.table : a.address < b.address;
    });
}

bool parse_table(const std::string &word, ModbusTable *out) {
    struct {
        const char *name;
        ModbusTable table;
    } const names[] = {{"coil", ModbusTable::Coil},
                       {"discrete", ModbusTable::DiscreteInput},
                       {"discrete_input", ModbusTable::DiscreteInput},
                       {"holding", ModbusTable::HoldingRegister},
                       {"holding_register", ModbusTable::HoldingRegister},
                       {"input", ModbusTable::InputRegister},
                       {"input_register", ModbusTable::InputRegister}};
    std::string w = word;
    // std::tolower is undefined for negative values, which a plain char may have, hence the step
    // through unsigned char. Table names match in any case; encoding names and option words do
    // not.
    for (char &c : w) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const auto &n : names)
        if (w == n.name) {
            *out = n.table;
            return true;
        }
    return false;
}

bool parse_scale(const std::string &s, double *out) {
    char *end = nullptr;
    double v = std::strtod(s.c_str(), &end);
    // The whole word must be a number, so "10x" is refused; the empty string needs its own test
    // because there the end pointer also stands at the terminator. strtod accepts "inf" and "nan",
    // which the finite test drops. Zero is refused because bytes_of_registers divides by the
    // scale. A negative scale is allowed.
    if (s.empty() || *end != '\0' || !std::isfinite(v) || v == 0.0) return false;
    *out = v;
    return true;
}

bool parse_encoding(const std::string &word, Encoding *out) {
    // Comparing with encoding_name keeps the spelling in one place, so a map file takes just the
    // words that format_modbus_map prints. On failure *out is left alone, which lets
    // load_modbus_map try a word directly on the entry.
    for (Encoding e : {Encoding::Int16, Encoding::UInt16, Encoding::Int32, Encoding::UInt32, Encoding::Int64,
                       Encoding::UInt64, Encoding::Float32, Encoding::Float64})
        if (word == encoding_name(e)) {
            *out = e;
            return true;
        }
    return false;
}

// Why a variable of this type cannot take the entry's encoding, or "".
std::string misfit(const ModbusEntry &e, const Variable &v) {
    const TypeInfo &t = v.type;
    if (t.kind == Kind::String || t.kind == Kind::Raw)
        return v.type_name + "; a register holds a BOOL, an integer, a REAL, an LREAL or a TIME";
    // Other kinds, and float encodings, have no range check here; registers_of checks each value
    // when it is converted.
    if (!integral(t) || float_encoding(e.encoding)) return std::string();
    // Every value of the type, scaled, must fit the integer encoding.
    // In long double, whose 64-bit mantissa holds 2^64 - 1 exactly.
    long double a = (long double)type_low(t) * e.scale, b = ((long double)type_end(t) - 1) * e.scale;
    // A negative scale turns the range around, hence min and max. An unsigned 16-bit type with
    // scale 10 reaches 655350 and is refused for uint16, whose end is 65536; with scale 0.1 it
    // reaches 6553.5 and fits.
    long double lo = std::min(a, b), hi = std::max(a, b);
    if (lo >= encoding_low(e.encoding) && hi < encoding_end(e.encoding)) return std::string();
    Encoding natural = Encoding::Int64;
    default_encoding(t, false, &natural);
    // An encoding is suggested only without a scale, because the natural one is chosen from the
    // type's unscaled range and might not hold the scaled values.
    return v.type_name + (e.scale != 1.0 ? " with this scale" : "") + " does not fit " + encoding_name(e.encoding) +
           (e.scale == 1.0 && natural != e.encoding ? std::string(" (give ") + encoding_name(natural) + ")" : "");
}

}  // namespace

bool parse_u16(const std::string &s, uint16_t *out) {
    // Five digits keep v at 99999 or less, so the sum cannot overflow before the range test.
    // Leading zeros count towards the length: "00042" is 42, "000042" is refused.
    if (s.empty() || s.size() > 5) return false;
    uint32_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + uint32_t(c - '0');
    }
    if (v > 65535) return false;
    *out = static_cast<uint16_t>(v);
    return true;
}

const char *encoding_name(Encoding e) {
    switch (e) {
    case Encoding::Int16: return "int16";
    case Encoding::UInt16: return "uint16";
    case Encoding::Int32: return "int32";
    case Encoding::UInt32: return "uint32";
    case Encoding::Int64: return "int64";
    case Encoding::UInt64: return "uint64";
    case Encoding::Float32: return "float32";
    case Encoding::Float64: break;
    }
    return "float64";
}

int encoding_registers(Encoding e) {
    switch (e) {
    case Encoding::Int16:
    case Encoding::UInt16: return 1;
    case Encoding::Int32:
    case Encoding::UInt32:
    case Encoding::Float32: return 2;
    case Encoding::Int64:
    case Encoding::UInt64:
    case Encoding::Float64: break;
    }
    return 4;
}

// The scaled flag changes the choice for a REAL or LREAL only: with a scale it becomes a 16-bit
// integer, so 21.5 with scale 10 travels as 215. One-byte integers still take a whole register.
// False means that the kind has no register form, and *out is then left unset.
bool default_encoding(const TypeInfo &type, bool scaled, Encoding *out) {
    switch (type.kind) {
    case Kind::Bool: *out = Encoding::UInt16; return true;
    case Kind::Int:
        *out = type.size <= 2 ? Encoding::Int16 : type.size <= 4 ? Encoding::Int32 : Encoding::Int64;
        return true;
    case Kind::UInt:
        *out = type.size <= 2 ? Encoding::UInt16 : type.size <= 4 ? Encoding::UInt32 : Encoding::UInt64;
        return true;
    case Kind::Real:
        *out = scaled ? Encoding::Int16 : type.size == 4 ? Encoding::Float32 : Encoding::Float64;
        return true;
    case Kind::Time: *out = Encoding::Int16; return true;
    // Seconds (x scale): since 1970 for a date, of the day for a time of day.
    case Kind::Date:
    case Kind::DateTime: *out = Encoding::Int64; return true;
    case Kind::TimeOfDay: *out = Encoding::Int32; return true;
    case Kind::String:
    case Kind::Raw: break;
    }
    return false;
}

const char *table_name(ModbusTable t) {
    switch (t) {
    case ModbusTable::Coil: return "coil";
    case ModbusTable::DiscreteInput: return "discrete";
    case ModbusTable::HoldingRegister: return "holding";
    case ModbusTable::InputRegister: break;
    }
    return "input";
}

// The entries must be sorted. Only an entry's first address matches: for a value of two registers
// at 6, asking for 7 gives -1. The index holds until the entries change.
int ModbusMap::find(ModbusTable table, uint16_t address) const {
    auto it = std::lower_bound(entries.begin(), entries.end(), std::make_pair(table, address),
                               [](const ModbusEntry &e, const std::pair<ModbusTable, uint16_t> &k) {
                                   return e.table != k.first ? e.table < k.first : e.address < k.second;
                               });
    // lower_bound gives the first entry not before the key, which may belong to another address or
    // table, so equality is tested here.
    if (it == entries.end() || it->table != table || it->address != address) return -1;
    return static_cast<int>(it - entries.begin());
}

namespace {

// Where a located variable sits: %IX a.b a coil and %QX a.b a discrete
// input at bit 8a + b (%MX a.b a coil at 32768 + 8a + b); %I B/W/D/L n a
// holding register and %Q B/W/D/L n an input register, at n for a byte or
// a word, 2n for a double word, 4n for a long word; %M B/W/D/L a holding
// register at 32768 + that. Inputs are writable and outputs read-only, as
// for the unlocated ones. The width in registers follows the size letter
// (B and W one, D two, L four). False for a form not given an address.
bool located_slot(const std::string &location, ModbusTable *table, uint32_t *address, int *width) {
    // Three characters at least, so that location[2] can be read below.
    if (location.size() < 3 || location[0] != '%') return false;
    char area = location[1];
    size_t i = 2;
    char size = 'X';
    if (std::string("XBWDL").find(location[i]) != std::string::npos) size = location[i++];
    // Digits gather in the last part and a dot opens a new one: "%IX1.3" gives the parts 1 and 3.
    std::vector<uint32_t> parts(1, 0);
    for (; i < location.size(); ++i) {
        char c = location[i];
        if (c == '.') {
            parts.push_back(0);
        } else if (c >= '0' && c <= '9') {
            // Testing before the multiplication holds a part to 1000009 at most, so neither the
            // factor 8 for bits nor 4 for long words can overflow 32 bits further down.
            if (parts.back() > 100000) return false;
            parts.back() = parts.back() * 10 + uint32_t(c - '0');
        } else {
            return false;
        }
    }
    uint32_t base = area == 'M' ? 32768 : 0;
    if (size == 'X') {
        // With a dot the second part is a bit number from 0 to 7: %IX1.3 is address 11 and %MX2.1
        // is 32768 + 17 = 32785. Without a dot the single number is the address itself, so %IX5 is
        // 5.
        if (parts.size() > 2 || (parts.size() == 2 && parts[1] > 7)) return false;
        *address = base + (parts.size() == 2 ? 8 * parts[0] + parts[1] : parts[0]);
        *table = area == 'Q' ? ModbusTable::DiscreteInput : ModbusTable::Coil;
        *width = 1;
    } else {
        // The number counts units of the given size: %QD3 is two registers wide and starts at
        // input register 6, and %MW10 is holding register 32778.
        if (parts.size() != 1) return false;
        *width = size == 'D' ? 2 : size == 'L' ? 4 : 1;
        *address = base + parts[0] * uint32_t(*width);
        *table = area == 'Q' ? ModbusTable::InputRegister : ModbusTable::HoldingRegister;
    }
    // The last register may be 65535 at most, so the caller can narrow the address to 16 bits
    // without loss.
    return *address + uint32_t(*width) <= 65536;
}

// The encoding of a value of type over width registers: integers with
// their type's sign, REAL and LREAL as floats, times as signed integers.
bool encoding_for_width(const TypeInfo &type, int width, Encoding *out) {
    // Strings and raw types are not refused here; they would come out as signed integers, so
    // default_modbus_map tests for them itself.
    bool is_float = type.kind == Kind::Real;
    bool is_unsigned = type.kind == Kind::UInt || type.kind == Kind::Bool;
    switch (width) {
    // One register is too narrow for a REAL or LREAL, so the result is false although *out has
    // been set.
    case 1: *out = is_unsigned ? Encoding::UInt16 : Encoding::Int16; return !is_float;
    case 2: *out = is_float ? Encoding::Float32 : is_unsigned ? Encoding::UInt32 : Encoding::Int32; return true;
    case 4: *out = is_float ? Encoding::Float64 : is_unsigned ? Encoding::UInt64 : Encoding::Int64; return true;
    default: return false;
    }
}

bool overlaps(const ModbusMap &map, const ModbusEntry &e) {
    for (const ModbusEntry &o : map.entries)
        if (o.table == e.table && o.address < e.address + e.width() && e.address < o.address + o.width()) return true;
    return false;
}

}  // namespace

ModbusMap default_modbus_map(const VarList &list) {
    ModbusMap map;
    // Located variables first, at the addresses their locations give.
    uint32_t next[4] = {0, 0, 0, 0};
    for (size_t i = 0; i < list.vars.size(); ++i) {
        const Variable &v = list.vars[i];
        ModbusEntry e;
        uint32_t address = 0;
        int width = 1;
        // A located variable that is skipped in this loop stays out of the map, since the second
        // loop takes only variables without a location.
        if (v.location.empty() || !located_slot(v.location, &e.table, &address, &width)) continue;
        // For a register table this condition also fills in e.encoding through encoding_for_width,
        // so it must come before misfit reads the encoding.
        if (table_of_bits(e.table) ? v.type.kind != Kind::Bool
                                   : !encoding_for_width(v.type, width, &e.encoding) ||
                                         v.type.kind == Kind::String || v.type.kind == Kind::Raw)
            continue;
        e.address = static_cast<uint16_t>(address);
        e.var = static_cast<int>(i);
        // A four-byte integer located at %IW3, for instance, gets a one-register encoding that
        // cannot hold all its values, and is left out.
        if (!table_of_bits(e.table) && !misfit(e, v).empty()) continue;
        if (overlaps(map, e)) continue;  // the first in row order keeps the place
        map.entries.push_back(e);
        // next keeps the first address after the located entries of each table. If %M counted too,
        // one variable there would push the unlocated ones above 32768.
        if (address < 32768)  // the %I and %Q areas; %M lies above
            next[int(e.table)] = std::max(next[int(e.table)], address + uint32_t(e.width()));
    }
    // Then BOOL and 16-bit inputs and outputs without a location, in row
    // order after the located ones of their table.
    for (size_t i = 0; i < list.vars.size(); ++i) {
        const Variable &v = list.vars[i];
        bool bit = v.type.kind == Kind::Bool;
        bool word = v.size == 2 && (v.type.kind == Kind::Int || v.type.kind == Kind::UInt);
        // Wider integers, REALs, times and strings without a location are not mapped by default,
        // nor are internal variables.
        if (!v.location.empty() || v.direction == Direction::Internal || (!bit && !word)) continue;
        ModbusTable t = v.direction == Direction::Input ? (bit ? ModbusTable::Coil : ModbusTable::HoldingRegister)
                                                        : (bit ? ModbusTable::DiscreteInput : ModbusTable::InputRegister);
        // The table is full once next reaches 65536; further variables for it are dropped without
        // a message, while the other tables go on filling.
        if (next[int(t)] > 65535) continue;
        ModbusEntry e;
        e.table = t;
        e.address = static_cast<uint16_t>(next[int(t)]++);
        e.var = static_cast<int>(i);
        // The variable is a BOOL or has two bytes, so the encoding takes one register. That is why
        // next moves on by just one.
        default_encoding(v.type, false, &e.encoding);
        map.entries.push_back(e);
    }
    // Entries were appended in row order, so they must be sorted before find can search them.
    sort_entries(&map);
    return map;
}

// The first error ends the load with its line number in the message. The map is built locally and
// moved to *out at the very end, so a failed load leaves the caller's map as it was.
bool load_modbus_map(const std::string &path, const VarList &list, ModbusMap *out, std::string *error) {
    std::ifstream in(path);
    if (!in) {
        *error = "cannot read the Modbus map " + path;
        return false;
    }
    ModbusMap map;
    std::vector<int> line_of;  // line of each entry, for duplicate messages
    std::string line;
    int lineno = 0;
    while (std::getline(in, line)) {
        ++lineno;
        std::string where = path + ":" + std::to_string(lineno) + ": ";
        size_t hash = line.find('#');
        // A '#' starts a comment anywhere in the line, not only at its beginning.
        if (hash != std::string::npos) line.erase(hash);
        std::istringstream words(line);
        std::vector<std::string> w;
        for (std::string s; words >> s;) w.push_back(s);
        if (w.empty()) continue;
        // Three words are required, and at most four options can follow: encoding, scale, word
        // order and readonly.
        if (w.size() < 3 || w.size() > 7) {
            *error = where + "expected TABLE ADDRESS NAME [ENCODING] [SCALE] [WORD ORDER] [readonly]";
            return false;
        }
        ModbusEntry e;
        if (!parse_table(w[0], &e.table)) {
            *error = where + "unknown table '" + w[0] + "' (coil, discrete, holding or input)";
            return false;
        }
        if (!parse_u16(w[1], &e.address)) {
            *error = where + "address '" + w[1] + "' is not a number from 0 to 65535";
            return false;
        }
        std::string why;
        e.var = resolve_name(list, w[2], &why);
        if (e.var < 0) {
            *error = where + why;
            return false;
        }
        bool scaled = false, encoded = false, ordered = false;
        // The options may come in any order, except that readonly must be the last word. Each
        // parser writes straight into the entry; a repeated option overwrites the earlier one, but
        // the load then fails, so the second value is never used.
        for (size_t k = 3; k < w.size(); ++k) {
            bool ok = true;
            if (w[k] == "readonly") {
                ok = k + 1 == w.size();
                e.readonly = ok;
            } else if (parse_encoding(w[k], &e.encoding)) {
                ok = !encoded;
                encoded = true;
            } else if (w[k] == "high-first" || w[k] == "low-first") {
                ok = !ordered;
                ordered = true;
                e.low_word_first = w[k] == "low-first";
            } else if (parse_scale(w[k], &e.scale)) {
                ok = !scaled;
                scaled = true;
            } else {
                ok = false;
            }
            if (!ok) {
                *error = where + "'" + w[k] +
                         "' is neither a scale (a number other than 0), an encoding (int16, uint16, int32, uint32, "
                         "int64, uint64, float32, float64), a word order (high-first, low-first) nor a last readonly";
                return false;
            }
        }
        // The scale and encoding were already stored in the entry, so the flags are what tells
        // that the line gave them.
        if (table_of_bits(e.table) && (scaled || encoded || ordered)) {
            *error = where + "a " + table_name(e.table) + " is a bit and takes no scale, encoding or word order";
            return false;
        }
        if (e.readonly && !table_writable(e.table)) {
            *error = where + std::string("a ") + table_name(e.table) + " is read-only anyway";
            return false;
        }
        const Variable &v = list.vars[size_t(e.var)];
        if (table_of_bits(e.table)) {
            if (v.type.kind != Kind::Bool) {
                *error = where + short_name(v.name) + " is " + v.type_name + "; a " + table_name(e.table) +
                         " holds a BOOL";
                return false;
            }
        } else {
            Encoding natural;
            // This fails for strings and raw types, the same kinds for which misfit returns its
            // text about what a register holds, so the message always has an ending.
            if (!default_encoding(v.type, scaled, &natural)) {
                *error = where + short_name(v.name) + " is " + misfit(e, v);
                return false;
            }
            // An encoding given in the file wins over the natural one, even with a scale: a REAL
            // with scale 10 and float32 stays a float. The width depends on this choice, so the
            // checks below must follow it.
            if (!encoded) e.encoding = natural;
            if (ordered && e.width() == 1) {
                *error = where + "a word order needs a value of two or four registers, not " + encoding_name(e.encoding);
                return false;
            }
            if (std::string m = misfit(e, v); !m.empty()) {
                *error = where + short_name(v.name) + ": " + m;
                return false;
            }
            // An int32 at 65534 just fits, taking 65534 and 65535; at 65535 it is refused.
            if (int(e.address) + e.width() > 65536) {
                *error = where + std::string(encoding_name(e.encoding)) + " at " + std::to_string(e.address) +
                         " runs past register 65535";
                return false;
            }
        }
        for (size_t k = 0; k < map.entries.size(); ++k) {
            const ModbusEntry &o = map.entries[k];
            // Two half-open spans are apart when one ends at or before the other's start. What
            // gets past this test shares at least one address in the same table.
            if (o.table != e.table || o.address + o.width() <= e.address || e.address + e.width() <= o.address)
                continue;
            *error = where + table_name(e.table) + " " + std::to_string(e.address) +
                     (o.address == e.address ? std::string(" is already mapped on line ")
                                             : std::string(" overlaps the mapping on line ")) +
                     std::to_string(line_of[k]);
            return false;
        }
        map.entries.push_back(e);
        // line_of runs parallel to map.entries by index, so the entries must not be sorted before
        // the last line has been checked.
        line_of.push_back(lineno);
    }
    // A file holding nothing but comments is an error, whereas the default map may well be empty.
    if (map.entries.empty()) {
        *error = "the Modbus map " + path + " maps nothing";
        return false;
    }
    sort_entries(&map);
    *out = std::move(map);
    return true;
}

std::string format_modbus_map(const ModbusMap &map, const VarList &list) {
    std::string text;
    char line[160];
    std::snprintf(line, sizeof line, "%-9s %7s  %-35s %-6s %s\n", "table", "address", "variable", "type", "access");
    text += line;
    for (const ModbusEntry &e : map.entries) {
        // e.var is an index into the list, so this must be the list that the map was built from.
        const Variable &v = list.vars[size_t(e.var)];
        std::string access = table_writable(e.table) && !e.readonly ? "read/write" : "read";
        if (!table_of_bits(e.table)) {
            access += std::string(", ") + encoding_name(e.encoding);
            // The word order is printed only for values of more than one register, where it makes
            // a difference.
            if (e.width() > 1) access += e.low_word_first ? " low-first" : " high-first";
        }
        if (e.scale != 1.0) {
            char s[40];
            std::snprintf(s, sizeof s, ", scale %g", e.scale);
            access += s;
        }
        std::snprintf(line, sizeof line, "%-9s %7u  %-35s %-6s %s\n", table_name(e.table), unsigned(e.address),
                      short_name(v.name).c_str(), v.type_name.c_str(), access.c_str());
        text += line;
    }
    if (map.entries.empty()) text += "(nothing mapped)\n";
    return text;
}

// The value is multiplied by the scale, checked against the encoding and split into words. regs
// needs room for encoding_registers(e.encoding) words, and nothing is written to it when the value
// does not fit.
bool registers_of(const ModbusEntry &e, const TypeInfo &type, const Value &v, uint16_t *regs) {
    uint64_t bits = 0;
    if (float_encoding(e.encoding)) {
        // An IEEE value as it is (NaN included); only a finite number
        // beyond float32's range does not fit.
        double x = value_as_number(type, v) * e.scale;
        if (e.encoding == Encoding::Float32) {
            if (std::isfinite(x) && std::fabs(x) > double(std::numeric_limits<float>::max())) return false;
            float f = static_cast<float>(x);
            uint32_t b32;
            std::memcpy(&b32, &f, 4);
            bits = b32;
        } else {
            std::memcpy(&bits, &x, 8);
        }
    } else if (integral(type) && e.scale == 1.0) {
        // Exact: 64-bit values never pass through a double.
        bool negative = type.kind == Kind::Int && v.i < 0;
        // Negating in unsigned arithmetic also works for the smallest 64-bit integer, whose
        // magnitude 2^63 no signed 64-bit value can hold.
        uint64_t magnitude = type.kind == Kind::Int ? (negative ? 0 - uint64_t(v.i) : uint64_t(v.i))
                             : type.kind == Kind::UInt ? v.u
                                                       : uint64_t(v.b ? 1 : 0);
        int value_bits = encoding_bits(e.encoding) - (signed_encoding(e.encoding) ? 1 : 0);
        uint64_t limit = value_bits >= 64 ? ~uint64_t(0) : (uint64_t(1) << value_bits) - 1;
        // A signed encoding reaches one further below zero than above it, hence the magnitude less
        // one. For int16 the limit is 32767: -32768 gives 32767 and passes, -32769 gives 32768 and
        // is refused.
        if (negative ? !signed_encoding(e.encoding) || magnitude - 1 > limit : magnitude > limit) return false;
        bits = mask(e.encoding, negative ? 0 - magnitude : magnitude);
    } else {
        // Rounding comes before the range test, so the number tested is the one stored. Halves go
        // away from zero: 2.5 becomes 3 and -2.5 becomes -3.
        double x = std::round(value_as_number(type, v) * e.scale);
        // NaN fails both comparisons.
        if (!(x >= encoding_low(e.encoding) && x < encoding_end(e.encoding))) return false;
        // Converting a negative double straight to an unsigned type is undefined, so it goes
        // through int64_t. Positive values go directly, since a uint64 may exceed the int64_t
        // range.
        bits = mask(e.encoding, x < 0 ? uint64_t(static_cast<int64_t>(x)) : static_cast<uint64_t>(x));
    }
    split(e, bits, regs);
    return true;
}

bool bytes_of_bit(const TypeInfo &type, bool bit, std::vector<uint8_t> *bytes) {
    // Coils and discrete inputs carry BOOLs only, the same rule that both ways of building a map
    // apply.
    if (type.kind != Kind::Bool) return false;
    put_le(bytes, bit ? 1 : 0, type.size);
    return true;
}

bool bytes_of_registers(const ModbusEntry &e, const TypeInfo &type, const uint16_t *regs,
                        std::vector<uint8_t> *bytes) {
    // The reverse of registers_of: the words are joined, decoded by the encoding and divided by
    // the scale, then tested against the type. Bytes are put only after the tests have passed.
    const uint64_t bits = join(e, regs);
    const int n = encoding_bits(e.encoding);
    double x = 0;
    if (float_encoding(e.encoding)) {
        if (e.encoding == Encoding::Float32) {
            uint32_t b32 = static_cast<uint32_t>(bits);
            float f;
            std::memcpy(&f, &b32, 4);
            x = f;
        } else {
            std::memcpy(&x, &bits, 8);
        }
        // A NaN or an infinity in the registers survives this division and is refused below,
        // although registers_of sends such values out unchanged.
        x /= e.scale;
    } else {
        // The register value, sign-extended for a signed encoding.
        bool negative = signed_encoding(e.encoding) && ((bits >> (n - 1)) & 1);
        // For int16 the bits 0xFFFB become 64 bits that read as -5. At 64 bits there is nothing to
        // extend, and the shift would be undefined.
        uint64_t raw = negative && n < 64 ? bits | (~uint64_t(0) << n) : bits;
        if (integral(type) && e.scale == 1.0) {
            // Exact, for 64-bit values too.
            if (type.kind == Kind::Bool) {
                // A BOOL takes only 0 and 1. A register of -1 in a signed encoding is refused too,
                // as its extended form is a huge unsigned number.
                if (raw > 1) return false;
                put_le(bytes, raw, type.size);
                return true;
            }
            uint64_t magnitude = negative ? 0 - raw : raw;
            int value_bits = int(8 * type.size) - (type.kind == Kind::Int ? 1 : 0);
            uint64_t limit = value_bits >= 64 ? ~uint64_t(0) : (uint64_t(1) << value_bits) - 1;
            // For a one-byte signed type the limit is 127: -128 passes, as 128 - 1 is 127, while
            // 128 is refused. A negative number never fits an unsigned type.
            if (negative ? type.kind != Kind::Int || magnitude - 1 > limit : magnitude > limit) return false;
            put_le(bytes, raw, type.size);
            return true;
        }
        // A register of 215 with scale 10 gives 21.5. A double holds integers exactly only up to
        // 2^53, which is why unscaled integers have left by the exact path above.
        x = (negative ? double(static_cast<int64_t>(raw)) : double(raw)) / e.scale;
    }
    // Out of range or not a number: refused, never stored.
    if (!std::isfinite(x)) return false;
    // Float encodings, scaled integers, and types that are not integers arrive here, with x in the
    // variable's own unit.
    switch (type.kind) {
    case Kind::Bool:
        if (x != 0.0 && x != 1.0) return false;
        put_le(bytes, x != 0.0, type.size);
        return true;
    case Kind::Int:
    case Kind::UInt: {
        double r = std::round(x);
        // The rounded number is tested, not x itself: 127.6 becomes 128 and is refused for a
        // one-byte signed type. The test must precede the casts, which are undefined out of range.
        if (!(r >= type_low(type) && r < type_end(type))) return false;
        put_le(bytes, r < 0 ? uint64_t(static_cast<int64_t>(r)) : static_cast<uint64_t>(r), type.size);
        return true;
    }
    case Kind::Real:
        if (type.size == 4 && std::fabs(x) > double(std::numeric_limits<float>::max())) return false;
        put_real(bytes, x, type.size);
        return true;
    case Kind::Time: {
        // Seconds to the TimeSpec form, whose seconds are 32-bit;
        // nanoseconds kept with the sign of the seconds as the library's
        // TIME arithmetic does.
        double ns = std::round(x * 1e9);
        // The bound is 2^31 seconds in nanoseconds. An x so large that the product overflows to
        // infinity fails here as well.
        if (!(std::fabs(ns) < 2147483648e9)) return false;
        put_time(bytes, static_cast<int64_t>(ns));
        return true;
    }
    case Kind::Date:
    case Kind::TimeOfDay:
    case Kind::DateTime: {
        // Seconds to 64-bit nanoseconds; a DATE is whole days, a
        // TIME_OF_DAY within its day.
        constexpr double kDayNs = 86400e9;
        double ns = std::round(x * 1e9);
        // The bound lies just below 2^63, about 9.223e18, so the cast to int64_t cannot overflow.
        if (!(std::fabs(ns) < 9.2e18)) return false;
        // 86399 seconds are accepted, 86400 would be the next day and are refused.
        if (type.kind == Kind::TimeOfDay && !(ns >= 0 && ns < kDayNs)) return false;
        // 172800 seconds are two whole days and pass, 90000 do not. Days before 1970 pass too, as
        // fmod gives a zero for negative multiples.
        if (type.kind == Kind::Date && std::fmod(ns, kDayNs) != 0) return false;
        put_le(bytes, uint64_t(static_cast<int64_t>(ns)), type.size);
        return true;
    }
    case Kind::String:
    case Kind::Raw: break;
    }
    return false;
}

}  // namespace host
