// The standard functions and run-time checks of programs compiled by
// malvik-stc, as typed inline C++ that generated code calls. Everything a
// program computes goes through here where C++ could overflow, divide by
// zero or index outside an array, so generated code has no undefined
// behaviour. A failed check gives a defined result and logs once per
// source location, at level 0: "<POU> line <n>: <what>".
//
// Value forms: BOOL as bool, TIME as signed 64-bit nanoseconds (stored in
// its cell as a TimeSpec), DATE, TIME_OF_DAY and DATE_AND_TIME as signed
// 64-bit nanoseconds since 1970-01-01 / midnight, STRING as IEC_STRING.
//
// Defined results of run-time errors:
//   integer or real division or MOD by zero    0
//   array index outside the bounds             reads the element type's
//                                              initial value (zero), a write is lost
//   STRING result longer than its variable     cut to the length that fits
//   subrange assignment outside the range      the nearest bound
//   FOR with step 0                            the loop does not run
//   CASE on a value no enumeration has         no branch runs
//   REAL to integer outside the range (or NaN) the nearest bound (NaN: 0)
//   MUX selector outside the inputs            the first input
//   text that is no number (STRING_TO_*)       0
// Integer arithmetic wraps around in its type's width (two's complement).
#pragma once

#include <cerrno>
#include <cstdlib>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <type_traits>

#include "iec.h"
#include "malvik.h"
#include "stdlib/std_fbs.h"

namespace stc {

// The few mathematical functions of <cmath>, as compiler builtins: that
// header alone costs a program's build more than the rest of it.
#define STC_MATH_1(name)                                                  \
    inline float m_##name(float v) { return __builtin_##name##f(v); }     \
    inline double m_##name(double v) { return __builtin_##name(v); }      \
    inline long double m_##name(long double v) { return __builtin_##name##l(v); }
STC_MATH_1(sqrt) STC_MATH_1(log) STC_MATH_1(log10) STC_MATH_1(exp) STC_MATH_1(sin) STC_MATH_1(cos)
STC_MATH_1(tan) STC_MATH_1(asin) STC_MATH_1(acos) STC_MATH_1(atan) STC_MATH_1(fabs) STC_MATH_1(round)
STC_MATH_1(trunc)
#undef STC_MATH_1
inline float m_pow(float a, float b) { return __builtin_powf(a, b); }
inline double m_pow(double a, double b) { return __builtin_pow(a, b); }
template <typename R>
inline bool m_isnan(R v) { return __builtin_isnan(v); }
template <typename R>
inline bool m_isfinite(R v) { return __builtin_isfinite(v); }

using wide = __int128;  // FOR loops over 64-bit control variables

constexpr int64_t NS_PER_MS = 1000000;
constexpr int64_t NS_PER_S = 1000000000;
constexpr int64_t NS_PER_DAY = 86400 * NS_PER_S;

// ---- Run-time errors ----

// One place in the generated code that checks for an error.
struct Site {
    const char *pou;
    int line;
    bool logged;
};

// Logs the error of a site the first time it happens there.
inline void fault(Site &s, const char *what) {
    if (s.logged) return;
    s.logged = true;
    char text[200];
    int n = std::snprintf(text, sizeof text, "%s line %d: %s", s.pou, s.line, what);
    if (n < 0) return;
    LogMessage(0, text, uint32_t(n < int(sizeof text) ? n : int(sizeof text) - 1));
}

// ---- Cells ----

inline bool get_bool(const Cell<uint8_t> &c) { return iec_get(c) != 0; }

inline int64_t time_ns(TimeSpec t) { return int64_t(t.tv_sec) * NS_PER_S + t.tv_nsec; }
inline TimeSpec time_spec(int64_t ns) {
    // seconds and nanoseconds both carry the sign of the duration
    return TimeSpec{static_cast<int32_t>(ns / NS_PER_S), static_cast<int32_t>(ns % NS_PER_S)};
}
inline int64_t get_time(const Cell<TimeSpec> &c) { return time_ns(iec_get(c)); }

template <typename T>
inline void assign_cell(Cell<T> &d, const Cell<T> &s) {
    IEC_SET(d, iec_get(s));
}

// Element of an array, or a scratch element when the index is outside it.
template <typename E, size_t N>
inline E &at(E (&a)[N], int64_t offset, Site &s) {
    if (offset >= 0 && uint64_t(offset) < N) return a[offset];
    fault(s, "array index out of range; read as 0, write lost");
    static E scratch;
    std::memset(static_cast<void *>(&scratch), 0, sizeof scratch);
    return scratch;
}
template <typename E, size_t N>
inline const E &at(const E (&a)[N], int64_t offset, Site &s) {
    if (offset >= 0 && uint64_t(offset) < N) return a[offset];
    fault(s, "array index out of range; read as 0");
    static E scratch;
    std::memset(static_cast<void *>(&scratch), 0, sizeof scratch);
    return scratch;
}
// The offset of a 64-bit index from the array's first index, kept in range
// of int64 (so an index far outside stays outside).
template <typename T>
inline int64_t offset(T index, int64_t lo) {
    wide d = wide(index) - lo;
    if (d > INT64_MAX) return INT64_MAX;
    if (d < INT64_MIN) return INT64_MIN;
    return int64_t(d);
}

// ---- Bits ----

template <typename T>
inline bool bit(T v, int n) {
    using U = std::make_unsigned_t<T>;
    return ((U(v) >> n) & 1u) != 0;
}
template <typename T>
inline T with_bit(T v, int n, bool b) {
    using U = std::make_unsigned_t<T>;
    U m = U(U(1) << n);
    return static_cast<T>(b ? U(U(v) | m) : U(U(v) & U(~m)));
}

// ---- Integer arithmetic, wrapping in the type's width ----

template <typename T>
using calc = std::conditional_t<(sizeof(T) < sizeof(unsigned)), unsigned, std::make_unsigned_t<T>>;

template <typename T>
inline T add(T a, std::type_identity_t<T> b) {
    if constexpr (std::is_floating_point_v<T>) return a + b;
    else return static_cast<T>(calc<T>(a) + calc<T>(b));
}
template <typename T>
inline T sub(T a, std::type_identity_t<T> b) {
    if constexpr (std::is_floating_point_v<T>) return a - b;
    else return static_cast<T>(calc<T>(a) - calc<T>(b));
}
template <typename T>
inline T mul(T a, std::type_identity_t<T> b) {
    if constexpr (std::is_floating_point_v<T>) return a * b;
    else return static_cast<T>(calc<T>(a) * calc<T>(b));
}
template <typename T>
inline T neg(T a) {
    if constexpr (std::is_floating_point_v<T>) return -a;
    else return static_cast<T>(calc<T>(0) - calc<T>(a));
}
template <typename T>
inline T div(T a, std::type_identity_t<T> b, Site &s) {
    if (b == 0) {
        fault(s, "division by zero; result 0");
        return T(0);
    }
    if constexpr (std::is_signed_v<T> && std::is_integral_v<T>) {
        if (b == T(-1)) return neg(a);  // the most negative value / -1 wraps
    }
    return static_cast<T>(a / b);
}
template <typename T>
inline T mod(T a, std::type_identity_t<T> b, Site &s) {
    if (b == 0) {
        fault(s, "MOD by zero; result 0");
        return T(0);
    }
    if constexpr (std::is_signed_v<T>) {
        if (b == T(-1)) return T(0);
    }
    return static_cast<T>(a % b);
}

template <typename T, typename N>
inline T expt(T a, N b) {
    return static_cast<T>(m_pow(a, static_cast<T>(b)));
}

inline float inf_f() { return std::numeric_limits<float>::infinity(); }
inline double inf_d() { return std::numeric_limits<double>::infinity(); }

// ---- Conversions ----

// A real to an integer type: rounded to the nearest (halves away from
// zero), out-of-range values to the nearest bound, NaN to 0.
template <typename T, typename R>
inline T real_to_int(R v, Site &s) {
    if (m_isnan(v)) {
        fault(s, "conversion of NaN to an integer; result 0");
        return T(0);
    }
    long double r = m_round(static_cast<long double>(v));
    if (r < static_cast<long double>(std::numeric_limits<T>::min())) {
        fault(s, "conversion out of range; result the lowest value");
        return std::numeric_limits<T>::min();
    }
    if (r > static_cast<long double>(std::numeric_limits<T>::max())) {
        fault(s, "conversion out of range; result the highest value");
        return std::numeric_limits<T>::max();
    }
    return static_cast<T>(r);
}
template <typename T, typename R>
inline T trunc_to(R v, Site &s) {
    return real_to_int<T>(m_trunc(v), s);
}
template <typename T, typename R>
inline T real_to_real(R v) {
    if constexpr (sizeof(T) < sizeof(R)) {
        if (m_isfinite(v) && m_fabs(v) > std::numeric_limits<T>::max())
            return v > 0 ? std::numeric_limits<T>::infinity() : -std::numeric_limits<T>::infinity();
    }
    return static_cast<T>(v);
}
// TIME from milliseconds.
template <typename I>
inline int64_t ms_to_time(I ms) {
    return static_cast<int64_t>(static_cast<uint64_t>(static_cast<int64_t>(ms)) * uint64_t(NS_PER_MS));
}
template <typename R>
inline int64_t real_ms_to_time(R ms) {
    long double ns = m_round(static_cast<long double>(ms) * NS_PER_MS);
    if (m_isnan(ns)) return 0;
    if (ns >= 9.2e18L) return INT64_MAX;
    if (ns <= -9.2e18L) return INT64_MIN;
    return static_cast<int64_t>(ns);
}

inline int64_t floor_mod(int64_t a, int64_t m) {
    int64_t r = a % m;
    return r < 0 ? r + m : r;
}
inline int64_t dt_date(int64_t dt) { return dt - floor_mod(dt, NS_PER_DAY); }
inline int64_t dt_tod(int64_t dt) { return floor_mod(dt, NS_PER_DAY); }
inline int64_t tod_wrap(int64_t tod) { return floor_mod(tod, NS_PER_DAY); }
inline int64_t concat_date_tod(int64_t date, int64_t tod) { return add(dt_date(date), floor_mod(tod, NS_PER_DAY)); }

// TIME * number, TIME / number.
template <typename N>
inline int64_t time_mul(int64_t t, N n) {
    if constexpr (std::is_floating_point_v<N>) return real_ms_to_time(static_cast<long double>(t) * n / NS_PER_MS);
    else return mul(t, static_cast<int64_t>(n));
}
template <typename N>
inline int64_t time_div(int64_t t, N n, Site &s) {
    if (n == 0) {
        fault(s, "division of a TIME by zero; result T#0s");
        return 0;
    }
    if constexpr (std::is_floating_point_v<N>) return real_ms_to_time(static_cast<long double>(t) / n / NS_PER_MS);
    else return div(t, static_cast<int64_t>(n), s);
}

// ---- Numeric functions ----

template <typename T>
inline T abs_(T v) {
    if constexpr (std::is_floating_point_v<T>) return m_fabs(v);
    else if constexpr (std::is_signed_v<T>) return v < 0 ? neg(v) : v;
    else return v;
}
template <typename T> inline T sqrt(T v) { return m_sqrt(v); }
template <typename T> inline T ln(T v) { return m_log(v); }
template <typename T> inline T log(T v) { return m_log10(v); }
template <typename T> inline T exp(T v) { return m_exp(v); }
template <typename T> inline T sin(T v) { return m_sin(v); }
template <typename T> inline T cos(T v) { return m_cos(v); }
template <typename T> inline T tan(T v) { return m_tan(v); }
template <typename T> inline T asin(T v) { return m_asin(v); }
template <typename T> inline T acos(T v) { return m_acos(v); }
template <typename T> inline T atan(T v) { return m_atan(v); }

// Shifts by n bits; n at or beyond the width (or below 0) shifts everything out.
template <typename T, typename N>
inline T shl(T v, N n) {
    if (n < 0 || static_cast<uint64_t>(n) >= sizeof(T) * 8) return T(0);
    return static_cast<T>(calc<T>(v) << unsigned(n));
}
template <typename T, typename N>
inline T shr(T v, N n) {
    if (n < 0 || static_cast<uint64_t>(n) >= sizeof(T) * 8) return T(0);
    return static_cast<T>(calc<T>(v) >> unsigned(n));
}
// Rotations by n modulo the width (a negative n rotates the other way).
template <typename T, typename N>
inline T rol(T v, N n) {
    constexpr int w = sizeof(T) * 8;
    int k = int(((static_cast<int64_t>(n) % w) + w) % w);
    if (k == 0) return v;
    calc<T> u = calc<T>(v) & calc<T>(std::numeric_limits<T>::max());
    return static_cast<T>((u << k) | (u >> (w - k)));
}
template <typename T, typename N>
inline T ror(T v, N n) {
    constexpr int w = sizeof(T) * 8;
    return rol(v, w - int(((static_cast<int64_t>(n) % w) + w) % w));
}

// ---- Selection ----

template <typename T>
inline T sel(bool g, T in0, std::type_identity_t<T> in1) {
    return g ? in1 : in0;
}
template <typename T, typename... R>
inline T max_(T a, R... rest) {
    T m = a;
    ((m = static_cast<T>(rest) > m ? static_cast<T>(rest) : m), ...);
    return m;
}
template <typename T, typename... R>
inline T min_(T a, R... rest) {
    T m = a;
    ((m = static_cast<T>(rest) < m ? static_cast<T>(rest) : m), ...);
    return m;
}
template <typename T>
inline T limit(T mn, std::type_identity_t<T> in, std::type_identity_t<T> mx) {
    return in < mn ? mn : (in > mx ? mx : in);
}
template <typename K, typename T, typename... R>
inline T mux(Site &s, K k, T in0, R... rest) {
    const T all[] = {in0, static_cast<T>(rest)...};
    if (k < 0 || static_cast<uint64_t>(k) >= sizeof...(R) + 1) {
        fault(s, "MUX selector out of range; result the first input");
        return in0;
    }
    return all[k];
}
template <typename T>
inline T move(T v) {
    return v;
}

template <typename T>
inline T in_range(T v, std::type_identity_t<T> lo, std::type_identity_t<T> hi, Site &s) {
    if (v < lo) {
        fault(s, "value below the subrange; set to its lower bound");
        return lo;
    }
    if (v > hi) {
        fault(s, "value above the subrange; set to its upper bound");
        return hi;
    }
    return v;
}

// ---- Strings ----

inline int str_len(const IEC_STRING &s) { return s.nchars > IEC_STRING_LEN ? IEC_STRING_LEN : s.nchars; }

inline IEC_STRING str(const char *text, size_t n) {
    IEC_STRING s = iec_string_empty();
    if (n > size_t(IEC_STRING_LEN)) n = IEC_STRING_LEN;
    std::memcpy(s.chars, text, n);
    s.nchars = uint8_t(n);
    return s;
}

// A string cut to cap characters (a STRING[cap] variable).
inline IEC_STRING fit(IEC_STRING s, int cap, Site &site) {
    if (str_len(s) > cap) {
        fault(site, "string too long for its variable; cut");
        s.nchars = uint8_t(cap);
    }
    return s;
}

inline int compare(const IEC_STRING &a, const IEC_STRING &b) {
    int la = str_len(a), lb = str_len(b);
    int c = std::memcmp(a.chars, b.chars, size_t(la < lb ? la : lb));
    if (c != 0) return c;
    return la < lb ? -1 : la > lb ? 1 : 0;
}

// Appends n characters; false when they did not all fit.
inline bool append(IEC_STRING &s, const char *text, int n) {
    int have = str_len(s), room = IEC_STRING_LEN - have;
    bool ok = n <= room;
    if (!ok) n = room;
    if (n > 0) std::memcpy(s.chars + have, text, size_t(n));
    s.nchars = uint8_t(have + (n > 0 ? n : 0));
    return ok;
}

inline int16_t len_(const IEC_STRING &s, Site &site) {
    (void)site;
    return int16_t(str_len(s));
}

// Clamps a length or position argument to 0..limit.
template <typename I>
inline int clamp_count(I n, int limit) {
    if (n < 0) return 0;
    if (static_cast<uint64_t>(n) > static_cast<uint64_t>(limit)) return limit;
    return int(n);
}

template <typename I>
inline IEC_STRING left_(const IEC_STRING &s, I l, Site &site) {
    if (l < 0) fault(site, "LEFT with a negative length; result ''");
    IEC_STRING r = iec_string_empty();
    int n = clamp_count(l, str_len(s));
    append(r, s.chars, n);
    return r;
}
template <typename I>
inline IEC_STRING right_(const IEC_STRING &s, I l, Site &site) {
    if (l < 0) fault(site, "RIGHT with a negative length; result ''");
    IEC_STRING r = iec_string_empty();
    int n = clamp_count(l, str_len(s));
    append(r, s.chars + str_len(s) - n, n);
    return r;
}
// MID(s, L, P): L characters from position P (the first is 1).
template <typename I, typename J>
inline IEC_STRING mid_(const IEC_STRING &s, I l, J p, Site &site) {
    IEC_STRING r = iec_string_empty();
    int len = str_len(s);
    if (p < 1 || static_cast<int64_t>(p) > len + 1 || l < 0) {
        fault(site, "MID outside the string; result ''");
        return r;
    }
    int from = int(p) - 1;
    append(r, s.chars + from, clamp_count(l, len - from));
    return r;
}
// INSERT(s1, s2, P): s2 after the P-th character of s1.
template <typename I>
inline IEC_STRING insert_(const IEC_STRING &a, const IEC_STRING &b, I p, Site &site) {
    int la = str_len(a);
    int at = clamp_count(p, la);
    if (p < 0 || static_cast<int64_t>(p) > la) fault(site, "INSERT position outside the string; clamped");
    IEC_STRING r = iec_string_empty();
    bool ok = append(r, a.chars, at) && append(r, b.chars, str_len(b)) && append(r, a.chars + at, la - at);
    if (!ok) fault(site, "INSERT result longer than 126 characters; cut");
    return r;
}
// DELETE(s, L, P): L characters from position P removed.
template <typename I, typename J>
inline IEC_STRING delete_(const IEC_STRING &s, I l, J p, Site &site) {
    int len = str_len(s);
    if (p < 1 || static_cast<int64_t>(p) > len || l < 0) {
        if (!(l == 0 && p >= 1 && static_cast<int64_t>(p) <= len + 1)) fault(site, "DELETE outside the string; unchanged");
        return s;
    }
    int from = int(p) - 1, n = clamp_count(l, len - from);
    IEC_STRING r = iec_string_empty();
    append(r, s.chars, from);
    append(r, s.chars + from + n, len - from - n);
    return r;
}
// REPLACE(s1, s2, L, P): L characters of s1 from position P replaced by s2.
template <typename I, typename J>
inline IEC_STRING replace_(const IEC_STRING &a, const IEC_STRING &b, I l, J p, Site &site) {
    int len = str_len(a);
    if (p < 1 || static_cast<int64_t>(p) > len + 1 || l < 0) {
        fault(site, "REPLACE outside the string; unchanged");
        return a;
    }
    int from = int(p) - 1, n = clamp_count(l, len - from);
    IEC_STRING r = iec_string_empty();
    bool ok = append(r, a.chars, from) && append(r, b.chars, str_len(b)) && append(r, a.chars + from + n, len - from - n);
    if (!ok) fault(site, "REPLACE result longer than 126 characters; cut");
    return r;
}
// FIND(s1, s2): position of the first s2 in s1 (1 for the first), 0 when none.
inline int16_t find_(const IEC_STRING &a, const IEC_STRING &b, Site &site) {
    (void)site;
    int la = str_len(a), lb = str_len(b);
    if (lb == 0) return 0;
    for (int i = 0; i + lb <= la; ++i)
        if (std::memcmp(a.chars + i, b.chars, size_t(lb)) == 0) return int16_t(i + 1);
    return 0;
}
template <typename... R>
inline IEC_STRING concat(Site &site, const IEC_STRING &first, const R &...rest) {
    IEC_STRING r = first;
    r.nchars = uint8_t(str_len(first));
    bool ok = (append(r, rest.chars, str_len(rest)) && ...);
    if (!ok) fault(site, "CONCAT result longer than 126 characters; cut");
    return r;
}

// ---- To and from text ----

inline IEC_STRING text(const char *s) { return str(s, std::strlen(s)); }
inline IEC_STRING bool_string(bool v) { return text(v ? "TRUE" : "FALSE"); }
template <typename T>
inline IEC_STRING int_string(T v) {
    char b[32];
    std::snprintf(b, sizeof b, "%lld", static_cast<long long>(v));
    return text(b);
}
template <typename T>
inline IEC_STRING uint_string(T v) {
    char b[32];
    std::snprintf(b, sizeof b, "%llu", static_cast<unsigned long long>(v));
    return text(b);
}
template <typename T>
inline IEC_STRING real_string(T v) {
    char b[48];
    std::snprintf(b, sizeof b, std::is_same_v<T, float> ? "%.7g" : "%.15g", static_cast<double>(v));
    return text(b);
}
// T#1h2m3s4ms, the units that are not zero, largest first.
inline IEC_STRING time_string(int64_t ns) {
    char b[96];
    int n = std::snprintf(b, sizeof b, "T#%s", ns < 0 ? "-" : "");
    uint64_t u = ns < 0 ? uint64_t(0) - uint64_t(ns) : uint64_t(ns);
    static const struct { uint64_t ns; const char *unit; } units[] = {
        {uint64_t(NS_PER_DAY), "d"}, {3600ull * NS_PER_S, "h"}, {60ull * NS_PER_S, "m"}, {uint64_t(NS_PER_S), "s"},
        {uint64_t(NS_PER_MS), "ms"}, {1000u, "us"}, {1u, "ns"}};
    bool any = false;
    for (auto &un : units) {
        uint64_t q = u / un.ns;
        u %= un.ns;
        if (q && n < int(sizeof b) - 24) {
            n += std::snprintf(b + n, sizeof b - size_t(n), "%llu%s", static_cast<unsigned long long>(q), un.unit);
            any = true;
        }
    }
    if (!any) std::snprintf(b + n, sizeof b - size_t(n), "0s");
    return text(b);
}
inline void civil_from_days(int64_t z, int64_t &y, unsigned &m, unsigned &d) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = unsigned(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = int64_t(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y += m <= 2;
}
inline int date_text(char *b, size_t n, int64_t ns) {
    int64_t y;
    unsigned m, d;
    civil_from_days((ns - floor_mod(ns, NS_PER_DAY)) / NS_PER_DAY, y, m, d);
    return std::snprintf(b, n, "%04lld-%02u-%02u", static_cast<long long>(y), m, d);
}
inline int tod_text(char *b, size_t n, int64_t ns) {
    int64_t t = floor_mod(ns, NS_PER_DAY);
    int64_t ms = (t / NS_PER_MS) % 1000, s = t / NS_PER_S;
    return std::snprintf(b, n, "%02lld:%02lld:%02lld.%03lld", static_cast<long long>(s / 3600),
                         static_cast<long long>(s / 60 % 60), static_cast<long long>(s % 60), static_cast<long long>(ms));
}
inline IEC_STRING date_string(int64_t ns) {
    char b[40] = "D#";
    date_text(b + 2, sizeof b - 2, ns);
    return text(b);
}
inline IEC_STRING tod_string(int64_t ns) {
    char b[40] = "TOD#";
    tod_text(b + 4, sizeof b - 4, ns);
    return text(b);
}
inline IEC_STRING dt_string(int64_t ns) {
    char b[64] = "DT#";
    int n = date_text(b + 3, sizeof b - 3, ns);
    b[3 + n] = '-';
    tod_text(b + 4 + n, sizeof b - 4 - size_t(n), ns);
    return text(b);
}

// The text of a string as a C string (trimmed of blanks).
inline void c_text(const IEC_STRING &s, char (&out)[IEC_STRING_LEN + 1]) {
    int b = 0, e = str_len(s);
    while (b < e && (s.chars[b] == ' ' || s.chars[b] == '\t')) ++b;
    while (e > b && (s.chars[e - 1] == ' ' || s.chars[e - 1] == '\t')) --e;
    std::memcpy(out, s.chars + b, size_t(e - b));
    out[e - b] = 0;
}
template <typename T>
inline T string_to_int(const IEC_STRING &s, Site &site) {
    char b[IEC_STRING_LEN + 1];
    c_text(s, b);
    char *end = nullptr;
    errno = 0;
    if constexpr (std::is_signed_v<T>) {
        long long v = std::strtoll(b, &end, 10);
        if (!*b || *end || errno || v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max()) {
            fault(site, "text is no number of the type; result 0");
            return T(0);
        }
        return static_cast<T>(v);
    } else {
        unsigned long long v = std::strtoull(b, &end, 10);
        if (!*b || *end || errno || b[0] == '-' || v > std::numeric_limits<T>::max()) {
            fault(site, "text is no number of the type; result 0");
            return T(0);
        }
        return static_cast<T>(v);
    }
}
template <typename T>
inline T string_to_real(const IEC_STRING &s, Site &site) {
    char b[IEC_STRING_LEN + 1];
    c_text(s, b);
    char *end = nullptr;
    double v = std::strtod(b, &end);
    if (!*b || *end) {
        fault(site, "text is no number; result 0");
        return T(0);
    }
    return real_to_real<T>(v);
}
inline bool string_to_bool(const IEC_STRING &s, Site &site) {
    char b[IEC_STRING_LEN + 1];
    c_text(s, b);
    for (char *p = b; *p; ++p) *p = char(*p >= 'a' && *p <= 'z' ? *p - 32 : *p);
    if (!std::strcmp(b, "TRUE") || !std::strcmp(b, "1")) return true;
    if (!std::strcmp(b, "FALSE") || !std::strcmp(b, "0")) return false;
    fault(site, "text is no BOOL; result FALSE");
    return false;
}
// Milliseconds as a number, or a duration literal such as T#1s500ms.
inline int64_t string_to_time(const IEC_STRING &s, Site &site) {
    char b[IEC_STRING_LEN + 1];
    c_text(s, b);
    const char *p = b;
    if ((p[0] == 'T' || p[0] == 't') && p[1] == '#') p += 2;
    bool neg = *p == '-';
    if (neg) ++p;
    long double total = 0;
    bool any = false;
    while (*p) {
        char *end = nullptr;
        double v = std::strtod(p, &end);
        if (end == p) break;
        p = end;
        long double unit = -1;
        if (p[0] == 'm' && p[1] == 's') unit = 1e6L, p += 2;
        else if (p[0] == 'u' && p[1] == 's') unit = 1e3L, p += 2;
        else if (p[0] == 'n' && p[1] == 's') unit = 1, p += 2;
        else if (*p == 'd') unit = 86400e9L, ++p;
        else if (*p == 'h') unit = 3600e9L, ++p;
        else if (*p == 'm') unit = 60e9L, ++p;
        else if (*p == 's') unit = 1e9L, ++p;
        else if (!*p && !any) unit = 1e6L;
        if (unit < 0) break;
        total += v * unit;
        any = true;
        if (*p == '_') ++p;
    }
    if (!any || *p || total > 9.2e18L) {
        fault(site, "text is no duration; result T#0s");
        return 0;
    }
    int64_t ns = static_cast<int64_t>(__builtin_llround(static_cast<double>(total)));
    return neg ? -ns : ns;
}

}  // namespace stc

// ---- Assignment of whole arrays and structures ----
// Element by element, each a guarded assignment of its own cell. Generated
// code adds one overload per structure type.
template <typename T>
inline void stc_assign(Cell<T> &d, const Cell<T> &s) {
    IEC_SET(d, iec_get(s));
}
template <typename E, size_t N>
inline void stc_assign(E (&d)[N], const E (&s)[N]) {
    for (size_t i = 0; i < N; ++i) stc_assign(d[i], s[i]);
}
