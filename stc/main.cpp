// malvik-stc: the Structured Text compiler's command line. Reads the
// files, runs lexer, parser, sema and codegen, and for `build` compiles
// the generated sources with the runtime into a library malvik-host loads.
//
// Exit codes: 0 success, 1 errors in the program, 2 usage or I/O errors
// (a failing C++ compiler counts as 2: the program was accepted).
#include <CLI/CLI.hpp>

#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "build.h"
#include "codegen.h"
#include "parser.h"
#include "sema.h"

namespace fs = std::filesystem;
using namespace stc;

namespace {

// Drives the compiler from the command line. The chosen subcommand's files go through front, which
// parses them into one Unit and, unless only syntax is wanted, analyses that into an App. check
// ends there; emit writes the generated sources and the variable list, and build also compiles the
// sources in between. Each stage returns 0 or an exit code, and main stops at the first that is
// not 0.
constexpr int EXIT_PROGRAM = 1;
constexpr int EXIT_USAGE = 2;

// Binary mode keeps the bytes as they are, so a \r stays in the text and columns match the file.
// An empty file counts as read.
bool read_file(const std::string &path, std::string &text) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::stringstream s;
    s << in.rdbuf();
    text = s.str();
    return !in.bad();
}

// T#20ms and the like, for --interval.
bool parse_interval(const std::string &text, int64_t &ns) {
    Diag d;
    d.quiet = true;
    int f = d.add_source("--interval", text);
    auto toks = lex(d, f);
    // Exactly two tokens, the duration and End, so that trailing text such as "T#20ms x" is
    // refused. The Diag is a quiet one of its own, and main prints a single message instead.
    if (d.errors() || toks.size() != 2 || toks[0].kind != Tok::Duration) return false;
    ns = int64_t(toks[0].ival);
    // At least 1 ms and whole milliseconds: T#20ms is 20000000 ns and passes, T#1500us leaves
    // 500000 and fails, as do zero and negative durations.
    return ns >= 1000000 && ns % 1000000 == 0;
}

// The state the stages share. Diag has to outlive them all, since positions in the unit refer to
// its sources by number.
struct Frontend {
    Diag diag;
    Unit unit;
    App app;
};

// Reads and analyses the files; the result code when it cannot go on.
int front(const std::vector<std::string> &files, bool syntax_only, int64_t interval_ns, Frontend &f) {
    // All files are parsed before the error count is looked at, so syntax errors in several files
    // show up in one run. An unreadable file ends it at once.
    for (const std::string &p : files) {
        std::string text;
        if (!read_file(p, text)) {
            std::fprintf(stderr, "malvik-stc: cannot read %s: %s\n", p.c_str(), std::strerror(errno));
            return EXIT_USAGE;
        }
        int id = f.diag.add_source(p, std::move(text));
        parse(f.diag, id, f.unit);
    }
    // Analysis runs only on a unit that parsed without errors, so f.app stays empty after a syntax
    // error or with --syntax-only.
    if (f.diag.errors() == 0 && !syntax_only) {
        SemaOptions o;
        o.default_interval_ns = interval_ns;
        analyse(f.diag, f.unit, o, f.app);
    }
    f.diag.finish();
    return f.diag.errors() ? EXIT_PROGRAM : 0;
}

int write_sources(Frontend &f, const fs::path &dir, Generated &g) {
    GenOptions go;
    generate(f.diag, f.unit, f.app, go, g);
    // Generation can report errors of its own; then no directory or file is created.
    if (f.diag.errors()) return EXIT_PROGRAM;
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) {
        std::fprintf(stderr, "malvik-stc: cannot create %s: %s\n", dir.string().c_str(), ec.message().c_str());
        return EXIT_USAGE;
    }
    for (auto &[name, text] : g.files) {
        std::ofstream out(dir / name, std::ios::binary);
        out << text;
        // A file that could not be opened also leaves the stream failed, so this reports both
        // cases.
        if (!out) {
            std::fprintf(stderr, "malvik-stc: cannot write %s\n", (dir / name).string().c_str());
            return EXIT_USAGE;
        }
    }
    return 0;
}

// Needs the Generated that write_sources has filled; before that the list is empty.
int write_varlist(const Generated &g, const fs::path &dir) {
    std::ofstream out(dir / "malvik-vars.txt", std::ios::binary);
    out << g.varlist;
    if (!out) {
        std::fprintf(stderr, "malvik-stc: cannot write %s\n", (dir / "malvik-vars.txt").string().c_str());
        return EXIT_USAGE;
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    CLI::App app{"malvik-stc: compiles IEC 61131-3 Structured Text into a Malvik runtime library"};
    app.require_subcommand(1);
    // The subcommands bind their options to the same variables. That works because exactly one of
    // them is accepted per run.
    std::vector<std::string> files;
    std::string out_dir, target = "linux", interval = "T#20ms", sdk;
    bool syntax_only = false, keep = false;

    auto *build = app.add_subcommand("build", "Compile FILE.st... into DIR/libmalvik.so (or malvik.dll) and DIR/malvik-vars.txt");
    build->add_option("files", files, "Structured Text sources")->required()->type_name("FILE.st");
    build->add_option("-o,--output", out_dir, "Output directory")->required()->type_name("DIR");
    build->add_option("--target", target, "linux or windows")->check(CLI::IsMember({"linux", "windows"}));
    build->add_option("--interval", interval, "Task interval of a file without a configuration (default T#20ms)")->type_name("T#..");
    build->add_option("--sdk", sdk, "Runtime SDK directory (default: beside malvik-stc, or the installed one)")->type_name("DIR");
    build->add_flag("--keep-sources", keep, "Keep the generated C++ in DIR/src");
    bool sim = false;
    build->add_flag("--sim", sim, "Also write DIR/libmalvik-sim.so, the program with the simulation runtime (virtual time), for malvik-sim");

    auto *check = app.add_subcommand("check", "Diagnose FILE.st... without generating anything");
    check->add_option("files", files, "Structured Text sources")->required()->type_name("FILE.st");
    check->add_flag("--syntax-only", syntax_only, "Report syntax errors only (undeclared names are then no error)");
    check->add_option("--interval", interval, "Task interval of a file without a configuration")->type_name("T#..");

    auto *emit = app.add_subcommand("emit", "Write the generated C++ and malvik-vars.txt to DIR");
    emit->add_option("files", files, "Structured Text sources")->required()->type_name("FILE.st");
    emit->add_option("-o,--output", out_dir, "Output directory")->required()->type_name("DIR");
    emit->add_option("--interval", interval, "Task interval of a file without a configuration")->type_name("T#..");

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        int rc = app.exit(e);
        // CLI11 also throws for --help, where exit gives 0. Its other codes are folded into 2,
        // which keeps 1 for errors in the compiled program.
        return rc == 0 ? 0 : EXIT_USAGE;
    }

    int64_t interval_ns = 0;
    // Checked before any file is read, and for the default value too.
    if (!parse_interval(interval, interval_ns)) {
        std::fprintf(stderr, "malvik-stc: --interval %s: expected a whole number of milliseconds such as T#20ms\n", interval.c_str());
        return EXIT_USAGE;
    }

    Frontend f;
    int rc = front(files, syntax_only, interval_ns, f);
    if (rc || check->parsed()) return rc;

    size_t instances = 0;
    for (auto &r : f.app.resources) instances += r.instances.size();
    // Files that hold only functions or types pass check, but there is nothing to run in them, so
    // emit and build refuse them.
    if (instances == 0) {
        std::fprintf(stderr, "malvik-stc: error: no PROGRAM to run: declare one, or a CONFIGURATION with program instances\n");
        return EXIT_PROGRAM;
    }
    Generated g;
    if (emit->parsed()) {
        rc = write_sources(f, out_dir, g);
        return rc ? rc : write_varlist(g, out_dir);
    }

    // build
    BuildOptions bo;
    bo.target = target;
    bo.sdk = sdk;
    bo.argv0 = argv[0];
    bo.sim = sim;
    fs::path out(out_dir);
    // build keeps the sources in a subdirectory, apart from the library; emit writes them straight
    // into DIR.
    fs::path src = out / "src";
    rc = write_sources(f, src, g);
    if (rc) return rc;
    rc = compile_library(bo, src, g, out);
    if (rc) return rc;
    // Written only after the library has compiled, so a failed compile does not put a new list
    // beside an older library.
    rc = write_varlist(g, out);
    // Reached only after a successful compile. The returns above leave src in place, so the
    // generated code can be looked at after a C++ error. A failed removal does not change the exit
    // code.
    if (!keep) {
        std::error_code ec;
        fs::remove_all(src, ec);
    }
    return rc;
}
