// Variable list loading and name resolution for the host.
#include "plc/varlist.h"

#include "malvik.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>

#include "malvik.h"

namespace host {

namespace {

// The cast to unsigned char matters: toupper is undefined for a negative char, which a byte above
// 127 can be. Names are compared only after both sides went through here.
std::string upper(std::string s) {
    for (char &c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// Empty fields are kept, so the column count is exact: "a", tab, tab, "b" gives three fields, and
// a trailing tab adds an empty last one.
std::vector<std::string> split_tabs(const std::string &line) {
    std::vector<std::string> f;
    size_t start = 0;
    for (;;) {
        size_t tab = line.find('\t', start);
        f.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
        if (tab == std::string::npos) return f;
        start = tab + 1;
    }
}

// Digits only: no sign, no spaces. The limit of nine digits keeps the value at 999999999 or less,
// so the sum cannot overflow 32 bits. On failure *out is left as it was.
bool parse_u32(const std::string &s, uint32_t *out) {
    if (s.empty() || s.size() > 9) return false;
    uint32_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + uint32_t(c - '0');
    }
    *out = v;
    return true;
}

// The name matches when it equals the full name or a dotted suffix of it.
bool matches(const std::string &full_upper, const std::string &name_upper) {
    if (full_upper == name_upper) return true;
    // From here the name is strictly shorter, so at is at least 1 and at - 1 is a valid index. For
    // RES0.INSTANCE0.PULSE_TIMER.ET, PULSE_TIMER.ET matches, but TIMER.ET does not, because the
    // character before it is '_' and not a dot.
    if (name_upper.size() >= full_upper.size()) return false;
    size_t at = full_upper.size() - name_upper.size();
    return full_upper[at - 1] == '.' && full_upper.compare(at, std::string::npos, name_upper) == 0;
}

// Levenshtein distance, case-sensitive, so callers pass uppercase text. Two rows of the table
// suffice: prev[j] is the cost of turning the first i - 1 characters of a into the first j of b,
// and cur is the same for i characters.
size_t edit_distance(const std::string &a, const std::string &b) {
    std::vector<size_t> prev(b.size() + 1), cur(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) prev[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        cur[0] = i;
        for (size_t j = 1; j <= b.size(); ++j)
            cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
        // The finished row becomes prev, which is why the result is read from prev; with an empty
        // a it is still the first row, giving b's length.
        std::swap(prev, cur);
    }
    return prev[b.size()];
}

// Distance of a typed name to a variable: the best over the full name and
// each of its dotted suffixes. Only distances up to bound matter: beyond
// it, bound + 1. Two texts whose lengths differ by more than the bound are
// that far apart at least, so a huge typed name costs nothing.
size_t distance_to(const std::string &full_upper, const std::string &name_upper, size_t bound) {
    auto within = [&](const std::string &candidate) {
        size_t a = candidate.size(), b = name_upper.size();
        // With bound 3, a candidate of 10 characters and a typed name of 4 differ by 6, so the
        // answer is 4 without building a table.
        return (a > b ? a - b : b - a) > bound ? bound + 1 : edit_distance(candidate, name_upper);
    };
    size_t best = within(full_upper);
    for (size_t dot = full_upper.find('.'); dot != std::string::npos; dot = full_upper.find('.', dot + 1))
        best = std::min(best, within(full_upper.substr(dot + 1)));
    return best;
}

// %, I/Q/M, an optional size letter X/B/W/D/L, then one or more numbers
// separated by dots: %IX0.0, %QW4, %MD10, %I2.1.
bool valid_location(const std::string &s) {
    std::string u = upper(s);
    if (u.size() < 3 || u[0] != '%' || (u[1] != 'I' && u[1] != 'Q' && u[1] != 'M')) return false;
    size_t i = 2;
    // Without a size letter the number starts right here, as in %I2.1. Index 2 exists because
    // shorter texts were rejected above.
    if (std::string("XBWDL").find(u[i]) != std::string::npos) ++i;
    bool digit = false;
    for (; i < u.size(); ++i) {
        if (std::isdigit(static_cast<unsigned char>(u[i]))) digit = true;
        else if (u[i] == '.' && digit && i + 1 < u.size()) digit = false;
        else return false;
    }
    return digit;
}

// Compares with direction_name, so the accepted spellings are exactly the displayed ones, in lower
// case.
bool parse_direction(const std::string &s, Direction *out) {
    for (Direction d : {Direction::Input, Direction::Output, Direction::Internal})
        if (s == direction_name(d)) {
            *out = d;
            return true;
        }
    return false;
}

}  // namespace

const char *direction_name(Direction d) {
    switch (d) {
    case Direction::Input: return "input";
    case Direction::Output: return "output";
    case Direction::Internal: break;
    }
    return "internal";
}

// Rows are appended as they pass, so after a failure in the middle *out holds the rows before the
// bad one; use it only when this returns true. A file that cannot be opened leaves *out untouched.
bool load_varlist(const std::string &path, VarList *out, std::string *error) {
    std::ifstream in(path);
    if (!in) {
        *error = "cannot read the variable list " + path;
        return false;
    }
    out->vars.clear();
    std::string line;
    int lineno = 0;
    size_t columns = 0;
    while (std::getline(in, line)) {
        ++lineno;
        // In a file with CRLF line ends the '\r' would otherwise stick to the last field, and a
        // retain of "1" would be refused.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        auto f = split_tabs(line);
        Variable v;
        uint32_t row;
        std::string where = path + ":" + std::to_string(lineno) + ": ";
        // The size tests come first so that the fields read after them exist. Six columns are
        // refused because direction and retain come as a pair.
        if (f.size() < 5 || f.size() == 6 || !parse_u32(f[0], &row) || f[1].empty() || !parse_u32(f[2], &v.code) ||
            !parse_u32(f[3], &v.size) || f[4].empty()) {
            *error = where + "expected row, name, type code, value size, type name, direction, retain and location "
                             "separated by tabs";
            return false;
        }
        // The first data row fixes the column count and the two flags for the whole file.
        if (out->vars.empty()) {
            columns = f.size();
            out->has_direction = f.size() >= 7;
            out->has_location = f.size() >= 8;
        } else if (f.size() != columns) {
            *error = where + std::to_string(f.size()) + " columns where the rows before have " +
                     std::to_string(columns);
            return false;
        }
        // A five-column row skips this and keeps the defaults of Variable.
        if (f.size() >= 7) {
            if (!parse_direction(f[5], &v.direction)) {
                *error = where + "direction '" + f[5] + "' is not input, output or internal";
                return false;
            }
            if (f[6] != "0" && f[6] != "1") {
                *error = where + "retain '" + f[6] + "' is not 0 or 1";
                return false;
            }
            v.retained = f[6] == "1";
        }
        if (f.size() >= 8 && f[7] != "-") {
            if (!valid_location(f[7])) {
                *error = where + "location '" + f[7] + "' is not '-' or an address such as %IX0.0, %QW4 or %MD10";
                return false;
            }
            v.location = upper(f[7]);
        }
        // The row number must equal the index the variable gets, counting from 0, so gaps,
        // duplicates and reordering are refused. check_varlist relies on this when it compares by
        // position.
        if (row != out->vars.size()) {
            *error = path + ":" + std::to_string(lineno) + ": row " + std::to_string(row) + " out of order (expected " +
                     std::to_string(out->vars.size()) + ")";
            return false;
        }
        // The type name must be the type code's: a list edited by hand or
        // of another build must not pass a WORD off as an INT.
        if (const char *code_name = malvik_type_name(v.code); code_name && f[4] != code_name) {
            *error = where + "type name " + f[4] + " does not match type code " + std::to_string(v.code) + " (" +
                     code_name + ")";
            return false;
        }
        v.row = static_cast<int32_t>(row);
        v.name = f[1];
        v.type_name = f[4];
        // Below MALVIK_TYPE_CODES the code alone decides the type, and the listed size must agree.
        // For other codes the type comes from the type name and the listed size, which is not
        // checked here.
        if (v.code < MALVIK_TYPE_CODES) {
            v.type = type_from_code(v.code);
            if (v.size != v.type.size) {
                *error = where + "value size " + std::to_string(v.size) + " does not match type code " +
                         std::to_string(v.code) + " (" + std::to_string(v.type.size) + " bytes)";
                return false;
            }
        } else {
            v.type = type_from_name(v.type_name, v.size);
        }
        out->vars.push_back(std::move(v));
    }
    if (out->vars.empty()) {
        *error = "the variable list " + path + " has no rows";
        return false;
    }
    return true;
}

int resolve_name(const VarList &list, const std::string &name, std::string *error) {
    std::string want = upper(name);
    std::vector<int> hits;
    for (size_t i = 0; i < list.vars.size(); ++i) {
        std::string full = upper(list.vars[i].name);
        // A full match wins at once, even when suffix matches were already collected, so a
        // complete name is never reported as ambiguous.
        if (full == want) return static_cast<int>(i);
        if (matches(full, want)) hits.push_back(static_cast<int>(i));
    }
    if (hits.size() == 1) return hits[0];
    std::ostringstream msg;
    if (hits.size() > 1) {
        msg << "variable name '" << name << "' is ambiguous; it matches";
        for (size_t k = 0; k < hits.size(); ++k) msg << (k ? ", " : " ") << short_name(list.vars[size_t(hits[k])].name);
        msg << " (give more of the name, such as " << short_name(list.vars[size_t(hits[0])].name) << ")";
        *error = msg.str();
        return -1;
    }
    // The closest names, at most half the typed name's length (or 3) away.
    const size_t bound = std::max<size_t>(3, want.size() / 2);
    // Pairs of distance and index, so sorting puts the closest first and equal distances in list
    // order. A typed name of 12 characters has bound 6, one of 4 has bound 3.
    std::vector<std::pair<size_t, size_t>> ranked;
    for (size_t i = 0; i < list.vars.size(); ++i)
        ranked.emplace_back(distance_to(upper(list.vars[i].name), want, bound), i);
    std::stable_sort(ranked.begin(), ranked.end());
    // A name too long to be one is shown cut.
    msg << "unknown variable '" << (name.size() > 80 ? name.substr(0, 60) + "..." : name) << "'";
    size_t shown = 0;
    for (const auto &[d, i] : ranked) {
        // The list is sorted, so the first distance beyond the bound ends the suggestions.
        if (shown == 3 || d > bound) break;
        msg << (shown == 0 ? "; did you mean " : ", ") << short_name(list.vars[i].name);
        ++shown;
    }
    if (shown) msg << "?";
    msg << " ('malvik-host vars' lists all names)";
    *error = msg.str();
    return -1;
}

// With a single dot only the first part is dropped (A.B gives B), and a name without dots is
// returned whole.
std::string short_name(const std::string &full) {
    // Drop the configuration path RESn.INSTANCEn. that every row shares.
    size_t first = full.find('.');
    if (first == std::string::npos) return full;
    size_t second = full.find('.', first + 1);
    return second == std::string::npos ? full.substr(first + 1) : full.substr(second + 1);
}

}  // namespace host
