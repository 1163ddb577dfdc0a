// Variable table: the build's rows, the walk's skipping rule, UnpackVar for
// the three kinds of cell and codes above 59, and the retained size.
#include <gtest/gtest.h>

#include <vector>

#include "app/app.h"
#include "debug_test_table.h"
#include "malvik.h"

namespace {

using namespace debug_test;

std::vector<const VarRow *> visited;
void record(const VarRow *row) { visited.push_back(row); }

// The rows of vartable.def as written there: row, cell and type code.
struct DefRow {
    size_t row;
    const void *cell;
    uint32_t code;
};
const DefRow kDefRows[] = {
#define MALVIK_VAR(row, name, cell, code, direction, retain) {row, &cell, code},
#include "app/vartable.def"
#undef MALVIK_VAR
};

TEST(VarTable, BuildTableRowsCodesAndCells) {
    constexpr size_t kRows = sizeof kDefRows / sizeof kDefRows[0];
    ASSERT_EQ(vartable_row_count(), kRows);
    uint32_t total = 0;
    for (size_t i = 0; i < kRows; ++i) {
        ASSERT_EQ(kDefRows[i].row, i);
        ASSERT_NE(vartable_row(i), nullptr) << "row " << i;
        EXPECT_EQ(vartable_row(i)->code, kDefRows[i].code) << "row " << i;
        EXPECT_EQ(vartable_row(i)->cell, kDefRows[i].cell) << "row " << i;
        total += vartable_value_size(kDefRows[i].code);
    }
    EXPECT_EQ(app_vartable.sample_bytes, total);
    EXPECT_EQ(vartable_row(kRows), nullptr);
}

TEST(VarTable, WalkSkipsCode60OnlyInRowOrder) {
    Cells c;
    vartable_walk(c.rows, N_ROWS, record);
    std::vector<const VarRow *> expected = {&c.rows[R_BOOL],   &c.rows[R_PTR],    &c.rows[R_OUT],
                                            &c.rows[R_STRING], &c.rows[R_NOCELL], &c.rows[R_WORD]};
    EXPECT_EQ(visited, expected);

    // The exported walk visits the same rows once pointed at the table.
    visited.clear();
    test_table::use_rows(c.rows, N_ROWS);
    __for_each_variable_do(record);
    test_table::use_rows(nullptr, 0);
    EXPECT_EQ(visited, expected);

    visited.clear();
    __for_each_variable_do(record);
    ASSERT_EQ(visited.size(), 40u);
    EXPECT_EQ(visited.front(), vartable_row(0));
    __for_each_variable_do(nullptr);  // ignored
}

TEST(UnpackVar, ThreeKindsOfCellAndCodesAbove59) {
    Cells c;
    c.b.flags = TRACED_BIT | FORCED_BIT;
    c.ptr.flags = TRACED_BIT;
    c.s.flags = RETAINED_BIT;
    c.skipped.flags = TRACED_BIT;
    c.nocell.flags = TRACED_BIT;
    void *sentinel = &c;
    struct Case {
        const char *what;
        Row row;
        uint8_t ptr_flags, out_flags;
        void *visible, *real;
        uint8_t flags;
    } cases[] = {
        {"plain", R_BOOL, 0, 0, &c.b, &c.b, TRACED_BIT | FORCED_BIT},
        {"plain STRING", R_STRING, 0, 0, &c.s, &c.s, RETAINED_BIT},
        {"pointer", R_PTR, TRACED_BIT, 0, &c.word_target, &c.word_target, TRACED_BIT},
        {"forced pointer", R_PTR, FORCED_BIT | RETAINED_BIT, 0, &c.ptr.forced, &c.word_target,
         FORCED_BIT | RETAINED_BIT},
        {"output pointer, no flag", R_OUT, 0, 0, &c.time_target, &c.time_target, OUTPUT_BIT},
        {"forced output pointer", R_OUT, 0, TRACED_BIT | FORCED_BIT, &c.out.forced, &c.time_target,
         TRACED_BIT | FORCED_BIT | OUTPUT_BIT},
        // No cell: no flag, the caller's preset comes back, real_out kept.
        {"code 60", R_SKIP, 0, 0, sentinel, sentinel, 0},
        {"code 61", R_NOCELL, 0, 0, sentinel, sentinel, 0},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        c.ptr.flags = k.ptr_flags;
        c.out.flags = k.out_flags;
        void *real = sentinel;
        uint8_t flags = 0xFF;
        EXPECT_EQ(UnpackVar(&c.rows[k.row], &real, &flags), k.visible);
        EXPECT_EQ(real, k.real);
        EXPECT_EQ(flags, k.flags);
    }
    // With the preset null, as callers make it, a code above 59 yields null.
    void *real = nullptr;
    uint8_t flags = 0xFF;
    EXPECT_EQ(UnpackVar(&c.rows[R_NOCELL], &real, &flags), nullptr);
    EXPECT_EQ(flags, 0);
    EXPECT_EQ(UnpackVar(nullptr, nullptr, nullptr), nullptr);
}

TEST(RetainSize, CountsRetainedValueSizesAndRepeats) {
    EXPECT_EQ(GetRetainSize(), 0u);  // before the application's initialisation
    config_init__();
    EXPECT_EQ(GetRetainSize(), 1u);
    EXPECT_EQ(GetRetainSize(), 1u);
    EXPECT_EQ(retain_size, 1u);

    Cells c;
    test_table::use_rows(c.rows, N_ROWS);
    EXPECT_EQ(GetRetainSize(), 0u);
    // A retained STRING counts 127 whatever its length; rows without a cell
    // never count, whatever their bytes hold.
    c.s.flags = RETAINED_BIT;
    c.s.value.nchars = 3;
    c.ptr.flags = RETAINED_BIT;
    c.skipped.flags = RETAINED_BIT;
    c.nocell.flags = RETAINED_BIT;
    EXPECT_EQ(GetRetainSize(), 127u + 2u);
    EXPECT_EQ(GetRetainSize(), 129u);
    test_table::use_rows(nullptr, 0);
}

}  // namespace
