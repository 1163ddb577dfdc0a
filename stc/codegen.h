// Code generation: the analysed unit as C++ in the shape the runtime runs
// (records of cells, one init and one body function per POU, the resource
// and configuration entry points, the variable table) plus the variable
// list malvik-vars.txt.
#pragma once

#include <map>
#include <string>

#include "sema.h"

namespace stc {

struct GenOptions {
    // Arrays with more elements than this are left out of the variable
    // table (with a warning); their cells still exist.
    long max_table_array = 1024;
};

struct Generated {
    std::map<std::string, std::string> files;  // file name -> contents: app.h, app.cpp, vartable.def, vartable.cpp
    std::string varlist;                       // malvik-vars.txt
    size_t rows = 0;
};

void generate(Diag &diag, Unit &unit, App &app, const GenOptions &opts, Generated &out);

}  // namespace stc
