// Builds a program's variable table from its rows (MALVIK_VAR lines, see
// src/app/vartable.def): the rows, the debug sample debug_buffer, the
// debugger's memory and app_vartable, with compile-time checks of every row against the
// cell it names. One source file of the program includes this header and
// its row file three times:
//
//   #include "app.h"                    // the program's records and instances
//   #include "plc_vartable_build.h"
//   namespace {
//   constexpr VarRowSource rows[] = {
//   #define MALVIK_VAR MALVIK_VARTABLE_ROW
//   #include "vartable.def"
//   #undef MALVIK_VAR
//   };
//   #define MALVIK_VAR MALVIK_VARTABLE_CHECK
//   #include "vartable.def"
//   #undef MALVIK_VAR
//   }  // namespace
//   MALVIK_VARTABLE_DEFINE(rows)
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "malvik.h"
#include "plc_vartable.h"

// A row as the row file states it: its number and the table row.
struct VarRowSource {
    size_t number;
    VarRow row;
};

#define MALVIK_VARTABLE_ROW(number, name, cell, code, direction, retain) VarRowSource{number, {&(cell), code}},

// Every row is a plain cell whose value has the size of its code, so its
// flags byte sits at cell + value size. The direction and retain columns
// only feed the variable list; their spelling is checked here so a typo
// fails the build rather than the configure step.
#define MALVIK_VARTABLE_CHECK(number, name, cell, code, direction, retain)                               \
    static_assert(vartable_kind(code) == CellKind::Plain && sizeof((cell).value) == vartable_value_size(code) && \
                      offsetof(decltype(cell), flags) == vartable_value_size(code),                          \
                  name);                                                                                     \
    static_assert((vartable_same_text(#direction, "input") || vartable_same_text(#direction, "output") ||     \
                   vartable_same_text(#direction, "internal")) &&                                            \
                      (retain == 0 || retain == 1),                                                          \
                  name ": direction is input, output or internal; retain is 0 or 1");

constexpr bool vartable_same_text(const char *a, const char *b) {
    while (*a && *a == *b) ++a, ++b;
    return *a == *b;
}

template <size_t N>
constexpr bool vartable_numbered_in_order(const VarRowSource (&rows)[N]) {
    for (size_t i = 0; i < N; ++i)
        if (rows[i].number != i) return false;
    return true;
}

template <size_t N>
constexpr std::array<VarRow, N> vartable_rows_of(const VarRowSource (&rows)[N]) {
    std::array<VarRow, N> out{};
    for (size_t i = 0; i < N; ++i) out[i] = rows[i].row;
    return out;
}

template <size_t N>
constexpr size_t vartable_value_bytes(const VarRowSource (&rows)[N]) {
    size_t sum = 0;
    for (size_t i = 0; i < N; ++i) sum += vartable_value_size(rows[i].row.code);
    return sum;
}

// The debugger's memory for a table of N rows whose values take BYTES bytes.
template <size_t N, size_t BYTES>
struct VarTableDebugArrays {
    uint32_t value_offsets[N];
    uint8_t host_state[N];
    uint8_t applied_valid[N];
    uint32_t host_active[N];
    uint32_t pending[N];
    DebugPlanEntry plan[N];
    uint8_t posted_values[BYTES];
    uint8_t applied_values[BYTES];
    constexpr VarTableDebugMemory memory() {
        return {value_offsets, host_state, applied_valid, host_active, pending, plan, posted_values, applied_values};
    }
};

#define MALVIK_VARTABLE_DEFINE(sources)                                                                  \
    static_assert(vartable_numbered_in_order(sources), "rows must be numbered 0, 1, 2... in order");     \
    namespace {                                                                                          \
    constexpr std::array<VarRow, std::size(sources)> vartable_rows_built = vartable_rows_of(sources);    \
    VarTableDebugArrays<std::size(sources), vartable_value_bytes(sources)> vartable_debug_arrays;        \
    }                                                                                                    \
    uint8_t debug_buffer[vartable_value_bytes(sources)];                                                 \
    extern constinit const VarTable app_vartable = {vartable_rows_built.data(), vartable_rows_built.size(), debug_buffer, \
                                                    sizeof debug_buffer, vartable_debug_arrays.memory()};
