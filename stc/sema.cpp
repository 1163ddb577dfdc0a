// Semantic analysis in four steps: collect the declared names (types,
// POUs, the runtime's function blocks), resolve the types, check every POU
// body, then lay out the configuration. Each error is reported where it is
// found and the expression gets the Error type, which is accepted
// everywhere, so one mistake is reported once.
#include "sema.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <numeric>
#include <optional>
#include <set>

namespace stc {

// ---- Type helpers ----

bool is_signed_int(Base b) { return b == Base::SINT || b == Base::INT || b == Base::DINT || b == Base::LINT; }
bool is_unsigned_int(Base b) { return b == Base::USINT || b == Base::UINT || b == Base::UDINT || b == Base::ULINT; }
bool is_int(Base b) { return is_signed_int(b) || is_unsigned_int(b); }
bool is_real(Base b) { return b == Base::REAL || b == Base::LREAL; }
// BOOL is left out on purpose: it is one bit wide but does not mix with BYTE to LWORD. Places that
// accept both, such as NOT, AND and the conversions, test for BOOL separately.
bool is_bits(Base b) { return b == Base::BYTE || b == Base::WORD || b == Base::DWORD || b == Base::LWORD; }

// The default of 64 covers LINT, ULINT, LREAL and LWORD, but also STRING, TIME and the date types,
// for which the number says nothing about storage. Callers must rule those out first, as
// check_address does by giving them -1.
int bit_width(Base b) {
    switch (b) {
    case Base::BOOL: return 1;
    case Base::SINT: case Base::USINT: case Base::BYTE: return 8;
    case Base::INT: case Base::UINT: case Base::WORD: return 16;
    case Base::DINT: case Base::UDINT: case Base::DWORD: case Base::REAL: return 32;
    default: return 64;
    }
}

const char *base_name(Base b) {
    // Indexed by the numeric value of Base, so the order here must match the order in which Base
    // declares its members. make_builtin_types depends on the same count of 20.
    static const char *names[] = {"REAL", "LREAL", "SINT", "INT", "DINT", "LINT", "USINT", "WORD", "UDINT", "ULINT",
                                  "TIME", "BYTE", "UINT", "DWORD", "LWORD", "BOOL", "STRING", "DATE", "TOD", "DT"};
    return names[int(b)];
}

// Gives the spelling used in messages, and conversion_name builds function names from it. Null is
// accepted and yields "?", the same text as the Error type.
std::string type_name(const Type *t) {
    if (!t) return "?";
    switch (t->kind) {
    case TK::Elem:
        // A capacity of 126 is what a plain STRING has, so it prints without brackets, while a
        // capacity of 20 prints as STRING[20].
        if (t->base == Base::STRING && t->strcap != 126) return "STRING[" + std::to_string(t->strcap) + "]";
        return base_name(t->base);
    case TK::Array: {
        // A declared array prints under its name. An anonymous one is spelled out from its
        // dimensions and, recursively, its element type, for instance ARRAY[1..3,0..7] OF INT.
        if (!t->name.empty()) return t->name;
        std::string s = "ARRAY[";
        for (size_t i = 0; i < t->dims.size(); ++i)
            s += (i ? "," : "") + std::to_string(t->dims[i].lo) + ".." + std::to_string(t->dims[i].hi);
        return s + "] OF " + type_name(t->elem);
    }
    case TK::Subrange:
        if (!t->name.empty()) return t->name;
        return std::string(base_name(t->base)) + "(" + std::to_string(t->lo) + ".." + std::to_string(t->hi) + ")";
    case TK::Struct: case TK::Enum: case TK::FB: return t->name.empty() ? "an anonymous type" : t->name;
    case TK::AnyInt: return "an integer constant";
    case TK::AnyReal: return "a real constant";
    case TK::Void: return "no value";
    case TK::Error: return "?";
    }
    return "?";
}

// Matches the elementary type alone: a subrange of b is a different kind and gives false. Null
// gives false as well.
bool is_elem(const Type *t, Base b) { return t && t->kind == TK::Elem && t->base == b; }

namespace {

bool numeric_base(Base b) { return is_int(b) || is_real(b); }

// Whether a value of elementary type s converts to t implicitly: only
// where every value of s is a value of t.
bool widens(Base s, Base t) {
    if (s == t) return true;
    // Widths are compared with a strict less-than below, because types of equal width but
    // different signedness each have values the other lacks.
    auto rank = [](Base b) { return bit_width(b); };
    if (is_signed_int(s) && is_signed_int(t)) return rank(s) < rank(t);
    if (is_unsigned_int(s) && is_unsigned_int(t)) return rank(s) < rank(t);
    // UINT goes to DINT (16 < 32) but not to INT (16 < 16 fails), since 65535 does not fit in INT.
    // The opposite direction, signed to unsigned, has no rule here and falls through to false
    // because of negative values.
    if (is_unsigned_int(s) && is_signed_int(t)) return rank(s) < rank(t);
    // A REAL holds integers exactly up to 24 bits, so 8 and 16 bit integers convert and DINT does
    // not. For LREAL, with 53 bits, the limit becomes 32 bit integers, which leaves LINT and ULINT
    // needing an explicit conversion.
    if (is_int(s) && t == Base::REAL) return rank(s) <= 16;
    if (is_int(s) && t == Base::LREAL) return rank(s) <= 32;
    if (s == Base::REAL && t == Base::LREAL) return true;
    // Bit strings widen among themselves only. WORD to UINT, or BOOL to BYTE, returns false
    // although the bits would fit, so the programmer has to write the conversion.
    if (is_bits(s) && is_bits(t)) return rank(s) < rank(t);
    return false;
}

// The match is exact, including case. An empty result tells the caller that the name may still be
// a declared type or a block. The long names TIME_OF_DAY and DATE_AND_TIME map to the same Base as
// TOD and DT.
std::optional<Base> elementary_named(const std::string &n) {
    static const std::map<std::string, Base> m = {
        {"REAL", Base::REAL}, {"LREAL", Base::LREAL}, {"SINT", Base::SINT}, {"INT", Base::INT},
        {"DINT", Base::DINT}, {"LINT", Base::LINT}, {"USINT", Base::USINT}, {"WORD", Base::WORD},
        {"UDINT", Base::UDINT}, {"ULINT", Base::ULINT}, {"TIME", Base::TIME}, {"BYTE", Base::BYTE},
        {"UINT", Base::UINT}, {"DWORD", Base::DWORD}, {"LWORD", Base::LWORD}, {"BOOL", Base::BOOL},
        {"STRING", Base::STRING}, {"DATE", Base::DATE}, {"TOD", Base::TOD}, {"TIME_OF_DAY", Base::TOD},
        {"DT", Base::DT}, {"DATE_AND_TIME", Base::DT}};
    auto it = m.find(n);
    if (it == m.end()) return std::nullopt;
    return it->second;
}

// Limits are 128 bits wide so that the lowest LINT and the highest ULINT can be compared in one
// type without wrapping. The result makes sense for integers, bit strings and BOOL: SINT gives -(1
// << 7) = -128.
__int128 min_of(Base b) {
    if (is_unsigned_int(b) || is_bits(b) || b == Base::BOOL) return 0;
    return -(__int128(1) << (bit_width(b) - 1));
}
// For a 64 bit unsigned type the shift is by 64, which would be undefined in a 64 bit integer and
// is why the 1 is widened first. BYTE gives (1 << 8) - 1 = 255.
__int128 max_of(Base b) {
    if (b == Base::BOOL) return 1;
    if (is_unsigned_int(b) || is_bits(b)) return (__int128(1) << bit_width(b)) - 1;
    return (__int128(1) << (bit_width(b) - 1)) - 1;
}

// The name a conversion from s to t has (TIME_OF_DAY and DATE_AND_TIME
// under their short names).
std::string conversion_name(const Type *s, const Type *t) {
    // Cutting at '[' drops a string's capacity, so STRING[20] and INT give STRING_TO_INT. Without
    // a bracket find returns npos and substr keeps the whole name.
    return type_name(s).substr(0, type_name(s).find('[')) + "_TO_" + type_name(t).substr(0, type_name(t).find('['));
}

// One object serves one run. Its maps hold plain pointers into the Unit, which owns the
// declarations, the expressions and, through type_pool, the types. Results are written back into
// the syntax tree (type, var, callee, optype, site) and into App.
class Sema {
public:
    Sema(Diag &d, Unit &u, const SemaOptions &o, App &a) : d_(d), u_(u), opt_(o), app_(a) {}

    // The steps depend on each other in this order. Library blocks must exist before collect can
    // detect clashes with them, interfaces must be resolved before a body can call another POU,
    // and the bodies must be checked before order_pous can follow the callee links that check_call
    // sets.
    bool run() {
        // The result compares against this count, so errors that were already in the Diag before
        // the analysis do not make it fail.
        int errors_before = d_.errors();
        make_builtin_types();
        load_library();
        collect();
        for (auto &td : u_.types) resolve_typedecl(td.get());
        for (auto &p : u_.pous) resolve_pou_interface(p.get());
        // Removes the variables of the last POU resolved. Otherwise an array bound or initial
        // value in a global declaration could pick up that POU's constants through const_int.
        scope_.clear();
        layout_configuration_globals();
        for (auto &p : u_.pous) check_pou(p.get());
        // This also fills app_.pous, from which layout_configuration takes the programs when the
        // source has no CONFIGURATION.
        order_pous();
        layout_configuration();
        return d_.errors() == errors_before;
    }

private:
    Diag &d_;
    Unit &u_;
    const SemaOptions &opt_;
    App &app_;

    // One shared Type for each Base value, indexed by it. Because they are shared, nothing may be
    // changed in them after make_builtin_types; code that needs a variation makes a copy.
    Type *elem_[20] = {};
    // t_anyint_ and t_anyreal_ mark constants that have not yet taken a type from their context;
    // coerce replaces them. t_error_ marks an expression whose mistake has been reported.
    Type *t_error_ = nullptr, *t_void_ = nullptr, *t_anyint_ = nullptr, *t_anyreal_ = nullptr;

    std::map<std::string, TypeDecl *> typedecls_;
    // The declarations whose resolution is under way. Meeting one of them again means the type
    // contains itself.
    std::set<TypeDecl *> resolving_;
    std::map<std::string, Pou *> pous_;
    // Maps a value's name to its enumeration types and its position in each. More than one entry
    // means that the bare name is ambiguous and has to be written TYPE#NAME.
    std::map<std::string, std::vector<std::pair<Type *, int>>> enum_values_;
    std::map<std::string, VarDecl *> globals_;

    // The POU whose body is being checked, or null during the other steps. check_lvalue and
    // new_site test for null, since initial values are checked while no body is open.
    Pou *pou_ = nullptr;
    // The variables visible by bare name. It is rebuilt for each POU, once while its interface is
    // resolved and again while its body is checked.
    std::map<std::string, VarDecl *> scope_;
    // A stack of the control variables of the enclosing FOR loops, innermost last. An entry is
    // null when the control expression did not resolve to a variable.
    std::vector<VarDecl *> for_vars_;
    int loops_ = 0;
    // Numbers anonymous enumerations and structures from one shared counter, so a generated ENUM_1
    // may be followed by STRUCT_2.
    int anon_ = 0;

    // The pool owns each Type through its own heap allocation, so the returned pointer stays valid
    // as the pool grows. That matters because structures, enumerations and blocks are compared by
    // address.
    Type *mk(TK k) {
        u_.type_pool.push_back(std::make_unique<Type>());
        Type *t = u_.type_pool.back().get();
        t->kind = k;
        return t;
    }

    // Must run before anything else that yields a type: load_library already uses the elementary
    // types and the Error type.
    void make_builtin_types() {
        for (int i = 0; i < 20; ++i) {
            elem_[i] = mk(TK::Elem);
            elem_[i]->base = Base(i);
        }
        t_error_ = mk(TK::Error);
        t_void_ = mk(TK::Void);
        t_anyint_ = mk(TK::AnyInt);
        t_anyreal_ = mk(TK::AnyReal);
    }
    Type *el(Base b) { return elem_[int(b)]; }

    // Capacity 126 returns the shared STRING. Other capacities get a new object on each call, so
    // two STRING[20] types differ by address and same_type compares their capacities instead.
    Type *string_type(int cap) {
        if (cap == 126) return el(Base::STRING);
        Type *t = mk(TK::Elem);
        t->base = Base::STRING;
        t->strcap = cap;
        return t;
    }

    // ---- The runtime's function blocks ----

    void load_library() {
        // The definition file is included three times, each time with other macros filled in, to
        // build three flat tables. The members are then joined to their block by comparing the
        // block's name.
        struct Member {
            const char *block, *name, *type, *direction;
            int retain;
            bool instance;
        };
        static const Member members[] = {
#define MALVIK_FB_VAR(block, member, type, direction, retain, initial) {#block, #member, #type, #direction, retain, false},
#define MALVIK_FB_INSTANCE(block, member, type) {#block, #member, #type, "internal", 0, true},
#include "stdlib/std_fbs.def"
        };
        struct Block {
            const char *name, *kind;
        };
        static const Block blocks[] = {
#define MALVIK_FB(block, kind) {#block, #kind},
#include "stdlib/std_fbs.def"
        };
        struct Alias {
            const char *name, *record;
        };
        // The row of null pointers keeps the array from being empty when the definition file lists
        // no alias, as C++ has no arrays of length zero. The loop that adds the aliases skips it.
        static const Alias aliases[] = {
#define MALVIK_FB_ALIAS(block, record) {#block, #record},
#include "stdlib/std_fbs.def"
            {nullptr, nullptr}};
        // Creates a library POU called name whose members and C type come from record. For a plain
        // block the two are equal. An alias gets its own type and its own init and body function
        // names but shares the record's layout.
        auto add_block = [&](const std::string &name, const std::string &record) {
            auto p = std::make_unique<Pou>();
            p->kind = PouKind::FunctionBlock;
            p->name = name;
            p->cname = record;
            p->library = true;
            p->lib_init = name + "_init__";
            p->lib_body = name + "_body__";
            for (const Member &m : members) {
                if (record != m.block) continue;
                auto v = std::make_unique<VarDecl>();
                v->name = m.name;
                v->cname = m.name;
                std::string dir = m.direction;
                // A direction other than input or output becomes Section::Var. check_member then
                // treats the member as internal and refuses access to it from user code.
                v->section = dir == "input" ? Section::Input : dir == "output" ? Section::Output : Section::Var;
                v->retain = m.retain ? RetainMode::Retain : RetainMode::Default;
                if (m.instance) {
                    // A nested instance takes the type of a block that has already been added, so
                    // the definition file has to list the inner block before the outer one. A
                    // block not found yet gives the member the Error type.
                    auto it = pous_.find(m.type);
                    v->type = it != pous_.end() ? it->second->type : t_error_;
                } else {
                    auto b = elementary_named(m.type);
                    v->type = b ? el(*b) : t_error_;
                }
                // Taken before the push, so the index equals the member's position in vars.
                v->pou_index = int(p->vars.size());
                v->read = v->written = true;
                p->vars.push_back(std::move(v));
            }
            // The type and the POU point at each other: the type leads to the members, and the POU
            // supplies the type when a variable names it.
            Type *t = mk(TK::FB);
            t->pou = p.get();
            t->name = name;
            p->type = t;
            pous_[name] = p.get();
            // Ownership moves to the Unit here, so p is empty afterwards. The raw pointers stored
            // just above stay good because the Pou object itself does not move.
            u_.library.push_back(std::move(p));
        };
        // Plain blocks come first and aliases after them. A member's type is looked up in pous_,
        // so a block whose member had an alias type would not find it yet.
        for (const Block &b : blocks) add_block(b.name, b.name);
        for (const Alias &a : aliases)
            if (a.name) add_block(a.name, a.record);
    }

    // ---- Collection ----

    void collect() {
        // Types are registered before POUs, so when a type and a POU share a name the POU gets the
        // error. A rejected type stays out of typedecls_, and the name keeps its first meaning.
        for (auto &td : u_.types) {
            if (elementary_named(td->name) || pous_.count(td->name) || typedecls_.count(td->name)) {
                d_.error(td->loc, "type '" + td->name + "' is declared twice or names a built-in type or block");
                continue;
            }
            typedecls_[td->name] = td.get();
        }
        for (auto &p : u_.pous) {
            // The iterator is kept because the message adds that the name belongs to the runtime's
            // library when the earlier holder is a library block.
            auto it = pous_.find(p->name);
            if (it != pous_.end() || typedecls_.count(p->name) || elementary_named(p->name)) {
                d_.error(p->loc, "'" + p->name + "' is already declared" +
                                     (it != pous_.end() && it->second->library ? " by the runtime's library" : ""));
                continue;
            }
            pous_[p->name] = p.get();
            p->cname = p->name;
            // Programs get an FB type too, though resolve_spec refuses to use one as a variable's
            // type. The types are made here, before any interface is resolved, so a POU can
            // declare an instance of a block that comes later in the source.
            if (p->kind != PouKind::Function) {
                p->type = mk(TK::FB);
                p->type->pou = p.get();
                p->type->name = p->name;
            }
        }
    }

    // ---- Constant evaluation (array bounds, subranges, case labels) ----

    std::optional<__int128> const_int(Expr *e) {
        // An empty result means "not a constant integer" and is not reported here; the caller
        // chooses the message. A null expression gives the same result.
        if (!e) return std::nullopt;
        switch (e->kind) {
        case EK::Int: return e->ival;
        case EK::Typed:
            if (e->a && e->a->kind == EK::Int) return e->a->ival;
            if (e->a && e->a->kind == EK::Name) {  // enum value COLOR#RED
                // check resolves the part after # within the named enumeration and stores the
                // position in ival. For a second value in its list the result is 1.
                check(e);
                if (e->sym == SymKind::EnumValue) return e->ival;
            }
            return std::nullopt;
        case EK::Bool: return e->ival;
        // A negative literal can arrive in two forms: as this Unary node, or already folded into a
        // single Int node by check_unary. Both give the same value.
        case EK::Unary:
            if (e->op == Tok::Minus) {
                auto v = const_int(e->a.get());
                if (v) return -*v;
            }
            return std::nullopt;
        case EK::Binary: {
            // Both sides are evaluated in 128 bits, so bounds such as N * 2 - 1 work when N is a
            // constant. With N = 8 the result is 15.
            auto a = const_int(e->a.get()), b = const_int(e->b.get());
            if (!a || !b) return std::nullopt;
            switch (e->op) {
            case Tok::Plus: return *a + *b;
            case Tok::Minus: return *a - *b;
            case Tok::Star: return *a * *b;
            // A zero divisor makes the expression count as not constant instead of dividing.
            // Division truncates toward zero and the remainder takes the sign of the dividend: -7
            // / 2 is -3 and -7 MOD 2 is -1.
            case Tok::Slash: return *b == 0 ? std::nullopt : std::optional<__int128>(*a / *b);
            case Tok::K_MOD: return *b == 0 ? std::nullopt : std::optional<__int128>(*a % *b);
            default: return std::nullopt;
            }
        }
        case EK::Name: {
            VarDecl *v = lookup_var(e->text);
            if (v && v->constant) {
                // A variable that shares its declaration with another keeps no initial value of
                // its own; the value is read from the one that same_as points to. A constant
                // without an initial value ends in const_int of null and is not constant.
                VarDecl *src = v->same_as ? v->same_as : v;
                return const_int(src->init.get());
            }
            auto it = enum_values_.find(e->text);
            // A bare enumeration value counts when no variable hides the name and just one
            // enumeration has it, the same precedence that check_name applies.
            if (!v && it != enum_values_.end() && it->second.size() == 1) return it->second[0].second;
            return std::nullopt;
        }
        default: return std::nullopt;
        }
    }

    // Returns 0 after reporting, so the caller can carry on with a usable number. Since 0 is also
    // a valid constant, a caller that must tell the two apart compares the error count, as the
    // array bounds do.
    int64_t need_const(Expr *e, const char *what) {
        auto v = const_int(e);
        if (!v) {
            d_.error(e ? e->loc : Loc{}, std::string("expected a constant integer for ") + what);
            return 0;
        }
        return int64_t(*v);
    }

    // ---- Types ----

    Type *resolve_typedecl(TypeDecl *td) {
        // The result is cached, so resolving on demand from resolve_spec and again from run does
        // the work once. This lets a type refer to another that is declared further down.
        if (td->type) return td->type;
        if (resolving_.count(td)) {
            d_.error(td->loc, "type '" + td->name + "' is defined in terms of itself");
            // Setting the Error type here ends the recursion: later lookups return it from the
            // cache without a second message from this call.
            return td->type = t_error_;
        }
        resolving_.insert(td);
        Type *t = resolve_spec(td->spec.get(), td->name);
        resolving_.erase(td);
        if (t->kind == TK::Struct || t->kind == TK::Enum || t->kind == TK::Array || t->kind == TK::Subrange) {
            if (t->name.empty() || t->name != td->name) {
                // An alias of a named type or elementary: a copy that keeps the declared name
                if (!t->name.empty() && (t->kind == TK::Struct || t->kind == TK::Enum)) {
                    // An alias of a named structure or enumeration is the same Type object, not a
                    // new one. Values declared under either name therefore stay assignable to each
                    // other, because same_type accepts these kinds by address alone.
                    td->type = t;
                } else {
                    t->name = td->name;
                    td->type = t;
                }
            } else {
                td->type = t;
            }
        } else {
            td->type = t;
        }
        // The value is checked after the type is set, since check_init needs the finished type to
        // know its fields, elements or range.
        if (td->init) {
            check_init(td->init.get(), td->type, "the type's initial value");
            if (td->type->kind != TK::Elem) td->type->init = td->init.get();
            else {
                // an alias of an elementary type with its own initial value
                Type *copy = mk(TK::Elem);
                *copy = *td->type;
                // The shared elementary object must stay untouched: writing the value there would
                // give it to every other variable of that elementary type. The copy still matches
                // the original in same_type, which compares the base and, for strings, the
                // capacity.
                copy->init = td->init.get();
                td->type = copy;
            }
        }
        return td->type;
    }

    // Turns a written type into a Type. Failure gives the Error type instead of null, so callers
    // can read kind straight away. decl_name is passed by resolve_typedecl alone, to name
    // enumerations and structures; elsewhere they are anonymous.
    Type *resolve_spec(TypeSpec *s, const std::string &decl_name = "") {
        if (!s) return t_error_;
        switch (s->kind) {
        case TypeSpec::Named: {
            // Names are looked up as elementary types first, then declared types, then POUs.
            // collect refuses declarations that clash between these groups, so the order does not
            // change the meaning of an accepted name.
            if (auto b = elementary_named(s->name)) return el(*b);
            auto td = typedecls_.find(s->name);
            if (td != typedecls_.end()) return resolve_typedecl(td->second);
            auto p = pous_.find(s->name);
            if (p != pous_.end()) {
                // The block's type was made by collect or load_library, so it is available here
                // even when the block's own variables have not been resolved yet.
                if (p->second->kind == PouKind::FunctionBlock) return p->second->type;
                d_.error(s->loc, "'" + s->name + "' is a " +
                                     (p->second->kind == PouKind::Program ? "program: programs are instantiated in a CONFIGURATION"
                                                                          : "function, not a type"));
                return t_error_;
            }
            d_.error(s->loc, "unknown type '" + s->name + "'");
            return t_error_;
        }
        case TypeSpec::String: {
            if (!s->strlen) return el(Base::STRING);
            int64_t n = need_const(s->strlen.get(), "the length of a STRING");
            if (n < 1 || n > 126) {
                d_.error(s->strlen->loc, "STRING length " + std::to_string(n) + " out of range: 1 to 126");
                // After the error the variable gets the plain STRING, so later uses of it are
                // still checked as string operations.
                return el(Base::STRING);
            }
            return string_type(int(n));
        }
        case TypeSpec::Array: {
            Type *t = mk(TK::Array);
            t->loc = s->loc;
            for (auto &r : s->ranges) {
                // need_const gives 0 for a bound that failed, which could look like an empty
                // range: 5..N with an unknown N would read as 5..0. Comparing the error count
                // detects this and collapses the range to 5..5, so the mistake is reported once.
                int before = d_.errors();
                int64_t lo = need_const(r.first.get(), "an array bound");
                int64_t hi = need_const(r.second.get(), "an array bound");
                if (d_.errors() != before) hi = lo;
                if (hi < lo) {
                    d_.error(r.first->loc, "array range " + std::to_string(lo) + ".." + std::to_string(hi) + " is empty");
                    hi = lo;
                }
                // A dimension is stored even after an error, so the number of dimensions stays
                // right and index expressions are not reported for a wrong count.
                t->dims.push_back({lo, hi});
            }
            t->elem = resolve_spec(s->elem.get());
            if (t->elements() > (int64_t(1) << 24)) d_.error(s->loc, "array too large: at most 16777216 elements");
            return t;
        }
        case TypeSpec::Subrange: {
            Type *t = mk(TK::Subrange);
            auto b = elementary_named(s->name);
            if (!b || !is_int(*b)) {
                d_.error(s->loc, "a subrange needs an integer base type, not '" + s->name + "'");
                return t_error_;
            }
            t->base = *b;
            t->lo = need_const(s->ranges[0].first.get(), "a subrange bound");
            t->hi = need_const(s->ranges[0].second.get(), "a subrange bound");
            // The bounds are tested against the base type's limits in 128 bits. USINT(0..300)
            // fails because 300 exceeds 255, and SINT(5..1) fails because it is empty. The type is
            // kept after the message, so variables of it do not cause further errors.
            if (t->lo > t->hi || t->lo < min_of(*b) || t->hi > max_of(*b))
                d_.error(s->loc, "subrange " + std::to_string(t->lo) + ".." + std::to_string(t->hi) + " is empty or outside " + base_name(*b));
            return t;
        }
        case TypeSpec::Enum: {
            Type *t = mk(TK::Enum);
            t->base = Base::INT;
            t->name = decl_name.empty() ? "ENUM_" + std::to_string(++anon_) : decl_name;
            std::set<std::string> seen;
            for (auto &[n, l] : s->enumerators) {
                if (!seen.insert(n).second) d_.error(l, "enumeration value '" + n + "' appears twice");
                // The position is the list size before the push, so values number from 0 in the
                // order written: (RED, GREEN) gives 0 and 1. const_int, case labels and
                // COLOR#GREEN rely on these numbers.
                enum_values_[n].emplace_back(t, int(t->enumerators.size()));
                t->enumerators.push_back(n);
            }
            app_.types.push_back(t);
            return t;
        }
        case TypeSpec::Struct: {
            Type *t = mk(TK::Struct);
            t->name = decl_name.empty() ? "STRUCT_" + std::to_string(++anon_) : decl_name;
            std::set<std::string> seen;
            for (auto &f : s->fields) {
                if (!seen.insert(f->name).second) d_.error(f->loc, "field '" + f->name + "' appears twice");
                // Resolving a field also resolves its type, checks its initial value and makes its
                // C name, exactly as for a POU variable.
                resolve_var(f.get());
                if (f->type->kind == TK::FB) d_.error(f->loc, "a structure field cannot be a function block instance");
                t->fields.push_back(f.get());
            }
            // Added after its fields, so a structure or enumeration first resolved through one of
            // them is already in app_.types. The list thus holds inner types before the types that
            // contain them.
            app_.types.push_back(t);
            return t;
        }
        }
        return t_error_;
    }

    void resolve_var(VarDecl *v) {
        // A variable that already has a type is done. This matters because one declaration can be
        // reached both directly and through same_as.
        if (v->type) return;
        v->cname = member_cname(v->name);
        if (v->same_as) {
            // The variable that carries the type specification and the initial value is resolved
            // first, then its type is shared. The initial value is checked for that variable
            // alone, so a wrong value in a list of names gives one message.
            resolve_var(v->same_as);
            v->type = v->same_as->type;
        } else {
            v->type = resolve_spec(v->spec.get());
        }
        VarDecl *src = v->same_as ? v->same_as : v;
        if (src->init && !v->same_as) check_init(src->init.get(), v->type, "the initial value of '" + v->name + "'");
        // Runs last because the width named in the address is compared with the variable's type.
        if (!v->address.empty()) check_address(v);
    }

    static std::string member_cname(const std::string &n) {
        // Names the C and C++ headers of generated code define as macros.
        static const std::set<std::string> macros = {
            "NULL", "EOF", "BUFSIZ", "FILENAME_MAX", "FOPEN_MAX", "TMP_MAX", "SEEK_SET", "SEEK_CUR", "SEEK_END",
            "EXIT_SUCCESS", "EXIT_FAILURE", "RAND_MAX", "MB_CUR_MAX", "CHAR_BIT", "HUGE_VAL", "HUGE_VALF",
            "INFINITY", "NAN", "IEC_SET", "MALVIK_API", "MALVIK_INLINE", "MALVIK_ALIGNED8", "ERANGE", "EDOM",
            "EILSEQ", "DOMAIN", "OVERFLOW", "UNDERFLOW", "TRUE", "FALSE", "INT_MAX", "INT_MIN", "UINT_MAX"};
        // Besides the fixed list, whole families of names are covered: FP_, MALVIK_ and STC_ at
        // the start, and _C, _MAX and _MIN at the end. For a three letter name size() - 4 wraps to
        // a huge number, the comparison fails and substr starts at 0 instead of throwing.
        bool macro_like = macros.count(n) || n.rfind("FP_", 0) == 0 || n.rfind("MALVIK_", 0) == 0 ||
                          n.rfind("STC_", 0) == 0 || (n.size() > 2 && (n.substr(n.size() - 2) == "_C" ||
                                                                       n.substr(n.size() - 4 < n.size() ? n.size() - 4 : 0) == "_MAX" ||
                                                                       n.substr(n.size() - 4 < n.size() ? n.size() - 4 : 0) == "_MIN"));
        // The underscore keeps the preprocessor from replacing the name: OVERFLOW becomes
        // OVERFLOW_ and LEVEL_MAX becomes LEVEL_MAX_. Messages keep using the name as written,
        // since only cname changes.
        return macro_like ? n + "_" : n;
    }

    void check_address(VarDecl *v) {
        const std::string &a = v->address;
        // The address is stored without its percent sign, as in QX0.0 or IW4. The first letter is
        // the area, an optional second letter the size, and the rest a number.
        char area = a.empty() ? 0 : a[0];
        if (area != 'I' && area != 'Q' && area != 'M') {
            d_.error(v->loc, "location %" + a + " has no area I, Q or M");
            return;
        }
        // Without a size letter the location is a single bit, so I0.3 is read as IX0.3. The same
        // test decides below how many characters to skip before the number.
        char size = a.size() > 1 && std::isalpha(static_cast<unsigned char>(a[1])) ? a[1] : 'X';
        static const std::map<char, int> widths = {{'X', 1}, {'B', 8}, {'W', 16}, {'D', 32}, {'L', 64}};
        auto w = widths.find(size);
        if (w == widths.end()) {
            d_.error(v->loc, std::string("location %") + a + ": size '" + size + "' unknown: expected X, B, W, D or L");
            return;
        }
        std::string rest = a.substr(a.size() > 1 && std::isalpha(static_cast<unsigned char>(a[1])) ? 2 : 1);
        bool ok = !rest.empty() && rest != "*";
        int dots = 0;
        for (char c : rest) {
            if (c == '.') ++dots;
            else if (!std::isdigit(static_cast<unsigned char>(c))) ok = false;
        }
        // A bit location needs exactly one dot between byte and bit, as in QX0.5, and the wider
        // sizes take a plain number without dots, as in QW2.
        if (!ok || (size == 'X' && dots != 1) || (size != 'X' && dots != 0)) {
            d_.error(v->loc, "location %" + a + " is malformed: expected %" + std::string(1, area) +
                                 (size == 'X' ? "X<byte>.<bit> such as %" + std::string(1, area) + "X0.0"
                                              : std::string(1, size) + "<number> such as %" + std::string(1, area) + size + "0"));
            return;
        }
        if (size == 'X' && std::stoi(rest.substr(rest.find('.') + 1)) > 7) {
            d_.error(v->loc, "location %" + a + ": a bit number is 0 to 7");
            return;
        }
        Type *t = v->type;
        if (t->kind == TK::Error) return;
        // The width the variable occupies, or -1 for a type that has no direct location: strings,
        // TIME, dates, arrays, structures and blocks. The test t->base >= Base::DATE relies on the
        // date types being the last members of Base. A WORD, INT or UINT therefore fits %IW0, and
        // a REAL fits %ID0.
        int tw = t->kind == TK::Elem ? (t->base == Base::BOOL ? 1 : t->base == Base::STRING || t->base == Base::TIME ||
                                                                        t->base >= Base::DATE ? -1 : bit_width(t->base))
                                     : t->kind == TK::Subrange ? bit_width(t->base) : -1;
        if (tw != w->second)
            d_.error(v->loc, "location %" + a + " holds " + std::to_string(w->second) + " bit" + (w->second > 1 ? "s" : "") +
                                 ", but '" + v->name + "' is " + type_name(t));
    }

    // ---- POU interfaces ----

    void resolve_pou_interface(Pou *p) {
        // the POU's own constants may size its arrays and strings
        scope_.clear();
        // emplace keeps the first of two variables with the same name. The scope is filled before
        // any variable is resolved, so a size can use a constant declared further down in the same
        // POU.
        for (auto &v : p->vars) scope_.emplace(v->name, v.get());
        std::set<std::string> seen;
        for (auto &v : p->vars) {
            if (!seen.insert(v->name).second) d_.error(v->loc, "'" + v->name + "' is declared twice in " + p->name);
            if (p->kind == PouKind::Function && (v->section == Section::Global || v->section == Section::External)) {
                d_.error(v->loc, "a function has no VAR_GLOBAL or VAR_EXTERNAL; pass the value as an input");
            }
            if (v->section == Section::Global)
                d_.error(v->loc, "declare global variables in a CONFIGURATION or RESOURCE; use VAR_EXTERNAL here");
            if (v->section == Section::InOut && p->kind == PouKind::Program)
                d_.error(v->loc, "a program has no VAR_IN_OUT");
            if (!v->address.empty() && p->kind != PouKind::Program && v->section != Section::Global)
                d_.error(v->loc, "only program and global variables can be located (AT %...)");
            // From here on v->type is set, and the checks below that ask for a block's type depend
            // on it. They must stay after this call.
            resolve_var(v.get());
            if (v->type->kind == TK::FB && v->section != Section::Var && v->section != Section::Input &&
                v->section != Section::Output && v->section != Section::InOut)
                d_.error(v->loc, "a function block instance is declared in VAR");
            if (v->type->kind == TK::FB && p->kind == PouKind::Function)
                d_.error(v->loc, "a function cannot hold a function block instance (it keeps no state)");
            // Catches a block that directly declares an instance of itself. Longer cycles through
            // other blocks, or through arrays of instances, are found by order_pous.
            if (v->type->kind == TK::FB && v->type->pou == p) d_.error(v->loc, "'" + p->name + "' cannot contain itself");
            // The difference of addresses is the position in vars. It needs the vector's
            // contiguous storage and a loop that takes the elements by reference.
            v->pou_index = int(&v - &p->vars[0]);
        }
        if (p->kind == PouKind::Function) {
            // A function without a return type gets the Error type, which keeps its callers and
            // the warning about an unassigned result quiet.
            p->ret = p->ret_spec ? resolve_spec(p->ret_spec.get()) : t_error_;
            if (p->ret->kind == TK::FB) {
                d_.error(p->loc, "a function cannot return a function block");
                p->ret = t_error_;
            }
            if (p->ret->kind == TK::Array || p->ret->kind == TK::Struct) {
                d_.error(p->ret_spec->loc, "a function returning an array or a structure is not supported; return it through VAR_OUTPUT");
                p->ret = t_error_;
            }
            // The result is a variable with the function's own name. check_pou puts it in scope,
            // so the body returns a value with NAME := value and check_lvalue needs no special
            // case for it.
            auto r = std::make_unique<VarDecl>();
            r->loc = p->loc;
            r->name = p->name;
            r->cname = member_cname(p->name);
            r->type = p->ret;
            r->section = Section::Var;
            // The caller uses the result, so it counts as read. Whether it was written is what
            // check_pou looks at for its warning.
            r->read = true;
            p->result = r.get();
            // The Unit owns the variable, while p->result and scope_ just point at it. Moving the
            // unique_ptr leaves that address unchanged.
            u_.implicit_vars.push_back(std::move(r));
        }
    }

    // ---- Globals ----

    void add_globals(std::vector<std::unique_ptr<VarDecl>> &vars, const std::string &owner) {
        for (auto &v : vars) {
            if (v->section != Section::Global) {
                d_.error(v->loc, "a " + owner + " declares only VAR_GLOBAL");
                continue;
            }
            if (globals_.count(v->name)) d_.error(v->loc, "global '" + v->name + "' is declared twice");
            resolve_var(v.get());
            // Globals can be used from outside the POU being checked, so they are marked as used
            // from the start.
            v->read = v->written = true;
            globals_[v->name] = v.get();
        }
    }

    void layout_configuration_globals() {
        // The globals of the configuration and of its resources go into one map, so a name must be
        // unique across them. VAR_EXTERNAL looks names up there without regard to the resource.
        for (auto &c : u_.configs) {
            add_globals(c->globals, "configuration");
            for (auto &r : c->resources) add_globals(r->globals, "resource");
        }
    }

    // ---- Checking POU bodies ----

    VarDecl *lookup_var(const std::string &n) {
        auto it = scope_.find(n);
        if (it != scope_.end()) return it->second;
        return nullptr;
    }

    void check_pou(Pou *p) {
        pou_ = p;
        // The scope is built anew from this POU's variables. Globals are not added, so a body sees
        // one only after naming it in VAR_EXTERNAL.
        scope_.clear();
        for (auto &v : p->vars) {
            scope_[v->name] = v.get();
            if (v->section == Section::External) {
                auto g = globals_.find(v->name);
                if (g == globals_.end()) {
                    d_.error(v->loc, "VAR_EXTERNAL '" + v->name + "' names no VAR_GLOBAL of the configuration");
                } else {
                    // The link lets check_name mark the global as read together with the local
                    // declaration. Its type must be the same, not merely convertible, because both
                    // names stand for one variable.
                    v->global = g->second;
                    if (!same_type(g->second->type, v->type))
                        d_.error(v->loc, "VAR_EXTERNAL '" + v->name + "' is " + type_name(v->type) + " but the global is " +
                                             type_name(g->second->type));
                    if (g->second->constant && !v->constant)
                        d_.error(v->loc, "global '" + v->name + "' is CONSTANT: declare it VAR_EXTERNAL CONSTANT");
                }
            }
        }
        // Within its own body the function's name means the result variable. As variables are
        // looked up before functions, a function that calls itself directly is refused in
        // check_call as calling a variable.
        if (p->result) scope_[p->name] = p->result;
        check_block(p->body);
        // Warnings come after the body, when the read and written marks are complete. In a
        // program, located variables and block instances are exempt from the warning. In other
        // POUs plain and temporary variables are both covered.
        for (auto &v : p->vars) {
            if ((v->section == Section::Var || v->section == Section::Temp) && !v->read && !v->written &&
                p->kind != PouKind::Program)
                d_.warning(v->loc, "'" + v->name + "' is never used");
            else if (v->section == Section::Var && !v->read && !v->written && v->address.empty() &&
                     p->kind == PouKind::Program && v->type->kind != TK::FB)
                d_.warning(v->loc, "'" + v->name + "' is never used");
        }
        if (p->kind == PouKind::Function && p->result && !p->result->written && p->ret->kind != TK::Error)
            d_.warning(p->loc, "function '" + p->name + "' never assigns its result; it returns the type's initial value");
        pou_ = nullptr;
    }

    void check_block(Block &b) {
        for (auto &s : b) check_stmt(s.get());
    }

    // Stores into a STRING[n] or a subrange are checked at run time.
    static bool needs_store_check(const Type *t) {
        // A subrange has limits that a value of its base type can exceed, and a short string can
        // receive up to 126 characters. A plain STRING is already at the largest capacity.
        return t->kind == TK::Subrange || (t->kind == TK::Elem && t->base == Base::STRING && t->strcap < 126);
    }

    // Records the POU and line for something that has to be checked while the program runs, and
    // returns its index. Sites are only appended, so an index stored in the tree stays valid.
    // During steps without an open POU the name is empty.
    int new_site(Loc l) {
        app_.sites.push_back({pou_ ? pou_->name : std::string(), l.line});
        return int(app_.sites.size()) - 1;
    }

    void check_stmt(Stmt *s) {
        switch (s->kind) {
        case SK::Assign: check_assign(s); return;
        case SK::Call: check_call_stmt(s); return;
        case SK::If:
            check_cond(s->cond.get(), "IF");
            check_block(s->body);
            for (auto &[c, b] : s->elsifs) {
                check_cond(c.get(), "ELSIF");
                check_block(b);
            }
            check_block(s->els);
            return;
        case SK::Case: check_case(s); return;
        case SK::For: check_for(s); return;
        case SK::While:
        case SK::Repeat:
            // The condition is checked outside the loop count, which covers the body alone. EXIT
            // and CONTINUE in the body test that count, and nesting works because it is raised and
            // lowered around each body.
            check_cond(s->cond.get(), s->kind == SK::While ? "WHILE" : "UNTIL");
            ++loops_;
            check_block(s->body);
            --loops_;
            return;
        case SK::Exit:
        case SK::Continue:
            if (loops_ == 0) d_.error(s->loc, std::string(s->kind == SK::Exit ? "EXIT" : "CONTINUE") + " outside a FOR, WHILE or REPEAT loop");
            return;
        case SK::Return:
        case SK::Empty: return;
        }
    }

    void check_cond(Expr *e, const char *what) {
        Type *t = check(e);
        if (t->kind != TK::Error && !is_elem(t, Base::BOOL))
            d_.error(e->loc, std::string("the condition of ") + what + " must be BOOL, found " + type_name(t));
    }

    // Whether e names something that can be assigned; reports why not.
    bool check_lvalue(Expr *e, bool report = true) {
        // Expects an expression that has already been through check, since it reads sym, var and
        // type. On success it also marks the underlying variable as written, so calling it has an
        // effect even when the caller ignores the result.
        switch (e->kind) {
        case EK::Name: {
            if (e->sym != SymKind::Var || !e->var) {
                if (report && e->type->kind != TK::Error) d_.error(e->loc, "'" + e->text + "' cannot be assigned");
                return false;
            }
            VarDecl *v = e->var;
            if (v->constant) {
                if (report) d_.error(e->loc, "'" + v->name + "' is CONSTANT and cannot be assigned");
                return false;
            }
            // Blocks and programs may not change their inputs from inside, whereas a function may
            // assign to its own. pou_ is tested first because it is null outside a body.
            if (v->section == Section::Input && pou_ && pou_->kind != PouKind::Function) {
                if (report) d_.error(e->loc, "'" + v->name + "' is a VAR_INPUT of " + pou_->name + " and cannot be assigned in its body");
                return false;
            }
            if (std::find(for_vars_.begin(), for_vars_.end(), v) != for_vars_.end()) {
                if (report) d_.error(e->loc, "'" + v->name + "' is the control variable of an enclosing FOR and cannot be assigned in it");
                return false;
            }
            v->written = true;
            return true;
        }
        case EK::Member: {
            if (!check_lvalue_base(e->a.get(), report)) return false;
            return true;
        }
        // Assigning one element, field or bit is judged by the variable that holds it. A[3].X := 1
        // walks down to A, so a constant A is refused and a normal one is marked as written.
        case EK::Index:
        case EK::Bit: return check_lvalue_base(e->a.get(), report);
        default:
            if (report) d_.error(e->loc, "this expression cannot be assigned");
            return false;
        }
    }

    // The base of a member, element or bit that is assigned: an FB
    // instance's inputs may be set from outside.
    bool check_lvalue_base(Expr *e, bool report) {
        if (e->type && e->type->kind == TK::FB) {
            // The walk stops at a named instance without applying the rules for plain variables.
            // TIMER1.IN := TRUE is accepted and marks TIMER1 as written even where the instance
            // itself is an input of the block.
            if (e->kind == EK::Name && e->var) {
                e->var->written = true;
                return true;
            }
            // The instance sits in an array or structure, so the search goes on toward the name at
            // the root. Once the type is no longer a block, the normal rules of check_lvalue
            // apply.
            return check_lvalue_base(e->a.get(), report);
        }
        return check_lvalue(e, report);
    }

    void check_assign(Stmt *s) {
        // Both sides are checked before either is judged, so mistakes in the two sides are
        // reported together. check_name marks the target as read as well, which is harmless as the
        // warning about unused variables needs both marks unset.
        Type *lt = check(s->lhs.get());
        Type *rt = check(s->rhs.get());
        if (lt->kind == TK::Error || rt->kind == TK::Error) return;
        if (s->lhs->kind == EK::Member && s->lhs->a->type->kind == TK::FB) {
            // For a member, check_member stored the block's variable here, which tells an input
            // from an output. Outputs belong to the block and can be read from outside but not
            // set.
            VarDecl *m = s->lhs->var;
            if (m && m->section == Section::Output) {
                d_.error(s->lhs->loc, "'" + m->name + "' is an output of " + type_name(s->lhs->a->type) + "; only its inputs can be set from outside");
                return;
            }
        }
        if (lt->kind == TK::FB) {
            d_.error(s->lhs->loc, "a function block instance cannot be assigned");
            return;
        }
        if (!check_lvalue(s->lhs.get())) return;
        // This gives a constant on the right its type: with a BYTE target, 200 becomes a BYTE
        // constant and 300 is an error. It comes after the target has been accepted, so one bad
        // assignment does not yield two messages.
        coerce(s->rhs.get(), lt, "assigned to " + describe(s->lhs.get()));
        if (needs_store_check(lt)) s->site = new_site(s->loc);
    }

    std::string describe(Expr *e) {
        if (e->kind == EK::Name) return "'" + e->text + "'";
        if (e->kind == EK::Member) return "'" + e->text + "'";
        return "the target";
    }

    void check_case(Stmt *s) {
        Type *t = check(s->cond.get());
        bool ok = t->kind == TK::Enum || t->kind == TK::Subrange || (t->kind == TK::Elem && (is_int(t->base) || is_bits(t->base)));
        if (t->kind != TK::Error && !ok) d_.error(s->cond->loc, "CASE needs an integer, bit string or enumeration selector, found " + type_name(t));
        // Holds the label ranges of the arms seen so far, to detect a value that would select two
        // branches.
        std::vector<std::pair<int64_t, int64_t>> all;
        for (auto &arm : s->arms) {
            for (auto &[lo, hi] : arm.labels) {
                // A single label is treated as the range a..a, so values and ranges share the code
                // below.
                int64_t a = case_label(lo.get(), t), b = hi ? case_label(hi.get(), t) : a;
                if (b < a) d_.error(lo->loc, "case range " + std::to_string(a) + ".." + std::to_string(b) + " is empty");
                // Two closed ranges overlap when each starts no later than the other ends. After
                // 1..5, the label 3..8 matches since 3 <= 5 and 1 <= 8, and the value reported is
                // max(3, 1) = 3.
                for (auto &[x, y] : all)
                    if (a <= y && x <= b) {
                        d_.error(lo->loc, "case value " + std::to_string(std::max(a, x)) + " appears in two branches");
                        break;
                    }
                all.emplace_back(a, b);
                // Keeps the evaluated ranges beside the labels they came from, in the same order.
                arm.values.emplace_back(a, b);
            }
            check_block(arm.body);
        }
        check_block(s->els);
        if (t->kind == TK::Enum) s->site = new_site(s->loc);
    }

    int64_t case_label(Expr *e, Type *sel) {
        // A bare name is looked up in the selector's own enumeration, not through check_name. It
        // therefore works even when several enumerations share the value or a variable hides it.
        if (sel->kind == TK::Enum && e->kind == EK::Name) {
            for (size_t i = 0; i < sel->enumerators.size(); ++i)
                if (sel->enumerators[i] == e->text) return int64_t(i);
            d_.error(e->loc, "'" + e->text + "' is not a value of " + sel->name);
            return 0;
        }
        // This is the qualified form, such as COLOR#RED. check stores the position in ival, and
        // the type must be the selector's own.
        if (sel->kind == TK::Enum) {
            Type *t = check(e);
            if (t != sel && t->kind != TK::Error) d_.error(e->loc, "case label of " + type_name(t) + " for a selector of " + sel->name);
            return int64_t(e->ival);
        }
        auto v = const_int(e);
        if (!v) {
            d_.error(e->loc, "a case label is a constant");
            return 0;
        }
        // A subrange selector is tested against its base type: for INT(1..10) the label 20 is
        // accepted and 40000 is not. For a selector with the Error type the range test is skipped.
        Base b = sel->kind == TK::Subrange || sel->kind == TK::Elem ? sel->base : Base::LINT;
        if (sel->kind != TK::Error && (*v < min_of(b) || *v > max_of(b)))
            d_.error(e->loc, "case value " + i128_str(*v) + " out of range of " + type_name(sel));
        return int64_t(*v);
    }

    void check_for(Stmt *s) {
        Type *vt = check(s->lhs.get());
        if (vt->kind != TK::Error && !(vt->kind == TK::Subrange || (vt->kind == TK::Elem && is_int(vt->base)))) {
            d_.error(s->lhs->loc, "the FOR control variable must be an integer, found " + type_name(vt));
            // Switching to the Error type skips the conversion of the bounds below, which would
            // only repeat the complaint. The loop body is still checked.
            vt = t_error_;
        }
        if (vt->kind != TK::Error && s->lhs->var && s->lhs->var->section == Section::Input && pou_->kind != PouKind::Function)
            d_.error(s->lhs->loc, "'" + s->lhs->text + "' is a VAR_INPUT and cannot be the FOR control variable");
        // The loop itself writes the variable, so it is marked directly, without passing through
        // check_lvalue.
        if (s->lhs->var) s->lhs->var->written = true;
        check(s->from.get());
        check(s->to.get());
        if (s->by) check(s->by.get());
        if (vt->kind != TK::Error) {
            // The bounds are computed in the base type of a subrange. With a control variable of
            // INT(1..10), an end value of 20 is accepted as an INT at this point.
            Type *base = vt->kind == TK::Subrange ? el(vt->base) : vt;
            coerce(s->from.get(), base, "the FOR start value");
            coerce(s->to.get(), base, "the FOR end value");
            if (s->by) {
                // An unsigned control variable takes its step as LINT so that it can count down:
                // BY -1 would be out of range as a UINT, whose lowest value is 0.
                coerce(s->by.get(), is_unsigned_int(base->base) ? el(Base::LINT) : base, "the FOR step");
                // Only a step whose value is known now can be tested here. A variable step gives
                // an empty result and passes.
                auto c = const_int(s->by.get());
                if (c && *c == 0) d_.error(s->by->loc, "a FOR step of 0 never ends the loop");
            }
        }
        s->site = new_site(s->loc);
        // The variable is on the stack just while the body is checked, which makes check_lvalue
        // refuse assignments to it there and allow them again after the loop.
        for_vars_.push_back(s->lhs->var);
        ++loops_;
        check_block(s->body);
        --loops_;
        for_vars_.pop_back();
    }

    void check_call_stmt(Stmt *s) {
        Expr *call = s->lhs.get();
        Expr *callee = call->a.get();
        // A function (user or standard) called for its effect.
        if (callee->kind == EK::Name && !lookup_var(callee->text)) {
            check(call);
            return;
        }
        Type *t = check(callee);
        if (t->kind == TK::Error) {
            // The arguments are still checked when the callee is wrong, so mistakes inside them
            // are found in the same run.
            for (auto &a : call->args) check(a.value.get());
            return;
        }
        if (t->kind != TK::FB) {
            d_.error(callee->loc, describe(callee) + " is " + type_name(t) + ", not a function block instance");
            return;
        }
        // The result is not needed: the call marks the instance as written. For an instance within
        // an array or structure it also applies the rules of the variable that holds it.
        check_lvalue_base(callee, true);
        bind_args(call, t->pou, true);
        call->type = t_void_;
        // One site serves the whole call, however many inputs have a limited range or length. The
        // test on s->site makes the first such input create it.
        for (auto &v : t->pou->vars)
            if (v->section == Section::Input && needs_store_check(v->type) && s->site < 0) s->site = new_site(s->loc);
    }

    // Binds the arguments of a call to the POU's inputs and outputs.
    void bind_args(Expr *call, Pou *p, bool fb) {
        // Positional arguments follow the declaration order of VAR_INPUT and VAR_IN_OUT together.
        // EN is left out of that list, so it can be given by name only.
        std::vector<VarDecl *> inputs;
        for (auto &v : p->vars)
            if ((v->section == Section::Input || v->section == Section::InOut) && v->name != "EN") inputs.push_back(v.get());
        // The first argument decides the style of the whole call, and an argument in the other
        // style is reported and not bound.
        bool formal = !call->args.empty() && !call->args[0].name.empty();
        std::set<VarDecl *> given;
        for (size_t i = 0; i < call->args.size(); ++i) {
            Arg &a = call->args[i];
            if (a.name.empty() == formal) {
                d_.error(a.loc, "a call is either formal (NAME := value) or not; do not mix the two");
                check(a.value.get());
                continue;
            }
            VarDecl *param = nullptr;
            if (formal) {
                for (auto &v : p->vars)
                    if (v->name == a.name) param = v.get();
                // The arrow and the section must agree: NAME => needs an output, and NAME := needs
                // an input or an in-out. Names of internal variables fail both ways.
                if (!param || (a.output ? param->section != Section::Output
                                        : param->section != Section::Input && param->section != Section::InOut)) {
                    d_.error(a.loc, "'" + a.name + "' is not " + (a.output ? "an output" : "an input") + " of " + p->name +
                                        (a.output ? " (outputs are connected with =>)" : ""));
                    check(a.value.get());
                    continue;
                }
            } else {
                if (i >= inputs.size()) {
                    d_.error(a.loc, p->name + " takes " + std::to_string(inputs.size()) + " input" + (inputs.size() == 1 ? "" : "s"));
                    check(a.value.get());
                    continue;
                }
                param = inputs[i];
            }
            if (!given.insert(param).second) d_.error(a.loc, "'" + param->name + "' is given twice");
            // The binding is stored in the argument, so later steps need not repeat the search by
            // name or position.
            a.param = param;
            Type *at = check(a.value.get());
            if (at->kind == TK::Error) continue;
            if (a.output) {
                if (!check_lvalue(a.value.get())) continue;
                if (!assignable(param->type, at))
                    d_.error(a.value->loc, "output '" + param->name + "' is " + type_name(param->type) + " but " +
                                               describe(a.value.get()) + " is " + type_name(at));
            } else if (param->section == Section::InOut) {
                // An in-out parameter stands for the caller's variable itself. It must be
                // assignable and have the same type, so an INT variable is refused for a DINT
                // parameter although the value would widen.
                if (!check_lvalue(a.value.get())) continue;
                if (!same_type(param->type, at))
                    d_.error(a.value->loc, "VAR_IN_OUT '" + param->name + "' needs a variable of " + type_name(param->type) +
                                               ", found " + type_name(at));
            } else {
                coerce(a.value.get(), param->type, "passed to '" + param->name + "'");
            }
        }
        if (!fb) {
            // Left-out plain inputs are accepted, but an in-out parameter has nothing to refer to
            // unless it is given. The two branches apply the same rule and differ in the wording.
            for (VarDecl *v : inputs)
                if (v->section == Section::InOut && !given.count(v))
                    d_.error(call->loc, "VAR_IN_OUT '" + v->name + "' of " + p->name + " must be given");
        } else {
            for (VarDecl *v : inputs)
                if (v->section == Section::InOut && !given.count(v))
                    d_.error(call->loc, "VAR_IN_OUT '" + v->name + "' of " + p->name + " must be given in every call");
        }
    }

    // ---- Expressions ----

    bool same_type(Type *a, Type *b) {
        // Structures, enumerations and blocks are equal by address alone; two with identical
        // contents under different names do not match. Arrays are compared by their bounds and
        // elements, strings by capacity and subranges by their limits.
        if (a == b) return true;
        if (!a || !b) return false;
        // The Error type equals everything, so a variable with a wrong type does not cause a
        // second message where it is used.
        if (a->kind == TK::Error || b->kind == TK::Error) return true;
        if (a->kind != b->kind) return false;
        switch (a->kind) {
        case TK::Elem: return a->base == b->base && (a->base != Base::STRING || a->strcap == b->strcap);
        case TK::Subrange: return a->base == b->base && a->lo == b->lo && a->hi == b->hi;
        case TK::Array:
            if (a->dims.size() != b->dims.size()) return false;
            for (size_t i = 0; i < a->dims.size(); ++i)
                if (a->dims[i].lo != b->dims[i].lo || a->dims[i].hi != b->dims[i].hi) return false;
            return same_type(a->elem, b->elem);
        default: return false;
        }
    }

    // The elementary base a value of t is computed in, if any.
    static std::optional<Base> value_base(Type *t) {
        // A subrange computes as its base type. Enumerations give no base, so they take no part in
        // arithmetic, and untyped constants give none either, which is why callers handle those
        // first.
        if (t->kind == TK::Elem || t->kind == TK::Subrange) return t->base;
        return std::nullopt;
    }

    // Whether a value of type s may be stored where t is wanted, without a
    // conversion (the run-time checks of strings and subranges aside).
    bool assignable(Type *t, Type *s) {
        if (t->kind == TK::Error || s->kind == TK::Error) return true;
        if (same_type(t, s)) return true;
        if (t->kind == TK::Enum || s->kind == TK::Enum) return t == s;
        if (t->kind == TK::Array || t->kind == TK::Struct || t->kind == TK::FB) return false;
        auto tb = value_base(t), sb = value_base(s);
        if (!tb || !sb) return false;
        // Strings of different capacity are assignable in both directions. A value that may be too
        // long for its target is left to the site that the storing statement records.
        if (*tb == Base::STRING && *sb == Base::STRING) return true;
        // For subranges this looks at the base types only: an INT variable may be stored in
        // INT(0..10), and the limits are tested when the program runs.
        return widens(*sb, *tb);
    }

    // Gives an integer or real constant its type from the context, or checks
    // that the expression's type is assignable; reports the conversion needed.
    bool coerce(Expr *e, Type *t, const std::string &ctx) {
        // The expression must have been checked before. For an untyped constant the node's own
        // type is replaced. For anything else the node is left as it is, and a widening shows only
        // as a difference between the two types. False means an error was reported.
        Type *s = e->type;
        if (!s || s->kind == TK::Error || t->kind == TK::Error) return true;
        if (s->kind == TK::AnyInt) {
            auto tb = value_base(t);
            if (tb && (is_int(*tb) || is_bits(*tb))) {
                // A constant is tested against the subrange's limits, not just those of its base,
                // so 11 for INT(0..10) fails right here. For bit strings the lower limit is 0,
                // which refuses -1 for a BYTE.
                __int128 lo = t->kind == TK::Subrange ? t->lo : min_of(*tb), hi = t->kind == TK::Subrange ? t->hi : max_of(*tb);
                if (e->ival < lo || e->ival > hi) {
                    d_.error(e->loc, "constant " + i128_str(e->ival) + " out of range of " + type_name(t) + " (" + i128_str(lo) +
                                         ".." + i128_str(hi) + ")");
                    return false;
                }
                // The constant itself gets the base type; the narrower limits have just been
                // verified and need not be carried along.
                e->type = t->kind == TK::Subrange ? el(*tb) : t;
                return true;
            }
            if (tb && is_real(*tb)) {
                // An integer constant in a real context turns into a real literal in place, so X
                // := 3 with a REAL X holds 3.0 and no conversion is left to do.
                e->rval = double(e->ival);
                e->kind = EK::Real;
                e->type = t;
                return true;
            }
            d_.error(e->loc, "an integer constant cannot be " + ctx + ", which is " + type_name(t) +
                                 (tb && *tb == Base::TIME ? " (write a duration such as T#5s)" : tb && *tb == Base::BOOL ? " (write TRUE or FALSE)" : ""));
            return false;
        }
        if (s->kind == TK::AnyReal) {
            auto tb = value_base(t);
            // A real constant fits real types only. Even 2.0 is refused for an INT, as rounding or
            // truncation has to be written out.
            if (tb && is_real(*tb)) {
                e->type = t;
                return true;
            }
            d_.error(e->loc, "a real constant cannot be " + ctx + ", which is " + type_name(t) +
                                 (tb && is_int(*tb) ? " (write " + std::string("REAL_TO_") + base_name(*tb) + "(...) or an integer)" : ""));
            return false;
        }
        if (assignable(t, s)) return true;
        auto tb = value_base(t), sb = value_base(s);
        // A conversion is suggested when both sides have an elementary base other than STRING.
        // Using the base types gives a subrange of INT the name INT in the suggested function.
        if (tb && sb && *tb != Base::STRING && *sb != Base::STRING) {
            d_.error(e->loc, type_name(s) + " cannot be " + ctx + ", which is " + type_name(t) +
                                 ", without an explicit conversion: " + conversion_name(el(*sb), el(*tb)) + "(...)");
        } else {
            d_.error(e->loc, type_name(s) + " cannot be " + ctx + ", which is " + type_name(t));
        }
        return false;
    }

    // Initial values: constants of the variable's type, array and structure
    // initialisers, and the input values of a function block instance.
    void check_init(Expr *e, Type *t, const std::string &ctx) {
        if (t->kind == TK::Error) return;
        if (e->kind == EK::ArrayInit) {
            if (t->kind != TK::Array) {
                d_.error(e->loc, "an array initialiser [...] for " + type_name(t));
                return;
            }
            int64_t n = 0;
            for (size_t i = 0; i < e->list.size(); ++i) {
                if (e->repeats[i] < 0) d_.error(e->loc, "a repeat count is not negative");
                // The repeat counts run parallel to the list, and a repeat may lack a value.
                // [3(0), 1, 2] counts 3 + 1 + 1 = 5 elements. Fewer than the array holds is
                // accepted; more is an error.
                n += e->repeats[i];
                if (e->list[i]) check_init(e->list[i].get(), t->elem, ctx);
            }
            if (n > t->elements())
                d_.error(e->loc, std::to_string(n) + " initial values for an array of " + std::to_string(t->elements()) + " elements");
            e->type = t;
            return;
        }
        if (e->kind == EK::StructInit) {
            std::vector<VarDecl *> fields;
            // A structure offers its fields and a block instance just its inputs, so an
            // initialiser cannot reach a block's outputs or internal state.
            if (t->kind == TK::Struct) fields = t->fields;
            else if (t->kind == TK::FB)
                for (auto &v : t->pou->vars)
                    if (v->section == Section::Input) fields.push_back(v.get());
            if (fields.empty() && t->kind != TK::Struct) {
                d_.error(e->loc, "a structure initialiser (...) for " + type_name(t));
                return;
            }
            for (Arg &a : e->args) {
                VarDecl *f = nullptr;
                for (VarDecl *x : fields)
                    if (x->name == a.name) f = x;
                if (!f) {
                    d_.error(a.loc, "'" + a.name + "' is not " + (t->kind == TK::FB ? "an input" : "a field") + " of " + type_name(t));
                    continue;
                }
                // Stored for later use, and the recursion below checks the value against the
                // field's own type, so nested arrays and structures work to any depth.
                a.param = f;
                check_init(a.value.get(), f->type, ctx);
            }
            e->type = t;
            return;
        }
        if (t->kind == TK::FB) {
            d_.error(e->loc, "a function block instance is initialised with (INPUT := value, ...)");
            return;
        }
        // Must come before is_constant, which reads the sym, var and std_fn that check fills in.
        Type *s = check(e);
        if (s->kind == TK::Error) return;
        if (!is_constant(e)) {
            d_.error(e->loc, ctx + " must be a constant");
            return;
        }
        coerce(e, t, ctx);
    }

    bool is_constant(Expr *e) {
        // An absent operand counts as constant. The default case below depends on this: a literal
        // has no operands and passes, and a unary expression is judged by its single one.
        if (!e) return true;
        switch (e->kind) {
        case EK::Name: return e->sym == SymKind::EnumValue || (e->var && e->var->constant);
        case EK::Member: case EK::Index: case EK::Bit: return false;
        case EK::Call:
            // A standard function of constants may appear in an initial value, as in SQRT(2.0). A
            // call of a user's function may not, whatever its arguments are.
            if (!e->std_fn.empty()) {
                for (auto &a : e->args)
                    if (!is_constant(a.value.get())) return false;
                return true;
            }
            return false;
        default: return is_constant(e->a.get()) && is_constant(e->b.get());
        }
    }

    Type *check(Expr *e) {
        // The type is stored in the node, so an expression is analysed once and its errors appear
        // once, however often check is called. After coerce a second call returns the type taken
        // from the context, not the untyped constant.
        if (e->type) return e->type;
        e->type = check_inner(e);
        return e->type;
    }

    Type *literal_typed(Expr *e) {
        auto b = elementary_named(e->text);
        Expr *lit = e->a.get();
        if (!b) {
            auto td = typedecls_.find(e->text);
            Type *t = td != typedecls_.end() ? resolve_typedecl(td->second) : nullptr;
            if (t && t->kind == TK::Enum && lit->kind == EK::Name) {
                // The name after # is searched in that enumeration alone, which is what settles a
                // value that several enumerations share.
                for (size_t i = 0; i < t->enumerators.size(); ++i)
                    if (t->enumerators[i] == lit->text) {
                        e->sym = SymKind::EnumValue;
                        e->ival = int64_t(i);
                        return t;
                    }
                d_.error(lit->loc, "'" + lit->text + "' is not a value of " + t->name);
                return t_error_;
            }
            if (t && (t->kind == TK::Subrange || t->kind == TK::Elem) && lit->kind == EK::Int) {
                Type *c = check(lit);
                coerce(lit, t, "a literal of " + e->text);
                (void)c;
                // The result is the literal's type after coerce. For a subrange that is the base
                // type, since the limits have been tested by then.
                return lit->type;
            }
            d_.error(e->loc, "'" + e->text + "#' names no elementary or enumeration type");
            return t_error_;
        }
        Type *t = el(*b);
        switch (lit->kind) {
        case EK::Int:
            // BOOL needs its own path because coerce refuses integer constants for it; BOOL#1 is
            // accepted here and given its type directly.
            if (*b == Base::BOOL) {
                if (lit->ival != 0 && lit->ival != 1) d_.error(lit->loc, "BOOL# takes 0 or 1");
                lit->type = t;
                return t;
            }
            check(lit);
            coerce(lit, t, "a literal of " + e->text);
            // The declared type is returned even after a range error, so USINT#300 gives one
            // message and the surrounding expression continues as USINT.
            return t;
        case EK::Real:
            check(lit);
            coerce(lit, t, "a literal of " + e->text);
            return t;
        case EK::Bool:
            if (*b != Base::BOOL) d_.error(lit->loc, "TRUE and FALSE are BOOL, not " + e->text);
            lit->type = el(Base::BOOL);
            return el(Base::BOOL);
        case EK::Str:
            if (*b != Base::STRING) d_.error(lit->loc, "a string literal is STRING, not " + e->text);
            return check(lit);
        default:
            d_.error(lit->loc, "'" + e->text + "#' takes a number here");
            return t_error_;
        }
    }

    Type *check_inner(Expr *e) {
        switch (e->kind) {
        case EK::Int: return t_anyint_;
        case EK::Real: return t_anyreal_;
        case EK::Bool: return el(Base::BOOL);
        case EK::Str:
            if (e->text.size() > 126) {
                d_.error(e->loc, "string literal of " + std::to_string(e->text.size()) + " characters: a STRING holds at most 126");
                // Cutting the text after the error keeps the rule that a literal fits into a plain
                // STRING.
                e->text.resize(126);
            }
            return el(Base::STRING);
        case EK::Duration: return el(Base::TIME);
        case EK::Date: return el(Base::DATE);
        case EK::Tod: return el(Base::TOD);
        case EK::Dt: return el(Base::DT);
        case EK::Typed: return literal_typed(e);
        case EK::Name: return check_name(e);
        case EK::Member: return check_member(e);
        case EK::Index: return check_index(e);
        case EK::Bit: {
            Type *t = check(e->a.get());
            if (t->kind == TK::Error) return t;
            auto b = value_base(t);
            if (!b || !(is_bits(*b) || is_int(*b))) {
                d_.error(e->loc, "bit access needs a bit string or integer, found " + type_name(t));
                return t_error_;
            }
            // The bit number must be below the width: a WORD has bits 0 to 15, so W.16 is refused.
            // Integers allow bit access just as bit strings do.
            if (e->ival >= bit_width(*b)) {
                d_.error(e->loc, "bit " + i128_str(e->ival) + " of " + type_name(t) + ", which has bits 0.." +
                                     std::to_string(bit_width(*b) - 1));
                return t_error_;
            }
            return el(Base::BOOL);
        }
        case EK::Unary: return check_unary(e);
        case EK::Binary: return check_binary(e);
        case EK::Call: return check_call(e);
        case EK::ArrayInit:
        case EK::StructInit:
            d_.error(e->loc, "an initialiser is only allowed as an initial value");
            return t_error_;
        }
        return t_error_;
    }

    Type *check_name(Expr *e) {
        // Variables come first, then enumeration values, then POU names. A variable may thus hide
        // an enumeration value, which stays reachable as TYPE#NAME.
        if (VarDecl *v = lookup_var(e->text)) {
            e->sym = SymKind::Var;
            e->var = v;
            v->read = true;
            if (v->global) v->global->read = true;
            return v->type;
        }
        auto it = enum_values_.find(e->text);
        if (it != enum_values_.end()) {
            if (it->second.size() > 1) {
                d_.error(e->loc, "'" + e->text + "' is a value of several enumerations: write TYPE#" + e->text);
                return t_error_;
            }
            e->sym = SymKind::EnumValue;
            e->ival = it->second[0].second;
            return it->second[0].first;
        }
        auto p = pous_.find(e->text);
        // A POU name is no value. The lookup exists to explain the mistake better than "not
        // declared" would.
        if (p != pous_.end()) {
            d_.error(e->loc, "'" + e->text + "' is a " +
                                 (p->second->kind == PouKind::Function ? "function: call it with (...)" : "type, not a variable"));
            return t_error_;
        }
        d_.error(e->loc, "'" + e->text + "' is not declared");
        return t_error_;
    }

    Type *check_member(Expr *e) {
        Type *t = check(e->a.get());
        if (t->kind == TK::Error) return t;
        if (t->kind == TK::Struct) {
            for (VarDecl *f : t->fields)
                if (f->name == e->text) {
                    // The field is stored in the node, so that assignment checks can see which
                    // declaration the member refers to.
                    e->var = f;
                    return f->type;
                }
            d_.error(e->loc, "structure " + t->name + " has no field '" + e->text + "'");
            return t_error_;
        }
        if (t->kind == TK::FB) {
            for (auto &v : t->pou->vars)
                if (v->name == e->text) {
                    // In-out parameters are hidden along with internal variables, as only inputs
                    // and outputs pass this test.
                    if (v->section != Section::Input && v->section != Section::Output) {
                        d_.error(e->loc, "'" + e->text + "' is internal to " + t->name + "; only its inputs and outputs are visible");
                        return t_error_;
                    }
                    e->var = v.get();
                    return v->type;
                }
            d_.error(e->loc, t->name + " has no input or output '" + e->text + "'");
            return t_error_;
        }
        if (auto b = value_base(t); b && (is_bits(*b) || is_int(*b))) {
            d_.error(e->loc, "'." + e->text + "' after " + type_name(t) + ": bit access takes a number, as in w.3");
            return t_error_;
        }
        d_.error(e->loc, type_name(t) + " has no members; '." + e->text + "' needs a structure or function block instance");
        return t_error_;
    }

    Type *check_index(Expr *e) {
        Type *t = check(e->a.get());
        // Indexes are checked before the array's type is judged, so their own errors appear and
        // their types are set for the loop below.
        for (auto &i : e->list) check(i.get());
        if (t->kind == TK::Error) return t;
        if (t->kind != TK::Array) {
            d_.error(e->loc, type_name(t) + " is not an array");
            return t_error_;
        }
        if (e->list.size() != t->dims.size()) {
            d_.error(e->loc, "array of " + std::to_string(t->dims.size()) + " dimension" + (t->dims.size() == 1 ? "" : "s") +
                                 " indexed with " + std::to_string(e->list.size()));
            return t_error_;
        }
        for (size_t k = 0; k < e->list.size(); ++k) {
            Expr *i = e->list[k].get();
            Type *it = i->type;
            if (it->kind == TK::Error) continue;
            if (it->kind == TK::AnyInt) {
                if (i->ival < t->dims[k].lo || i->ival > t->dims[k].hi) {
                    d_.error(i->loc, "index " + i128_str(i->ival) + " out of range " + std::to_string(t->dims[k].lo) + ".." +
                                         std::to_string(t->dims[k].hi));
                }
                // An index constant gets DINT, or LINT when it does not fit 32 bits. It was
                // compared with the bounds just above, so it needs no site for a run-time check.
                i->type = el(Base::DINT);
                if (i->ival < INT32_MIN || i->ival > INT32_MAX) i->type = el(Base::LINT);
                continue;
            }
            auto b = value_base(it);
            if (!b || !is_int(*b)) d_.error(i->loc, "an array index is an integer, found " + type_name(it));
            // One site is shared by all variable indexes of the expression; in A[I, J] the first
            // creates it and the second finds it set.
            if (e->site < 0) e->site = new_site(e->loc);
        }
        return t->elem;
    }

    Type *check_unary(Expr *e) {
        Type *t = check(e->a.get());
        if (t->kind == TK::Error) return t;
        if (e->op == Tok::K_NOT) {
            // The result would depend on a width that the constant does not have: NOT 1 is 254 in
            // a BYTE and 65534 in a WORD.
            if (t->kind == TK::AnyInt) {
                d_.error(e->loc, "NOT of an integer constant: give it a type, as in NOT WORD#16#00FF");
                return t_error_;
            }
            auto b = value_base(t);
            if (b && (*b == Base::BOOL || is_bits(*b))) return el(*b);
            d_.error(e->loc, "NOT needs BOOL or a bit string, found " + type_name(t));
            return t_error_;
        }
        if (t->kind == TK::AnyInt) {
            // The node becomes the literal itself, so -5 is a single constant that coerce can test
            // against a range. The value is read from the operand before reset destroys it.
            e->kind = EK::Int;
            e->ival = -e->a->ival;
            e->a.reset();
            return t_anyint_;
        }
        if (t->kind == TK::AnyReal) {
            e->kind = EK::Real;
            e->rval = -e->a->rval;
            e->a.reset();
            return t_anyreal_;
        }
        auto b = value_base(t);
        // The result has the base type, not the subrange: negating a value of INT(1..10) leaves
        // that range.
        if (b && (is_signed_int(*b) || is_real(*b) || *b == Base::TIME)) return el(*b);
        if (b && is_unsigned_int(*b)) {
            d_.error(e->loc, std::string("unary '-' of ") + base_name(*b) + ", an unsigned type: convert it first, as in " +
                                 base_name(*b) + "_TO_DINT(...)");
            return t_error_;
        }
        d_.error(e->loc, "unary '-' needs a number or TIME, found " + type_name(t));
        return t_error_;
    }

    static const char *op_text(Tok op) {
        switch (op) {
        case Tok::Plus: return "+";
        case Tok::Minus: return "-";
        case Tok::Star: return "*";
        case Tok::Slash: return "/";
        case Tok::K_MOD: return "MOD";
        case Tok::Power: return "**";
        case Tok::K_AND: return "AND";
        case Tok::K_OR: return "OR";
        case Tok::K_XOR: return "XOR";
        case Tok::Eq: return "=";
        case Tok::Ne: return "<>";
        case Tok::Lt: return "<";
        case Tok::Le: return "<=";
        case Tok::Gt: return ">";
        case Tok::Ge: return ">=";
        default: return "?";
        }
    }

    Type *fold_consts(Expr *e, Type *ta, Type *tb) {
        // One real operand makes the whole operation real, so 1 + 0.5 becomes 1.5 and the integer
        // is converted first.
        bool real = ta->kind == TK::AnyReal || tb->kind == TK::AnyReal;
        bool cmp = e->op == Tok::Eq || e->op == Tok::Ne || e->op == Tok::Lt || e->op == Tok::Le || e->op == Tok::Gt || e->op == Tok::Ge;
        if (real) {
            double a = ta->kind == TK::AnyReal ? e->a->rval : double(e->a->ival);
            double b = tb->kind == TK::AnyReal ? e->b->rval : double(e->b->ival);
            double r;
            switch (e->op) {
            case Tok::Plus: r = a + b; break;
            case Tok::Minus: r = a - b; break;
            case Tok::Star: r = a * b; break;
            case Tok::Slash:
                if (b == 0) {
                    d_.error(e->loc, "division by zero in a constant expression");
                    return t_error_;
                }
                r = a / b;
                break;
            case Tok::Power: r = std::pow(a, b); break;
            default:
                if (cmp) {
                    // Comparisons of constants are not folded. Both sides get a concrete type, the
                    // node stays a Binary, and the result is BOOL.
                    e->optype = el(Base::LREAL);
                    coerce(e->a.get(), el(Base::LREAL), "compared");
                    coerce(e->b.get(), el(Base::LREAL), "compared");
                    return el(Base::BOOL);
                }
                d_.error(e->loc, std::string("'") + op_text(e->op) + "' needs integer or BOOL operands, not real constants");
                return t_error_;
            }
            // The node is turned into a literal, after which the operands are released. Their
            // values must have been read by then, which is why r is computed first.
            e->kind = EK::Real;
            e->rval = r;
            e->a.reset();
            e->b.reset();
            return t_anyreal_;
        }
        // Sums and differences are formed in 128 bits, so two values at the edge of 64 bits do not
        // wrap before the result is tested.
        __int128 a = e->a->ival, b = e->b->ival, r;
        switch (e->op) {
        case Tok::Plus: r = a + b; break;
        case Tok::Minus: r = a - b; break;
        case Tok::Star: r = a * b; break;
        case Tok::Slash:
        case Tok::K_MOD:
            if (b == 0) {
                d_.error(e->loc, "division by zero in a constant expression");
                return t_error_;
            }
            r = e->op == Tok::Slash ? a / b : a % b;
            break;
        case Tok::Power:
            d_.error(e->loc, "'**' takes a REAL or LREAL base: write 2.0 ** 3");
            return t_error_;
        default:
            if (cmp) {
                // Two integer constants are compared as LINT. AND, OR and XOR of such constants
                // end in the error below, because their width is unknown.
                e->optype = el(Base::LINT);
                coerce(e->a.get(), el(Base::LINT), "compared");
                coerce(e->b.get(), el(Base::LINT), "compared");
                return el(Base::BOOL);
            }
            d_.error(e->loc, std::string("'") + op_text(e->op) + "' of two integer constants: give one a type, as in WORD#16#0F");
            return t_error_;
        }
        if (r > (__int128(1) << 64) || r < -(__int128(1) << 63)) {
            d_.error(e->loc, "constant expression overflows 64 bits");
            return t_error_;
        }
        e->kind = EK::Int;
        e->ival = r;
        e->a.reset();
        e->b.reset();
        return t_anyint_;
    }

    // The type both operands are computed in, or null after an error.
    Type *common(Expr *e, Type *ta, Type *tb, const char *what) {
        // An untyped constant takes the type of the other operand: in B + 1 with a BYTE-sized
        // USINT B, the 1 becomes USINT, and B + 300 is out of range. Two constants do not get
        // here, since check_binary folds them first. A subrange is replaced by its base because a
        // result may leave its limits.
        if (ta->kind == TK::AnyInt || ta->kind == TK::AnyReal) {
            if (!coerce(e->a.get(), tb->kind == TK::Subrange ? el(tb->base) : tb, std::string("an operand of '") + what + "' with " + type_name(tb)))
                return nullptr;
            return tb->kind == TK::Subrange ? el(tb->base) : tb;
        }
        if (tb->kind == TK::AnyInt || tb->kind == TK::AnyReal) {
            if (!coerce(e->b.get(), ta->kind == TK::Subrange ? el(ta->base) : ta, std::string("an operand of '") + what + "' with " + type_name(ta)))
                return nullptr;
            return ta->kind == TK::Subrange ? el(ta->base) : ta;
        }
        if (ta->kind == TK::Enum || tb->kind == TK::Enum) {
            if (ta == tb) return ta;
            d_.error(e->loc, "'" + std::string(what) + "' of " + type_name(ta) + " and " + type_name(tb));
            return nullptr;
        }
        auto a = value_base(ta), b = value_base(tb);
        if (!a || !b) {
            d_.error(e->loc, "'" + std::string(what) + "' of " + type_name(ta) + " and " + type_name(tb));
            return nullptr;
        }
        if (*a == Base::STRING && *b == Base::STRING) return el(Base::STRING);
        // The wider of the two types is used if one of them holds every value of the other: INT
        // with DINT gives DINT. INT with UINT has no such type among the two, so an explicit
        // conversion is asked for instead of moving to DINT silently.
        if (widens(*a, *b)) return el(*b);
        if (widens(*b, *a)) return el(*a);
        d_.error(e->loc, std::string("'") + what + "' of " + base_name(*a) + " and " + base_name(*b) +
                             " needs an explicit conversion: " + base_name(*a) + "_TO_" + base_name(*b) + " or " + base_name(*b) +
                             "_TO_" + base_name(*a));
        return nullptr;
    }

    Type *check_binary(Expr *e) {
        // Both operands are checked before the test for errors, so mistakes on the two sides are
        // reported in one run.
        Type *ta = check(e->a.get());
        Type *tb = check(e->b.get());
        if (ta->kind == TK::Error || tb->kind == TK::Error) return t_error_;
        const char *what = op_text(e->op);
        bool consta = ta->kind == TK::AnyInt || ta->kind == TK::AnyReal;
        bool constb = tb->kind == TK::AnyInt || tb->kind == TK::AnyReal;
        if (consta && constb) return fold_consts(e, ta, tb);
        auto a = value_base(ta), b = value_base(tb);
        // TIME and the date types need their own rules. The comparison with Base::DATE relies on
        // DATE, TOD and DT being the last members of Base.
        bool time_a = a && (*a == Base::TIME || *a >= Base::DATE), time_b = b && (*b == Base::TIME || *b >= Base::DATE);
        switch (e->op) {
        case Tok::Plus:
        case Tok::Minus:
            if (time_a || time_b) return time_arith(e, ta, tb);
            [[fallthrough]];
        case Tok::Star:
        case Tok::Slash:
            if ((e->op == Tok::Star || e->op == Tok::Slash) && (time_a || time_b)) {
                if (time_a && *a == Base::TIME && (constb || (b && numeric_base(*b)))) {
                    // A constant factor has no type of its own here, so it becomes LINT or LREAL.
                    // A variable factor keeps its type, because time and number are not brought to
                    // a common one.
                    if (constb) coerce(e->b.get(), tb->kind == TK::AnyInt ? el(Base::LINT) : el(Base::LREAL), "a factor");
                    e->optype = el(Base::TIME);
                    if (e->op == Tok::Slash) e->site = new_site(e->loc);
                    return el(Base::TIME);
                }
                if (e->op == Tok::Star && time_b && *b == Base::TIME && (consta || (a && numeric_base(*a)))) {
                    // The operands are exchanged so that TIME is on the left in the finished tree:
                    // 3 * T#2s becomes T#2s * 3. After the swap the constant is in e->b, although
                    // consta and ta still describe what was written on the left.
                    std::swap(e->a, e->b);
                    if (consta) coerce(e->b.get(), ta->kind == TK::AnyInt ? el(Base::LINT) : el(Base::LREAL), "a factor");
                    e->optype = el(Base::TIME);
                    return el(Base::TIME);
                }
                d_.error(e->loc, std::string("'") + what + "' of " + type_name(ta) + " and " + type_name(tb) +
                                     ": a TIME is multiplied or divided by a number");
                return t_error_;
            }
            [[fallthrough]];
        case Tok::K_MOD: {
            Type *c = common(e, ta, tb, what);
            if (!c) return t_error_;
            auto cb = value_base(c);
            bool ok = cb && (is_int(*cb) || (is_real(*cb) && e->op != Tok::K_MOD));
            if (!ok) {
                d_.error(e->loc, std::string("'") + what + "' needs " + (e->op == Tok::K_MOD ? "integer" : "numeric") +
                                     " operands, found " + type_name(c) +
                                     (cb && is_bits(*cb) ? " (a bit string: convert it, as in " + std::string(base_name(*cb)) + "_TO_UDINT)" : ""));
                return t_error_;
            }
            // optype is the type in which the operands are computed. Here it equals the result;
            // for comparisons it differs, as the result is BOOL.
            e->optype = c;
            // A divisor's value is in general not known until the program runs, so division and
            // MOD record where they stand.
            if (e->op == Tok::Slash || e->op == Tok::K_MOD) e->site = new_site(e->loc);
            return c;
        }
        case Tok::Power: {
            Type *base = ta;
            if (consta) {
                // A constant base with a variable exponent is computed as LREAL, so 2 ** N is
                // accepted and means 2.0 ** N.
                coerce(e->a.get(), el(Base::LREAL), "the base of '**'");
                base = el(Base::LREAL);
            }
            auto bb = value_base(base);
            if (!bb || !is_real(*bb)) {
                d_.error(e->a->loc, "'**' takes a REAL or LREAL base, found " + type_name(base) +
                                        (bb && is_int(*bb) ? " (convert it: " + std::string(base_name(*bb)) + "_TO_REAL)" : ""));
                return t_error_;
            }
            // The exponent is not brought to the type of the base. An integer constant becomes
            // DINT, a real constant takes the base's type, and a variable exponent keeps its own
            // numeric type. The result has the type of the base.
            if (constb) coerce(e->b.get(), tb->kind == TK::AnyInt ? el(Base::DINT) : el(*bb), "the exponent");
            else if (!b || !numeric_base(*b)) {
                d_.error(e->b->loc, "the exponent of '**' is a number, found " + type_name(tb));
                return t_error_;
            }
            e->optype = el(*bb);
            return el(*bb);
        }
        case Tok::K_AND:
        case Tok::K_OR:
        case Tok::K_XOR: {
            Type *c = common(e, ta, tb, what);
            if (!c) return t_error_;
            auto cb = value_base(c);
            // BOOL pairs with BOOL and bit strings with bit strings: WORD AND BYTE is computed as
            // WORD, while WORD AND BOOL already failed in common because neither widens to the
            // other.
            if (!cb || !(*cb == Base::BOOL || is_bits(*cb))) {
                d_.error(e->loc, std::string("'") + what + "' needs BOOL or bit string operands, found " + type_name(c));
                return t_error_;
            }
            e->optype = c;
            return c;
        }
        default: {  // comparison
            Type *c = common(e, ta, tb, what);
            if (!c) return t_error_;
            if (c->kind == TK::Array || c->kind == TK::Struct || c->kind == TK::FB) {
                d_.error(e->loc, std::string("'") + what + "' cannot compare " + type_name(c));
                return t_error_;
            }
            // An enumeration's positions reflect the order of writing, and the language level
            // gives them no order, so less-than and greater-than are refused.
            if (c->kind == TK::Enum && e->op != Tok::Eq && e->op != Tok::Ne) {
                d_.error(e->loc, "enumeration values are compared with = and <> only");
                return t_error_;
            }
            e->optype = c;
            return el(Base::BOOL);
        }
        }
    }

    Type *time_arith(Expr *e, Type *ta, Type *tb) {
        auto a = value_base(ta), b = value_base(tb);
        // An untyped constant has no base and ends here, so T#5s + 3 is refused: it does not say
        // whether 3 means seconds or milliseconds.
        if (!a || !b) {
            d_.error(e->loc, std::string("'") + op_text(e->op) + "' of " + type_name(ta) + " and " + type_name(tb));
            return t_error_;
        }
        Base x = *a, y = *b;
        bool plus = e->op == Tok::Plus;
        Base r;
        // The accepted combinations: TIME with TIME gives TIME, DT or TOD plus or minus TIME keeps
        // its own type, TIME plus DT or TOD gives the latter, and two values of one date type
        // subtract to a TIME. DATE plus TIME is refused, as is TIME minus TOD.
        if (x == Base::TIME && y == Base::TIME) r = Base::TIME;
        else if ((x == Base::DT || x == Base::TOD) && y == Base::TIME) r = x;
        else if (plus && x == Base::TIME && (y == Base::DT || y == Base::TOD)) r = y;
        else if (!plus && x == y && (x == Base::DT || x == Base::TOD || x == Base::DATE)) r = Base::TIME;
        else {
            d_.error(e->loc, std::string("'") + op_text(e->op) + "' of " + type_name(ta) + " and " + type_name(tb) +
                                 ": TIME is added to TIME, TOD or DT; DT, TOD and DATE values are subtracted from their own type");
            return t_error_;
        }
        // optype is TIME for every accepted combination, even where the result is a TOD or DT; the
        // result type is returned separately.
        e->optype = el(Base::TIME);
        return el(r);
    }

    // ---- Calls ----

    Type *check_call(Expr *e) {
        Expr *callee = e->a.get();
        if (callee->kind != EK::Name) {
            d_.error(e->loc, "a function block instance is called as a statement, not inside an expression");
            for (auto &a : e->args) check(a.value.get());
            return t_error_;
        }
        const std::string &name = callee->text;
        // Variables hide functions, matching check_name. An instance used inside an expression
        // gets a message that shows how to read its output.
        if (VarDecl *v = lookup_var(name)) {
            v->read = true;
            d_.error(e->loc, v->type->kind == TK::FB ? "'" + name + "' is a function block instance: call it as a statement and read its outputs as " + name + ".Q"
                                                     : "'" + name + "' is a variable, not a function");
            for (auto &a : e->args) check(a.value.get());
            return t_error_;
        }
        auto p = pous_.find(name);
        // Declared functions are searched before the standard ones, so a user's function with the
        // name of a standard function is the one called.
        if (p != pous_.end()) {
            Pou *f = p->second;
            if (f->kind != PouKind::Function) {
                d_.error(e->loc, "'" + name + "' is a " + (f->kind == PouKind::Program ? "program" : "function block type") +
                                     ": declare an instance and call that");
                for (auto &a : e->args) check(a.value.get());
                return t_error_;
            }
            // order_pous follows this link to place the called function ahead of its caller and to
            // detect recursion.
            e->callee = f;
            bind_args(e, f, false);  // inputs left out take their initial values
            return f->ret;
        }
        // Null means that no standard function has this name, and the error is reported below. The
        // Error type means the name was known and check_std has already reported what is wrong.
        Type *t = check_std(e, name);
        if (t) return t;
        d_.error(callee->loc, "'" + name + "' is not a declared function");
        for (auto &a : e->args) check(a.value.get());
        return t_error_;
    }

    // Checks n positional arguments of a standard function.
    bool std_args(Expr *e, size_t min, size_t max, const std::string &name) {
        for (auto &a : e->args) {
            // Names given to arguments are tested for plausibility and otherwise ignored: the
            // arguments are still taken by position. An argument name starting with IN, or one of
            // the listed short names, passes.
            if (!a.name.empty() && !(a.name.size() == 3 && a.name.rfind("IN", 0) == 0) && a.name != "IN" && a.name != "G" &&
                a.name != "K" && a.name != "MN" && a.name != "MX" && a.name != "L" && a.name != "P" && a.name != "N" &&
                !(a.name.rfind("IN", 0) == 0)) {
                d_.error(a.loc, "'" + a.name + "' is not an input of " + name);
                return false;
            }
            if (a.output) {
                d_.error(a.loc, name + " has no outputs to connect");
                return false;
            }
        }
        if (e->args.size() < min || e->args.size() > max) {
            d_.error(e->loc, name + " takes " +
                                 (min == max ? std::to_string(min) : max > 100 ? "at least " + std::to_string(min) : std::to_string(min) + " to " + std::to_string(max)) +
                                 " argument" + (max == 1 ? "" : "s") + ", found " + std::to_string(e->args.size()));
            for (auto &a : e->args) check(a.value.get());
            return false;
        }
        bool ok = true;
        // The loop does not stop at the first bad argument, so errors in the others are reported
        // too. False tells the caller to return the Error type without a further message.
        for (auto &a : e->args)
            if (check(a.value.get())->kind == TK::Error) ok = false;
        return ok;
    }

    Type *arg_type(Expr *e, size_t i) { return e->args[i].value->type; }

    // Gives argument i the wanted type (constants take it; others must widen to it).
    bool want(Expr *e, size_t i, Type *t, const std::string &name) {
        // The wanted type is stored beside the argument because a variable keeps its own type in
        // the tree. With an INT variable where DINT is wanted, value->type stays INT and want is
        // DINT.
        e->args[i].want = t;
        return coerce(e->args[i].value.get(), t, "argument " + std::to_string(i + 1) + " of " + name);
    }

    // The common type of arguments from..to-1 (constants take the others' type).
    Type *common_args(Expr *e, size_t from, const std::string &name) {
        Type *c = nullptr;
        for (size_t i = from; i < e->args.size(); ++i) {
            Type *t = arg_type(e, i);
            if (t->kind == TK::AnyInt || t->kind == TK::AnyReal) continue;
            if (t->kind == TK::Subrange) t = el(t->base);
            if (!c) {
                c = t;
                continue;
            }
            if (t->kind == TK::Enum || c->kind == TK::Enum) {
                if (t != c) {
                    d_.error(e->args[i].loc, name + " of " + type_name(c) + " and " + type_name(t));
                    return nullptr;
                }
                continue;
            }
            auto a = value_base(c), b = value_base(t);
            if (!a || !b) {
                d_.error(e->args[i].loc, name + " of " + type_name(c) + " and " + type_name(t));
                return nullptr;
            }
            // Strings of different capacity meet in the plain STRING, which can hold either.
            if (*a == Base::STRING && *b == Base::STRING) c = el(Base::STRING);
            else if (widens(*a, *b)) c = t;
            else if (!widens(*b, *a)) {
                d_.error(e->args[i].loc, name + " of " + base_name(*a) + " and " + base_name(*b) + " needs an explicit conversion: " +
                                             base_name(*b) + "_TO_" + base_name(*a) + " or " + base_name(*a) + "_TO_" + base_name(*b));
                return nullptr;
            }
        }
        if (!c) {
            // constants only
            bool real = false;
            for (size_t i = from; i < e->args.size(); ++i) real |= arg_type(e, i)->kind == TK::AnyReal;
            // With constants alone there is no type to follow, so the widest signed integer is
            // used, or LREAL once one of them is real: MAX(1, 2.5) is computed as LREAL.
            c = real ? el(Base::LREAL) : el(Base::LINT);
        }
        for (size_t i = from; i < e->args.size(); ++i)
            if (!want(e, i, c, name)) return nullptr;
        return c;
    }

    bool is_num_type(Type *t) {
        auto b = value_base(t);
        return b && numeric_base(*b);
    }

    // Rewrites a standard function that is an operator (ADD, GT, ADD_TIME...)
    // into the operator; several operands of ADD, MUL, AND, OR, XOR chain.
    Type *as_operator(Expr *e, Tok op, const std::string &name) {
        if (e->args.size() < 2 || (e->args.size() > 2 && op != Tok::Plus && op != Tok::Star && op != Tok::K_AND &&
                                   op != Tok::K_OR && op != Tok::K_XOR)) {
            d_.error(e->loc, name + " takes " + (op == Tok::Plus || op == Tok::Star || op == Tok::K_AND || op == Tok::K_OR || op == Tok::K_XOR
                                                     ? "at least 2" : "2") + " arguments");
            return t_error_;
        }
        ExprP acc = std::move(e->args[0].value);
        // The operands but the last are chained to the left: ADD(a, b, c, d) becomes ((a + b) + c)
        // + d. The new inner nodes have no type yet and are checked when check_binary descends
        // into them.
        for (size_t i = 1; i + 1 < e->args.size(); ++i) {
            auto b = std::make_unique<Expr>(EK::Binary, e->loc);
            b->op = op;
            b->a = std::move(acc);
            b->b = std::move(e->args[i].value);
            acc = std::move(b);
        }
        ExprP last = std::move(e->args.back().value);
        e->args.clear();
        // This releases the node that held the function's name. The name parameter refers to that
        // node's text when called from check_call, so it must not be used after this line.
        e->a = std::move(acc);
        e->b = std::move(last);
        e->kind = EK::Binary;
        e->op = op;
        // check_binary is called directly because this already runs inside check for the same
        // node, which stores the returned type.
        return check_binary(e);
    }

    Type *check_std(Expr *e, const std::string &name) {
        // Typed names such as ADD_TIME map to the same operator as ADD. The name does not restrict
        // the operands; check_binary decides from their types.
        static const std::map<std::string, Tok> operators = {
            {"ADD", Tok::Plus}, {"SUB", Tok::Minus}, {"MUL", Tok::Star}, {"DIV", Tok::Slash}, {"MOD", Tok::K_MOD},
            {"AND", Tok::K_AND}, {"OR", Tok::K_OR}, {"XOR", Tok::K_XOR}, {"GT", Tok::Gt}, {"GE", Tok::Ge},
            {"EQ", Tok::Eq}, {"LE", Tok::Le}, {"LT", Tok::Lt}, {"NE", Tok::Ne},
            {"ADD_TIME", Tok::Plus}, {"SUB_TIME", Tok::Minus}, {"MUL_TIME", Tok::Star}, {"DIV_TIME", Tok::Slash},
            {"ADD_TOD_TIME", Tok::Plus}, {"ADD_DT_TIME", Tok::Plus}, {"SUB_TOD_TIME", Tok::Minus},
            {"SUB_DT_TIME", Tok::Minus}, {"SUB_DT_DT", Tok::Minus}, {"SUB_TOD_TOD", Tok::Minus}, {"SUB_DATE_DATE", Tok::Minus}};
        auto op = operators.find(name);
        if (op != operators.end()) {
            for (auto &a : e->args)
                if (!a.name.empty() && a.name.rfind("IN", 0) != 0) {
                    d_.error(a.loc, "'" + a.name + "' is not an input of " + name);
                    return t_error_;
                }
            return as_operator(e, op->second, name);
        }
        if (name == "EXPT") {
            if (!std_args(e, 2, 2, name)) return t_error_;
            return as_operator(e, Tok::Power, name);
        }
        // conversions: X_TO_Y, TO_Y, TRUNC
        size_t to = name.find("_TO_");
        // The part before _TO_ is the source and the part after it the target. TO_INT has no
        // source part, so its source is taken from the argument.
        if (to != std::string::npos || name.rfind("TO_", 0) == 0) {
            std::string src = to != std::string::npos ? name.substr(0, to) : "";
            std::string dst = to != std::string::npos ? name.substr(to + 4) : name.substr(3);
            auto db = elementary_named(dst);
            std::optional<Base> sb;
            if (!src.empty()) sb = elementary_named(src);
            // A name with an unknown type on either side is not treated as a conversion and falls
            // through to the tests below, ending as an undeclared function if nothing matches.
            if (db && (src.empty() || sb)) {
                if (!std_args(e, 1, 1, name)) return t_error_;
                Type *at = arg_type(e, 0);
                if (sb) {
                    // The argument has to fit the source type named in the function: DINT_TO_REAL
                    // accepts an INT, which widens to DINT, and refuses an LREAL.
                    if (!want(e, 0, el(*sb), name)) return t_error_;
                } else {
                    // Without a named source an untyped constant becomes LINT or LREAL, a subrange
                    // its base, and other arguments keep their type. Types without an elementary
                    // base, such as enumerations, are refused just below.
                    if (at->kind == TK::AnyInt) want(e, 0, el(Base::LINT), name);
                    else if (at->kind == TK::AnyReal) want(e, 0, el(Base::LREAL), name);
                    else if (at->kind == TK::Subrange) e->args[0].want = el(at->base);
                    else e->args[0].want = at;
                    if (!value_base(e->args[0].want)) {
                        d_.error(e->loc, name + " of " + type_name(at));
                        return t_error_;
                    }
                }
                Base from = *value_base(e->args[0].want);
                if (!convertible(from, *db)) {
                    d_.error(e->loc, std::string("there is no conversion from ") + base_name(from) + " to " + base_name(*db));
                    return t_error_;
                }
                // One marker serves every conversion. The source is in args[0].want and the target
                // is the type of the expression, so both must be set.
                e->std_fn = "convert";
                e->site = new_site(e->loc);
                return el(*db);
            }
        }
        if (name == "TRUNC") {
            if (!std_args(e, 1, 1, name)) return t_error_;
            Type *at = arg_type(e, 0);
            if (at->kind == TK::AnyReal || at->kind == TK::AnyInt) want(e, 0, el(Base::LREAL), name);
            else e->args[0].want = at;
            auto b = value_base(e->args[0].want);
            if (!b || !is_real(*b)) {
                d_.error(e->loc, "TRUNC takes REAL or LREAL, found " + type_name(at));
                return t_error_;
            }
            e->std_fn = "convert";
            e->site = new_site(e->loc);
            // TRUNC has no target in its name, so the result follows the argument's size: REAL
            // gives DINT and LREAL gives LINT.
            return el(*b == Base::REAL ? Base::DINT : Base::LINT);
        }
        static const std::set<std::string> real_fns = {"SQRT", "LN", "LOG", "EXP", "SIN", "COS", "TAN", "ASIN", "ACOS", "ATAN"};
        if (real_fns.count(name) || name == "ABS") {
            if (!std_args(e, 1, 1, name)) return t_error_;
            Type *at = arg_type(e, 0);
            // ABS keeps integers as integers, so ABS(-5) is a LINT, while SQRT(2) treats its
            // constant as LREAL. An integer variable is refused for the real functions instead of
            // being converted silently.
            if (at->kind == TK::AnyReal || (at->kind == TK::AnyInt && name != "ABS")) want(e, 0, el(Base::LREAL), name);
            else if (at->kind == TK::AnyInt) want(e, 0, el(Base::LINT), name);
            else e->args[0].want = at->kind == TK::Subrange ? el(at->base) : at;
            auto b = value_base(e->args[0].want);
            bool ok = b && (name == "ABS" ? numeric_base(*b) : is_real(*b));
            if (!ok) {
                d_.error(e->loc, name + (name == "ABS" ? " takes a number" : " takes REAL or LREAL") + ", found " + type_name(at) +
                                     (b && is_int(*b) && name != "ABS" ? " (convert it: " + std::string(base_name(*b)) + "_TO_REAL)" : ""));
                return t_error_;
            }
            // The called name is the lower-case function name in namespace stc. ABS is the
            // exception with its trailing underscore.
            e->std_fn = name == "ABS" ? "stc::abs_" : "stc::" + [&] { std::string l; for (char c : name) l += char(std::tolower(c)); return l; }();
            return el(*b);
        }
        if (name == "SHL" || name == "SHR" || name == "ROL" || name == "ROR") {
            if (!std_args(e, 2, 2, name)) return t_error_;
            Type *at = arg_type(e, 0);
            auto b = value_base(at);
            // The width decides which bits drop out or come round, so an untyped constant is
            // refused. Unsigned integers are accepted besides bit strings, and signed ones are
            // not.
            if (at->kind == TK::AnyInt || !b || !(is_bits(*b) || is_unsigned_int(*b))) {
                d_.error(e->args[0].loc, name + " shifts a bit string (BYTE, WORD, DWORD, LWORD), found " + type_name(at) +
                                             (at->kind == TK::AnyInt ? ": give the constant a type, as in WORD#1" : ""));
                return t_error_;
            }
            e->args[0].want = el(*b);
            Type *nt = arg_type(e, 1);
            if (nt->kind == TK::AnyInt) want(e, 1, el(Base::LINT), name);
            else {
                auto nb = value_base(nt);
                if (!nb || !is_int(*nb)) {
                    d_.error(e->args[1].loc, name + " shifts by an integer, found " + type_name(nt));
                    return t_error_;
                }
                // The shift count keeps its own integer type, as it does not have to match the
                // value being shifted.
                e->args[1].want = el(*nb);
            }
            std::string l;
            for (char c : name) l += char(std::tolower(c));
            e->std_fn = "stc::" + l;
            return el(*b);
        }
        if (name == "SEL") {
            if (!std_args(e, 3, 3, name)) return t_error_;
            if (!want(e, 0, el(Base::BOOL), name)) return t_error_;
            // The common type is taken from argument 1 onward, so the BOOL selector does not take
            // part in it. In SEL(G, I, 0) the 0 takes the type of I.
            Type *c = common_args(e, 1, name);
            if (!c) return t_error_;
            e->std_fn = "stc::sel";
            return c;
        }
        if (name == "MAX" || name == "MIN") {
            if (!std_args(e, 2, 1000, name)) return t_error_;
            Type *c = common_args(e, 0, name);
            if (!c) return t_error_;
            // A single typed argument among constants, or several of the same kind, can give a
            // type without a usable order, so the result of common_args is tested once more here.
            if (c->kind == TK::Array || c->kind == TK::Struct || c->kind == TK::FB || is_elem(c, Base::STRING)) {
                d_.error(e->loc, name + " of " + type_name(c));
                return t_error_;
            }
            e->std_fn = name == "MAX" ? "stc::max_" : "stc::min_";
            return c;
        }
        if (name == "LIMIT") {
            if (!std_args(e, 3, 3, name)) return t_error_;
            Type *c = common_args(e, 0, name);
            if (!c) return t_error_;
            e->std_fn = "stc::limit";
            return c;
        }
        if (name == "MUX") {
            if (!std_args(e, 2, 1000, name)) return t_error_;
            Type *kt = arg_type(e, 0);
            if (kt->kind == TK::AnyInt) want(e, 0, el(Base::LINT), name);
            else if (auto kb = value_base(kt); kb && is_int(*kb)) e->args[0].want = el(*kb);
            else {
                d_.error(e->args[0].loc, "MUX selects with an integer, found " + type_name(kt));
                return t_error_;
            }
            // The selector keeps its own integer type, and the values from argument 1 onward share
            // one. The site is recorded because a variable selector's value is not known here.
            Type *c = common_args(e, 1, name);
            if (!c) return t_error_;
            e->std_fn = "stc::mux";
            e->site = new_site(e->loc);
            return c;
        }
        if (name == "MOVE") {
            if (!std_args(e, 1, 1, name)) return t_error_;
            Type *at = arg_type(e, 0);
            if (at->kind == TK::AnyInt || at->kind == TK::AnyReal) {
                d_.error(e->loc, "MOVE of a constant: assign the constant directly");
                return t_error_;
            }
            if (at->kind == TK::Array || at->kind == TK::Struct || at->kind == TK::FB) {
                d_.error(e->loc, "MOVE of " + type_name(at) + ": assign it directly");
                return t_error_;
            }
            e->args[0].want = at;
            e->std_fn = "stc::move";
            return at;
        }
        // strings
        struct StrFn {
            // A table describes the string functions by their argument kinds and result, so that
            // they share one checking loop. The length of args is also the exact number of
            // arguments required.
            const char *name;
            std::vector<char> args;  // S string, I integer
            char result;             // S string, I INT
        };
        static const StrFn str_fns[] = {
            {"LEN", {'S'}, 'I'},        {"LEFT", {'S', 'I'}, 'S'},       {"RIGHT", {'S', 'I'}, 'S'},
            {"MID", {'S', 'I', 'I'}, 'S'}, {"INSERT", {'S', 'S', 'I'}, 'S'}, {"DELETE", {'S', 'I', 'I'}, 'S'},
            {"REPLACE", {'S', 'S', 'I', 'I'}, 'S'}, {"FIND", {'S', 'S'}, 'I'}};
        for (const StrFn &f : str_fns) {
            if (name != f.name) continue;
            if (!std_args(e, f.args.size(), f.args.size(), name)) return t_error_;
            for (size_t i = 0; i < f.args.size(); ++i) {
                if (f.args[i] == 'S') {
                    if (!want(e, i, el(Base::STRING), name)) return t_error_;
                } else {
                    Type *t = arg_type(e, i);
                    if (t->kind == TK::AnyInt) {
                        if (!want(e, i, el(Base::DINT), name)) return t_error_;
                    } else if (auto b = value_base(t); b && is_int(*b) && widens(*b, Base::LINT)) {
                        // An integer variable is accepted in its own type as long as it widens to
                        // LINT. That admits every integer type but ULINT, whose upper half LINT
                        // cannot hold.
                        e->args[i].want = el(*b);
                    } else {
                        d_.error(e->args[i].loc, "argument " + std::to_string(i + 1) + " of " + name + " is an integer, found " + type_name(t));
                        return t_error_;
                    }
                }
            }
            std::string l;
            for (char c : name) l += char(std::tolower(c));
            // These names get a trailing underscore, as in stc::len_ and stc::left_, unlike
            // stc::concat.
            e->std_fn = "stc::" + l + "_";
            e->site = new_site(e->loc);
            return f.result == 'S' ? el(Base::STRING) : el(Base::INT);
        }
        if (name == "CONCAT") {
            if (!std_args(e, 2, 1000, name)) return t_error_;
            for (size_t i = 0; i < e->args.size(); ++i)
                if (!want(e, i, el(Base::STRING), name)) return t_error_;
            e->std_fn = "stc::concat";
            e->site = new_site(e->loc);
            return el(Base::STRING);
        }
        if (name == "CONCAT_DATE_TOD") {
            if (!std_args(e, 2, 2, name)) return t_error_;
            if (!want(e, 0, el(Base::DATE), name) || !want(e, 1, el(Base::TOD), name)) return t_error_;
            e->std_fn = "stc::concat_date_tod";
            return el(Base::DT);
        }
        return nullptr;
    }

    static bool convertible(Base from, Base to) {
        // Numbers, bit strings and BOOL convert freely among one another, in both directions. The
        // tests after it deal with strings, TIME and dates.
        auto scalar = [](Base b) { return numeric_base(b) || is_bits(b) || b == Base::BOOL; };
        if (scalar(from) && scalar(to)) return true;
        if (from == Base::STRING || to == Base::STRING) return true;
        // TIME converts to and from numbers and bit strings but not BOOL. Date types convert to
        // integers and bit strings, with no way back from them, and DT can also be split into its
        // DATE or TOD.
        if (from == Base::TIME && (numeric_base(to) || is_bits(to))) return true;
        if (to == Base::TIME && (numeric_base(from) || is_bits(from))) return true;
        if (from == Base::DT && (to == Base::DATE || to == Base::TOD)) return true;
        if (from == to) return true;
        if ((from == Base::DT || from == Base::DATE || from == Base::TOD) && (is_int(to) || is_bits(to))) return true;
        return false;
    }

    // ---- Order and configuration ----

    void order_pous() {
        // A depth-first walk that appends a POU after everything it depends on. A program that
        // holds a block which calls a function comes out as function, block, program. done keeps a
        // POU from being added twice, and visiting holds the current path.
        std::set<Pou *> done, visiting;
        std::function<void(Pou *)> visit = [&](Pou *p) {
            if (p->library || done.count(p)) return;
            // Meeting a POU that is still on the path means a cycle. Returning here also ends the
            // recursion, so the walk finishes even on bad input.
            if (visiting.count(p)) {
                d_.error(p->loc, "'" + p->name + "' uses itself through its instances or calls (recursion is not allowed)");
                return;
            }
            visiting.insert(p);
            for (auto &v : p->vars) {
                // Looks through arrays, so a block used only as an element type still counts as a
                // dependency.
                std::function<void(Type *)> deps = [&](Type *t) {
                    if (!t) return;
                    if (t->kind == TK::FB) visit(t->pou);
                    if (t->kind == TK::Array) deps(t->elem);
                };
                deps(v->type);
            }
            // Visits the complete expression tree, as a call may sit inside an index, an argument
            // or an operand. Operators made from ADD or GT have no callee and contribute just
            // their operands.
            std::function<void(Expr *)> calls = [&](Expr *e) {
                if (!e) return;
                if (e->callee) visit(e->callee);
                calls(e->a.get());
                calls(e->b.get());
                for (auto &x : e->list) calls(x.get());
                for (auto &a : e->args) calls(a.value.get());
            };
            std::function<void(Block &)> walk = [&](Block &b) {
                for (auto &s : b) {
                    calls(s->lhs.get());
                    calls(s->rhs.get());
                    calls(s->cond.get());
                    calls(s->from.get());
                    calls(s->to.get());
                    calls(s->by.get());
                    walk(s->body);
                    for (auto &[c, x] : s->elsifs) {
                        calls(c.get());
                        walk(x);
                    }
                    walk(s->els);
                    for (auto &arm : s->arms) walk(arm.body);
                }
            };
            walk(p->body);
            visiting.erase(p);
            // Marking and appending come after the variables and the body have been walked; doing
            // this earlier would place a POU ahead of what it uses.
            done.insert(p);
            app_.pous.push_back(p);
        };
        // A POU that collect refused is not the one stored under its name, so the comparison fails
        // and it is left out of the result.
        for (auto &p : u_.pous)
            if (pous_[p->name] == p.get()) visit(p.get());
    }

    int64_t duration_of(Expr *e, const char *what) {
        // A missing or wrong duration gives 0, which the caller treats as having no interval. A
        // named constant or a computed value is refused: the expression has to be the literal
        // itself.
        if (!e) return 0;
        Type *t = check(e);
        if (t->kind == TK::Error) return 0;
        if (e->kind != EK::Duration) {
            d_.error(e->loc, std::string(what) + " is a duration literal such as T#20ms");
            return 0;
        }
        return int64_t(e->ival);
    }

    void layout_configuration() {
        // The analysis goes on with the first configuration after this error.
        if (u_.configs.size() > 1) d_.error(u_.configs[1]->loc, "a build holds one CONFIGURATION");
        if (u_.configs.empty()) {
            // One resource, one task at the default interval, one instance
            // of each program, in file order.
            AppResource r;
            r.name = "RES0";
            AppTask t;
            t.name = "TASK0";
            t.interval_ns = opt_.default_interval_ns;
            r.tasks.push_back(t);
            int n = 0;
            // app_.pous is sorted by dependency, yet the programs in it keep their order from the
            // source: nothing can depend on a program, so each is reached in its own turn.
            for (Pou *p : app_.pous)
                if (p->kind == PouKind::Program) {
                    AppInstance i;
                    i.name = "INSTANCE" + std::to_string(n++);
                    i.cname = "RES0__" + i.name;
                    i.pou = p;
                    r.instances.push_back(i);
                }
            app_.resources.push_back(r);
            app_.tick_ns = opt_.default_interval_ns;
            return;
        }
        Configuration &c = *u_.configs[0];
        app_.config_name = c.name;
        for (auto &v : c.globals) app_.config_globals.push_back(v.get());
        // Starts at 0 because the greatest common divisor of 0 and a number is that number, so the
        // first interval is taken as it is.
        int64_t g = 0;
        std::set<std::string> instance_names;
        for (auto &rp : c.resources) {
            Resource &res = *rp;
            AppResource r;
            r.name = res.name;
            for (auto &v : res.globals) r.globals.push_back(v.get());
            // Maps a task's name to its position in r.tasks. An index is used because the vector
            // may move its elements while it grows.
            std::map<std::string, int> task_index;
            for (auto &td : res.tasks) {
                AppTask t;
                t.name = td->name;
                if (task_index.count(td->name)) d_.error(td->loc, "task '" + td->name + "' is declared twice");
                if (td->single) d_.error(td->single->loc, "SINGLE tasks are not supported; every task runs on its INTERVAL");
                if (!td->interval) d_.error(td->loc, "task '" + td->name + "' needs an INTERVAL");
                t.interval_ns = duration_of(td->interval.get(), "INTERVAL");
                if (td->interval && t.interval_ns < 1000000 && d_.errors() == 0)
                    d_.error(td->interval->loc, "INTERVAL must be at least T#1ms");
                if (t.interval_ns % 1000000 != 0)
                    d_.error(td->interval->loc, "INTERVAL is a whole number of milliseconds");
                if (td->priority) t.priority = need_const(td->priority.get(), "PRIORITY");
                t.order = int(r.tasks.size());
                task_index[td->name] = int(r.tasks.size());
                r.tasks.push_back(t);
                if (t.interval_ns > 0) g = std::gcd(g, t.interval_ns);
            }
            for (ProgInst &pi : res.programs) {
                auto p = pous_.find(pi.type_name);
                if (p == pous_.end() || p->second->kind != PouKind::Program) {
                    d_.error(pi.loc, "'" + pi.type_name + "' is not a PROGRAM");
                    continue;
                }
                // The resource's name is part of the key, so two resources may each have an
                // instance with the same name. The C name combines both in the same way.
                if (!instance_names.insert(res.name + "." + pi.name).second)
                    d_.error(pi.loc, "program instance '" + pi.name + "' is declared twice");
                AppInstance i;
                i.name = pi.name;
                i.cname = res.name + "__" + pi.name;
                i.pou = p->second;
                if (pi.task.empty()) {
                    if (r.tasks.empty()) {
                        d_.error(pi.loc, "program instance '" + pi.name + "' needs WITH a task");
                        continue;
                    }
                    // An instance without WITH runs in the first task of its resource.
                    i.task = 0;
                } else {
                    auto t = task_index.find(pi.task);
                    if (t == task_index.end()) {
                        d_.error(pi.loc, "task '" + pi.task + "' is not declared in resource " + res.name);
                        continue;
                    }
                    i.task = t->second;
                }
                r.instances.push_back(i);
            }
            app_.resources.push_back(r);
        }
        // Without a single positive interval there is nothing to derive a tick from, and the
        // default is used. This also keeps the division below from dividing by zero.
        if (g == 0) g = opt_.default_interval_ns;
        app_.tick_ns = g;
        // This waits until all resources are read, as the tick is final only then. Intervals of 20
        // ms and 50 ms give a tick of 10 ms, and the tasks run every 2 and every 5 ticks.
        for (auto &r : app_.resources)
            for (auto &t : r.tasks) t.every = t.interval_ns > 0 ? t.interval_ns / g : 1;
    }
};

}  // namespace

// The standard library's to_string has no overload for 128 bit integers, so the digits are
// produced by hand.
std::string i128_str(__int128 v) {
    // Zero needs its own answer because the loop below produces no digit for it.
    if (v == 0) return "0";
    bool neg = v < 0;
    unsigned __int128 u = neg ? static_cast<unsigned __int128>(-v) : static_cast<unsigned __int128>(v);
    std::string s;
    while (u) {
        // The remainder is the lowest digit, so each one goes in front of those already found: 305
        // yields 5, then 05, then 305.
        s.insert(s.begin(), char('0' + int(u % 10)));
        u /= 10;
    }
    return neg ? "-" + s : s;
}

// The Sema object is temporary and its lookup maps vanish with it. The App keeps plain pointers to
// types, variables and POUs owned by the Unit, so the Unit has to outlive the App. True means this
// run added no errors.
bool analyse(Diag &diag, Unit &unit, const SemaOptions &opts, App &app) { return Sema(diag, unit, opts, app).run(); }

}  // namespace stc
