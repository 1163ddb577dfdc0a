// Value codec: IEC literals to bytes, sample bytes to values, values to
// text. Values are little-endian in memory, as on every target the library
// is built for.
#include "plc/codec.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <limits>

#include "malvik.h"

namespace host {

namespace {

// The cast to unsigned char matters because toupper is undefined for negative values, which a
// plain char above 0x7F can be.
std::string upper(std::string s) {
    for (char &c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// Narrows the half-open range [a, b) from both ends. Text that is empty or all blanks ends with a
// == b and gives an empty string.
std::string trim(const std::string &s) {
    size_t a = 0, b = s.size();
    while (a < b && std::isspace(static_cast<unsigned char>(s[a]))) ++a;
    while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1]))) --b;
    return s.substr(a, b - a);
}

// Drops a "NAME#" type prefix such as WORD#16#FF or SINT#-5 (but not a
// base prefix like 16#FF, which starts with a digit).
std::string strip_type_prefix(const std::string &s) {
    // Only the first '#' is cut, so WORD#16#FF leaves 16#FF with its base prefix for
    // parse_integer. A text with a sign in front, such as -5, does not start with a letter and
    // passes through unchanged.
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
    // The sign stands before the base prefix: -16#10 is read as negative with magnitude 16, while
    // 16#-10 fails later because '-' is no digit.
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
    // Nothing is left after the sign or the base, as in "", "-" or "16#".
    if (i >= s.size()) return false;
    uint64_t v = 0;
    bool digit_before = false;
    for (; i < s.size(); ++i) {
        char c = s[i];
        if (c == '_') {
            // An underscore needs a digit somewhere before it and another character other than '_'
            // right after it. So 1_000 is 1000, while _1, 1_ and 1__0 are refused.
            if (!digit_before || i + 1 >= s.size() || s[i + 1] == '_') return false;
            continue;
        }
        int d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
        else return false;
        // Letters count as digits 10 to 15 whatever the base, so this is what refuses 2#12 and a
        // decimal such as 1A.
        if (d >= base) return false;
        // Tests v * base + d against the 64-bit limit without computing it, since unsigned
        // overflow would wrap silently. In base 10, v = 1844674407370955161 may still take the
        // digit 5, giving 18446744073709551615, but not 6.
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
    // The copy in upper case makes both the prefix and the units below independent of case.
    std::string s = upper(text);
    size_t i;
    if (s.rfind("TIME#", 0) == 0) i = 5;
    else if (s.rfind("T#", 0) == 0) i = 2;
    else return false;
    bool negative = false;
    // Only '-' is taken as a sign; a '+' falls through to the number scan, which finds no digit
    // there and fails.
    if (i < s.size() && s[i] == '-') {
        negative = true;
        ++i;
    }
    if (i >= s.size()) return false;
    // The magnitude is summed without the sign, so that one limit check serves both directions;
    // the sign is applied only at the final rounding.
    long double total = 0;
    int parts = 0;
    while (i < s.size()) {
        // Underscores may separate parts, as in T#1h_30m. Inside a number they fail: 1_000ms reads
        // the number 1 and then finds an empty unit.
        if (s[i] == '_') {
            ++i;
            continue;
        }
        size_t start = i;
        while (i < s.size() && (std::isdigit(static_cast<unsigned char>(s[i])) || s[i] == '.')) ++i;
        if (i == start) return false;
        std::string num = s.substr(start, i - start);
        // Refuses a second '.' and one at either end. Without any '.', find and rfind both give
        // npos and compare equal.
        if (num.find('.') != num.rfind('.') || num.front() == '.' || num.back() == '.') return false;
        size_t ustart = i;
        while (i < s.size() && std::isalpha(static_cast<unsigned char>(s[i]))) ++i;
        // All letters are taken before comparing, so MS is never read as M followed by a stray S.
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
        // Parts simply add up: T#1m30s gives 60e9 + 30e9 = 90e9 ns.
        total += std::strtold(num.c_str(), nullptr) * scale;
        ++parts;
    }
    // Reached with no part when only underscores follow the prefix, as in T#_.
    if (parts == 0) return false;
    // Largest TIME the cell can hold: INT32_MAX seconds and 999999999 ns.
    if (total > 2147483647.999999999e9L) return false;
    *ns_out = static_cast<int64_t>(std::llroundl(negative ? -total : total));
    return true;
}

// STRING literal: 'text' with $ escapes, or "text" taken as it is.
bool parse_string(const std::string &text, std::string *out, std::string *error) {
    // The length is tested first, which keeps front() and back() off an empty text and stops a
    // lone quote from serving as both ends.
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
            // Steps onto the character after the '$'. A '$' that ends the body has none, and
            // indexing on would leave the text.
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
                // Two hex digits make one byte: $41 becomes 'A'. None of the letter escapes L, N,
                // R, T and P is a hex digit, so the order of these tests creates no ambiguity. The
                // extra ++i consumes the second digit and the loop consumes the first.
                r += static_cast<char>(std::strtol(body.substr(i, 2).c_str(), nullptr, 16));
                ++i;
            } else {
                *error = std::string("unknown escape '$") + body[i] + "' in the STRING";
                return false;
            }
        }
    }
    // The limit applies after the escapes are resolved, so $41 counts as one character. With the
    // length byte in front, 126 characters fill the 127-byte cell exactly.
    if (r.size() > 126) {
        *error = "a STRING holds at most 126 characters, this one has " + std::to_string(r.size());
        return false;
    }
    *out = r;
    return true;
}

// ---- Calendar: days since 1970-01-01 in the proleptic Gregorian calendar ----

int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
    // Years are counted from March, so January and February belong to the year before. That puts
    // the leap day at the end of the year, where it cannot shift the months.
    y -= m <= 2;
    // Rounds toward minus infinity, since plain division would put negative years into the wrong
    // 400-year era; yoe then stays within 0..399.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // Day of the year counted from 1 March as 0. The factor 153 / 5 follows the pattern of 31- and
    // 30-day months: 1 January has month index 10 and gives (1530 + 2) / 5 = 306.
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // An era of 400 years has 146097 days, and 719468 moves day 0 from 0000-03-01 to 1970-01-01.
    // For 1970-01-01 itself, era is 4 and doe is 135080, so 584388 + 135080 - 719468 = 0.
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// The inverse of days_from_civil, with the same eras and years that begin in March.
void civil_from_days(int64_t z, int64_t *y, unsigned *m, unsigned *d) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    // Takes out the leap days gathered so far before dividing by 365. For day 0, doe is 135080 and
    // this gives (135080 - 92 + 3 - 0) / 365 = 369.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Month index from March as 0. Indexes 10 and 11 are January and February, which is why the
    // year goes up by one again for them: day 0 gives mp 10, so month 1 of 369 + 1600 + 1 = 1970.
    const unsigned mp = (5 * doy + 2) / 153;
    *d = doy - (153 * mp + 2) / 5 + 1;
    *m = mp < 10 ? mp + 3 : mp - 9;
    *y = static_cast<int64_t>(yoe) + era * 400 + (*m <= 2);
}

// The month must be 1 to 12, as it indexes the table unchecked; parse_date_part tests it before
// calling. By the leap rule 2000 has a 29 February and 1900 has none.
unsigned days_in_month(int64_t y, unsigned m) {
    static const unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return m == 2 && leap ? 29 : days[m - 1];
}

constexpr int64_t kNsPerSecond = 1000000000;
constexpr int64_t kNsPerDay = 86400 * kNsPerSecond;

// Fixed-width decimal field of 1..max_digits digits at s[*i]; false when
// there is none or it exceeds max_value.
bool read_number(const std::string &s, size_t *i, size_t min_digits, size_t max_digits, int64_t max_value,
                 int64_t *out) {
    // On failure *i may already have moved, so a caller has to give up the whole parse. Digits
    // beyond max_digits are left unread for the caller's next check: in 12345-01-01 the year stops
    // at 1234 and the '5' is not the expected '-'.
    size_t start = *i;
    int64_t v = 0;
    while (*i < s.size() && *i - start < max_digits && std::isdigit(static_cast<unsigned char>(s[*i])))
        v = v * 10 + (s[(*i)++] - '0');
    if (*i - start < min_digits || v > max_value) return false;
    *out = v;
    return true;
}

// Strips the first prefix of the list that the text starts with (any
// case); false when it has none of them.
bool strip_prefix(const std::string &text, std::initializer_list<const char *> prefixes, std::string *rest) {
    // Only the comparison uses the upper-case copy, so the listed prefixes must be in capitals;
    // the rest is cut from the original text.
    std::string u = upper(text);
    for (const char *p : prefixes) {
        size_t n = std::strlen(p);
        if (u.compare(0, n, p) == 0) {
            *rest = text.substr(n);
            return true;
        }
    }
    return false;
}

// YYYY-MM-DD into days since 1970-01-01.
bool parse_date_part(const std::string &s, size_t *i, int64_t *days) {
    int64_t y, m, d;
    // The order of these tests carries the bounds checks: each separator is read only after *i is
    // known to be inside the text, and days_in_month is called only once the month is known to be
    // 1 to 12. The last test refuses 2023-02-29.
    if (!read_number(s, i, 4, 4, 9999, &y) || *i >= s.size() || s[(*i)++] != '-' ||
        !read_number(s, i, 1, 2, 12, &m) || m < 1 || *i >= s.size() || s[(*i)++] != '-' ||
        !read_number(s, i, 1, 2, 31, &d) || d < 1 || d > days_in_month(y, unsigned(m)))
        return false;
    *days = days_from_civil(y, unsigned(m), unsigned(d));
    return true;
}

// HH:MM:SS with an optional fraction of up to nine digits, into ns since
// midnight.
bool parse_time_part(const std::string &s, size_t *i, int64_t *ns) {
    int64_t h, m, sec;
    if (!read_number(s, i, 1, 2, 23, &h) || *i >= s.size() || s[(*i)++] != ':' ||
        !read_number(s, i, 1, 2, 59, &m) || *i >= s.size() || s[(*i)++] != ':' ||
        !read_number(s, i, 1, 2, 59, &sec))
        return false;
    int64_t frac = 0;
    if (*i < s.size() && s[*i] == '.') {
        ++*i;
        size_t start = *i;
        int64_t digits;
        if (!read_number(s, i, 1, 9, 999999999, &digits)) return false;
        frac = digits;
        // Scales the digits to nanoseconds by how many were written: ".5" is one digit, so 5 is
        // multiplied by ten eight times and becomes 500000000.
        for (size_t n = *i - start; n < 9; ++n) frac *= 10;
    }
    *ns = ((h * 60 + m) * 60 + sec) * kNsPerSecond + frac;
    return true;
}

// DATE, TIME_OF_DAY and DATE_AND_TIME literals into nanoseconds; days that
// do not fit 64-bit nanoseconds (before 1677-09-22, after 2262-04-11) are
// out of range.
bool parse_clock(Kind kind, const std::string &text, int64_t *ns_out) {
    std::string body;
    int64_t days = 0, ns = 0;
    size_t i = 0;
    bool ok;
    if (kind == Kind::Date) {
        ok = strip_prefix(text, {"DATE#", "D#"}, &body) && parse_date_part(body, &i, &days);
    } else if (kind == Kind::TimeOfDay) {
        ok = strip_prefix(text, {"TIME_OF_DAY#", "TOD#"}, &body) && parse_time_part(body, &i, &ns);
    } else {
        ok = strip_prefix(text, {"DATE_AND_TIME#", "DT#"}, &body) && parse_date_part(body, &i, &days) &&
             i < body.size() && body[i++] == '-' && parse_time_part(body, &i, &ns);
    }
    // Anything left over makes the literal invalid, such as a tenth fraction digit that
    // read_number did not take.
    if (!ok || i != body.size()) return false;
    // Keeps the product of days and kNsPerDay within 64 bits; the quotient is 106751 days either
    // way. Adding the time of day can still overflow on the last of those days, so the sum is
    // checked separately.
    if (days > INT64_MAX / kNsPerDay || days < INT64_MIN / kNsPerDay) return false;
    int64_t total;
    if (__builtin_add_overflow(days * kNsPerDay, ns, &total)) return false;
    *ns_out = total;
    return true;
}

std::string two(int64_t v) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "%02lld", static_cast<long long>(v));
    return buf;
}

std::string date_text(int64_t days) {
    int64_t y;
    unsigned m, d;
    civil_from_days(days, &y, &m, &d);
    char buf[48];
    std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u", static_cast<long long>(y), m, d);
    return buf;
}

// HH:MM:SS and, when not zero, the fraction without trailing zeros.
std::string time_of_day_text(int64_t ns) {
    // Expects ns of zero or more; format_value takes off the sign or the whole days first. Hours
    // are not wrapped, so a value of a day or more prints 24 or higher.
    int64_t sec = ns / kNsPerSecond, frac = ns % kNsPerSecond;
    std::string r = two(sec / 3600) + ":" + two(sec / 60 % 60) + ":" + two(sec % 60);
    if (frac) {
        char buf[16];
        // Nine digits with leading zeros keep the place value: 50000000 prints as .050000000 and
        // is cut to .05. The trimming stops in time because frac is not zero.
        std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(frac));
        std::string f = buf;
        while (f.back() == '0') f.pop_back();
        r += f;
    }
    return r;
}

// C++ division rounds toward zero; this subtracts one when there is a remainder and the signs
// differ. So -1 ns belongs to day -1, not to day 0.
int64_t floor_div(int64_t a, int64_t b) { return a / b - (a % b != 0 && (a < 0) != (b < 0)); }

// ---- REAL and LREAL ----

// A real literal: optional sign, digits with single underscores, an
// optional fraction and an optional exponent; an integer literal is a real
// too.
bool real_syntax(const std::string &s) {
    size_t i = 0;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    // Advances the shared index i over a run of digits and tells whether there was one. An
    // underscore is taken only inside the run with a digit right after it, so 1__0 stops at the
    // first underscore and fails the final length check.
    auto digits = [&](bool underscores) {
        size_t start = i;
        while (i < s.size() && (std::isdigit(static_cast<unsigned char>(s[i])) ||
                                (underscores && s[i] == '_' && i > start && i + 1 < s.size() &&
                                 std::isdigit(static_cast<unsigned char>(s[i + 1])))))
            ++i;
        return i > start;
    };
    // Digits are required on both sides of the '.', so .5 and 1. are refused.
    if (!digits(true)) return false;
    if (i < s.size() && s[i] == '.') {
        ++i;
        if (!digits(true)) return false;
    }
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        if (!digits(false)) return false;
    }
    // The whole text must be used up. This keeps out forms that strtod would accept, such as inf,
    // nan or 0x10.
    return i == s.size();
}

// The shortest text that reads back as the same value, always with a
// fraction or an exponent so that it is a real literal.
std::string real_text(double v, uint32_t size) {
    // These have no literal form, so they print as plain words that parse_literal does not read
    // back.
    if (std::isnan(v)) return "nan";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    char buf[40];
    // Tries more digits until the text reads back equal; 9 are enough for any float and 17 for any
    // double. A REAL is compared as a float: 0.1 held as a float widens to about 0.10000000149,
    // yet "0.1" already reads back as the same float.
    for (int precision = size == 4 ? 6 : 15; precision <= 17; ++precision) {
        std::snprintf(buf, sizeof buf, "%.*g", precision, v);
        if (size == 4 ? std::strtof(buf, nullptr) == static_cast<float>(v) : std::strtod(buf, nullptr) == v) break;
    }
    std::string r = buf;
    size_t e = r.find('e');
    std::string mantissa = r.substr(0, e);
    // Only the part before the exponent is extended: 42 becomes 42.0 and 1e+20 becomes 1.0e+20.
    if (mantissa.find('.') == std::string::npos) mantissa += ".0";
    return e == std::string::npos ? mantissa : mantissa + r.substr(e);
}

// Sizes of 8 are handled apart because shifting a 64-bit value by 64 is undefined. For one byte
// the results are 0..255 and -128..127; the lower bound is written -max - 1 so that it does not
// overflow at 64 bits.
std::string kind_range(const TypeInfo &t) {
    if (t.kind == Kind::UInt) {
        uint64_t max = t.size >= 8 ? std::numeric_limits<uint64_t>::max() : (uint64_t(1) << (8 * t.size)) - 1;
        return "0.." + std::to_string(max);
    }
    int64_t max = t.size >= 8 ? std::numeric_limits<int64_t>::max() : (int64_t(1) << (8 * t.size - 1)) - 1;
    return std::to_string(-max - 1) + ".." + std::to_string(max);
}

}  // namespace

// Keeps the low size bytes of v, so a negative number passed in two's complement comes out right
// at any width: -2 in two bytes is FE FF. The bound of 8 avoids an undefined shift, and any bytes
// beyond it stay zero.
void put_le(std::vector<uint8_t> *bytes, uint64_t v, uint32_t size) {
    bytes->assign(size, 0);
    for (uint32_t i = 0; i < size && i < 8; ++i) (*bytes)[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Fills the upper bits with zeros; decode_value extends the sign itself for signed types.
uint64_t get_le(const uint8_t *p, uint32_t size) {
    uint64_t v = 0;
    for (uint32_t i = 0; i < size && i < 8; ++i) v |= uint64_t(p[i]) << (8 * i);
    return v;
}

// Any size other than 4 is handled as LREAL and copies 8 bytes, so size must then be at least 8.
// For size 4 the value must already fit a float, which parse_literal checks.
void put_real(std::vector<uint8_t> *bytes, double v, uint32_t size) {
    bytes->assign(size, 0);
    if (size == 4) {
        float f = static_cast<float>(v);
        std::memcpy(bytes->data(), &f, 4);
    } else {
        std::memcpy(bytes->data(), &v, 8);
    }
}

// Division and remainder both round toward zero, so the two fields carry the same sign: -1.5 s is
// stored as -1 and -500000000. The seconds must fit 32 bits, which parse_time ensures with its
// limit.
void put_time(std::vector<uint8_t> *bytes, int64_t ns) {
    int32_t sec = static_cast<int32_t>(ns / 1000000000);
    int32_t nsec = static_cast<int32_t>(ns % 1000000000);
    bytes->assign(8, 0);
    std::memcpy(bytes->data(), &sec, 4);
    std::memcpy(bytes->data() + 4, &nsec, 4);
}

TypeInfo type_from_code(uint32_t code) {
    static const uint8_t sizes[MALVIK_TYPE_BASES] = MALVIK_TYPE_BASE_SIZES;
    // An unknown code gives a default TypeInfo, and the size table is not consulted.
    if (code >= MALVIK_TYPE_CODES) return {};
    // Only the remainder decides the type here, so codes that differ by a multiple of
    // MALVIK_TYPE_BASES give the same result.
    uint32_t base = code % MALVIK_TYPE_BASES;
    TypeInfo t;
    t.size = sizes[base];
    switch (base) {
        case MALVIK_TYPE_BASE_REAL:
        case MALVIK_TYPE_BASE_LREAL: t.kind = Kind::Real; break;
        case MALVIK_TYPE_BASE_SINT:
        case MALVIK_TYPE_BASE_INT:
        case MALVIK_TYPE_BASE_DINT:
        case MALVIK_TYPE_BASE_LINT: t.kind = Kind::Int; break;
        case MALVIK_TYPE_BASE_USINT:
        case MALVIK_TYPE_BASE_UINT:
        case MALVIK_TYPE_BASE_UDINT:
        case MALVIK_TYPE_BASE_ULINT: t.kind = Kind::UInt; break;
        case MALVIK_TYPE_BASE_BYTE:
        case MALVIK_TYPE_BASE_WORD:
        case MALVIK_TYPE_BASE_DWORD:
        case MALVIK_TYPE_BASE_LWORD:
            // Bit strings share the parsing and range checks of unsigned integers; the bits flag
            // only changes how format_value prints them, in hexadecimal.
            t.kind = Kind::UInt;
            t.bits = true;
            break;
        case MALVIK_TYPE_BASE_TIME: t.kind = Kind::Time; break;
        case MALVIK_TYPE_BASE_BOOL: t.kind = Kind::Bool; break;
        case MALVIK_TYPE_BASE_STRING: t.kind = Kind::String; break;
        case MALVIK_TYPE_BASE_DATE: t.kind = Kind::Date; break;
        case MALVIK_TYPE_BASE_TIME_OF_DAY: t.kind = Kind::TimeOfDay; break;
        case MALVIK_TYPE_BASE_DATE_AND_TIME: t.kind = Kind::DateTime; break;
        default: t.kind = Kind::Raw; break;
    }
    return t;
}

// The size comes from the caller and is not derived from the name. Types with a fixed layout are
// recognised only at their exact size, because the codec copies that many bytes; otherwise the
// kind keeps its default.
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
    else if (n == "DATE" && size == 8) t.kind = Kind::Date;
    else if (n == "TIME_OF_DAY" && size == 8) t.kind = Kind::TimeOfDay;
    else if (n == "DATE_AND_TIME" && size == 8) t.kind = Kind::DateTime;
    // The integer code holds values in 64 bits and shifts by 8 * size - 1, so a size of 0 or above
    // 8 would break it.
    if ((t.kind == Kind::Int || t.kind == Kind::UInt || t.kind == Kind::Bool) && (size == 0 || size > 8))
        t.kind = Kind::Raw;
    return t;
}

// Writes *bytes only on success; every failure returns before that and leaves its reason in
// *error.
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
                // A minus sign is accepted only in front of zero, so -0 fits an unsigned type and
                // -1 does not.
                fits = (!neg || mag == 0) && mag <= max;
                bits = mag;
            } else {
                // The negative side reaches one further than the positive: for SINT lim is 128, so
                // -128 fits and 128 does not.
                uint64_t lim = type.size >= 8 ? (uint64_t(1) << 63) : (uint64_t(1) << (8 * type.size - 1));
                fits = neg ? mag <= lim : mag < lim;
                // Negates in unsigned arithmetic, which is defined even for a magnitude of 2^63.
                // For -5 the low byte is FB, and put_le keeps just as many bytes as the type has.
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
            if (!real_syntax(s)) {
                *error = "not a real number (examples: 1.5, -2.0E3, 42)";
                return false;
            }
            // strtod would stop at an underscore, so they go, but only after real_syntax has
            // checked where they stand.
            s.erase(std::remove(s.begin(), s.end(), '_'), s.end());
            errno = 0;
            double d = std::strtod(s.c_str(), nullptr);
            // strtod gives infinity when the value is too large for a double. The limit for REAL
            // is tested on the double, before put_real narrows it, since converting an
            // out-of-range value to float is undefined.
            bool overflow = std::isinf(d) || (type.size == 4 && std::fabs(d) > std::numeric_limits<float>::max());
            if (overflow) {
                *error = std::string("does not fit the type (") + (type.size == 4 ? "REAL" : "LREAL") + " reaches " +
                         (type.size == 4 ? "3.4028235e+38" : "1.7976931348623157e+308") + ")";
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
            // The cell is always the full 127 bytes: the length, the characters, then zeros.
            bytes->assign(127, 0);
            (*bytes)[0] = static_cast<uint8_t>(s.size());
            std::memcpy(bytes->data() + 1, s.data(), s.size());
            return true;
        }
        case Kind::Date:
        case Kind::TimeOfDay:
        case Kind::DateTime: {
            int64_t ns;
            if (!parse_clock(type.kind, text, &ns)) {
                *error = type.kind == Kind::Date        ? "not a DATE literal in range (example: D#2024-01-31)"
                         : type.kind == Kind::TimeOfDay ? "not a TIME_OF_DAY literal (example: TOD#12:30:00.5)"
                                                        : "not a DATE_AND_TIME literal in range (example: DT#2024-01-31-12:30:00)";
                return false;
            }
            // A date before 1970 is a negative count, which the cast turns into its two's
            // complement.
            put_le(bytes, static_cast<uint64_t>(ns), type.size);
            return true;
        }
        case Kind::Raw:
            break;
    }
    *error = "values of this type cannot be forced";
    return false;
}

// Returns how many bytes the value took, or 0 when fewer are available than it needs. Only the
// members of *out that belong to the kind are set, so a reused Value keeps the others.
size_t decode_value(const TypeInfo &type, const uint8_t *data, size_t avail, Value *out) {
    if (type.kind == Kind::String) {
        if (avail < 1) return 0;
        // In a sample a STRING takes only its length byte and its characters, not the 127 bytes
        // that encode_value writes: 'AB' is 02 41 42 and returns 3.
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
            // Extends the sign when the top bit is set: the bytes FE FF of an INT read as 0xFFFE,
            // and filling the bits from 16 up makes that -2. Eight-byte values need no extension,
            // and a shift by 64 would be undefined.
            if (type.size < 8 && (u >> (8 * type.size - 1)) & 1) u |= ~uint64_t(0) << (8 * type.size);
            out->i = static_cast<int64_t>(u);
            break;
        }
        case Kind::UInt: out->u = get_le(data, type.size); break;
        case Kind::Real:
            if (type.size == 4) {
                float f;
                // Copied rather than read through a cast pointer, since the sample bytes need not
                // be aligned for a float.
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
        case Kind::Date:
        case Kind::TimeOfDay:
        case Kind::DateTime: out->i = static_cast<int64_t>(get_le(data, type.size)); break;
        case Kind::Raw: out->s.assign(reinterpret_cast<const char *>(data), type.size); break;
        case Kind::String: break;
    }
    return type.size;
}

// The reverse of decode_value, except that a STRING is padded to its full cell.
void encode_value(const TypeInfo &type, const Value &v, std::vector<uint8_t> *bytes) {
    switch (type.kind) {
        case Kind::Bool: put_le(bytes, v.b ? 1 : 0, type.size); return;
        case Kind::Int:
        case Kind::Date:
        case Kind::TimeOfDay:
        case Kind::DateTime: put_le(bytes, static_cast<uint64_t>(v.i), type.size); return;
        case Kind::UInt: put_le(bytes, v.u, type.size); return;
        case Kind::Real: put_real(bytes, v.r, type.size); return;
        case Kind::Time:
            bytes->assign(8, 0);
            std::memcpy(bytes->data(), &v.sec, 4);
            std::memcpy(bytes->data() + 4, &v.nsec, 4);
            return;
        case Kind::String: {
            // Longer text is cut to 126 characters without an error, whereas parse_string refuses
            // it.
            size_t n = std::min<size_t>(v.s.size(), 126);
            bytes->assign(127, 0);
            (*bytes)[0] = static_cast<uint8_t>(n);
            std::memcpy(bytes->data() + 1, v.s.data(), n);
            return;
        }
        case Kind::Raw:
            // A shorter value is padded with zeros and a longer one is cut, so the result always
            // has type.size bytes.
            bytes->assign(type.size, 0);
            std::memcpy(bytes->data(), v.s.data(), std::min<size_t>(v.s.size(), type.size));
            return;
    }
}

std::string format_value(const TypeInfo &type, const Value &v) {
    switch (type.kind) {
        case Kind::Bool: return v.b ? "TRUE" : "FALSE";
        case Kind::Int: return std::to_string(v.i);
        case Kind::UInt: {
            if (!type.bits) return std::to_string(v.u);
            char buf[24];
            // Two hex digits per byte show the full width of the type: a WORD of 255 prints as
            // 16#00FF.
            std::snprintf(buf, sizeof buf, "16#%0*llX", int(type.size * 2), static_cast<unsigned long long>(v.u));
            return buf;
        }
        case Kind::Real: return real_text(v.r, type.size);
        case Kind::Date: return "D#" + date_text(floor_div(v.i, kNsPerDay));
        case Kind::TimeOfDay: {
            // The smallest 64-bit value has no positive counterpart, so INT64_MAX stands in for
            // it, one nanosecond off.
            if (v.i < 0) return "TOD#-" + time_of_day_text(v.i == INT64_MIN ? INT64_MAX : -v.i);
            return "TOD#" + time_of_day_text(v.i);
        }
        case Kind::DateTime: {
            // Rounding down leaves a time of day that is not negative: -1 ns prints as
            // DT#1969-12-31-23:59:59.999999999.
            int64_t days = floor_div(v.i, kNsPerDay);
            return "DT#" + date_text(days) + "-" + time_of_day_text(v.i - days * kNsPerDay);
        }
        case Kind::Time: {
            int64_t ns = time_ns(v);
            std::string r = "T#";
            if (ns < 0) {
                r += '-';
                ns = -ns;
            }
            // No unit would match zero in the loop below, which would leave a bare T#.
            if (ns == 0) return "T#0s";
            static const struct {
                int64_t scale;
                const char *unit;
            } units[] = {{86400000000000, "d"}, {3600000000000, "h"}, {60000000000, "m"}, {1000000000, "s"},
                         {1000000, "ms"},       {1000, "us"},         {1, "ns"}};
            // Goes from the largest unit to the smallest, passing on the remainder and skipping
            // units that are zero: 90.5 s becomes T#1m30s500ms, which parse_time reads back.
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
            // Taken as unsigned char so that bytes from 0x80 up compare as large values and print
            // as two hex digits, such as $E9.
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
            // Starts at the last byte, so that the little-endian bytes 01 02 print as 16#0201. The
            // decrement inside the condition lets the unsigned index end at 0 without wrapping.
            for (size_t i = v.s.size(); i-- > 0;) {
                std::snprintf(buf, sizeof buf, "%02X", static_cast<unsigned char>(v.s[i]));
                r += buf;
            }
            return r;
        }
    }
    // Reached only if kind holds a value outside the enumerators handled above.
    return "?";
}

// Times come out in seconds: a TIME of T#1s500ms is 1.5, and dates count from 1970. Integers
// beyond 2^53 are rounded to what a double can hold.
double value_as_number(const TypeInfo &type, const Value &v) {
    switch (type.kind) {
        case Kind::Bool: return v.b ? 1.0 : 0.0;
        case Kind::Int: return static_cast<double>(v.i);
        case Kind::UInt: return static_cast<double>(v.u);
        case Kind::Real: return v.r;
        case Kind::Time: return static_cast<double>(static_cast<long double>(time_ns(v)) / 1e9L);
        case Kind::Date:
        case Kind::TimeOfDay:
        case Kind::DateTime: return static_cast<double>(static_cast<long double>(v.i) / 1e9L);
        case Kind::String:
        case Kind::Raw: break;
    }
    // Text and raw bytes have no numeric value and count as zero.
    return 0.0;
}

}  // namespace host
