// The swap test program's table, from the .def of its build.
#include "plc_vartable_build.h"
#include "program.h"

namespace {
constexpr VarRowSource rows[] = {
#define MALVIK_VAR MALVIK_VARTABLE_ROW
#include SWAP_VARTABLE
#undef MALVIK_VAR
};
#define MALVIK_VAR MALVIK_VARTABLE_CHECK
#include SWAP_VARTABLE
#undef MALVIK_VAR
}  // namespace

MALVIK_VARTABLE_DEFINE(rows)
