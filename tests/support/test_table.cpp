// The unit tests' binding of the runtime to a table (see test_table.h): the
// program's table, app_vartable, until a test chooses rows of its own; those
// share one set of the debugger's memory.
#include "test_table.h"

#include <cstdlib>

#include "plc_vartable.h"
#include "plc_vartable_build.h"

namespace {
constexpr size_t TEST_ROWS = 256;
VarTableDebugArrays<TEST_ROWS, TEST_ROWS * VARTABLE_MAX_VALUE> test_debug_arrays;
bool chosen_set = false;  // else the program's table
VarTable chosen{};

VarTable &choose() {
    if (!chosen_set) chosen = app_vartable;
    chosen_set = true;
    return chosen;
}
}  // namespace

const VarTable &vartable() { return chosen_set ? chosen : app_vartable; }

namespace test_table {

void use_rows(const VarRow *rows, size_t n) {
    if (!rows) {
        chosen_set = false;
        return;
    }
    if (n > TEST_ROWS) std::abort();
    VarTable &t = choose();
    t.rows = rows;
    t.count = n;
    t.debug = test_debug_arrays.memory();
}

void use_sample(uint8_t *buffer, size_t bytes) {
    VarTable &t = choose();
    t.sample = buffer ? buffer : app_vartable.sample;
    t.sample_bytes = buffer ? bytes : app_vartable.sample_bytes;
}

}  // namespace test_table
