// Value codec of the host: the value types of the type codes, parsing of IEC
// literals for forcing, decoding and encoding of cell values and the text
// forms shown and recorded. Pure functions, used by any host thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace host {

// Date, TimeOfDay and DateTime hold signed 64-bit nanoseconds (since
// 1970-01-01, since midnight, since 1970-01-01 00:00:00) in Value::i.
enum class Kind { Bool, Int, UInt, Real, Time, String, Raw, Date, TimeOfDay, DateTime };

struct TypeInfo {
    Kind kind = Kind::Raw;
    uint32_t size = 0;  // bytes of the value in memory (STRING: 127)
    bool bits = false;  // UInt of a bit string (BYTE, WORD, DWORD, LWORD): shown as 16#...
};

// Type of a type code of the variable table (its base decides); a code
// above 59 gives Kind::Raw of size 0 (shown as bytes, not forceable).
TypeInfo type_from_code(uint32_t code);

// Type of a type name with its value size, for lists that give no usable
// code; unknown names give Kind::Raw. WORD, BYTE, DWORD and LWORD are read
// as unsigned integers shown in decimal, as older lists meant them.
TypeInfo type_from_name(const std::string &type_name, uint32_t size);

// One decoded value.
struct Value {
    bool b = false;
    int64_t i = 0;     // Int; Date, TimeOfDay, DateTime in nanoseconds
    uint64_t u = 0;    // UInt, Raw (up to 8 bytes)
    double r = 0.0;    // Real
    int32_t sec = 0;   // Time
    int32_t nsec = 0;  // Time
    std::string s;     // String; Raw bytes
};

// Parses an IEC literal of the type into its in-memory bytes: TRUE/FALSE;
// integers with an optional sign, 2#/8#/16# base and type prefix (INT#-5,
// WORD#16#FF); reals (1.5, -2.0E3); T#1s500ms; D#2024-01-31;
// TOD#12:30:00.5; DT#2024-01-31-12:30:00; 'text' or "text". False with a
// message when it is malformed or out of the type's range: a value is
// never truncated to fit.
bool parse_literal(const TypeInfo &type, const std::string &text, std::vector<uint8_t> *bytes,
                   std::string *error);

// Decodes one value from a debug sample at data[0..avail); returns the
// bytes consumed (STRING: length + 1) or 0 when the sample is too short.
// A cell's value (STRING: 127 bytes) decodes the same way.
size_t decode_value(const TypeInfo &type, const uint8_t *data, size_t avail, Value *out);

// The in-memory bytes of a value of the type (STRING: 127 bytes), the
// inverse of decode_value; replaces *bytes. A STRING longer than 126
// characters is cut at 126.
void encode_value(const TypeInfo &type, const Value &v, std::vector<uint8_t> *bytes);

// IEC literal of a value: TRUE, -42, 16#00FF, 1.5, T#1s500ms, D#2024-01-31,
// TOD#12:30:00.5, DT#2024-01-31-12:30:00, 'text'.
std::string format_value(const TypeInfo &type, const Value &v);
// Number for recorders: BOOL 0/1, integers, REAL, TIME and TIME_OF_DAY in
// seconds, DATE and DATE_AND_TIME in seconds since 1970-01-01.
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
