// The build driver. The runtime SDK is looked for in this order: --sdk,
// $MALVIK_RUNTIME_SDK, runtime-sdk beside the malvik-stc executable (a build
// tree), then the installed one (<prefix>/STC_SDK_INSTALL_DIR). Its
// malvik-runtime.txt gives the flags the runtime was built with; generated
// code is compiled with the same ones, at -O2, by $CXX or the system's
// compiler (the mingw-w64 one for windows). $MALVIK_STC_CXXFLAGS adds flags
// (the tests add warnings as errors).
#include "build.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>

extern char **environ;

namespace fs = std::filesystem;

namespace stc {

namespace {

#ifndef STC_SDK_INSTALL_DIR
#define STC_SDK_INSTALL_DIR "lib/malvik/runtime-sdk"
#endif

fs::path exe_dir(const std::string &argv0) {
    std::error_code ec;
    fs::path p = fs::read_symlink("/proc/self/exe", ec);
    if (ec || p.empty()) p = fs::absolute(argv0, ec);
    return p.parent_path();
}

bool is_sdk(const fs::path &p) {
    std::error_code ec;
    return fs::exists(p / "malvik-runtime.txt", ec);
}

fs::path find_sdk(const BuildOptions &o) {
    if (!o.sdk.empty()) return o.sdk;
    if (const char *env = std::getenv("MALVIK_RUNTIME_SDK"); env && *env) return env;
    fs::path here = exe_dir(o.argv0);
    if (is_sdk(here / "runtime-sdk")) return here / "runtime-sdk";
    return here.parent_path() / STC_SDK_INSTALL_DIR;
}

std::map<std::string, std::string> read_flags(const fs::path &file) {
    std::map<std::string, std::string> m;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        size_t c = line.find(':');
        if (c == std::string::npos) continue;
        std::string v = line.substr(c + 1);
        size_t b = v.find_first_not_of(' ');
        m[line.substr(0, c)] = b == std::string::npos ? "" : v.substr(b);
    }
    return m;
}

std::vector<std::string> words(const std::string &s) {
    std::vector<std::string> w;
    std::istringstream in(s);
    std::string x;
    while (in >> x) w.push_back(x);
    return w;
}

pid_t spawn(const std::vector<std::string> &args) {
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    return pid;
}

bool wait_ok(pid_t pid) {
    int status = 0;
    if (pid <= 0) return false;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int compile_library(const BuildOptions &o, const fs::path &src, const Generated &g, const fs::path &out) {
    (void)g;
    fs::path sdk = find_sdk(o);
    if (!is_sdk(sdk)) {
        std::fprintf(stderr,
                     "malvik-stc: no runtime SDK at %s (malvik-runtime.txt missing); give it with --sdk DIR or "
                     "MALVIK_RUNTIME_SDK\n",
                     sdk.string().c_str());
        return 2;
    }
    auto flags = read_flags(sdk / "malvik-runtime.txt");
    if (flags["target"] != o.target) {
        std::fprintf(stderr, "malvik-stc: the runtime SDK at %s is for %s, not %s%s\n", sdk.string().c_str(),
                     flags["target"].c_str(), o.target.c_str(),
                     o.target == "windows" ? " (give the SDK of a Windows build with --sdk)" : "");
        return 2;
    }
    // $CXX, else the compiler the runtime was built with (sanitizer builds
    // need its runtime libraries), else the system's.
    std::string cxx;
    std::error_code ec;
    if (const char *env = std::getenv("CXX"); env && *env) cxx = env;
    else if (!flags["compiler"].empty() && fs::exists(flags["compiler"], ec)) cxx = flags["compiler"];
    else cxx = o.target == "windows" ? "x86_64-w64-mingw32-g++-posix" : "c++";
    std::vector<std::string> cflags = words(flags["cxxflags"]);
    cflags.push_back("-O2");
    if (o.target == "linux") cflags.push_back("-fno-semantic-interposition");  // as the runtime's own library
    if (const char *extra = std::getenv("MALVIK_STC_CXXFLAGS")) {
        for (auto &w : words(extra)) cflags.push_back(w);
    }
    cflags.push_back("-I" + (sdk / "include").string());
    cflags.push_back("-I" + src.string());

    std::vector<pid_t> jobs;
    std::vector<fs::path> objects;
    for (const char *name : {"app.cpp", "vartable.cpp"}) {
        std::vector<std::string> cmd = words(cxx);
        for (auto &f : cflags) cmd.push_back(f);
        fs::path obj = src / (std::string(name) + ".o");
        cmd.insert(cmd.end(), {"-c", (src / name).string(), "-o", obj.string()});
        jobs.push_back(spawn(cmd));
        objects.push_back(obj);
    }
    bool ok = true;
    for (pid_t p : jobs) ok = wait_ok(p) && ok;
    if (!ok) {
        std::fprintf(stderr, "malvik-stc: the C++ compiler (%s) failed on the generated code in %s\n", cxx.c_str(),
                     src.string().c_str());
        return 2;
    }
    // The library, and with --sim also the simulation library: the same
    // objects linked with the other runtime. Both links run at once.
    struct Link {
        std::string lib, runtime;
        pid_t job = -1;
    };
    std::vector<Link> links;
    links.push_back({flags["library"].empty() ? (o.target == "windows" ? "malvik.dll" : "libmalvik.so") : flags["library"],
                     flags["runtime"]});
    if (o.sim) {
        if (flags["runtime-sim"].empty()) {
            std::fprintf(stderr, "malvik-stc: the runtime SDK at %s has no simulation runtime\n", sdk.string().c_str());
            return 2;
        }
        links.push_back({"libmalvik-sim.so", flags["runtime-sim"]});
    }
    for (Link &l : links) {
        std::vector<std::string> cmd = words(cxx);
        for (auto &f : words(flags["ldflags"])) cmd.push_back(f);
        // calls to the library's own functions bound inside it, as in the runtime's own library
        if (o.target == "linux") cmd.push_back("-Wl,-Bsymbolic-functions");
        if (const char *extra = std::getenv("MALVIK_STC_CXXFLAGS"))
            for (auto &w : words(extra))
                if (w.rfind("-fsanitize", 0) == 0) cmd.push_back(w);
        cmd.insert(cmd.end(), {"-o", (out / (l.lib + ".tmp")).string()});
        for (auto &obj : objects) cmd.push_back(obj.string());
        cmd.push_back("-Wl,--whole-archive");
        cmd.push_back((sdk / l.runtime).string());
        cmd.push_back("-Wl,--no-whole-archive");
        for (auto &w : words(flags["libs"])) cmd.push_back(w);
        l.job = spawn(cmd);
    }
    for (Link &l : links)
        if (!wait_ok(l.job)) ok = false;
    for (Link &l : links) {
        if (!ok) {
            fs::remove(out / (l.lib + ".tmp"), ec);
            continue;
        }
        fs::rename(out / (l.lib + ".tmp"), out / l.lib, ec);
        if (ec) {
            std::fprintf(stderr, "malvik-stc: cannot write %s: %s\n", (out / l.lib).string().c_str(),
                         ec.message().c_str());
            return 2;
        }
    }
    if (!ok) {
        std::fprintf(stderr, "malvik-stc: linking %s failed\n", (out / links[0].lib).string().c_str());
        return 2;
    }
    return 0;
}

}  // namespace stc
