// IEC value representation shared by the application, the debugger and the
// Python bridge: elementary types, variable cells (value followed directly
// by one flags byte), the guarded assignment and TIME arithmetic.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "bytes.h"
#include "cell_access.h"
#include "malvik.h"

// One value type per elementary IEC type, of the size and representation of
// its base in malvik.h's type code table. The bit strings share the C++ type
// of the unsigned integer of their width, and DATE, TIME_OF_DAY and
// DATE_AND_TIME are 64-bit nanosecond counts; the compiler keeps the IEC
// types apart, these only give the bytes.
using IEC_REAL = float;      // base 0
using IEC_LREAL = double;    // base 1
using IEC_SINT = int8_t;     // base 2
using IEC_INT = int16_t;     // base 3
using IEC_DINT = int32_t;    // base 4
using IEC_LINT = int64_t;    // base 5
using IEC_USINT = uint8_t;   // base 6
using IEC_WORD = uint16_t;   // base 7 (and the historic name of base 12's cells)
using IEC_UDINT = uint32_t;  // base 8
using IEC_ULINT = uint64_t;  // base 9
using IEC_TIME = TimeSpec;   // base 10
using IEC_BYTE = uint8_t;    // base 11
using IEC_UINT = uint16_t;   // base 12
using IEC_DWORD = uint32_t;  // base 13
using IEC_LWORD = uint64_t;  // base 14
using IEC_BOOL = uint8_t;    // base 15
using IEC_DATE = int64_t;    // base 17: ns since 1970-01-01, a whole day
using IEC_TOD = int64_t;     // base 18: ns since midnight
using IEC_DT = int64_t;      // base 19: ns since 1970-01-01 00:00:00
using IEC_TIME_OF_DAY = IEC_TOD;
using IEC_DATE_AND_TIME = IEC_DT;

static_assert(sizeof(IEC_REAL) == 4 && sizeof(IEC_LREAL) == 8, "REAL and LREAL are IEEE 754 binary32/64");

constexpr int64_t IEC_NS_PER_DAY = 86400LL * 1000000000LL;

constexpr uint8_t TRACED_BIT = MALVIK_TRACED_BIT;
constexpr uint8_t FORCED_BIT = MALVIK_FORCED_BIT;
constexpr uint8_t RETAINED_BIT = MALVIK_RETAINED_BIT;
constexpr uint8_t OUTPUT_BIT = MALVIK_OUTPUT_BIT;

constexpr int IEC_STRING_LEN = 126;

struct IEC_STRING {
    uint8_t nchars;
    char chars[IEC_STRING_LEN];
};
static_assert(sizeof(IEC_STRING) == 127);

// A variable cell. The flags byte is the very next byte after the value:
// the debugger finds it at cell address + value size.
template <typename T>
struct Cell {
    T value;
    uint8_t flags;
};

using REAL_CELL = Cell<IEC_REAL>;
using LREAL_CELL = Cell<IEC_LREAL>;
using SINT_CELL = Cell<IEC_SINT>;
using INT_CELL = Cell<IEC_INT>;
using DINT_CELL = Cell<IEC_DINT>;
using LINT_CELL = Cell<IEC_LINT>;
using USINT_CELL = Cell<IEC_USINT>;
using WORD_CELL = Cell<IEC_WORD>;
using UDINT_CELL = Cell<IEC_UDINT>;
using ULINT_CELL = Cell<IEC_ULINT>;
using TIME_CELL = Cell<IEC_TIME>;
using BYTE_CELL = Cell<IEC_BYTE>;
using UINT_CELL = Cell<IEC_UINT>;
using DWORD_CELL = Cell<IEC_DWORD>;
using LWORD_CELL = Cell<IEC_LWORD>;
using BOOL_CELL = Cell<IEC_BOOL>;
using STRING_CELL = Cell<IEC_STRING>;
using DATE_CELL = Cell<IEC_DATE>;
using TOD_CELL = Cell<IEC_TOD>;
using DT_CELL = Cell<IEC_DT>;
using TIME_OF_DAY_CELL = TOD_CELL;
using DATE_AND_TIME_CELL = DT_CELL;

static_assert(offsetof(BOOL_CELL, flags) == 1);
static_assert(offsetof(WORD_CELL, flags) == 2);
static_assert(offsetof(DINT_CELL, flags) == 4);
static_assert(offsetof(TIME_CELL, flags) == 8);
static_assert(offsetof(STRING_CELL, flags) == 127);
static_assert(offsetof(LREAL_CELL, flags) == 8 && offsetof(LINT_CELL, flags) == 8 && offsetof(DT_CELL, flags) == 8);

// Every value type has the size malvik.h gives its base.
namespace iec_detail {
constexpr uint8_t base_sizes[MALVIK_TYPE_BASES] = MALVIK_TYPE_BASE_SIZES;
template <typename T>
constexpr bool base_size_is(int base) { return sizeof(T) == base_sizes[base]; }
static_assert(base_size_is<IEC_REAL>(MALVIK_TYPE_BASE_REAL) && base_size_is<IEC_LREAL>(MALVIK_TYPE_BASE_LREAL) &&
              base_size_is<IEC_SINT>(MALVIK_TYPE_BASE_SINT) && base_size_is<IEC_INT>(MALVIK_TYPE_BASE_INT) &&
              base_size_is<IEC_DINT>(MALVIK_TYPE_BASE_DINT) && base_size_is<IEC_LINT>(MALVIK_TYPE_BASE_LINT) &&
              base_size_is<IEC_USINT>(MALVIK_TYPE_BASE_USINT) && base_size_is<IEC_WORD>(MALVIK_TYPE_BASE_WORD) &&
              base_size_is<IEC_UDINT>(MALVIK_TYPE_BASE_UDINT) && base_size_is<IEC_ULINT>(MALVIK_TYPE_BASE_ULINT) &&
              base_size_is<IEC_TIME>(MALVIK_TYPE_BASE_TIME) && base_size_is<IEC_BYTE>(MALVIK_TYPE_BASE_BYTE) &&
              base_size_is<IEC_UINT>(MALVIK_TYPE_BASE_UINT) && base_size_is<IEC_DWORD>(MALVIK_TYPE_BASE_DWORD) &&
              base_size_is<IEC_LWORD>(MALVIK_TYPE_BASE_LWORD) && base_size_is<IEC_BOOL>(MALVIK_TYPE_BASE_BOOL) &&
              base_size_is<IEC_STRING>(MALVIK_TYPE_BASE_STRING) && base_size_is<IEC_DATE>(MALVIK_TYPE_BASE_DATE) &&
              base_size_is<IEC_TOD>(MALVIK_TYPE_BASE_TIME_OF_DAY) &&
              base_size_is<IEC_DT>(MALVIK_TYPE_BASE_DATE_AND_TIME),
              "a value type differs in size from its base in malvik.h");
}  // namespace iec_detail

// Cells are shared with host threads (the debugger forces values and sets
// and clears flag bits while the cycle runs, the Python thread answers):
// application code reads and writes them under the rules of cell_access.h.
inline bool iec_forced(const uint8_t &flags) { return flags_forced(&flags); }

// A BOOL as application code writes it: any non-zero byte (a host may force
// one) is TRUE, stored as 1.
inline IEC_BOOL iec_bool(IEC_BOOL v) { return v ? 1 : 0; }

template <typename T>
inline T iec_get(const Cell<T> &cell) {
    T v;
    cell_read(&v, &cell.value, sizeof(T));
    return v;
}

template <typename T>
inline void iec_put(Cell<T> &cell, const T &v) {
    cell_write(&cell.value, &v, sizeof(T));
}

// Guarded assignment: skipped, right-hand side included, when the
// destination cell is forced.
#define IEC_SET(cell, expr)                                                                        \
    do {                                                                                           \
        if (!iec_forced((cell).flags)) iec_put((cell), static_cast<decltype((cell).value)>(expr)); \
    } while (0)

// Init rule: write the initial value whatever the flags; add RETAINED_BIT
// when retain is TRUE; never clear a flag.
template <typename T>
inline void iec_init(Cell<T> &cell, const T &initial, IEC_BOOL retain) {
    iec_put(cell, initial);
    if (retain) flags_set(&cell.flags, RETAINED_BIT);
}

inline IEC_STRING iec_string_empty() {
    IEC_STRING s;
    std::memset(&s, 0, sizeof s);
    return s;
}

// ---- TIME arithmetic: 32-bit two's complement, then one normalisation ----

inline IEC_TIME iec_time_normalize(IEC_TIME t) {
    if (t.tv_nsec < -1000000000 || (t.tv_sec > 0 && t.tv_nsec < 0)) {
        t.tv_sec = wrap_sub32(t.tv_sec, 1);
        t.tv_nsec = wrap_add32(t.tv_nsec, 1000000000);
    }
    if (t.tv_nsec > 1000000000 || (t.tv_sec < 0 && t.tv_nsec > 0)) {
        t.tv_sec = wrap_add32(t.tv_sec, 1);
        t.tv_nsec = wrap_sub32(t.tv_nsec, 1000000000);
    }
    return t;
}

inline IEC_TIME iec_time_add(IEC_TIME a, IEC_TIME b) {
    return iec_time_normalize({wrap_add32(a.tv_sec, b.tv_sec), wrap_add32(a.tv_nsec, b.tv_nsec)});
}

inline IEC_TIME iec_time_sub(IEC_TIME a, IEC_TIME b) {
    return iec_time_normalize({wrap_sub32(a.tv_sec, b.tv_sec), wrap_sub32(a.tv_nsec, b.tv_nsec)});
}
