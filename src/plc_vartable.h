// Internal interface of the variable table (plc_vartable.cpp) for the
// debugger and the tests: type codes and their value sizes, cell layouts,
// the table a program provides, rows by index and the walk over any table.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "cell_access.h"
#include "malvik.h"

// ---- Type codes ----
// code = group * 20 + base. Group 0: plain cell, 1: pointer cell, 2: output
// pointer cell. A code above 59 describes no cell; 60 marks a row that every
// walk skips.
// The codes and the value size of each base come from malvik.h.
constexpr uint32_t VARTABLE_CODES = MALVIK_TYPE_CODES;
constexpr uint32_t VARTABLE_SKIP_CODE = MALVIK_TYPE_SKIPPED;
constexpr uint32_t VARTABLE_STRING_BASE = MALVIK_TYPE_STRING;

// Value size of each code, the bases' sizes repeated for the three groups.
inline constexpr std::array<uint8_t, VARTABLE_CODES> vartable_sizes = [] {
    constexpr uint8_t base[MALVIK_TYPE_BASES] = MALVIK_TYPE_BASE_SIZES;
    std::array<uint8_t, VARTABLE_CODES> sizes{};
    for (uint32_t code = 0; code < VARTABLE_CODES; ++code) sizes[code] = base[code % MALVIK_TYPE_BASES];
    return sizes;
}();

enum class CellKind : uint8_t { None, Plain, Pointer, OutputPointer };

constexpr uint32_t vartable_value_size(uint32_t code) { return code < VARTABLE_CODES ? vartable_sizes[code] : 0; }

constexpr CellKind vartable_kind(uint32_t code) {
    if (code < 20) return CellKind::Plain;
    if (code < 40) return CellKind::Pointer;
    if (code < 60) return CellKind::OutputPointer;
    return CellKind::None;
}

constexpr bool vartable_is_string(uint32_t code) {
    return code < VARTABLE_CODES && code % 20 == VARTABLE_STRING_BASE;
}

// ---- Cell layouts ----
// Plain cell:  [value][flags]                    flags at offset value size.
// Pointer and output pointer cell, packed, no padding:
//   [void *value address][uint8_t flags][forced copy, value size bytes]
//   flags at offset sizeof(void *), forced copy at sizeof(void *) + 1.
constexpr size_t POINTER_CELL_FLAGS = sizeof(void *);
constexpr size_t POINTER_CELL_FORCED = sizeof(void *) + 1;

// The accessors are inline: the per-row work of every walk runs in each
// cycle, and a call per row and accessor would cost more than the work.

// Address of the row's flags byte; null for a code above 59.
inline uint8_t *vartable_flags_byte(const VarRow *row) {
    switch (vartable_kind(row->code)) {
    case CellKind::Plain:
        return static_cast<uint8_t *>(row->cell) + vartable_value_size(row->code);
    case CellKind::Pointer:
    case CellKind::OutputPointer:
        return static_cast<uint8_t *>(row->cell) + POINTER_CELL_FLAGS;
    case CellKind::None:
        break;
    }
    return nullptr;
}

// Address of the forced copy of a pointer or output pointer cell, else null.
inline uint8_t *vartable_forced_copy(const VarRow *row) {
    CellKind kind = vartable_kind(row->code);
    if (kind != CellKind::Pointer && kind != CellKind::OutputPointer) return nullptr;
    return static_cast<uint8_t *>(row->cell) + POINTER_CELL_FORCED;
}

// The address of the variable itself: the value in a plain cell, the stored
// address in a pointer cell; null for a code above 59.
inline uint8_t *vartable_real_value(const VarRow *row) {
    switch (vartable_kind(row->code)) {
    case CellKind::Plain:
        return static_cast<uint8_t *>(row->cell);
    case CellKind::Pointer:
    case CellKind::OutputPointer: {
        // The cell is packed: read the address without assuming alignment.
        void *target = nullptr;
        std::memcpy(&target, row->cell, sizeof target);
        return static_cast<uint8_t *>(target);
    }
    case CellKind::None:
        break;
    }
    return nullptr;
}

// UnpackVar's work: the row's flags (OUTPUT_BIT added for output pointer
// cells), the address of the real value and that of the value shown to the
// host. A code above 59 leaves *real_out as it was and returns it.
inline void *vartable_unpack(const VarRow *row, void **real_out, uint8_t *flags_out) {
    if (flags_out) *flags_out = 0;
    if (!row || vartable_kind(row->code) == CellKind::None) return real_out ? *real_out : nullptr;
    uint8_t flags = flags_load(vartable_flags_byte(row));
    CellKind kind = vartable_kind(row->code);
    if (kind == CellKind::OutputPointer) flags |= MALVIK_OUTPUT_BIT;
    uint8_t *real = vartable_real_value(row);
    if (flags_out) *flags_out = flags;
    if (real_out) *real_out = real;
    if (kind != CellKind::Plain && (flags & MALVIK_FORCED_BIT)) return vartable_forced_copy(row);
    return real;
}

// ---- The table ----

// The debugger's memory for a table, sized by the table's builder (static
// arrays) and filled by the debugger at each start. With it a cycle visits
// only the rows that are traced or retained, and takes over only the forced
// values that changed. Per row (count entries each):
//   value_offsets  where the row's value sits in the two value stores (the
//                  sum of the value sizes of the rows before it);
//   host_state     hosts' view of the row (listed, force posted, change
//                  pending), under the debugger's force lock;
//   applied_valid  1 when the PLC thread's applied value of the row holds;
//   host_active    the rows listed for the cycle, ascending, under the lock;
//   pending        rows whose posted force changed since the PLC thread
//                  last took the changes over, under the lock;
//   plan           the PLC thread's own copy of host_active, with each
//                  row's cell and code beside its number.
// The value stores (sample_bytes each): posted_values (hosts write, under
// the lock) and applied_values (the PLC thread's own).
struct DebugPlanEntry {
    void *cell;
    uint32_t code;
    uint32_t index;
};
static_assert(sizeof(DebugPlanEntry) == 16 || sizeof(void *) != 8);

struct VarTableDebugMemory {
    uint32_t *value_offsets;
    uint8_t *host_state;
    uint8_t *applied_valid;
    uint32_t *host_active;
    uint32_t *pending;
    DebugPlanEntry *plan;
    uint8_t *posted_values;
    uint8_t *applied_values;
};

// The largest value a row holds, a STRING's 127 bytes.
constexpr size_t VARTABLE_MAX_VALUE = 127;

// A program's table and the memory the runtime keeps for it: rows[0..count),
// the debug sample (sample_bytes: the sum of the rows' value sizes, STRING
// counted as 127) and the debugger's memory.
struct VarTable {
    const VarRow *rows;
    size_t count;
    uint8_t *sample;
    size_t sample_bytes;
    VarTableDebugMemory debug;
};

// The program's table, built from its rows by plc_vartable_build.h.
extern const VarTable app_vartable;

// The table every walk of the runtime visits: app_vartable
// (plc_vartable_app.cpp). The unit tests link tests/support/test_table.cpp
// in place of that file, which lets a test choose the table.
const VarTable &vartable();

inline const VarRow *vartable_rows() { return vartable().rows; }
inline size_t vartable_row_count() { return vartable().count; }
// Row by index in that table; null when the index is out of range.
inline const VarRow *vartable_row(size_t index) {
    const VarTable &t = vartable();
    return index < t.count ? &t.rows[index] : nullptr;
}

// Calls fn for each row of rows[0..n) in order, skipping code 60 only.
void vartable_walk(const VarRow *rows, size_t n, VarRowFn fn);

// The same walk over the active table with the per-row work inlined.
template <typename Fn>
inline void vartable_each(Fn &&fn) {
    const VarTable &t = vartable();
    for (size_t i = 0; i < t.count; ++i)
        if (t.rows[i].code != VARTABLE_SKIP_CODE) fn(&t.rows[i]);
}
