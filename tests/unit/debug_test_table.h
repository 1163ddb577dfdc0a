// A small variable table of the test's own for the variable table and
// debugger tests: a plain BOOL, a pointer to a 16-bit value, an output
// pointer to a TIME, a plain STRING, a skipped row (code 60), a row with
// code 61 and a plain 16-bit value, over cells of the test's own.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "iec.h"
#include "../support/test_table.h"
#include "plc_vartable.h"
#include "../support/scratch_dir.h"

namespace debug_test {

// A pointer or output pointer cell in the layout plc_vartable.h fixes.
template <typename T>
struct __attribute__((packed)) PtrCell {
    void *target;
    uint8_t flags;
    T forced;
};
static_assert(offsetof(PtrCell<IEC_WORD>, flags) == POINTER_CELL_FLAGS);
static_assert(offsetof(PtrCell<IEC_TIME>, forced) == POINTER_CELL_FORCED);

enum Row : int32_t { R_BOOL, R_PTR, R_OUT, R_STRING, R_SKIP, R_NOCELL, R_WORD, N_ROWS };

struct Cells {
    BOOL_CELL b{};
    IEC_WORD word_target = 0;
    PtrCell<IEC_WORD> ptr{};
    IEC_TIME time_target{};
    PtrCell<IEC_TIME> out{};
    STRING_CELL s{};
    BOOL_CELL skipped{};
    BOOL_CELL nocell{};
    WORD_CELL w{};
    VarRow rows[N_ROWS];

    Cells()
        : rows{{&b, 15},       {&ptr, 32},    {&out, 50}, {&s, 16},
               {&skipped, 60}, {&nocell, 61}, {&w, 12}} {
        ptr.target = &word_target;
        out.target = &time_target;
    }
};

// Sum of the value sizes of the rows: the sample capacity the table needs.
constexpr size_t CAPACITY = 1 + 2 + 8 + 127 + 2;

// Points the library's walks and the sample at the test table for the
// lifetime of the object.
struct UseTable {
    uint8_t sample[CAPACITY + 64];  // the tail past CAPACITY is a canary
    explicit UseTable(Cells &c) {
        std::memset(sample, 0xA5, sizeof sample);
        test_table::use_rows(c.rows, N_ROWS);
        test_table::use_sample(sample, sizeof sample);
    }
    ~UseTable() {
        test_table::use_rows(nullptr, 0);
        test_table::use_sample(nullptr, 0);
    }
    bool canary_intact() const {
        for (size_t i = CAPACITY; i < sizeof sample; ++i)
            if (sample[i] != 0xA5) return false;
        return true;
    }
};

using ScratchDir = test_support::ScratchDir;

}  // namespace debug_test
