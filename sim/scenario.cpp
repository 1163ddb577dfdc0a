// Reading scenarios: one step a line, checked against the variable list so
// that a misspelt name or a value of the wrong type stops the run before
// it starts.
#include "scenario.h"

#include <algorithm>
#include <cctype>
#include <cmath>

namespace sim {
namespace {

// The set includes '\r' because parse_scenario cuts lines at '\n' only; a file with CRLF line ends
// would otherwise keep a '\r' at the end of each value. Text of nothing but white space gives an
// empty string.
std::string trim(const std::string &s) {
    size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos) return "";
    size_t e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

// The cast to unsigned char is needed because std::toupper is undefined for negative values, which
// a plain char above 127 can be. Only keywords and time prefixes go through here, so names and
// values keep their case.
std::string upper(std::string s) {
    for (char &c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// The line without its comments; quotes protect what they enclose.
bool strip_comments(const std::string &line, std::string *out, std::string *why) {
    // Holds the text kept so far; its last character tells whether a '#' starts a word and so a
    // comment.
    std::string r;
    char quote = 0;
    for (size_t i = 0; i < line.size(); ++i) {
        char c = line[i];
        if (quote) {
            r += c;
            if (c == '$' && i + 1 < line.size()) r += line[++i];  // $' and $$ inside a string
            else if (c == quote) quote = 0;
            continue;
        }
        if (c == '\'' || c == '"') {
            quote = c;
            r += c;
        } else if (c == '#' && (r.empty() || std::isspace(static_cast<unsigned char>(r.back())))) {
            break;  // T#1s keeps its '#': a comment starts a word
        } else if (c == '/' && i + 1 < line.size() && line[i + 1] == '/') {
            break;
        } else if (c == '(' && i + 1 < line.size() && line[i + 1] == '*') {
            // The search starts after the '*', so "(*)" does not close itself.
            size_t end = line.find("*)", i + 2);
            if (end == std::string::npos) {
                *why = "comment '(*' not closed on its line";
                return false;
            }
            // The space keeps the words on both sides apart: "set(* x *)START" still reads as two
            // words. Setting i to the ')' lets the loop's ++i continue just after it.
            r += ' ';
            i = end + 1;
        } else {
            r += c;
        }
    }
    if (quote) {
        *why = "string not closed";
        return false;
    }
    *out = r;
    return true;
}

// A duration such as T#1s500ms or TIME#2m, in nanoseconds, not negative.
bool parse_time(const std::string &text, int64_t *ns, std::string *why) {
    host::TypeInfo t{host::Kind::Time, 8};
    std::vector<uint8_t> bytes;
    std::string err;
    // The upper-case copy serves only the prefix test, which turns away a bare number such as 5;
    // the literal itself is parsed from the text as written.
    std::string u = upper(text);
    if (u.rfind("T#", 0) != 0 && u.rfind("TIME#", 0) != 0) {
        *why = "expected a time such as T#1s500ms, found '" + text + "'";
        return false;
    }
    if (!host::parse_literal(t, text, &bytes, &err)) {
        *why = "bad time '" + text + "': " + err;
        return false;
    }
    host::Value v;
    host::decode_value(t, bytes.data(), bytes.size(), &v);
    *ns = host::time_ns(v);
    if (*ns < 0) {
        *why = "time '" + text + "' is before the start";
        return false;
    }
    return true;
}

// Splits off the first word (up to white space).
std::string take_word(std::string *rest) {
    // Works on a copy, so *rest can be overwritten. "at T#1s set X" yields "at" and leaves "T#1s
    // set X"; an empty rest yields an empty word, which callers see as a missing one.
    std::string s = trim(*rest);
    size_t e = 0;
    while (e < s.size() && !std::isspace(static_cast<unsigned char>(s[e]))) ++e;
    std::string w = s.substr(0, e);
    *rest = trim(s.substr(e));
    return w;
}

// NAME OP VALUE, where OP is one of = <> < <= > >=; set and force take '='
// only. The name ends at the operator or at white space.
bool split_comparison(const std::string &s, std::string *name, std::string *op, std::string *value) {
    // Only the first operator character splits, so a value may contain others, as in NAME = 'a=b'.
    size_t p = s.find_first_of("=<>");
    if (p == std::string::npos) return false;
    *name = trim(s.substr(0, p));
    size_t q = p + 1;
    // Takes a second character for <=, >= and <>. "LEVEL >= 40.0" gives LEVEL, ">=" and 40.0. It
    // also lets "==" through as one operator, which compare_from then refuses.
    if (q < s.size() && (s[q] == '=' || (s[p] == '<' && s[q] == '>'))) ++q;
    *op = s.substr(p, q - p);
    *value = trim(s.substr(q));
    return !name->empty() && !value->empty() && name->find_first_of(" \t") == std::string::npos;
}

bool compare_from(const std::string &op, Compare *c) {
    static const struct {
        const char *text;
        Compare c;
    } ops[] = {{"=", Compare::Eq}, {"<>", Compare::Ne}, {"<", Compare::Lt},
               {"<=", Compare::Le}, {">", Compare::Gt}, {">=", Compare::Ge}};
    for (const auto &o : ops)
        if (op == o.text) {
            *c = o.c;
            return true;
        }
    return false;
}

// Expects a line already trimmed and free of comments. On false the step may be half filled, and
// the caller drops it.
bool parse_step(const std::string &line, const host::VarList &list, Step *step, std::string *why) {
    std::string rest = line;
    if (upper(take_word(&rest)) != "AT") {
        *why = "a step begins with 'at', as in: at T#1s set START = TRUE";
        return false;
    }
    std::string when = take_word(&rest);
    // A range must be written without spaces, since take_word ends at the first one: in "T#2s ..
    // T#10s" the ".." would be read as the verb and refused.
    size_t dots = when.find("..");
    if (!parse_time(when.substr(0, dots), &step->from_ns, why)) return false;
    // A single time is a range of length zero, so to_ns is valid for every step.
    step->to_ns = step->from_ns;
    if (dots != std::string::npos) {
        step->range = true;
        if (!parse_time(when.substr(dots + 2), &step->to_ns, why)) return false;
        if (step->to_ns < step->from_ns) {
            *why = "the range ends before it begins";
            return false;
        }
    }
    std::string verb = upper(take_word(&rest));
    if (verb == "SET") step->kind = StepKind::Set;
    else if (verb == "FORCE") step->kind = StepKind::Force;
    else if (verb == "UNFORCE") step->kind = StepKind::Unforce;
    else if (verb == "EXPECT") step->kind = StepKind::Expect;
    else {
        *why = "expected set, force, unforce or expect, found '" + verb + "'";
        return false;
    }
    if (step->range && step->kind != StepKind::Expect) {
        *why = "only expect takes a range of times";
        return false;
    }
    std::string name, op, value;
    if (step->kind == StepKind::Unforce) {
        name = take_word(&rest);
        // Anything after the name is refused, as in "unforce STOP = TRUE".
        if (name.empty() || !rest.empty()) {
            *why = "unforce takes one variable name";
            return false;
        }
    } else if (!split_comparison(rest, &name, &op, &value)) {
        *why = std::string("expected NAME ") + (step->kind == StepKind::Expect ? "OP" : "=") + " VALUE";
        return false;
    }
    std::string err;
    step->var = host::resolve_name(list, name, &err);
    if (step->var < 0) {
        *why = err;
        return false;
    }
    // An unforce step ends here with bytes and value left empty, so check kind before using them.
    if (step->kind == StepKind::Unforce) return true;
    if (!compare_from(op, &step->compare) || (step->kind != StepKind::Expect && step->compare != Compare::Eq)) {
        *why = "'" + op + "' is not " + (step->kind == StepKind::Expect ? "a comparison (= <> < <= > >=)" : "'='");
        return false;
    }
    const host::Variable &v = list.vars[static_cast<size_t>(step->var)];
    if (!host::parse_literal(v.type, value, &step->bytes, &err)) {
        *why = "value for " + host::short_name(v.name) + " (" + v.type_name + "): " + err;
        return false;
    }
    // Decoding the bytes just produced, rather than the text again, keeps both forms of the value
    // in agreement.
    host::decode_value(v.type, step->bytes.data(), step->bytes.size(), &step->value);
    if (step->kind == StepKind::Expect && step->compare != Compare::Eq && step->compare != Compare::Ne &&
        v.type.kind == host::Kind::Bool) {
        *why = "a BOOL compares with = or <> only";
        return false;
    }
    return true;
}

// For REAL values, a NaN on either side makes every comparison false except <>.
template <typename T>
bool ordered(const T &a, Compare c, const T &b) {
    switch (c) {
    case Compare::Eq: return a == b;
    case Compare::Ne: return a != b;
    case Compare::Lt: return a < b;
    case Compare::Le: return a <= b;
    case Compare::Gt: return a > b;
    case Compare::Ge: return a >= b;
    }
    return false;
}

}  // namespace

// Clears *out first and stops at the first bad line. After false, *out still holds the steps
// before that line, so use it only after true.
bool parse_scenario(const std::string &text, const std::string &file, const host::VarList &list, Scenario *out,
                    std::string *error) {
    out->steps.clear();
    out->end_ns = 0;
    int number = 0;
    size_t pos = 0;
    // With <=, a last line without '\n' is read like the others, and a text ending in '\n' gives
    // one more, empty line that is ignored. Setting pos to size + 1 ends the loop.
    while (pos <= text.size()) {
        size_t nl = text.find('\n', pos);
        std::string raw = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        pos = nl == std::string::npos ? text.size() + 1 : nl + 1;
        // Blank and comment lines count too, so reported numbers match the file.
        ++number;
        std::string line, why;
        bool ok = strip_comments(raw, &line, &why);
        line = trim(line);
        if (ok && !line.empty()) {
            Step step;
            step.line = number;
            step.text = line;
            ok = parse_step(line, list, &step, &why);
            if (ok) {
                // Steps need not be sorted by time, hence the maximum: a range T#2s..T#10s
                // followed by a step at T#5s gives an end of 10 s.
                out->end_ns = std::max(out->end_ns, step.to_ns);
                out->steps.push_back(std::move(step));
            }
        }
        if (!ok) {
            *error = file + ":" + std::to_string(number) + ": error: " + why;
            return false;
        }
    }
    return true;
}

// The kind selects which member of Value is compared, so both values must have been decoded with
// this same type. Strings order by bytes, not as numbers: '10' < '9' holds.
bool compare_holds(const host::TypeInfo &type, const host::Value &seen, Compare c, const host::Value &expected) {
    switch (type.kind) {
    case host::Kind::Bool: return ordered(seen.b, c, expected.b);
    case host::Kind::Int: return ordered(seen.i, c, expected.i);
    case host::Kind::UInt: return ordered(seen.u, c, expected.u);
    case host::Kind::Real: return ordered(seen.r, c, expected.r);
    case host::Kind::Time: return ordered(host::time_ns(seen), c, host::time_ns(expected));
    default: return ordered(seen.s, c, expected.s);
    }
}

// The spellings match the table in compare_from; change both together.
const char *compare_text(Compare c) {
    switch (c) {
    case Compare::Eq: return "=";
    case Compare::Ne: return "<>";
    case Compare::Lt: return "<";
    case Compare::Le: return "<=";
    case Compare::Gt: return ">";
    case Compare::Ge: return ">=";
    }
    return "?";
}

}  // namespace sim
