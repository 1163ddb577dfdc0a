// The application's variable table, its debug sample and the debugger's memory, built
// from vartable.def (the rows name cells of RES0__INSTANCE0) and checked
// against the program record at compile time.
#include "app.h"
#include "plc_vartable_build.h"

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
