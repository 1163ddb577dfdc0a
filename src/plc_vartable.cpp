// The application's variable table dbgvardsc and the one accessor over its
// rows (UnpackVar), the walk and the retained-size count. Used by the
// debugger and the retain store on the PLC thread, the starting thread and
// host threads; nothing here takes a lock.
#include <cstddef>
#include <cstring>

#include "app.h"
#include "malvik.h"
#include "plc_vartable.h"

// ---- Module state ----
uint32_t retain_size = 0;  // exported; written by GetRetainSize at each start

namespace {

const VarRow dbgvardsc[] = {
#define MALVIK_VAR(row, name, member, code, direction, retain) {&RES0__INSTANCE0.member, code},
#include "vartable.def"
#undef MALVIK_VAR
};

// The table the walks visit; only tests point it elsewhere.
const VarRow *active_rows = dbgvardsc;
size_t active_count = sizeof dbgvardsc / sizeof dbgvardsc[0];

// ---- Compile-time checks of the table against the program record ----

constexpr size_t row_numbers[] = {
#define MALVIK_VAR(row, name, member, code, direction, retain) row,
#include "vartable.def"
#undef MALVIK_VAR
};

constexpr bool rows_numbered_in_order() {
    for (size_t i = 0; i < sizeof row_numbers / sizeof row_numbers[0]; ++i)
        if (row_numbers[i] != i) return false;
    return true;
}
static_assert(rows_numbered_in_order(), "vartable.def rows must be numbered 0, 1, 2... in order");
static_assert(VARTABLE_BUILD_ROWS == sizeof dbgvardsc / sizeof dbgvardsc[0]);

// Every row is a plain cell whose value has the size of its code, so its
// flags byte sits at cell + value size.
#define MALVIK_VAR(row, name, member, code, direction, retain)                                     \
    static_assert(vartable_kind(code) == CellKind::Plain &&                                        \
                      sizeof(RES0__INSTANCE0.member.value) == vartable_value_size(code) &&         \
                      offsetof(decltype(RES0__INSTANCE0.member), flags) == vartable_value_size(code), \
                  name);
#include "vartable.def"
#undef MALVIK_VAR

// The direction and retain columns only feed the variable list; check their
// spelling here so a typo fails the build rather than the configure step.
constexpr bool same_text(const char *a, const char *b) {
    while (*a && *a == *b) ++a, ++b;
    return *a == *b;
}
#define MALVIK_VAR(row, name, member, code, direction, retain)                                     \
    static_assert((same_text(#direction, "input") || same_text(#direction, "output") ||            \
                   same_text(#direction, "internal")) &&                                           \
                      (retain == 0 || retain == 1),                                                \
                  name ": direction is input, output or internal; retain is 0 or 1");
#include "vartable.def"
#undef MALVIK_VAR

uint8_t *cell_bytes(const VarRow *row) { return static_cast<uint8_t *>(row->cell); }

}  // namespace

// ---- Internal accessors ----

uint8_t *vartable_flags_byte(const VarRow *row) {
    switch (vartable_kind(row->code)) {
    case CellKind::Plain:
        return cell_bytes(row) + vartable_value_size(row->code);
    case CellKind::Pointer:
    case CellKind::OutputPointer:
        return cell_bytes(row) + POINTER_CELL_FLAGS;
    case CellKind::None:
        break;
    }
    return nullptr;
}

uint8_t *vartable_forced_copy(const VarRow *row) {
    CellKind kind = vartable_kind(row->code);
    if (kind != CellKind::Pointer && kind != CellKind::OutputPointer) return nullptr;
    return cell_bytes(row) + POINTER_CELL_FORCED;
}

uint8_t *vartable_real_value(const VarRow *row) {
    switch (vartable_kind(row->code)) {
    case CellKind::Plain:
        return cell_bytes(row);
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

const VarRow *vartable_rows() { return active_rows; }

size_t vartable_row_count() { return active_count; }

const VarRow *vartable_row(size_t index) { return index < active_count ? &active_rows[index] : nullptr; }

void vartable_walk(const VarRow *rows, size_t n, VarRowFn fn) {
    if (!rows || !fn) return;
    for (size_t i = 0; i < n; ++i)
        if (rows[i].code != VARTABLE_SKIP_CODE) fn(&rows[i]);
}

void vartable_use_for_test(const VarRow *rows, size_t n) {
    active_rows = rows ? rows : dbgvardsc;
    active_count = rows ? n : sizeof dbgvardsc / sizeof dbgvardsc[0];
}

// ---- Exported ----

void *UnpackVar(const VarRow *row, void **real_out, uint8_t *flags_out) {
    if (flags_out) *flags_out = 0;
    // A code above 59 describes no cell: the caller's preset comes back.
    if (!row || vartable_kind(row->code) == CellKind::None) return real_out ? *real_out : nullptr;
    uint8_t flags = flags_load(vartable_flags_byte(row));
    CellKind kind = vartable_kind(row->code);
    if (kind == CellKind::OutputPointer) flags |= OUTPUT_BIT;
    uint8_t *real = vartable_real_value(row);
    if (flags_out) *flags_out = flags;
    if (real_out) *real_out = real;
    if (kind != CellKind::Plain && (flags & FORCED_BIT)) return vartable_forced_copy(row);
    return real;
}

void __for_each_variable_do(VarRowFn fn) { vartable_walk(active_rows, active_count, fn); }

void GetRetainSizeIterator(const VarRow *row) {
    void *real = nullptr;
    uint8_t flags = 0;
    UnpackVar(row, &real, &flags);
    if (flags & RETAINED_BIT) retain_size += vartable_value_size(row->code);
}

uint32_t GetRetainSize() {
    retain_size = 0;
    __for_each_variable_do(GetRetainSizeIterator);
    return retain_size;
}
