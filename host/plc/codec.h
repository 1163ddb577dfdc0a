// Value codec of the host: the value types of the variable list, parsing of
// IEC literals for forcing, decoding of debug samples and the text forms
// shown and recorded. Pure functions, used by any host thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace host {

enum class Kind { Bool, Int, UInt, Real, Time, String, Raw };

struct TypeInfo {
    Kind kind = Kind::Raw;
    uint32_t size = 0;  // bytes of the value in memory (STRING: 127)
};

// Type of a type name of the variable list with its value size; unknown
// names give Kind::Raw (shown as bytes, not forceable).
TypeInfo type_from_name(const std::string &type_name, uint32_t size);

// One decoded value.
struct Value {
    bool b = false;
    int64_t i = 0;     // Int
    uint64_t u = 0;    // UInt, Raw (up to 8 bytes)
    double r = 0.0;    // Real
    int32_t sec = 0;   // Time
    int32_t nsec = 0;  // Time
    std::string s;     // String; Raw bytes
};

// Parses an IEC literal (TRUE/FALSE, integers with optional 2#/8#/16#
// base and type prefix, T#1s500ms, 'text' or "text") into the in-memory
// bytes of the type. False with a message when it is malformed or does not
// fit the type.
bool parse_literal(const TypeInfo &type, const std::string &text, std::vector<uint8_t> *bytes,
                   std::string *error);

// Decodes one value from a debug sample at data[0..avail); returns the
// bytes consumed (STRING: length + 1) or 0 when the sample is too short.
size_t decode_value(const TypeInfo &type, const uint8_t *data, size_t avail, Value *out);

// IEC text of a value: TRUE, 42, T#1s500ms, 'text'.
std::string format_value(const TypeInfo &type, const Value &v);
// Number for recorders: BOOL 0/1, integers, TIME in seconds.
double value_as_number(const TypeInfo &type, const Value &v);

// In-memory bytes of a value: an integer of size bytes little-endian, a
// REAL (size 4) or LREAL (size 8), a TIME of ns nanoseconds (seconds and
// nanoseconds, both with the sign of the time). Each replaces *bytes.
void put_le(std::vector<uint8_t> *bytes, uint64_t v, uint32_t size);
void put_real(std::vector<uint8_t> *bytes, double v, uint32_t size);
void put_time(std::vector<uint8_t> *bytes, int64_t ns);
// The little-endian integer of the first size bytes (at most 8) at p.
uint64_t get_le(const uint8_t *p, uint32_t size);

// Time of a TIME value in nanoseconds.
inline int64_t time_ns(const Value &v) { return int64_t(v.sec) * 1000000000 + v.nsec; }

}  // namespace host
