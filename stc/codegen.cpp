// Code generation. Every variable is a cell (value + flags byte) and every
// write is a guarded assignment (IEC_SET), so the debugger can trace and
// force any variable of any POU. Expressions are computed in plain C++
// values: BOOL as bool, TIME, DATE, TOD and DT as 64-bit nanoseconds,
// integers in their own width with wrap-around through the helpers of
// runtime/stc_std.h (no signed overflow), and every check that can fail at
// run time goes through a numbered site that logs once.
#include "codegen.h"

#include "malvik.h"

#include <cmath>
#include <cstdio>
#include <functional>
#include <set>
#include <sstream>

namespace stc {

namespace {

constexpr const char *INDENT = "    ";
// The variable list's location column (%IX0.0, or - for none).
constexpr bool LOCATION_COLUMN = true;

std::string cpp_base(Base b) {
    switch (b) {
    case Base::REAL: return "float";
    case Base::LREAL: return "double";
    case Base::SINT: return "int8_t";
    case Base::INT: return "int16_t";
    case Base::DINT: return "int32_t";
    case Base::LINT: return "int64_t";
    case Base::USINT: case Base::BYTE: case Base::BOOL: return "uint8_t";
    case Base::UINT: case Base::WORD: return "uint16_t";
    case Base::UDINT: case Base::DWORD: return "uint32_t";
    case Base::ULINT: case Base::LWORD: return "uint64_t";
    case Base::TIME: return "TimeSpec";
    case Base::STRING: return "IEC_STRING";
    case Base::DATE: case Base::TOD: case Base::DT: return "int64_t";
    }
    return "?";
}

// The C++ type of a value computed from an expression of the type.
std::string cpp_value(const Type *t) {
    if (t->kind == TK::Enum) return "int16_t";
    if (t->kind == TK::Elem && t->base == Base::BOOL) return "bool";
    if (t->kind == TK::Elem && t->base == Base::TIME) return "int64_t";
    return cpp_base(t->base);
}

int type_code(const Type *t) {
    if (t->kind == TK::Enum) return int(Base::INT);
    return int(t->base);
}

bool is_scalar(const Type *t) { return t->kind == TK::Elem || t->kind == TK::Enum || t->kind == TK::Subrange; }

std::string c_escape(const std::string &s) {
    std::string o;
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            o += '\\';
            o += char(c);
        } else if (c < 32 || c >= 127) {
            char b[8];
            std::snprintf(b, sizeof b, "\\%03o", c);
            o += b;
        } else {
            o += char(c);
        }
    }
    return o;
}

// An integer constant of the C++ type, free of overflow in its spelling.
std::string int_literal(__int128 v, const std::string &cpp) {
    if (cpp == "int64_t") {
        if (v == -(__int128(1) << 63)) return "INT64_MIN";
        return "INT64_C(" + i128_str(v) + ")";
    }
    if (cpp == "uint64_t") return "UINT64_C(" + i128_str(v) + ")";
    if (cpp == "int32_t" && v == -(__int128(1) << 31)) return "INT32_MIN";
    if (cpp == "uint32_t") return i128_str(v) + "u";
    if (cpp == "int32_t") return i128_str(v);
    return cpp + "(" + i128_str(v) + ")";
}

std::string real_literal(double v, bool single) {
    char b[64];
    if (std::isinf(v)) return single ? "stc::inf_f()" : "stc::inf_d()";
    std::snprintf(b, sizeof b, single ? "%.9g" : "%.17g", v);
    std::string s = b;
    if (s.find_first_of(".eE") == std::string::npos) s += ".0";
    return single ? s + "f" : s;
}

class Gen {
public:
    Gen(Diag &d, App &a, const GenOptions &o, Generated &out) : d_(d), app_(a), opt_(o), out_(out) {}

    void run() {
        // malvik.h declares RES0__INSTANCE0 as a VORNAK1: another program's
        // instance of that name gets a C++ name of its own.
        for (auto &r : app_.resources)
            for (auto &i : r.instances)
                if (i.cname == "RES0__INSTANCE0" && !builtin_instance(r, i)) i.cname += "_";
        collect_globals();
        header();
        source();
        vartable();
    }

private:
    Diag &d_;
    App &app_;
    const GenOptions &opt_;
    Generated &out_;

    std::map<VarDecl *, std::string> global_cname_;
    std::vector<std::pair<VarDecl *, std::string>> globals_;  // in declaration order, with the row prefix
    Pou *pou_ = nullptr;
    std::ostringstream *os_ = nullptr;
    int depth_ = 1;
    int loop_ = 0;
    int last_line_ = -1;
    bool used_done_ = false;
    // FOR loops being generated: the body reads the control variable from
    // the loop counter (it cannot assign it), and an array index that is a
    // control variable of constant bounds inside the array needs no check.
    struct LoopVar {
        VarDecl *var;
        std::string counter;
        bool known;
        int64_t lo, hi;
    };
    std::vector<LoopVar> loop_vars_;

    const LoopVar *loop_var(const Expr *e) const {
        if (e->kind != EK::Name || e->sym != SymKind::Var) return nullptr;
        for (auto it = loop_vars_.rbegin(); it != loop_vars_.rend(); ++it)
            if (it->var == e->var) return &*it;
        return nullptr;
    }

    // ---- Names ----

    void collect_globals() {
        for (VarDecl *v : app_.config_globals) {
            global_cname_[v] = app_.config_name + "__" + v->cname;
            globals_.emplace_back(v, app_.config_name);
        }
        for (auto &r : app_.resources)
            for (VarDecl *v : r.globals) {
                global_cname_[v] = r.name + "__" + v->cname;
                globals_.emplace_back(v, r.name);
            }
    }

    std::string type_cname(const Type *t) {
        if (t->kind == TK::FB) return t->pou->cname;
        return t->name;
    }

    // The declaration of a member of the type: "Cell<int16_t> X",
    // "Cell<int16_t> A[3][4]", "TON T1".
    std::string decl(const Type *t, const std::string &name) {
        if (t->kind == TK::Array) {
            std::string dims;
            for (auto &dm : t->dims) dims += "[" + std::to_string(dm.count()) + "]";
            return decl(t->elem, name + dims);
        }
        if (t->kind == TK::Struct || t->kind == TK::FB) return type_cname(t) + " " + name;
        return "Cell<" + cpp_base(t->kind == TK::Enum ? Base::INT : t->base) + "> " + name;
    }

    // A pointer or reference declarator: parentheses only around an array's.
    std::string indirect(const Type *t, const char *op, const std::string &name) {
        if (t->kind == TK::Array) return decl(t, "(" + std::string(op) + name + ")");
        return decl(t, op + name);
    }

    std::string type_comment(const Type *t) {
        std::string n = type_name(t);
        return n;
    }

    // ---- Header: records ----

    void header() {
        std::ostringstream h;
        h << "// Generated by malvik-stc from ";
        for (size_t i = 0; i < d_.sources.size(); ++i) h << (i ? ", " : "") << d_.sources[i].path;
        h << ": the records of the\n// application's types, function blocks and programs. Do not edit.\n";
        h << "#pragma once\n\n#include \"runtime/stc_std.h\"\n\n";
        for (Type *t : app_.types) {
            if (t->kind == TK::Enum) {
                h << "// TYPE " << t->name << ": stored as INT\n";
                for (size_t i = 0; i < t->enumerators.size(); ++i)
                    h << "constexpr int16_t " << t->name << "__" << t->enumerators[i] << " = " << i << ";\n";
                h << "\n";
            } else if (t->kind == TK::Struct) {
                h << "struct " << t->name << " {\n";
                for (VarDecl *f : t->fields) h << INDENT << decl(f->type, f->cname) << ";  // " << type_comment(f->type) << "\n";
                h << "};\n";
                h << "void " << t->name << "__init(" << t->name << " &s, uint8_t retain);\n";
                h << "void stc_assign(" << t->name << " &d, const " << t->name << " &s);\n\n";
            }
        }
        for (Pou *p : app_.pous) {
            if (p->kind == PouKind::Function) continue;
            h << "// " << (p->kind == PouKind::Program ? "PROGRAM " : "FUNCTION_BLOCK ") << p->name << " (" << loc_text(p->loc) << ")\n";
            h << "struct " << p->cname << " {\n";
            for (auto &v : p->vars) {
                if (v->section == Section::Temp || v->section == Section::External) continue;
                if (v->section == Section::InOut) {
                    h << INDENT << indirect(v->type, "*", v->cname) << ";  // VAR_IN_OUT " << type_comment(v->type) << "\n";
                    continue;
                }
                h << INDENT << decl(v->type, v->cname) << ";  // " << section_name(v->section) << " " << type_comment(v->type)
                  << (v->address.empty() ? "" : " AT %" + v->address) << "\n";
            }
            h << "};\n";
            if (!exported_by_header(p)) {
                h << "void " << p->cname << "_init__(" << p->cname << " *self, uint8_t retain);\n";
                h << "void " << p->cname << "_body__(" << p->cname << " *self);\n";
            }
            h << "\n";
        }
        for (auto &[v, owner] : globals_) h << "extern " << decl(v->type, global_cname_[v]) << ";\n";
        for (auto &r : app_.resources)
            for (auto &i : r.instances)
                if (!builtin_instance(r, i)) h << "extern " << i.pou->cname << " " << i.cname << ";\n";
        out_.files["app.h"] = h.str();
    }

    // The names malvik.h declares for the built-in application: a program of
    // that name gets them (exported, with C linkage) and is that program.
    bool exported_by_header(const Pou *p) const { return p->cname == "VORNAK1"; }
    bool builtin_instance(const AppResource &r, const AppInstance &i) const {
        return r.name == "RES0" && i.name == "INSTANCE0" && i.pou->cname == "VORNAK1";
    }
    std::string instance_symbol(const AppResource &, const AppInstance &i) const { return i.cname; }

    static const char *section_name(Section s) {
        switch (s) {
        case Section::Var: return "VAR";
        case Section::Input: return "VAR_INPUT";
        case Section::Output: return "VAR_OUTPUT";
        case Section::InOut: return "VAR_IN_OUT";
        case Section::Temp: return "VAR_TEMP";
        case Section::Global: return "VAR_GLOBAL";
        case Section::External: return "VAR_EXTERNAL";
        }
        return "";
    }

    std::string loc_text(Loc l) {
        std::string f = l.file >= 0 && size_t(l.file) < d_.sources.size() ? d_.sources[size_t(l.file)].path : "";
        size_t slash = f.find_last_of("/\\");
        if (slash != std::string::npos) f = f.substr(slash + 1);
        return f + " line " + std::to_string(l.line);
    }

    // ---- Source ----

    void line(const std::string &s) { *os_ << std::string(size_t(depth_) * 4, ' ') << s << "\n"; }

    void source_comment(Loc l) {
        if (l.line == last_line_ || l.line == 0) return;
        last_line_ = l.line;
        std::string text = d_.sources[size_t(l.file)].line_text(l.line);
        size_t b = text.find_first_not_of(" \t");
        text = b == std::string::npos ? "" : text.substr(b);
        for (size_t i = 0; i + 1 < text.size(); ++i)
            if (text[i] == '*' && text[i + 1] == '/') text[i] = '+';  // never close the comment
        if (text.size() > 90) text = text.substr(0, 87) + "...";
        line("// " + std::to_string(l.line) + ": " + text);
    }

    void source() {
        std::ostringstream s;
        os_ = &s;
        s << "// Generated by malvik-stc: the application's POUs, resources and\n"
             "// configuration. Comments give the Structured Text line each piece comes\n"
             "// from. Do not edit.\n";
        s << "#include \"app.h\"\n\n";
        s << "namespace {\n\n";
        if (!app_.sites.empty()) {
            s << "// Places that check for run-time errors; each logs once (level 0).\nstc::Site site[] = {\n";
            for (size_t i = 0; i < app_.sites.size(); ++i)
                s << INDENT << "{\"" << c_escape(app_.sites[i].pou) << "\", " << app_.sites[i].line << ", false},  // " << i << "\n";
            s << "};\n\n";
        }
        // functions first, in dependency order, file-local
        for (Pou *p : app_.pous)
            if (p->kind == PouKind::Function) function(p);
        s << "}  // namespace\n\n";
        for (auto &[v, owner] : globals_) s << decl(v->type, global_cname_[v]) << ";\n";
        for (auto &r : app_.resources)
            for (auto &i : r.instances) s << i.pou->cname << " " << instance_symbol(r, i) << ";\n";
        for (auto &r : app_.resources)
            for (auto &t : r.tasks) s << (t.name == "TASK0" && r.name == "RES0" ? "" : "static ") << "uint8_t " << task_symbol(r, t) << ";\n";
        s << "\n";
        for (Type *t : app_.types)
            if (t->kind == TK::Struct) struct_functions(t);
        for (Pou *p : app_.pous)
            if (p->kind != PouKind::Function) block(p);
        resources();
        configuration();
        out_.files["app.cpp"] = s.str();
        os_ = nullptr;
    }

    std::string task_symbol(const AppResource &r, const AppTask &t) {
        return r.name == "RES0" ? t.name : r.name + "__" + t.name;
    }

    void struct_functions(Type *t) {
        std::ostringstream &s = *os_;
        s << "void " << t->name << "__init(" << t->name << " &s, uint8_t retain) {\n";
        depth_ = 1;
        for (VarDecl *f : t->fields) init_var("s." + f->cname, f->type, f->init.get(), f->same_as ? f->same_as->init.get() : nullptr, "retain");
        s << "}\n\nvoid stc_assign(" << t->name << " &d, const " << t->name << " &s) {\n";
        for (VarDecl *f : t->fields) s << INDENT << "stc_assign(d." << f->cname << ", s." << f->cname << ");\n";
        s << "}\n\n";
    }

    // ---- Initial values ----

    // The initial value of a scalar as the cell's value type.
    std::string init_value(const Type *t, Expr *init) {
        const Expr *e = init ? init : t->init;
        if (t->kind == TK::Subrange && !e) return int_literal(t->lo > 0 ? t->lo : (t->hi < 0 ? t->hi : 0), cpp_base(t->base));
        if (!e) {
            if (t->kind == TK::Elem && t->base == Base::STRING) return "iec_string_empty()";
            if (t->kind == TK::Elem && t->base == Base::TIME) return "TimeSpec{0, 0}";
            return cpp_base(t->kind == TK::Enum ? Base::INT : t->base) + "{}";
        }
        std::string v = value_as(const_cast<Expr *>(e), t);
        if (t->kind == TK::Elem && t->base == Base::TIME) return "stc::time_spec(" + v + ")";
        if (t->kind == TK::Elem && t->base == Base::BOOL) return "uint8_t(" + v + ")";
        return v;
    }

    std::string retain_arg(VarDecl *v, const std::string &inherited) {
        if (v->retain == RetainMode::Retain) return "1";
        if (v->retain == RetainMode::NonRetain) return "0";
        return inherited;
    }

    // Statements that set ref (of type t) to its initial value.
    void init_var(const std::string &ref, const Type *t, Expr *init, Expr *shared_init, const std::string &retain) {
        if (!init) init = shared_init;
        switch (t->kind) {
        case TK::Elem:
        case TK::Enum:
        case TK::Subrange:
            line("iec_init(" + ref + ", " + init_value(t, init) + ", " + retain + ");");
            return;
        case TK::Struct:
            line(t->name + "__init(" + ref + ", " + retain + ");");
            if (!init && t->init) init = t->init;
            if (init && init->kind == EK::StructInit)
                for (Arg &a : init->args) init_var(ref + "." + a.param->cname, a.param->type, a.value.get(), nullptr, retain);
            return;
        case TK::FB:
            line(t->pou->cname + (t->pou->library ? "" : "") + "_init__(&" + ref + ", " + retain + ");");
            if (t->pou->library && t->pou->lib_init != t->pou->cname + "_init__") {
                // an alias block (PYTHON_POLL) has init functions of its own
            }
            if (init && init->kind == EK::StructInit)
                for (Arg &a : init->args) init_var(ref + "." + a.param->cname, a.param->type, a.value.get(), nullptr, retain);
            return;
        case TK::Array: {
            if (!init && t->init) init = t->init;
            // every element to the element type's initial value, then the listed values
            std::string idx;
            int d0 = depth_;
            std::string elem_ref = ref;
            for (size_t k = 0; k < t->dims.size(); ++k) {
                std::string i = "i" + std::to_string(d0) + "_" + std::to_string(k);
                line("for (size_t " + i + " = 0; " + i + " < " + std::to_string(t->dims[k].count()) + "; ++" + i + ")");
                ++depth_;
                elem_ref += "[" + i + "]";
            }
            init_var(elem_ref, t->elem, nullptr, nullptr, retain);
            depth_ = d0;
            if (init && init->kind == EK::ArrayInit) {
                int64_t pos = 0, total = t->elements();
                for (size_t k = 0; k < init->list.size() && pos < total; ++k) {
                    for (int64_t n = 0; n < init->repeats[k] && pos < total; ++n, ++pos) {
                        if (!init->list[k]) continue;
                        init_var(ref + flat_index(t, pos), t->elem, init->list[k].get(), nullptr, retain);
                    }
                }
            }
            return;
        }
        default: return;
        }
    }

    static std::string flat_index(const Type *t, int64_t pos) {
        std::string s;
        std::vector<int64_t> idx(t->dims.size());
        for (size_t k = t->dims.size(); k-- > 0;) {
            idx[k] = pos % t->dims[k].count();
            pos /= t->dims[k].count();
        }
        for (int64_t i : idx) s += "[" + std::to_string(i) + "]";
        return s;
    }

    // ---- POUs ----

    void block(Pou *p) {
        std::ostringstream &s = *os_;
        pou_ = p;
        last_line_ = -1;
        s << "// " << (p->kind == PouKind::Program ? "PROGRAM " : "FUNCTION_BLOCK ") << p->name << "\n";
        s << "void " << p->cname << "_init__(" << p->cname << " *self, uint8_t retain) {\n";
        depth_ = 1;
        bool any = false;
        for (auto &v : p->vars) {
            if (v->section == Section::Temp || v->section == Section::External) continue;
            if (v->section == Section::InOut) {
                line("self->" + v->cname + " = nullptr;");
                any = true;
                continue;
            }
            init_var("self->" + v->cname, v->type, v->init.get(), v->same_as ? v->same_as->init.get() : nullptr, retain_arg(v.get(), "retain"));
            any = true;
        }
        if (!any) line("(void)self;");
        line("(void)retain;");
        s << "}\n\n";
        s << "void " << p->cname << "_body__(" << p->cname << " *self) {\n";
        // lets the compiler see that every cell is aligned (one access per value)
        line("self = static_cast<" + p->cname + " *>(__builtin_assume_aligned(self, alignof(" + p->cname + ")));");
        bool temps = false;
        for (auto &v : p->vars)
            if (v->section == Section::Temp) temps = true;
        if (temps) {
            line("struct {");
            for (auto &v : p->vars)
                if (v->section == Section::Temp) line(std::string(INDENT) + decl(v->type, v->cname) + ";");
            line("} tmp{};");
            for (auto &v : p->vars)
                if (v->section == Section::Temp) init_var("tmp." + v->cname, v->type, v->init.get(), v->same_as ? v->same_as->init.get() : nullptr, "0");
        }
        used_done_ = false;
        statements(p->body);
        s << "}\n\n";
        pou_ = nullptr;
    }

    // A function's parameter list, inputs by value, VAR_IN_OUT and outputs by pointer.
    std::string param_decl(VarDecl *v) {
        if (v->section == Section::Input) {
            if (is_scalar(v->type)) return cpp_value(v->type) + " " + v->cname;
            return "const " + indirect(v->type, "&", v->cname);
        }
        return indirect(v->type, "*", v->cname + "_out");
    }

    static bool is_param(const VarDecl *v) {
        return v->section == Section::Input || v->section == Section::InOut || v->section == Section::Output;
    }

    void function(Pou *p) {
        std::ostringstream &s = *os_;
        pou_ = p;
        last_line_ = -1;
        std::string params;
        for (auto &v : p->vars)
            if (is_param(v.get())) params += (params.empty() ? "" : ", ") + param_decl(v.get());
        s << "// FUNCTION " << p->name << " (" << loc_text(p->loc) << ")\n";
        s << cpp_value(p->ret) << " " << p->cname << "(" << params << ") {\n";
        depth_ = 1;
        line("struct {");
        for (auto &v : p->vars)
            if (v->section != Section::InOut) line(std::string(INDENT) + decl(v->type, v->cname) + ";");
        line(std::string(INDENT) + decl(p->ret, p->result->cname) + ";");
        line("} v{};");
        for (auto &v : p->vars) {
            if (v->section == Section::InOut) continue;
            if (v->section == Section::Input && is_scalar(v->type)) {
                line("iec_put(v." + v->cname + ", " + store_value(v->type, v->cname) + ");");
            } else if (v->section == Section::Input) {
                init_var("v." + v->cname, v->type, nullptr, nullptr, "0");
                line("stc_assign(v." + v->cname + ", " + v->cname + ");");
            } else {
                init_var("v." + v->cname, v->type, v->init.get(), v->same_as ? v->same_as->init.get() : nullptr, "0");
            }
        }
        init_var("v." + p->result->cname, p->ret, nullptr, nullptr, "0");
        used_done_ = false;
        std::ostringstream body;
        std::ostringstream *outer = os_;
        os_ = &body;
        statements(p->body);
        os_ = outer;
        s << body.str();
        if (used_done_) s << "done:\n";
        for (auto &v : p->vars)
            if (v->section == Section::Output) line("if (" + v->cname + "_out) stc_assign(*" + v->cname + "_out, v." + v->cname + ");");
        line("return " + read_cell("v." + p->result->cname, p->ret) + ";");
        s << "}\n\n";
        pou_ = nullptr;
    }

    // The value stored into a cell of t from a C++ value expression.
    std::string store_value(const Type *t, const std::string &v) {
        if (t->kind == TK::Elem && t->base == Base::TIME) return "stc::time_spec(" + v + ")";
        if (t->kind == TK::Elem && t->base == Base::BOOL) return "uint8_t(" + v + ")";
        return v;
    }

    // ---- Resources and configuration ----

    void resources() {
        std::ostringstream &s = *os_;
        for (auto &r : app_.resources) {
            s << "// RESOURCE " << r.name << ": ";
            for (size_t k = 0; k < r.tasks.size(); ++k)
                s << (k ? ", " : "") << r.tasks[k].name << " every " << r.tasks[k].every << " cycle" << (r.tasks[k].every == 1 ? "" : "s");
            s << "\n";
            for (auto &t : r.tasks)
                if (t.every > 1) s << "static uint32_t " << task_symbol(r, t) << "__countdown;  // cycles until the task is due\n";
            s << "void " << r.name << "_init__() {\n";
            for (auto &t : r.tasks) {
                s << INDENT << "__atomic_store_n(&" << task_symbol(r, t) << ", 0, __ATOMIC_RELAXED);\n";
                if (t.every > 1) s << INDENT << task_symbol(r, t) << "__countdown = 0;\n";
            }
            depth_ = 1;
            for (auto &[v, owner] : globals_)
                if (owner == r.name) init_var(global_cname_[v], v->type, v->init.get(), v->same_as ? v->same_as->init.get() : nullptr, retain_arg(v, "0"));
            for (auto &i : r.instances) s << INDENT << i.pou->cname << "_init__(&" << instance_symbol(r, i) << ", 0);\n";
            s << "}\n\n";
            // Tasks run in priority order (lower number first), then in the
            // order declared; a task's programs in the order declared.
            std::vector<const AppTask *> order;
            for (auto &t : r.tasks) order.push_back(&t);
            std::stable_sort(order.begin(), order.end(), [](auto *a, auto *b) { return a->priority < b->priority; });
            s << "void " << r.name << "_run__(uint32_t tick) {\n" << INDENT << "(void)tick;\n";
            for (const AppTask *t : order) {
                std::string sym = task_symbol(r, *t);
                int idx = int(t - r.tasks.data());
                if (t->every > 1) {
                    s << INDENT << "// " << t->name << ": due in the first cycle, then every " << t->every << " cycles\n";
                    s << INDENT << "const bool " << sym << "__due = " << sym << "__countdown == 0;\n";
                    s << INDENT << sym << "__countdown = " << sym << "__due ? " << (t->every - 1) << "u : " << sym << "__countdown - 1;\n";
                    s << INDENT << "__atomic_store_n(&" << sym << ", " << sym << "__due ? 1 : 0, __ATOMIC_RELAXED);\n";
                    s << INDENT << "if (" << sym << "__due) {\n";
                    for (auto &i : r.instances)
                        if (i.task == idx) s << INDENT << INDENT << i.pou->cname << "_body__(&" << instance_symbol(r, i) << ");\n";
                    s << INDENT << "}\n";
                } else {
                    s << INDENT << "// " << t->name << ": due in every cycle\n";
                    s << INDENT << "__atomic_store_n(&" << sym << ", 1, __ATOMIC_RELAXED);\n";
                    for (auto &i : r.instances)
                        if (i.task == idx) s << INDENT << i.pou->cname << "_body__(&" << instance_symbol(r, i) << ");\n";
                }
            }
            s << "}\n\n";
        }
    }

    void configuration() {
        std::ostringstream &s = *os_;
        s << "// CONFIGURATION " << app_.config_name << ": the cycle is the greatest common divisor of the task intervals.\n";
        s << "uint64_t common_ticktime__ = " << app_.tick_ns << "u;  // ns\n";
        s << "uint32_t greatest_tick_count__ = 0;  // no tick modulus\n\n";
        s << "void config_init__() {\n";
        depth_ = 1;
        for (auto &[v, owner] : globals_)
            if (owner == app_.config_name) init_var(global_cname_[v], v->type, v->init.get(), v->same_as ? v->same_as->init.get() : nullptr, retain_arg(v, "0"));
        for (auto &r : app_.resources) s << INDENT << r.name << "_init__();\n";
        s << "}\n\nvoid config_run__(uint32_t tick) {\n";
        for (auto &r : app_.resources) s << INDENT << r.name << "_run__(tick);\n";
        s << "}\n";
        // resources other than RES0 are not declared in malvik.h
        std::string decls;
        for (auto &r : app_.resources)
            if (r.name != "RES0") decls += "void " + r.name + "_init__();\nvoid " + r.name + "_run__(uint32_t tick);\n";
        if (!decls.empty()) out_.files["app.h"] += decls;
    }

    // ---- Statements ----

    void statements(Block &b) {
        for (auto &st : b) statement(st.get());
    }

    std::string site(int n) { return "site[" + std::to_string(n) + "]"; }

    void statement(Stmt *s) {
        source_comment(s->loc);
        switch (s->kind) {
        case SK::Assign: assign(s->lhs.get(), s->rhs.get(), s->site); return;
        case SK::Call: call_stmt(s); return;
        case SK::If: {
            line("if (" + value(s->cond.get()) + ") {");
            nested(s->body);
            for (auto &[c, b] : s->elsifs) {
                line("} else if (" + value(c.get()) + ") {");
                nested(b);
            }
            if (s->has_else && !s->els.empty()) {
                line("} else {");
                nested(s->els);
            }
            line("}");
            return;
        }
        case SK::Case: case_stmt(s); return;
        case SK::For: for_stmt(s); return;
        case SK::While:
            line("while (" + value(s->cond.get()) + ") {");
            ++loop_;
            nested(s->body);
            --loop_;
            line("}");
            return;
        case SK::Repeat:
            line("do {");
            ++loop_;
            nested(s->body);
            --loop_;
            line("} while (!(" + value(s->cond.get()) + "));");
            return;
        case SK::Exit: line("break;"); return;
        case SK::Continue: line("continue;"); return;
        case SK::Return:
            if (pou_->kind == PouKind::Function) {
                used_done_ = true;
                line("goto done;");
            } else {
                line("return;");
            }
            return;
        case SK::Empty: return;
        }
    }

    void nested(Block &b) {
        ++depth_;
        statements(b);
        --depth_;
    }

    void assign(Expr *lhs, Expr *rhs, int site_no) {
        Type *t = lhs->type;
        if (lhs->kind == EK::Bit) {
            Expr *w = lhs->a.get();
            line("IEC_SET(" + ref(w) + ", stc::with_bit(" + value(w) + ", " + i128_str(lhs->ival) + ", " + value_as(rhs, lhs->type) + "));");
            return;
        }
        if (t->kind == TK::Array || t->kind == TK::Struct) {
            line("stc_assign(" + ref(lhs) + ", " + ref(rhs) + ");");
            return;
        }
        std::string v = value_as(rhs, t);
        if (t->kind == TK::Elem && t->base == Base::STRING && t->strcap < 126)
            v = "stc::fit(" + v + ", " + std::to_string(t->strcap) + ", " + site(site_no) + ")";
        if (t->kind == TK::Subrange)
            v = "stc::in_range(" + v + ", " + int_literal(t->lo, cpp_base(t->base)) + ", " + int_literal(t->hi, cpp_base(t->base)) +
                ", " + site(site_no) + ")";
        line("IEC_SET(" + ref(lhs) + ", " + store_value(t, v) + ");");
    }

    void call_stmt(Stmt *s) {
        Expr *call = s->lhs.get();
        if (!call->a->type || call->a->type->kind != TK::FB) {  // a function called for its effect
            line("(void)" + value(call) + ";");
            return;
        }
        Pou *fb = call->a->type->pou;
        std::string inst = ref(call->a.get());
        for (Arg &a : call->args) {
            if (a.output || !a.param) continue;
            if (a.param->section == Section::InOut) {
                line(inst + "." + a.param->cname + " = &" + ref(a.value.get()) + ";");
                continue;
            }
            Type *t = a.param->type;
            if (t->kind == TK::Array || t->kind == TK::Struct) {
                line("stc_assign(" + inst + "." + a.param->cname + ", " + ref(a.value.get()) + ");");
                continue;
            }
            std::string v = value_as(a.value.get(), t);
            if (t->kind == TK::Elem && t->base == Base::STRING && t->strcap < 126)
                v = "stc::fit(" + v + ", " + std::to_string(t->strcap) + ", " + site(s->site) + ")";
            if (t->kind == TK::Subrange)
                v = "stc::in_range(" + v + ", " + int_literal(t->lo, cpp_base(t->base)) + ", " + int_literal(t->hi, cpp_base(t->base)) + ", " + site(s->site) + ")";
            line("IEC_SET(" + inst + "." + a.param->cname + ", " + store_value(t, v) + ");");
        }
        line((fb->library ? fb->lib_body : fb->cname + "_body__") + "(&" + inst + ");");
        for (Arg &a : call->args) {
            if (!a.output || !a.param) continue;
            Type *t = a.value->type;
            if (t->kind == TK::Array || t->kind == TK::Struct) {
                line("stc_assign(" + ref(a.value.get()) + ", " + inst + "." + a.param->cname + ");");
                continue;
            }
            std::string v = convert_value(read_cell(inst + "." + a.param->cname, a.param->type), a.param->type, t);
            line("IEC_SET(" + ref(a.value.get()) + ", " + store_value(t, v) + ");");
        }
    }

    void case_stmt(Stmt *s) {
        Type *t = s->cond->type;
        bool wide_unsigned = t->kind == TK::Elem && (t->base == Base::ULINT || t->base == Base::LWORD);
        std::string st = wide_unsigned ? "uint64_t" : "int64_t";
        line("{");
        ++depth_;
        std::string sel = "sel" + std::to_string(depth_);
        line("const " + st + " " + sel + " = " + value(s->cond.get()) + ";");
        bool first = true;
        for (auto &arm : s->arms) {
            std::string cond;
            for (auto &[lo, hi] : arm.values) {
                std::string c;
                auto lit = [&](int64_t v) {
                    if (t->kind == TK::Enum && v >= 0 && size_t(v) < t->enumerators.size())
                        return t->name + "__" + t->enumerators[size_t(v)];
                    return wide_unsigned ? std::to_string(uint64_t(v)) + "u" : int_literal(v, "int64_t");
                };
                if (lo == hi) c = sel + " == " + lit(lo);
                else if (wide_unsigned && lo == 0) c = sel + " <= " + lit(hi);
                else c = "(" + sel + " >= " + lit(lo) + " && " + sel + " <= " + lit(hi) + ")";
                cond += (cond.empty() ? "" : " || ") + c;
            }
            line(std::string(first ? "if (" : "} else if (") + cond + ") {");
            first = false;
            nested(arm.body);
        }
        if (s->has_else) {
            if (first) {
                line("(void)" + sel + ";");
                statements(s->els);
            } else {
                line("} else {");
                nested(s->els);
                line("}");
            }
        } else if (t->kind == TK::Enum) {
            // an enumeration holds only its values unless a host wrote another
            if (first) line("if (true) {");
            line("} else if (" + sel + " < 0 || " + sel + " >= " + std::to_string(t->enumerators.size()) + ") {");
            line(std::string(INDENT) + "stc::fault(" + site(s->site) + ", \"CASE selector is no value of " + t->name + "; no branch runs\");");
            line("}");
        } else if (!first) {
            line("}");
        } else {
            line("(void)" + sel + ";");
        }
        --depth_;
        line("}");
    }

    void for_stmt(Stmt *s) {
        Type *t = s->lhs->type;
        Base b = t->base;
        bool wide = bit_width(b) == 64;
        std::string ct = wide ? "stc::wide" : "int64_t";
        std::string d = std::to_string(depth_);
        std::string i = "i" + d, end = "end" + d, step = "step" + d;
        Type *base = t->kind == TK::Subrange ? nullptr : t;
        (void)base;
        line("{");
        ++depth_;
        line("const " + ct + " " + end + " = " + value(s->to.get()) + ";");
        line("const " + ct + " " + step + " = " + (s->by ? value(s->by.get()) : std::string("1")) + ";");
        line("if (" + step + " == 0) stc::fault(" + site(s->site) + ", \"FOR step is 0; the loop does not run\");");
        line("for (" + ct + " " + i + " = " + value(s->from.get()) + "; " + step + " != 0 && (" + step + " > 0 ? " + i + " <= " +
             end + " : " + i + " >= " + end + "); " + i + " += " + step + ") {");
        ++depth_;
        std::string v = "static_cast<" + cpp_base(b) + ">(" + i + ")";
        if (t->kind == TK::Subrange)
            v = "stc::in_range(" + v + ", " + int_literal(t->lo, cpp_base(b)) + ", " + int_literal(t->hi, cpp_base(b)) + ", " + site(s->site) + ")";
        line("IEC_SET(" + ref(s->lhs.get()) + ", " + v + ");");
        LoopVar lv{s->lhs->var, i, false, 0, 0};
        Expr *by = s->by.get();
        if (s->from->kind == EK::Int && s->to->kind == EK::Int && (!by || by->kind == EK::Int)) {
            lv.known = true;
            lv.lo = int64_t(std::min(s->from->ival, s->to->ival));
            lv.hi = int64_t(std::max(s->from->ival, s->to->ival));
        }
        if (t->kind != TK::Subrange) loop_vars_.push_back(lv);
        ++loop_;
        statements(s->body);
        --loop_;
        if (t->kind != TK::Subrange) loop_vars_.pop_back();
        --depth_;
        line("}");
        --depth_;
        line("}");
    }

    // ---- References (cells) ----

    std::string var_ref(VarDecl *v) {
        if (v->section == Section::External && v->global) return global_cname_[v->global];
        auto g = global_cname_.find(v);
        if (g != global_cname_.end()) return g->second;
        if (pou_ && pou_->kind == PouKind::Function) {
            if (v->section == Section::InOut) return "(*" + v->cname + "_out)";
            return "v." + v->cname;
        }
        if (v->section == Section::Temp) return "tmp." + v->cname;
        if (v->section == Section::InOut) return "(*self->" + v->cname + ")";
        return "self->" + v->cname;
    }

    std::string ref(Expr *e) {
        switch (e->kind) {
        case EK::Name: return var_ref(e->var);
        case EK::Member: return ref(e->a.get()) + "." + e->var->cname;
        case EK::Index: {
            Type *at = e->a->type;
            std::string r = ref(e->a.get());
            for (size_t k = 0; k < e->list.size(); ++k) {
                Expr *ix = e->list[k].get();
                const Dim &dm = at->dims[k];
                const LoopVar *lv = loop_var(ix);
                if (ix->kind == EK::Int) {
                    r += "[" + i128_str(ix->ival - dm.lo) + "]";
                } else if (lv && lv->known && lv->lo >= dm.lo && lv->hi <= dm.hi) {
                    r += "[" + lv->counter + (dm.lo ? " - " + int_literal(dm.lo, "int64_t") : std::string()) + "]";
                } else {
                    std::string iv = value(ix);
                    std::string off = dm.lo == 0 ? "int64_t(" + iv + ")" : "int64_t(" + iv + ") - " + int_literal(dm.lo, "int64_t");
                    if (bit_width(ix->type->base) == 64) off = "stc::offset(" + iv + ", " + int_literal(dm.lo, "int64_t") + ")";
                    r = "stc::at(" + r + ", " + off + ", " + site(e->site) + ")";
                }
            }
            return r;
        }
        default: return "/*?*/";
        }
    }

    // ---- Values ----

    std::string read_cell(const std::string &r, const Type *t) {
        if (t->kind == TK::Elem && t->base == Base::BOOL) return "stc::get_bool(" + r + ")";
        if (t->kind == TK::Elem && t->base == Base::TIME) return "stc::get_time(" + r + ")";
        return "iec_get(" + r + ")";
    }

    // A C++ value of type from converted to type to (implicit widenings only).
    std::string convert_value(const std::string &v, const Type *from, const Type *to) {
        std::string a = cpp_value(from), b = cpp_value(to);
        if (a == b) return v;
        return "static_cast<" + b + ">(" + v + ")";
    }

    std::string value_as(Expr *e, const Type *t) {
        if (!t) return value(e);
        return convert_value(value(e), e->type, t);
    }

    std::string literal(Expr *e) {
        const Type *t = e->type;
        switch (e->kind) {
        case EK::Int:
            if (is_real(t->base) && t->kind == TK::Elem) return real_literal(double(e->ival), t->base == Base::REAL);
            return int_literal(e->ival, cpp_value(t));
        case EK::Real: return real_literal(e->rval, t->kind == TK::Elem && t->base == Base::REAL);
        case EK::Bool: return e->ival ? "true" : "false";
        case EK::Str: return "stc::str(\"" + c_escape(e->text) + "\", " + std::to_string(e->text.size()) + ")";
        case EK::Duration: case EK::Date: case EK::Tod: case EK::Dt: return int_literal(e->ival, "int64_t");
        default: return "/*?*/";
        }
    }

    std::string value(Expr *e) {
        switch (e->kind) {
        case EK::Int: case EK::Real: case EK::Bool: case EK::Str: case EK::Duration: case EK::Date: case EK::Tod: case EK::Dt:
            return literal(e);
        case EK::Typed:
            if (e->sym == SymKind::EnumValue) return "int16_t(" + i128_str(e->ival) + ")";
            return convert_value(value(e->a.get()), e->a->type, e->type);
        case EK::Name:
            if (e->sym == SymKind::EnumValue) return e->type->name + "__" + e->type->enumerators[size_t(e->ival)];
            if (const LoopVar *lv = loop_var(e)) return "static_cast<" + cpp_base(e->type->base) + ">(" + lv->counter + ")";
            if (e->var && e->var->constant && is_scalar(e->var->type)) {
                VarDecl *src = e->var->global ? e->var->global : e->var;
                Expr *init = src->init ? src->init.get() : src->same_as ? src->same_as->init.get() : nullptr;
                if (init && init->kind != EK::ArrayInit && init->kind != EK::StructInit) return value_as(init, e->type);
            }
            return read_cell(ref(e), e->type);
        case EK::Member: case EK::Index: return read_cell(ref(e), e->type);
        case EK::Bit: return "stc::bit(" + value(e->a.get()) + ", " + i128_str(e->ival) + ")";
        case EK::Unary: {
            std::string a = value(e->a.get());
            if (e->op == Tok::K_NOT) {
                if (is_elem(e->type, Base::BOOL)) return "!" + paren(a);
                return "static_cast<" + cpp_value(e->type) + ">(~" + paren(a) + ")";
            }
            if (is_real(e->type->base)) return "(-" + paren(a) + ")";
            return "stc::neg(" + a + ")";
        }
        case EK::Binary: return binary(e);
        case EK::Call: return call(e);
        default: return "/*?*/";
        }
    }

    static std::string paren(const std::string &s) {
        bool simple = true;
        int depth = 0;
        for (char c : s) {
            if (c == '(') ++depth;
            else if (c == ')') --depth;
            else if (depth == 0 && (c == ' ' || c == '?')) simple = false;
        }
        return simple ? s : "(" + s + ")";
    }

    std::string binary(Expr *e) {
        Type *ot = e->optype ? e->optype : e->type;
        Base ob = ot->base;
        // TIME arithmetic in nanoseconds
        Base ra = e->a->type->base, rb = e->b->type->base;
        bool timeish = ot->kind == TK::Elem && ob == Base::TIME;
        if (timeish && (e->op == Tok::Star || e->op == Tok::Slash)) {
            std::string t = value(e->a.get()), n = value(e->b.get());
            if (e->op == Tok::Star) return "stc::time_mul(" + t + ", " + n + ")";
            return "stc::time_div(" + t + ", " + n + ", " + site(e->site) + ")";
        }
        if (timeish && (e->op == Tok::Plus || e->op == Tok::Minus)) {
            std::string a = value(e->a.get()), b = value(e->b.get());
            std::string r = std::string(e->op == Tok::Plus ? "stc::add" : "stc::sub") + "(" + a + ", " + b + ")";
            Base res = e->type->base;
            (void)ra;
            (void)rb;
            if (res == Base::TOD) return "stc::tod_wrap(" + r + ")";
            return r;
        }
        std::string a = value_as(e->a.get(), ot), b = value_as(e->b.get(), ot);
        bool boolean = ot->kind == TK::Elem && ob == Base::BOOL;
        bool real = ot->kind == TK::Elem && is_real(ob);
        bool str = ot->kind == TK::Elem && ob == Base::STRING;
        switch (e->op) {
        case Tok::Plus: return real ? "(" + a + " + " + b + ")" : "stc::add(" + a + ", " + b + ")";
        case Tok::Minus: return real ? "(" + a + " - " + b + ")" : "stc::sub(" + a + ", " + b + ")";
        case Tok::Star: return real ? "(" + a + " * " + b + ")" : "stc::mul(" + a + ", " + b + ")";
        case Tok::Slash: return "stc::div(" + a + ", " + b + ", " + site(e->site) + ")";
        case Tok::K_MOD: return "stc::mod(" + a + ", " + b + ", " + site(e->site) + ")";
        case Tok::Power: return "stc::expt(" + a + ", " + value(e->b.get()) + ")";
        case Tok::K_AND: return boolean ? "(" + a + " && " + b + ")" : "static_cast<" + cpp_value(ot) + ">(" + a + " & " + b + ")";
        case Tok::K_OR: return boolean ? "(" + a + " || " + b + ")" : "static_cast<" + cpp_value(ot) + ">(" + a + " | " + b + ")";
        case Tok::K_XOR: return boolean ? "(" + a + " != " + b + ")" : "static_cast<" + cpp_value(ot) + ">(" + a + " ^ " + b + ")";
        default: break;
        }
        const char *op = e->op == Tok::Eq ? "==" : e->op == Tok::Ne ? "!=" : e->op == Tok::Lt ? "<" : e->op == Tok::Le ? "<="
                         : e->op == Tok::Gt ? ">" : ">=";
        if (str) return "(stc::compare(" + a + ", " + b + ") " + op + " 0)";
        return "(" + a + " " + op + " " + b + ")";
    }

    std::string args_as(Expr *e, size_t from = 0) {
        std::string s;
        for (size_t i = from; i < e->args.size(); ++i)
            s += (s.empty() ? "" : ", ") + value_as(e->args[i].value.get(), e->args[i].want);
        return s;
    }

    std::string call(Expr *e) {
        if (e->callee) return user_call(e);
        const std::string &fn = e->std_fn;
        if (fn == "convert") return conversion(e);
        if (fn == "stc::mux") return "stc::mux(" + site(e->site) + ", " + args_as(e) + ")";
        if (fn == "stc::concat") return "stc::concat(" + site(e->site) + ", " + args_as(e) + ")";
        if (fn.size() > 1 && fn.back() == '_' && e->site >= 0 && fn != "stc::abs_" && fn != "stc::max_" && fn != "stc::min_")
            return fn + "(" + args_as(e) + ", " + site(e->site) + ")";
        return fn + "(" + args_as(e) + ")";
    }

    std::string user_call(Expr *e) {
        Pou *f = e->callee;
        std::string s;
        for (auto &v : f->vars) {
            if (!is_param(v.get())) continue;
            Arg *given = nullptr;
            for (Arg &a : e->args)
                if (a.param == v.get()) given = &a;
            std::string arg;
            if (v->section == Section::Input) {
                if (given) arg = is_scalar(v->type) ? value_as(given->value.get(), v->type) : ref(given->value.get());
                else if (is_scalar(v->type)) arg = default_value(v.get());
                else {
                    d_.error(e->loc, "array and structure inputs of a function must be given ('" + v->name + "')");
                    arg = "/*?*/";
                }
            } else {
                arg = given ? "&" + ref(given->value.get()) : "nullptr";
            }
            s += (s.empty() ? "" : ", ") + arg;
        }
        return f->cname + "(" + s + ")";
    }

    std::string default_value(VarDecl *v) {
        Expr *init = v->init ? v->init.get() : v->same_as ? v->same_as->init.get() : nullptr;
        if (init) return value_as(init, v->type);
        const Type *t = v->type;
        if (t->init) return value_as(t->init, t);
        if (t->kind == TK::Elem && t->base == Base::STRING) return "iec_string_empty()";
        if (t->kind == TK::Subrange) return int_literal(t->lo > 0 ? t->lo : (t->hi < 0 ? t->hi : 0), cpp_base(t->base));
        return cpp_value(t) + "{}";
    }

    std::string conversion(Expr *e) {
        Type *from = e->args[0].want;
        Type *to = e->type;
        std::string v = value_as(e->args[0].value.get(), from);
        Base f = from->base, t = to->base;
        std::string T = cpp_value(to);
        std::string S = site(e->site);
        auto scalar = [](Base b) { return is_int(b) || is_bits(b) || b == Base::BOOL; };
        std::string name = e->a && e->a->kind == EK::Name ? e->a->text : "";
        if (name == "TRUNC") return "stc::trunc_to<" + T + ">(" + v + ", " + S + ")";
        if (from->kind == TK::Enum) f = Base::INT;
        if (f == t) return v;
        if (t == Base::BOOL) {
            if (f == Base::STRING) return "stc::string_to_bool(" + v + ", " + S + ")";
            return "(" + v + " != 0)";
        }
        if (t == Base::STRING) {
            if (f == Base::BOOL) return "stc::bool_string(" + v + ")";
            if (is_signed_int(f)) return "stc::int_string(" + v + ")";
            if (is_unsigned_int(f) || is_bits(f)) return "stc::uint_string(" + v + ")";
            if (is_real(f)) return "stc::real_string(" + v + ")";
            if (f == Base::TIME) return "stc::time_string(" + v + ")";
            if (f == Base::DATE) return "stc::date_string(" + v + ")";
            if (f == Base::TOD) return "stc::tod_string(" + v + ")";
            if (f == Base::DT) return "stc::dt_string(" + v + ")";
        }
        if (f == Base::STRING) {
            if (is_int(t) || is_bits(t)) return "stc::string_to_int<" + T + ">(" + v + ", " + S + ")";
            if (is_real(t)) return "stc::string_to_real<" + T + ">(" + v + ", " + S + ")";
            if (t == Base::TIME) return "stc::string_to_time(" + v + ", " + S + ")";
            d_.error(e->loc, std::string("there is no conversion from STRING to ") + base_name(t));
            return "0";
        }
        if (scalar(f) && scalar(t)) return "static_cast<" + T + ">(" + v + ")";
        if (scalar(f) && is_real(t)) return "static_cast<" + T + ">(" + v + ")";
        if (is_real(f) && is_real(t)) return "stc::real_to_real<" + T + ">(" + v + ")";
        if (is_real(f) && scalar(t)) return "stc::real_to_int<" + T + ">(" + v + ", " + S + ")";
        if (f == Base::TIME && is_real(t)) return "static_cast<" + T + ">(static_cast<double>(" + v + ") / 1e6)";
        if (f == Base::TIME) return "static_cast<" + T + ">(" + v + " / 1000000)";
        if (t == Base::TIME && is_real(f)) return "stc::real_ms_to_time(" + v + ")";
        if (t == Base::TIME) return "stc::ms_to_time(" + v + ")";
        if (f == Base::DT && t == Base::DATE) return "stc::dt_date(" + v + ")";
        if (f == Base::DT && t == Base::TOD) return "stc::dt_tod(" + v + ")";
        if (f == Base::DT || f == Base::DATE || f == Base::TOD) return "static_cast<" + T + ">(" + v + " / 1000000000)";
        d_.error(e->loc, std::string("there is no conversion from ") + base_name(f) + " to " + base_name(t));
        return "0";
    }

    // ---- Variable table ----

    struct Row {
        std::string name, cell;
        int code;
        const char *direction;
        int retain;
        std::string location;
    };

    void rows_of(std::vector<Row> &rows, const std::string &name, const std::string &cell, const Type *t, const char *dir,
                 int retain, const std::string &location, Loc where) {
        switch (t->kind) {
        case TK::Elem: case TK::Enum: case TK::Subrange:
            rows.push_back({name, cell, type_code(t), dir, retain, location});
            return;
        case TK::Struct:
            for (VarDecl *f : t->fields) rows_of(rows, name + "." + f->name, cell + "." + f->cname, f->type, dir, retain, "", where);
            return;
        case TK::FB:
            for (auto &v : t->pou->vars) {
                if (v->section == Section::Temp || v->section == Section::InOut || v->section == Section::External) continue;
                int r = retain || v->retain == RetainMode::Retain ? 1 : 0;
                if (v->retain == RetainMode::NonRetain) r = 0;
                rows_of(rows, name + "." + v->name, cell + "." + v->cname, v->type, "internal", r, "", where);
            }
            return;
        case TK::Array: {
            if (t->elements() > opt_.max_table_array) {
                d_.warning(where, "'" + name + "' has " + std::to_string(t->elements()) + " elements: arrays of more than " +
                                      std::to_string(opt_.max_table_array) + " are left out of the variable table");
                return;
            }
            for (int64_t pos = 0; pos < t->elements(); ++pos) {
                std::string ix, cx = flat_index(t, pos);
                int64_t rest = pos;
                std::vector<int64_t> idx(t->dims.size());
                for (size_t k = t->dims.size(); k-- > 0;) {
                    idx[k] = rest % t->dims[k].count() + t->dims[k].lo;
                    rest /= t->dims[k].count();
                }
                for (size_t k = 0; k < idx.size(); ++k) ix += (k ? "," : "") + std::to_string(idx[k]);
                rows_of(rows, name + "[" + ix + "]", cell + cx, t->elem, dir, retain, "", where);
            }
            return;
        }
        default: return;
        }
    }

    static const char *direction_of(VarDecl *v) {
        if (!v->address.empty() && v->address[0] == 'I') return "input";
        if (!v->address.empty() && v->address[0] == 'Q') return "output";
        if (v->section == Section::Input) return "input";
        if (v->section == Section::Output) return "output";
        return "internal";
    }

    void vartable() {
        std::vector<Row> rows;
        for (auto &[v, owner] : globals_)
            rows_of(rows, owner + "." + v->name, global_cname_[v], v->type, direction_of(v), v->retain == RetainMode::Retain,
                    v->address.empty() ? "" : "%" + v->address, v->loc);
        for (auto &r : app_.resources)
            for (auto &i : r.instances)
                for (auto &v : i.pou->vars) {
                    if (v->section == Section::Temp || v->section == Section::External || v->section == Section::InOut) continue;
                    rows_of(rows, r.name + "." + i.name + "." + v->name, instance_symbol(r, i) + "." + v->cname, v->type,
                            direction_of(v.get()), v->retain == RetainMode::Retain ? 1 : 0, v->address.empty() ? "" : "%" + v->address,
                            v->loc);
                }
        static const char *type_names[] = MALVIK_TYPE_BASE_NAMES;
        std::ostringstream def, list;
        def << "// Generated by malvik-stc: the variable table, one row per cell of the\n"
               "// program instances in declaration order (format: src/app/vartable.def).\n\n";
        list << "# Variables of the application, one per row of the library's table.\n";
        list << "# row\tname\ttype_code\tvalue_size\ttype_name\tdirection\tretain" << (LOCATION_COLUMN ? "\tlocation" : "") << "\n";
        static const int sizes[] = MALVIK_TYPE_BASE_SIZES;
        for (size_t k = 0; k < rows.size(); ++k) {
            const Row &r = rows[k];
            def << "MALVIK_VAR(" << k << ", \"" << r.name << "\", " << r.cell << ", " << r.code << ", " << r.direction << ", "
                << r.retain << ")\n";
            list << k << "\t" << r.name << "\t" << r.code << "\t" << sizes[r.code] << "\t" << type_names[r.code] << "\t"
                 << r.direction << "\t" << r.retain;
            if (LOCATION_COLUMN) list << "\t" << (r.location.empty() ? "-" : r.location);
            list << "\n";
        }
        out_.files["vartable.def"] = def.str();
        out_.files["vartable.cpp"] =
            "// Generated by malvik-stc: the variable table built from vartable.def,\n"
            "// each row checked against its cell at compile time.\n"
            "#include <type_traits>\n\n"
            "#include \"app.h\"\n#include \"plc_vartable_build.h\"\n\n"
            "#define STC_VAR_CHECK(number, name, cell, code, direction, retain)                              \\\n"
            "    static_assert(sizeof((cell).value) == vartable_value_size(code) &&                          \\\n"
            "                      offsetof(std::remove_reference_t<decltype(cell)>, flags) == vartable_value_size(code), \\\n"
            "                  name);\n\n"
            "namespace {\nconstexpr VarRowSource rows[] = {\n#define MALVIK_VAR MALVIK_VARTABLE_ROW\n#include \"vartable.def\"\n"
            "#undef MALVIK_VAR\n" +
            std::string(rows.empty() ? "    VarRowSource{0, {nullptr, MALVIK_TYPE_SKIPPED}},\n" : "") +
            "};\n#define MALVIK_VAR STC_VAR_CHECK\n#include \"vartable.def\"\n#undef MALVIK_VAR\n}  // namespace\n\n"
            "MALVIK_VARTABLE_DEFINE(rows)\n";
        out_.varlist = list.str();
        out_.rows = rows.size();
    }
};

}  // namespace

void generate(Diag &diag, Unit &unit, App &app, const GenOptions &opts, Generated &out) {
    (void)unit;
    Gen(diag, app, opts, out).run();
}

}  // namespace stc
