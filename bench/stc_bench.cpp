// The Structured Text compiler's benchmark: each figure a ratio against a
// reference measured in the same run.
//
//   1. compiled examples/vornak1.st against the built-in application: the
//      application's part of __run (config_run__), per cycle;
//   2. 100 PID loops over arrays (bench/stc/pids.st) against the same loops
//      written by hand in C++ over cells, as src/app writes them;
//   3. malvik-stc check of a generated 50,000-line program against the C++
//      compiler (-O2) on the code malvik-stc generates for it;
//   4. malvik-stc build examples/vornak1.st against compiling and linking
//      the hand-written application (src/app) with the same runtime archive.
#include <dlfcn.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>


// Spawns the compilers as child processes that write into one scratch directory, loads some of the
// shared libraries they produce into this process, and prints time ratios. Build and check figures
// are wall times around spawned commands; per-call figures come from compare() running function
// pointers that App looked up. The order in main matters: the last timed build leaves the library
// that is loaded next, and the emitted C++ has to exist before it is compiled. The children
// inherit this process's environment through environ.
extern char **environ;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Runs a command (words separated by blanks), waits; its wall time in s, or -1.
double run(const std::vector<std::string> &args, bool quiet = true) {
    // posix_spawnp wants mutable, null-terminated pointers; these point into args, which outlives
    // the spawn call.
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Only descriptor 1 is silenced; stderr stays connected, so a failing compiler's diagnostics
    // still reach the terminal.
    if (quiet) posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    auto t0 = Clock::now();
    pid_t pid;
    if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    posix_spawn_file_actions_destroy(&fa);
    // Death by a signal counts as failure just like a nonzero exit code.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "failed: %s\n", args[0].c_str());
        return -1;
    }
    return seconds_since(t0);
}

// Runs several commands at once; the wall time until all ended.
double run_parallel(const std::vector<std::vector<std::string>> &cmds) {
    auto t0 = Clock::now();
    std::vector<pid_t> pids;
    for (auto &args : cmds) {
        std::vector<char *> argv;
        for (auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        pid_t pid;
        if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
        pids.push_back(pid);
    }
    bool ok = true;
    // Waiting in start order still measures the slowest command: with children of 3, 1 and 2 s,
    // the first wait takes 3 s and the other two return at once. The loop reaps each child even
    // after one has failed.
    for (pid_t p : pids) {
        int status = 0;
        waitpid(p, &status, 0);
        ok = ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    return ok ? seconds_since(t0) : -1;
}

// Splits at whitespace with no quoting, so a CXX of "ccache g++" becomes two arguments, and an
// empty string adds none.
std::vector<std::string> words(const std::string &s) {
    std::vector<std::string> w;
    std::istringstream in(s);
    std::string x;
    while (in >> x) w.push_back(x);
    return w;
}

// Reads the value of the first line that starts with key and a colon. A blank after the colon is
// kept, and words() drops it at the callers. A missing file or key gives an empty string, hence no
// flags.
std::string sdk_flag(const std::string &key) {
    std::ifstream in(std::string(STC_SDK_DIR) + "/malvik-runtime.txt");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key + ":", 0) == 0) return line.substr(key.size() + 1);
    return "";
}

// One loaded library with its entry points, initialised on construction and ready for run. The
// handle is not closed, so the copied function pointers stay valid until the process exits.
struct App {
    void *h = nullptr;
    void (*init)() = nullptr;
    void (*run)(uint32_t) = nullptr;
    explicit App(const std::string &path, const char *init_name = "config_init__", const char *run_name = "config_run__") {
        // RTLD_LOCAL keeps the libraries apart: several export the same config_init__ and
        // config_run__, and each lookup goes through its own handle. RTLD_NOW resolves symbols
        // here, so lazy binding does not fall into the timed calls.
        h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!h) {
            std::fprintf(stderr, "%s\n", dlerror());
            std::exit(1);
        }
        init = reinterpret_cast<void (*)()>(dlsym(h, init_name));
        run = reinterpret_cast<void (*)(uint32_t)>(dlsym(h, run_name));
        init();
    }
};

// Nanoseconds per call of f, the best of rounds of n calls.
template <typename F>
double best_ns(F f, int n) {
    auto t0 = Clock::now();
    // The argument counts up from 0 and restarts with each batch, while the library's own state
    // carries over between batches. A batch of 50000 calls taking 5 ms gives 100 ns per call.
    for (int i = 0; i < n; ++i) f(uint32_t(i));
    return seconds_since(t0) * 1e9 / n;
}

// Both alternately, round after round; the fastest round of each (the
// machine is shared: interference only ever adds time).
template <typename A, typename B>
std::pair<double, double> compare(A a, B b, int n, int rounds = 41) {
    // Results come back in argument order, a then b; both callers pass the hand-written side first
    // and unpack in that order.
    std::vector<double> ta, tb;
    for (int r = 0; r < rounds; ++r) {
        ta.push_back(best_ns(a, n));
        tb.push_back(best_ns(b, n));
    }
    return {*std::min_element(ta.begin(), ta.end()), *std::min_element(tb.begin(), tb.end())};
}

// ---- A generated program of about n lines ----

std::string generated_program(int lines) {
    std::ostringstream s;
    // Each block accounts for 45 lines: 43 for the function block with its trailing blank line,
    // one for its instance and one for its call. For 50000 lines this gives 1111 + 1 = 1112
    // blocks, and with the 7 fixed lines of PROGRAM a total of 50047.
    int blocks = lines / 45 + 1;
    for (int b = 0; b < blocks; ++b) {
        s << "FUNCTION_BLOCK FB" << b << "\n  VAR_INPUT\n    IN1 : INT;\n    IN2 : REAL;\n    GO : BOOL;\n  END_VAR\n"
          << "  VAR_OUTPUT\n    OUT1 : INT;\n    OUT2 : REAL;\n    DONE : BOOL;\n  END_VAR\n"
          << "  VAR\n    K : INT;\n    ACC : DINT;\n    T1 : TON;\n    BUF : ARRAY[1..8] OF INT;\n  END_VAR\n";
        // The threshold and the added constant vary with b, so the blocks are not identical text;
        // block 1111 compares against 11 and adds 1111.
        s << "  IF GO AND IN1 > " << b % 100 << " THEN\n    OUT1 := IN1 * 2 + " << b << ";\n  ELSIF IN1 < 0 THEN\n"
          << "    OUT1 := -IN1;\n  ELSE\n    OUT1 := 0;\n  END_IF;\n";
        s << "  FOR K := 1 TO 8 DO\n    BUF[K] := BUF[K] + K * IN1;\n    ACC := ACC + INT_TO_DINT(BUF[K]);\n  END_FOR;\n";
        s << "  CASE IN1 MOD 4 OF\n    0: OUT2 := IN2 * 2.0;\n    1, 2: OUT2 := IN2 + 1.5;\n  ELSE\n"
          << "    OUT2 := LIMIT(0.0, IN2, 100.0);\n  END_CASE;\n";
        // Gives presets from 100 to 999 ms; block 1111 gets 211 + 100 = 311 ms.
        s << "  T1(IN := GO, PT := T#" << (b % 900 + 100) << "ms);\n  DONE := T1.Q OR (ACC > 1000);\n";
        s << "  WHILE K > 0 DO\n    K := K - 3;\n  END_WHILE;\n";
        s << "  OUT2 := OUT2 + INT_TO_REAL(OUT1) / 10.0;\n  ACC := ACC MOD 100000;\n";
        s << "END_FUNCTION_BLOCK\n\n";
    }
    s << "PROGRAM BIG\n  VAR\n";
    for (int b = 0; b < blocks; ++b) s << "    I" << b << " : FB" << b << ";\n";
    s << "    X : INT;\n    Y : REAL;\n  END_VAR\n";
    // Calling each instance makes the program use all the generated blocks.
    for (int b = 0; b < blocks; ++b) s << "  I" << b << "(IN1 := X, IN2 := Y, GO := TRUE);\n";
    s << "  X := X + 1;\nEND_PROGRAM\n";
    return s.str();
}

int count_lines(const std::string &s) { return int(std::count(s.begin(), s.end(), '\n')); }

}  // namespace

int main() {
    fs::path work = fs::temp_directory_path() / ("malvik-stc-bench-" + std::to_string(getpid()));
    fs::create_directories(work);
    const std::string stc = STC_COMPILER;
    std::string cxx = std::getenv("CXX") ? std::getenv("CXX") : "c++";
    std::vector<std::string> cxxflags = words(sdk_flag("cxxflags"));
    // Comes after the SDK's flags because the last -O option wins with GCC and Clang.
    cxxflags.push_back("-O2");
    std::printf("Structured Text compiler: ratios against references measured in this run\n");

    // 1 and 4: vornak1.st
    double build_s = 1e9;
    for (int k = 0; k < 5; ++k) {
        // Each round starts without the previous output; the fifth round's output stays for the
        // App loaded below.
        fs::remove_all(work / "vornak1");
        build_s = std::min(build_s, run({stc, "build", STC_SOURCE_DIR "/examples/vornak1.st", "-o", (work / "vornak1").string()}));
    }
    double hand_build_s = 1e9;
    for (int k = 0; k < 5; ++k) {
        std::vector<std::vector<std::string>> compiles;
        std::vector<std::string> objects;
        // The three units compile side by side, so the hand-written build is charged for the
        // slowest of them plus the link.
        for (const char *f : {"config0.cpp", "res0.cpp", "vartable.cpp"}) {
            std::vector<std::string> c = words(cxx);
            c.insert(c.end(), cxxflags.begin(), cxxflags.end());
            std::string obj = (work / (std::string(f) + ".o")).string();
            c.insert(c.end(), {"-fno-semantic-interposition", "-I" STC_SOURCE_DIR "/src/app", "-I" STC_SOURCE_DIR "/src",
                               "-I" STC_SOURCE_DIR "/include", "-I" STC_SDK_DIR "/include", "-c",
                               STC_SOURCE_DIR "/src/app/" + std::string(f), "-o", obj});
            compiles.push_back(c);
            objects.push_back(obj);
        }
        // Started after the command lines are assembled, so only compiling and linking are timed.
        auto t0 = Clock::now();
        if (run_parallel(compiles) < 0) return 1;
        std::vector<std::string> link = words(cxx);
        for (auto &w : words(sdk_flag("ldflags"))) link.push_back(w);
        link.insert(link.end(), {"-Wl,-Bsymbolic-functions", "-o", (work / "hand.so").string()});
        link.insert(link.end(), objects.begin(), objects.end());
        // Whole-archive pulls in each runtime member, even those no object refers to; switching it
        // off again keeps the libraries that follow from being included whole.
        link.insert(link.end(), {"-Wl,--whole-archive", STC_SDK_DIR "/lib/libmalvik-runtime.a", "-Wl,--no-whole-archive"});
        // Libraries come after the archive because a linker resolving from left to right needs to
        // see the references first.
        for (auto &w : words(sdk_flag("libs"))) link.push_back(w);
        if (run(link) < 0) return 1;
        hand_build_s = std::min(hand_build_s, seconds_since(t0));
    }

    App builtin(STC_BUILTIN_LIBRARY);
    App compiled((work / "vornak1" / "libmalvik.so").string());
    // 41 rounds of 50000 calls for each side; the PID comparison uses 5000 calls since one call
    // runs 100 loops.
    auto [hand_ns, stc_ns] = compare(builtin.run, compiled.run, 50000);
    std::printf("  vornak1.st config_run__      %8.1f ns  built-in %8.1f ns  ratio %.3f (target <= 1.05)\n", stc_ns,
                hand_ns, stc_ns / hand_ns);

    // 2: 100 PID loops
    if (run({stc, "build", STC_SOURCE_DIR "/bench/stc/pids.st", "-o", (work / "pids").string()}) < 0) return 1;
    App pids((work / "pids" / "libmalvik.so").string());
    std::vector<std::string> hand = words(cxx);
    hand.insert(hand.end(), cxxflags.begin(), cxxflags.end());
    hand.insert(hand.end(), {"-fno-semantic-interposition", "-I" STC_SDK_DIR "/include", "-shared", "-o",
                             (work / "pids_hand.so").string(), STC_SOURCE_DIR "/bench/stc/pids_hand.cpp"});
    if (run(hand) < 0) return 1;
    // This library exports its own entry names instead of the config_ pair, so they are passed
    // explicitly.
    App pids_hand((work / "pids_hand.so").string(), "pids_hand_init", "pids_hand_run");
    auto [pid_hand_ns, pid_stc_ns] = compare(pids_hand.run, pids.run, 5000);
    std::printf("  100 PID loops                %8.1f ns  by hand  %8.1f ns  ratio %.3f (target <= 1.2)\n", pid_stc_ns,
                pid_hand_ns, pid_stc_ns / pid_hand_ns);

    // 3: check of a 50,000-line program against the C++ compiler on its code
    std::string big = generated_program(50000);
    std::ofstream(work / "big.st") << big;
    double check_s = 1e9;
    for (int k = 0; k < 3; ++k) check_s = std::min(check_s, run({stc, "check", (work / "big.st").string()}));
    // Emitting is a separate, untimed step that only supplies the input for the C++ compiler.
    if (run({stc, "emit", (work / "big.st").string(), "-o", (work / "big").string()}) < 0) return 1;
    double cxx_s = 0;
    for (const char *f : {"app.cpp", "vartable.cpp"}) {
        std::vector<std::string> c = words(cxx);
        c.insert(c.end(), cxxflags.begin(), cxxflags.end());
        c.insert(c.end(), {"-I" STC_SDK_DIR "/include", "-I" + (work / "big").string(), "-c", (work / "big" / f).string(),
                           "-o", (work / (std::string(f) + ".o")).string()});
        double t = run(c);
        if (t < 0) return 1;
        // The units compile one after another and their times add up, so the reference is the
        // total compile time without linking.
        cxx_s += t;
    }
    std::printf("  check of %d lines         %8.3f s   c++ -O2 %8.3f s   ratio %.4f (target <= 0.1)\n", count_lines(big),
                check_s, cxx_s, check_s / cxx_s);

    // These times were taken in the first section and are printed last.
    std::printf("  build vornak1.st             %8.3f s   src/app  %8.3f s   ratio %.3f (target <= 1.5)\n", build_s,
                hand_build_s, build_s / hand_build_s);
    fs::remove_all(work);
    return 0;
}
