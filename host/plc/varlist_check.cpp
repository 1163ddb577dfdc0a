// The variable list against the library's own table.
#include "plc/varlist_check.h"

#include <algorithm>
#include <vector>

namespace host {

namespace {

// ---- Module state ----
// The walk's function takes no context: the rows collect here, on the main
// thread only, during check_varlist.
std::vector<uint32_t> *g_codes = nullptr;

// Copies the code out, so no row pointer is kept after the walk. Without a collecting vector it
// does nothing.
extern "C" void collect_row(const VarRow *row) {
    if (g_codes) g_codes->push_back(row->code);
}

std::string bytes(uint32_t n) { return std::to_string(n) + (n == 1 ? " byte" : " bytes"); }

}  // namespace

bool check_varlist(const PlcApi &api, const VarList &list, const std::string &list_path, std::string *error) {
    std::vector<uint32_t> codes;
    // Points at a local vector, so it must be null again before this function returns.
    g_codes = &codes;
    api.for_each_variable(collect_row);
    g_codes = nullptr;
    const std::string what = "the variable list " + list_path + " does not fit the library: ";
    // The rows both sides have are compared first, so a differing row is reported before a
    // differing count: with 10 listed and 12 in the library, ten are compared and then the count
    // fails.
    size_t n = std::min(codes.size(), list.vars.size());
    for (size_t i = 0; i < n; ++i) {
        const Variable &v = list.vars[i];
        uint32_t size = malvik_value_size(codes[i]);
        // The library's size is derived from its own code. This also covers the codes whose size
        // load_varlist accepts as listed.
        if (v.code != codes[i] || v.size != size) {
            *error = what + "row " + std::to_string(i) + " (" + v.name + ") is type code " + std::to_string(v.code) +
                     ", " + bytes(v.size) + " in the list but type code " + std::to_string(codes[i]) + ", " +
                     bytes(size) + " in the library";
            return false;
        }
    }
    if (codes.size() != list.vars.size()) {
        *error = what + "it has " + std::to_string(list.vars.size()) + " rows, the library " +
                 std::to_string(codes.size()) + " (a list of another build? give the right one with --vars)";
        return false;
    }
    return true;
}

}  // namespace host
