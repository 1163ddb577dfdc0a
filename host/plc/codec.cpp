// Value codec: IEC literals to bytes, sample bytes to values, values to
// text. Values are little-endian in memory, as on every target the library
// is built for.
#include "plc/codec.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace host {

namespace {

std::string upper(std::string s) {
    for (char &c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

std::string trim(const std::string &s) {
    size_t a = 0, b = s.size();
    while (a < b && std::isspace(static_cast<unsigned char>(s[a]))) ++a;
    while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1]))) --b;
    return s.substr(a, b - a);
}

// Drops a "NAME#" type prefix such as WORD#16#FF or SINT#-5 (but not a
// base prefix like 16#FF, which starts with a digit).
std::string strip_type_prefix(const std::string &s) {
    size_t hash = s.find('#');
    if (hash == std::string::npos || hash == 0) return s;
    if (!std::isalpha(static_cast<unsigned char>(s[0]))) return s;
    return s.substr(hash + 1);
}

// Integer literal: optional sign, optional base prefix 2#, 8#, 16#,
// digits with single underscores between them.
bool parse_integer(const std::string &text, bool *negative, uint64_t *magnitude) {
    std::string s = strip_type_prefix(text);
    size_t i = 0;
    *negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) *negative = s[i++] == '-';
    int base = 10;
    size_t hash = s.find('#', i);
    if (hash != std::string::npos) {
        std::string b = s.substr(i, hash - i);
        if (b == "2") base = 2;
        else if (b == "8") base = 8;
        else if (b == "16") base = 16;
        else return false;
        i = hash + 1;
    }
    if (i >= s.size()) return false;
    uint64_t v = 0;
    bool digit_before = false;
    for (; i < s.size(); ++i) {
        char c = s[i];
        if (c == '_') {
            if (!digit_before || i + 1 >= s.size() || s[i + 1] == '_') return false;
            continue;
        }
        int d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
        else return false;
        if (d >= base) return false;
        if (v > (std::numeric_limits<uint64_t>::max() - uint64_t(d)) / uint64_t(base)) return false;
        v = v * uint64_t(base) + uint64_t(d);
        digit_before = true;
    }
    *magnitude = v;
    return digit_before;
}

// TIME literal: T# or TIME# (any case), optional sign, then one or more
// number+unit parts (d, h, m, s, ms, us, ns), the last may have a fraction.
bool parse_time(const std::string &text, int64_t *ns_out) {
    std::string s = upper(text);
    size_t i;
    if (s.rfind("TIME#", 0) == 0) i = 5;
    else if (s.rfind("T#", 0) == 0) i = 2;
    else return false;
    bool negative = false;
    if (i < s.size() && s[i] == '-') {
        negative = true;
        ++i;
    }
    if (i >= s.size()) return false;
    long double total = 0;
    int parts = 0;
    while (i < s.size()) {
        if (s[i] == '_') {
            ++i;
            continue;
        }
        size_t start = i;
        while (i < s.size() && (std::isdigit(static_cast<unsigned char>(s[i])) || s[i] == '.')) ++i;
        if (i == start) return false;
        std::string num = s.substr(start, i - start);
        if (num.find('.') != num.rfind('.') || num.front() == '.' || num.back() == '.') return false;
        size_t ustart = i;
        while (i < s.size() && std::isalpha(static_cast<unsigned char>(s[i]))) ++i;
        std::string unit = s.substr(ustart, i - ustart);
        long double scale;
        if (unit == "D") scale = 86400e9L;
        else if (unit == "H") scale = 3600e9L;
        else if (unit == "M") scale = 60e9L;
        else if (unit == "S") scale = 1e9L;
        else if (unit == "MS") scale = 1e6L;
        else if (unit == "US") scale = 1e3L;
        else if (unit == "NS") scale = 1.0L;
        else return false;
        total += std::strtold(num.c_str(), nullptr) * scale;
        ++parts;
    }
    if (parts == 0) return false;
    // Largest TIME the cell can hold: INT32_MAX seconds and 999999999 ns.
    if (total > 2147483647.999999999e9L) return false;
    *ns_out = static_cast<int64_t>(std::llroundl(negative ? -total : total));
    return true;
}

// STRING literal: 'text' with $ escapes, or "text" taken as it is.
bool parse_string(const std::string &text, std::string *out, std::string *error) {
    if (text.size() < 2 || (text.front() != '\'' && text.front() != '"') || text.back() != text.front()) {
        *error = "a STRING value is written in quotes, such as 'text'";
        return false;
    }
    std::string body = text.substr(1, text.size() - 2);
    std::string r;
    if (text.front() == '"') {
        r = body;
    } else {
        for (size_t i = 0; i < body.size(); ++i) {
            char c = body[i];
            if (c != '$') {
                r += c;
                continue;
            }
            if (++i >= body.size()) {
                *error = "a '$' at the end of the STRING needs a second character";
                return false;
            }
            char e = static_cast<char>(std::toupper(static_cast<unsigned char>(body[i])));
            if (e == '$' || e == '\'' || e == '"') r += body[i];
            else if (e == 'L' || e == 'N') r += '\n';
            else if (e == 'R') r += '\r';
            else if (e == 'T') r += '\t';
            else if (e == 'P') r += '\f';
            else if (std::isxdigit(static_cast<unsigned char>(body[i])) && i + 1 < body.size() &&
                     std::isxdigit(static_cast<unsigned char>(body[i + 1]))) {
                r += static_cast<char>(std::strtol(body.substr(i, 2).c_str(), nullptr, 16));
                ++i;
            } else {
                *error = std::string("unknown escape '$") + body[i] + "' in the STRING";
                return false;
            }
        }
    }
    if (r.size() > 126) {
        *error = "a STRING holds at most 126 characters, this one has " + std::to_string(r.size());
        return false;
    }
    *out = r;
    return true;
}

std::string kind_range(const TypeInfo &t) {
    if (t.kind == Kind::UInt) {
        uint64_t max = t.size >= 8 ? std::numeric_limits<uint64_t>::max() : (uint64_t(1) << (8 * t.size)) - 1;
        return "0.." + std::to_string(max);
    }
    int64_t max = t.size >= 8 ? std::numeric_limits<int64_t>::max() : (int64_t(1) << (8 * t.size - 1)) - 1;
    return std::to_string(-max - 1) + ".." + std::to_string(max);
}

}  // namespace

void put_le(std::vector<uint8_t> *bytes, uint64_t v, uint32_t size) {
    bytes->assign(size, 0);
    for (uint32_t i = 0; i < size && i < 8; ++i) (*bytes)[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint64_t get_le(const uint8_t *p, uint32_t size) {
    uint64_t v = 0;
    for (uint32_t i = 0; i < size && i < 8; ++i) v |= uint64_t(p[i]) << (8 * i);
    return v;
}

void put_real(std::vector<uint8_t> *bytes, double v, uint32_t size) {
    bytes->assign(size, 0);
    if (size == 4) {
        float f = static_cast<float>(v);
        std::memcpy(bytes->data(), &f, 4);
    } else {
        std::memcpy(bytes->data(), &v, 8);
    }
}

void put_time(std::vector<uint8_t> *bytes, int64_t ns) {
    int32_t sec = static_cast<int32_t>(ns / 1000000000);
    int32_t nsec = static_cast<int32_t>(ns % 1000000000);
    bytes->assign(8, 0);
    std::memcpy(bytes->data(), &sec, 4);
    std::memcpy(bytes->data() + 4, &nsec, 4);
}

TypeInfo type_from_name(const std::string &type_name, uint32_t size) {
    std::string n = upper(type_name);
    TypeInfo t;
    t.size = size;
    if (n == "BOOL") t.kind = Kind::Bool;
    else if (n == "SINT" || n == "INT" || n == "DINT" || n == "LINT") t.kind = Kind::Int;
    else if (n == "USINT" || n == "UINT" || n == "UDINT" || n == "ULINT" || n == "BYTE" || n == "WORD" ||
             n == "DWORD" || n == "LWORD")
        t.kind = Kind::UInt;
    else if ((n == "REAL" && size == 4) || (n == "LREAL" && size == 8)) t.kind = Kind::Real;
    else if (n == "TIME" && size == 8) t.kind = Kind::Time;
    else if (n == "STRING" && size == 127) t.kind = Kind::String;
    if ((t.kind == Kind::Int || t.kind == Kind::UInt || t.kind == Kind::Bool) && (size == 0 || size > 8))
        t.kind = Kind::Raw;
    return t;
}

bool parse_literal(const TypeInfo &type, const std::string &raw, std::vector<uint8_t> *bytes,
                   std::string *error) {
    std::string text = trim(raw);
    switch (type.kind) {
        case Kind::Bool: {
            std::string u = upper(strip_type_prefix(text));
            if (u == "TRUE" || u == "1") put_le(bytes, 1, type.size);
            else if (u == "FALSE" || u == "0") put_le(bytes, 0, type.size);
            else {
                *error = "a BOOL is TRUE or FALSE";
                return false;
            }
            return true;
        }
        case Kind::Int:
        case Kind::UInt: {
            bool neg;
            uint64_t mag;
            if (!parse_integer(text, &neg, &mag)) {
                *error = "not an integer literal (examples: 42, -7, 16#FF, 2#1010)";
                return false;
            }
            bool fits;
            uint64_t bits;
            if (type.kind == Kind::UInt) {
                uint64_t max = type.size >= 8 ? std::numeric_limits<uint64_t>::max()
                                              : (uint64_t(1) << (8 * type.size)) - 1;
                fits = (!neg || mag == 0) && mag <= max;
                bits = mag;
            } else {
                uint64_t lim = type.size >= 8 ? (uint64_t(1) << 63) : (uint64_t(1) << (8 * type.size - 1));
                fits = neg ? mag <= lim : mag < lim;
                bits = neg ? ~mag + 1 : mag;
            }
            if (!fits) {
                *error = "does not fit the type (range " + kind_range(type) + ")";
                return false;
            }
            put_le(bytes, bits, type.size);
            return true;
        }
        case Kind::Real: {
            std::string s = strip_type_prefix(text);
            errno = 0;
            char *end = nullptr;
            double d = std::strtod(s.c_str(), &end);
            if (s.empty() || *end != '\0' || errno == ERANGE) {
                *error = "not a real number";
                return false;
            }
            put_real(bytes, d, type.size);
            return true;
        }
        case Kind::Time: {
            int64_t ns;
            if (!parse_time(text, &ns)) {
                *error = "not a TIME literal in range (examples: T#500ms, T#1s250ms, T#2m, T#1.5s)";
                return false;
            }
            put_time(bytes, ns);
            return true;
        }
        case Kind::String: {
            std::string s;
            if (!parse_string(text, &s, error)) return false;
            bytes->assign(127, 0);
            (*bytes)[0] = static_cast<uint8_t>(s.size());
            std::memcpy(bytes->data() + 1, s.data(), s.size());
            return true;
        }
        case Kind::Raw:
            break;
    }
    *error = "values of this type cannot be forced";
    return false;
}

size_t decode_value(const TypeInfo &type, const uint8_t *data, size_t avail, Value *out) {
    if (type.kind == Kind::String) {
        if (avail < 1) return 0;
        size_t n = size_t(data[0]) + 1;
        if (avail < n) return 0;
        out->s.assign(reinterpret_cast<const char *>(data + 1), n - 1);
        return n;
    }
    if (avail < type.size) return 0;
    switch (type.kind) {
        case Kind::Bool: out->b = get_le(data, type.size) != 0; break;
        case Kind::Int: {
            uint64_t u = get_le(data, type.size);
            if (type.size < 8 && (u >> (8 * type.size - 1)) & 1) u |= ~uint64_t(0) << (8 * type.size);
            out->i = static_cast<int64_t>(u);
            break;
        }
        case Kind::UInt: out->u = get_le(data, type.size); break;
        case Kind::Real:
            if (type.size == 4) {
                float f;
                std::memcpy(&f, data, 4);
                out->r = f;
            } else {
                std::memcpy(&out->r, data, 8);
            }
            break;
        case Kind::Time:
            std::memcpy(&out->sec, data, 4);
            std::memcpy(&out->nsec, data + 4, 4);
            break;
        case Kind::Raw: out->s.assign(reinterpret_cast<const char *>(data), type.size); break;
        case Kind::String: break;
    }
    return type.size;
}

std::string format_value(const TypeInfo &type, const Value &v) {
    switch (type.kind) {
        case Kind::Bool: return v.b ? "TRUE" : "FALSE";
        case Kind::Int: return std::to_string(v.i);
        case Kind::UInt: return std::to_string(v.u);
        case Kind::Real: {
            char buf[40];
            std::snprintf(buf, sizeof buf, "%.7g", v.r);
            return buf;
        }
        case Kind::Time: {
            int64_t ns = time_ns(v);
            std::string r = "T#";
            if (ns < 0) {
                r += '-';
                ns = -ns;
            }
            if (ns == 0) return "T#0s";
            static const struct {
                int64_t scale;
                const char *unit;
            } units[] = {{86400000000000, "d"}, {3600000000000, "h"}, {60000000000, "m"}, {1000000000, "s"},
                         {1000000, "ms"},       {1000, "us"},         {1, "ns"}};
            for (const auto &u : units) {
                if (ns >= u.scale) {
                    r += std::to_string(ns / u.scale) + u.unit;
                    ns %= u.scale;
                }
            }
            return r;
        }
        case Kind::String: {
            std::string r = "'";
            for (unsigned char c : v.s) {
                if (c == '\'' || c == '$') {
                    r += '$';
                    r += static_cast<char>(c);
                } else if (c == '\n') r += "$N";
                else if (c == '\r') r += "$R";
                else if (c == '\t') r += "$T";
                else if (c < 0x20 || c >= 0x7F) {
                    char buf[4];
                    std::snprintf(buf, sizeof buf, "$%02X", c);
                    r += buf;
                } else r += static_cast<char>(c);
            }
            return r + "'";
        }
        case Kind::Raw: {
            std::string r = "16#";
            char buf[4];
            for (size_t i = v.s.size(); i-- > 0;) {
                std::snprintf(buf, sizeof buf, "%02X", static_cast<unsigned char>(v.s[i]));
                r += buf;
            }
            return r;
        }
    }
    return "?";
}

double value_as_number(const TypeInfo &type, const Value &v) {
    switch (type.kind) {
        case Kind::Bool: return v.b ? 1.0 : 0.0;
        case Kind::Int: return static_cast<double>(v.i);
        case Kind::UInt: return static_cast<double>(v.u);
        case Kind::Real: return v.r;
        case Kind::Time: return static_cast<double>(time_ns(v)) / 1e9;
        case Kind::String:
        case Kind::Raw: break;
    }
    return 0.0;
}

}  // namespace host
