// Binds the runtime to the program's table: every walk of the library
// visits app_vartable. The unit tests link tests/support/test_table.cpp in
// place of this file.
#include "plc_vartable.h"
#include "plc_hot.h"

MALVIK_CYCLE_CODE const VarTable &vartable() { return app_vartable; }
