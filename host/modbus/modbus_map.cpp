// The Modbus register map: default map, map files and value conversion.
#include "modbus/modbus_map.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace host {

namespace {

bool is_signed(const TypeInfo &t) { return t.kind == Kind::Int || t.kind == Kind::Real || t.kind == Kind::Time; }

// Types a register can carry: numbers and TIME (counted in seconds, as the
// recordings count them), and BOOL as 0/1.
bool register_type(const TypeInfo &t) {
    return t.kind == Kind::Bool || t.kind == Kind::Int || t.kind == Kind::UInt || t.kind == Kind::Real ||
           t.kind == Kind::Time;
}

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
    if (s.empty() || *end != '\0' || !std::isfinite(v) || v == 0.0) return false;
    *out = v;
    return true;
}

}  // namespace

bool parse_u16(const std::string &s, uint16_t *out) {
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

const char *table_name(ModbusTable t) {
    switch (t) {
    case ModbusTable::Coil: return "coil";
    case ModbusTable::DiscreteInput: return "discrete";
    case ModbusTable::HoldingRegister: return "holding";
    case ModbusTable::InputRegister: break;
    }
    return "input";
}

int ModbusMap::find(ModbusTable table, uint16_t address) const {
    auto it = std::lower_bound(entries.begin(), entries.end(), std::make_pair(table, address),
                               [](const ModbusEntry &e, const std::pair<ModbusTable, uint16_t> &k) {
                                   return e.table != k.first ? e.table < k.first : e.address < k.second;
                               });
    if (it == entries.end() || it->table != table || it->address != address) return -1;
    return static_cast<int>(it - entries.begin());
}

ModbusMap default_modbus_map(const VarList &list) {
    ModbusMap map;
    uint16_t next[4] = {0, 0, 0, 0};
    for (size_t i = 0; i < list.vars.size(); ++i) {
        const Variable &v = list.vars[i];
        bool bit = v.type.kind == Kind::Bool;
        bool word = v.size == 2 && (v.type.kind == Kind::Int || v.type.kind == Kind::UInt);
        if (v.direction == Direction::Internal || (!bit && !word)) continue;
        ModbusTable t = v.direction == Direction::Input ? (bit ? ModbusTable::Coil : ModbusTable::HoldingRegister)
                                                        : (bit ? ModbusTable::DiscreteInput : ModbusTable::InputRegister);
        ModbusEntry e;
        e.table = t;
        e.address = next[int(t)]++;
        e.var = static_cast<int>(i);
        map.entries.push_back(e);
    }
    sort_entries(&map);
    return map;
}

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
        if (hash != std::string::npos) line.erase(hash);
        std::istringstream words(line);
        std::vector<std::string> w;
        for (std::string s; words >> s;) w.push_back(s);
        if (w.empty()) continue;
        if (w.size() < 3 || w.size() > 5) {
            *error = where + "expected TABLE ADDRESS NAME [SCALE] [readonly]";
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
        for (size_t k = 3; k < w.size(); ++k) {
            if (w[k] == "readonly" && k + 1 == w.size()) {
                e.readonly = true;
            } else if (k == 3 && parse_scale(w[k], &e.scale)) {
                if (table_of_bits(e.table)) {
                    *error = where + "a " + table_name(e.table) + " is a bit and takes no scale";
                    return false;
                }
            } else {
                *error = where + "'" + w[k] + "' is neither a scale (a number other than 0) nor readonly";
                return false;
            }
        }
        if (e.readonly && !table_writable(e.table)) {
            *error = where + std::string("a ") + table_name(e.table) + " is read-only anyway";
            return false;
        }
        const Variable &v = list.vars[size_t(e.var)];
        if (table_of_bits(e.table) ? v.type.kind != Kind::Bool : !register_type(v.type)) {
            *error = where + short_name(v.name) + " is " + v.type_name + "; a " + table_name(e.table) +
                     (table_of_bits(e.table) ? " holds a BOOL" : " holds a BOOL, an integer, a REAL or a TIME");
            return false;
        }
        for (size_t k = 0; k < map.entries.size(); ++k)
            if (map.entries[k].table == e.table && map.entries[k].address == e.address) {
                *error = where + table_name(e.table) + " " + std::to_string(e.address) + " is already mapped on line " +
                         std::to_string(line_of[k]);
                return false;
            }
        map.entries.push_back(e);
        line_of.push_back(lineno);
    }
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
        const Variable &v = list.vars[size_t(e.var)];
        std::string access = table_writable(e.table) && !e.readonly ? "read/write" : "read";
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

uint16_t register_of(const TypeInfo &type, const Value &v, double scale) {
    double x = std::round(value_as_number(type, v) * scale);
    if (is_signed(type)) {
        x = std::clamp(x, -32768.0, 32767.0);
        return static_cast<uint16_t>(static_cast<int16_t>(x));
    }
    return static_cast<uint16_t>(std::clamp(x, 0.0, 65535.0));
}

bool bytes_of_bit(const TypeInfo &type, bool bit, std::vector<uint8_t> *bytes) {
    if (type.kind != Kind::Bool) return false;
    put_le(bytes, bit ? 1 : 0, type.size);
    return true;
}

bool bytes_of_register(const TypeInfo &type, uint16_t reg, double scale, std::vector<uint8_t> *bytes) {
    double x = (is_signed(type) ? double(static_cast<int16_t>(reg)) : double(reg)) / scale;
    switch (type.kind) {
    case Kind::Bool:
        if (x != 0.0 && x != 1.0) return false;
        put_le(bytes, x != 0.0, type.size);
        return true;
    case Kind::Int: {
        double r = std::round(x);
        double lim = std::ldexp(1.0, int(8 * type.size) - 1);
        if (r < -lim || r >= lim) return false;
        put_le(bytes, static_cast<uint64_t>(static_cast<int64_t>(r)), type.size);
        return true;
    }
    case Kind::UInt: {
        double r = std::round(x);
        if (r < 0 || r >= std::ldexp(1.0, int(8 * type.size))) return false;
        put_le(bytes, static_cast<uint64_t>(r), type.size);
        return true;
    }
    case Kind::Real:
        put_real(bytes, x, type.size);
        return true;
    case Kind::Time:
        // Seconds to the TimeSpec form, nanoseconds kept with the sign of
        // the seconds as the library's TIME arithmetic does.
        put_time(bytes, static_cast<int64_t>(std::round(x * 1e9)));
        return true;
    case Kind::String:
    case Kind::Raw: break;
    }
    return false;
}

}  // namespace host
