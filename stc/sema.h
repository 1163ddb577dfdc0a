// Semantic analysis: resolves names and types over the whole unit, checks
// the strict IEC typing (implicit conversions only where they widen without
// loss), annotates every expression with its type, and lays out the
// application: resources, tasks (the cycle is the greatest common divisor
// of the intervals) and program instances.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ast.h"

namespace stc {

// A place in the generated code that checks a run-time error; it logs once.
struct Site {
    std::string pou;
    int line;
};

struct AppTask {
    std::string name;
    int64_t interval_ns = 0;
    int64_t priority = 0;
    int64_t every = 1;  // runs every this many cycles
    int order = 0;      // declaration order
};

struct AppInstance {
    std::string name;   // INSTANCE0
    std::string cname;  // RES0__INSTANCE0
    Pou *pou = nullptr;
    int task = 0;       // index into the resource's tasks
};

struct AppResource {
    std::string name;
    std::vector<AppTask> tasks;
    std::vector<AppInstance> instances;
    std::vector<VarDecl *> globals;
};

struct App {
    std::string config_name = "CONFIG0";
    std::vector<VarDecl *> config_globals;
    std::vector<AppResource> resources;
    int64_t tick_ns = 0;
    std::vector<Pou *> pous;     // user POUs, each after the blocks it uses
    std::vector<Type *> types;   // user structures and enumerations, each after the types it uses
    std::vector<Site> sites;
};

struct SemaOptions {
    int64_t default_interval_ns = 20000000;  // the task of a file without a configuration
};

// True when there were no errors.
bool analyse(Diag &diag, Unit &unit, const SemaOptions &opts, App &app);

// Type helpers shared with code generation.
bool is_signed_int(Base b);
bool is_unsigned_int(Base b);
bool is_int(Base b);
bool is_real(Base b);
bool is_bits(Base b);  // BYTE WORD DWORD LWORD (BOOL apart)
int bit_width(Base b);
const char *base_name(Base b);
std::string type_name(const Type *t);
// Decimal text of a constant, for messages and generated code.
std::string i128_str(__int128 v);
bool is_elem(const Type *t, Base b);

}  // namespace stc
