// The table the runtime's walks visit in the unit tests (test_table.cpp,
// linked in place of src/plc_vartable_app.cpp): the program's table, unless
// a test points it at rows of its own.
#pragma once

#include <cstddef>
#include <cstdint>

#include "malvik.h"

namespace test_table {

// Every walk visits rows[0..n) instead (n at most 256); null rows restore
// the program's table, its sample included. The sample stays where it was.
void use_rows(const VarRow *rows, size_t n);
// Samples are built into buffer[0..bytes), which must hold the value sizes
// of all rows (STRING counted as 127); null restores debug_buffer.
void use_sample(uint8_t *buffer, size_t bytes);

}  // namespace test_table
