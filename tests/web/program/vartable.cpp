// The tiny program's table, built as src/app/vartable.cpp builds the
// application's.
#include "plc_vartable_build.h"
#include "program.h"

namespace {
constexpr VarRowSource rows[] = {
#define MALVIK_VAR MALVIK_VARTABLE_ROW
#include "vartable.def"
#undef MALVIK_VAR
};
#define MALVIK_VAR MALVIK_VARTABLE_CHECK
#include "vartable.def"
#undef MALVIK_VAR
}  // namespace

MALVIK_VARTABLE_DEFINE(rows)
