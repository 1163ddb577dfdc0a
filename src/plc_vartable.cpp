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

}  // namespace

// ---- Internal accessors ----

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
    return vartable_unpack(row, real_out, flags_out);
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
