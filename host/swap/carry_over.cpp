// Matching the old program's variables to the new one's by name (IEC names
// ignore case) and value type.
#include "swap/carry_over.h"

#include <cctype>
#include <cstring>
#include <map>

#include "plc/dynlib.h"

namespace host {
namespace {

std::string upper(const std::string &s) {
    std::string u = s;
    // The cast to unsigned char is needed because std::toupper is undefined for negative values
    // other than EOF, which a plain char above 0x7F may give.
    for (char &c : u) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return u;
}

std::map<std::string, size_t> index_by_name(const VarList &list) {
    std::map<std::string, size_t> index;
    // emplace leaves an existing key alone, so among names that differ only in case the first in
    // the list wins.
    for (size_t i = 0; i < list.vars.size(); ++i) index.emplace(upper(list.vars[i].name), i);
    return index;
}

// The walk's callback receives just the row and no context pointer, so the rows are gathered here;
// read_stopped_values clears it before and after each walk.
std::vector<const VarRow *> rows_of_walk;
void collect_row(const VarRow *row) { rows_of_walk.push_back(row); }

}  // namespace

bool same_value_type(const Variable &a, const Variable &b) {
    // The remainder drops whole multiples of MALVIK_TYPE_BASES, so codes 3 and 3 +
    // MALVIK_TYPE_BASES compare equal if the sizes agree.
    return a.code % MALVIK_TYPE_BASES == b.code % MALVIK_TYPE_BASES && a.size == b.size;
}

CarryOver plan_carry_over(const VarList &old_list, const std::vector<std::vector<uint8_t>> &old_values,
                          const VarList &new_list) {
    CarryOver c;
    std::map<std::string, size_t> old_index = index_by_name(old_list);
    std::map<std::string, size_t> new_index = index_by_name(new_list);
    for (const Variable &v : new_list.vars) {
        auto it = old_index.find(upper(v.name));
        if (it == old_index.end()) {
            c.fresh.push_back(v.name);
            continue;
        }
        const Variable &old = old_list.vars[it->second];
        if (!same_value_type(old, v)) {
            c.changed.push_back(v.name);
            if (v.retained) c.retained_changed.push_back(v.name);
            continue;
        }
        // An entry that is absent, or empty because the value could not be read, is skipped here
        // and the variable appears in none of the lists.
        if (it->second >= old_values.size() || old_values[it->second].size() != v.size) continue;
        // rows and values grow together: values[i] belongs to rows[i].
        c.rows.push_back(v.row);
        c.values.push_back(old_values[it->second]);
    }
    for (const Variable &v : old_list.vars)
        if (!new_index.count(upper(v.name))) c.gone.push_back(v.name);
    return c;
}

std::vector<std::pair<int, std::vector<uint8_t>>> map_forces(const std::vector<NamedValue> &forces,
                                                             const VarList &new_list,
                                                             std::vector<std::string> *dropped) {
    std::map<std::string, size_t> index = index_by_name(new_list);
    std::vector<std::pair<int, std::vector<uint8_t>>> out;
    for (const NamedValue &f : forces) {
        auto it = index.find(upper(f.first));
        if (it == index.end() || new_list.vars[it->second].size != f.second.size()) {
            dropped->push_back(f.first);
            continue;
        }
        // This is the position in new_list.vars, not the row number that plan_carry_over stores.
        out.emplace_back(static_cast<int>(it->second), f.second);
    }
    return out;
}

std::vector<std::vector<uint8_t>> read_stopped_values(const PlcApi &api, const VarList &list) {
    std::vector<std::vector<uint8_t>> values(list.vars.size());
    auto unpack = MALVIK_EXPORT(api.library, UnpackVar);
    // All entries are then empty, which plan_carry_over treats as nothing to carry.
    if (!unpack || !api.for_each_variable) return values;
    rows_of_walk.clear();
    api.for_each_variable(collect_row);
    for (size_t i = 0; i < list.vars.size(); ++i) {
        // A negative row turns into a huge size_t, so the bounds check below rejects it too.
        size_t row = static_cast<size_t>(list.vars[i].row);
        if (row >= rows_of_walk.size()) continue;
        void *real = nullptr;
        uint8_t flags = 0;
        unpack(rows_of_walk[row], &real, &flags);
        if (!real) continue;
        const uint8_t *p = static_cast<const uint8_t *>(real);
        values[i].assign(p, p + list.vars[i].size);
    }
    rows_of_walk.clear();
    return values;
}

std::string swapped_recording_path(const std::string &path, unsigned n) {
    size_t slash = path.find_last_of('/');
    size_t dot = path.find_last_of('.');
    std::string suffix = "." + std::to_string(n);
    // A dot counts as an extension only inside the last path component and not as its first
    // character: "out.d/run" gives "out.d/run.1". Without a slash, npos + 1 wraps to 0, so ".rec"
    // gives ".rec.1".
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash) || dot == slash + 1)
        return path + suffix;
    return path.substr(0, dot) + suffix + path.substr(dot);
}

}  // namespace host
