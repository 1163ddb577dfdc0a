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

using IEC_BOOL = uint8_t;
using IEC_SINT = uint8_t;  // 8-bit integer (type code 2)
using IEC_UINT = uint16_t;
using IEC_WORD = uint16_t;  // 16-bit value (type code 12)
using IEC_DINT = int32_t;   // 32-bit integer
using IEC_TIME = TimeSpec;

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

using BOOL_CELL = Cell<IEC_BOOL>;
using SINT_CELL = Cell<IEC_SINT>;
using UINT_CELL = Cell<IEC_UINT>;
using WORD_CELL = Cell<IEC_WORD>;
using DINT_CELL = Cell<IEC_DINT>;
using TIME_CELL = Cell<IEC_TIME>;
using STRING_CELL = Cell<IEC_STRING>;

static_assert(offsetof(BOOL_CELL, flags) == 1);
static_assert(offsetof(WORD_CELL, flags) == 2);
static_assert(offsetof(DINT_CELL, flags) == 4);
static_assert(offsetof(TIME_CELL, flags) == 8);
static_assert(offsetof(STRING_CELL, flags) == 127);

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
