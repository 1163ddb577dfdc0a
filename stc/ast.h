// The syntax tree the parser builds and semantic analysis annotates: types,
// declarations, POUs, statements and expressions. Nodes own their children
// (unique_ptr); sema fills the annotations marked "sema" and leaves the
// shape alone, so code generation reads one typed tree.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "diag.h"
#include "lexer.h"

namespace stc {

// ---- Semantic types ----

// Elementary types, numbered as the variable table's base type codes.
enum class Base {
    REAL = 0, LREAL, SINT, INT, DINT, LINT, USINT, WORD, UDINT, ULINT,
    TIME, BYTE, UINT, DWORD, LWORD, BOOL, STRING, DATE, TOD, DT
};

enum class TK {
    Elem,      // an elementary type (STRING included: strcap gives its length)
    Array,
    Struct,
    Enum,
    Subrange,  // of an integer base, lo..hi
    FB,        // a function block instance; pou gives the block
    AnyInt,    // an integer literal not yet given a type
    AnyReal,   // a real literal not yet given a type
    Void,
    Error      // after a reported error: accepted everywhere, reported once
};

struct Pou;
struct Expr;
struct VarDecl;

struct Dim {
    int64_t lo, hi;
    int64_t count() const { return hi - lo + 1; }
};

struct Type {
    TK kind = TK::Error;
    Base base = Base::INT;  // Elem, Subrange (its integer base), Enum (stored as INT)
    int strcap = 126;       // STRING[n]
    Type *elem = nullptr;   // Array
    std::vector<Dim> dims;  // Array
    std::vector<VarDecl *> fields;           // Struct
    std::vector<std::string> enumerators;    // Enum, values 0, 1, ...
    int64_t lo = 0, hi = 0;                  // Subrange
    Pou *pou = nullptr;                      // FB
    std::string name;                        // declared name (TYPE ... END_TYPE, FB), else empty
    Expr *init = nullptr;                    // initial value of a declared type
    Loc loc;
    int64_t elements() const {  // Array: number of elements
        int64_t n = 1;
        for (auto &d : dims) n *= d.count();
        return n;
    }
};

// ---- Syntax of types ----

struct TypeSpec {
    enum Kind { Named, String, Array, Subrange, Enum, Struct } kind = Named;
    Loc loc;
    std::string name;                       // Named; the base of a Subrange
    std::unique_ptr<Expr> strlen;           // STRING[n]
    std::vector<std::pair<std::unique_ptr<Expr>, std::unique_ptr<Expr>>> ranges;  // Array dims, Subrange (one)
    std::unique_ptr<TypeSpec> elem;         // Array
    std::vector<std::pair<std::string, Loc>> enumerators;
    std::vector<std::unique_ptr<VarDecl>> fields;  // Struct
};

// ---- Expressions ----

enum class EK {
    Int, Real, Bool, Str, Duration, Date, Tod, Dt,
    Typed,       // PREFIX#literal: text is the prefix, a the literal (or a Name for an enum value)
    Name,        // text
    Member,      // a.text
    Index,       // a[list]
    Bit,         // a.ival (bit access)
    Unary,       // op a
    Binary,      // a op b
    Call,        // text(args): function or standard function
    ArrayInit,   // [list], with repeat counts in repeats
    StructInit,  // (args)
};

struct Arg {
    std::string name;  // empty for a non-formal argument
    Loc loc;
    std::unique_ptr<Expr> value;
    bool output = false;  // name => variable
    // sema
    VarDecl *param = nullptr;  // the input or output it binds (FB and function calls)
    Type *want = nullptr;      // standard functions: the operand type it is passed as
};

enum class SymKind { None, Var, EnumValue, Constant };

struct Expr {
    EK kind;
    Loc loc;
    __int128 ival = 0;
    double rval = 0;
    std::string text;
    Tok op = Tok::End;
    std::unique_ptr<Expr> a, b;
    std::vector<std::unique_ptr<Expr>> list;
    std::vector<int64_t> repeats;  // ArrayInit: count of each element
    std::vector<Arg> args;
    // sema
    Type *type = nullptr;       // the expression's type after coercion
    Type *optype = nullptr;     // Binary: the type the operands are computed in
    SymKind sym = SymKind::None;
    VarDecl *var = nullptr;     // Name: the variable
    Pou *callee = nullptr;      // Call of a user function
    std::string std_fn;         // Call of a standard function: its implementation name
    int site = -1;              // run-time check site, when the expression has one
    Expr(EK k, Loc l) : kind(k), loc(l) {}
};
using ExprP = std::unique_ptr<Expr>;

// ---- Statements ----

enum class SK { Assign, Call, If, Case, For, While, Repeat, Exit, Continue, Return, Empty };

struct Stmt;
using StmtP = std::unique_ptr<Stmt>;
using Block = std::vector<StmtP>;

struct CaseArm {
    std::vector<std::pair<ExprP, ExprP>> labels;  // lo, hi (hi null for a single value)
    std::vector<std::pair<int64_t, int64_t>> values;  // sema: the labels' values
    Block body;
    Loc loc;
};

struct Stmt {
    SK kind;
    Loc loc;
    ExprP lhs, rhs;                                 // Assign; Call: lhs is the call (an FB instance call has args)
    ExprP cond;                                     // If, While, Repeat (UNTIL), Case selector
    Block body;                                     // If (then), For, While, Repeat
    std::vector<std::pair<ExprP, Block>> elsifs;    // If
    Block els;                                      // If, Case
    bool has_else = false;
    std::vector<CaseArm> arms;                      // Case
    ExprP from, to, by;                             // For (lhs is the control variable)
    // sema
    VarDecl *fb = nullptr;   // Call of an FB instance: the instance variable (path in lhs->a)
    int site = -1;           // run-time check site
    Stmt(SK k, Loc l) : kind(k), loc(l) {}
};

// ---- Declarations ----

enum class Section { Var, Input, Output, InOut, Temp, Global, External };
enum class RetainMode { Default, Retain, NonRetain };

struct VarDecl {
    Loc loc;
    std::string name;
    std::unique_ptr<TypeSpec> spec;
    ExprP init;
    std::string address;  // AT %... without the %, empty when not located
    Section section = Section::Var;
    bool constant = false;
    RetainMode retain = RetainMode::Default;
    // sema
    Type *type = nullptr;
    VarDecl *global = nullptr;  // VAR_EXTERNAL: the global it names
    VarDecl *same_as = nullptr; // declared in one line with later names: type and initial value are the last one's
    bool read = false, written = false;
    int pou_index = -1;  // order among the POU's variables
    std::string cname;   // the C++ member/variable name
};

enum class PouKind { Program, FunctionBlock, Function };

struct Pou {
    PouKind kind;
    Loc loc;
    std::string name;
    std::unique_ptr<TypeSpec> ret_spec;  // Function
    std::vector<std::unique_ptr<VarDecl>> vars;
    Block body;
    // sema
    Type *ret = nullptr;
    Type *type = nullptr;        // FB/Program: the instance type
    VarDecl *result = nullptr;   // Function: the result variable (named like the function)
    bool library = false;        // a block of the runtime's library
    std::string lib_init, lib_body;  // its C functions
    std::string cname;
};

struct TypeDecl {
    Loc loc;
    std::string name;
    std::unique_ptr<TypeSpec> spec;
    ExprP init;
    Type *type = nullptr;  // sema
};

struct TaskDecl {
    Loc loc;
    std::string name;
    ExprP interval, priority, single;
    int64_t interval_ns = 0;  // sema
    int64_t priority_value = 0;
};

struct ProgInst {
    Loc loc;
    std::string name, task, type_name;
    Pou *pou = nullptr;  // sema
    TaskDecl *task_decl = nullptr;
};

struct Resource {
    Loc loc;
    std::string name;
    std::vector<std::unique_ptr<VarDecl>> globals;
    std::vector<std::unique_ptr<TaskDecl>> tasks;
    std::vector<ProgInst> programs;
};

struct Configuration {
    Loc loc;
    std::string name;
    std::vector<std::unique_ptr<VarDecl>> globals;
    std::vector<std::unique_ptr<Resource>> resources;
};

// Everything the files of one build declare.
struct Unit {
    std::vector<std::unique_ptr<TypeDecl>> types;
    std::vector<std::unique_ptr<Pou>> pous;
    std::vector<std::unique_ptr<Configuration>> configs;
    std::vector<std::unique_ptr<Type>> type_pool;  // sema: every Type made
    std::vector<std::unique_ptr<Pou>> library;     // sema: the runtime's blocks
    std::vector<std::unique_ptr<VarDecl>> implicit_vars;  // sema: function results
};

}  // namespace stc
