// main() of every GoogleTest program of this project. ctest runs each test
// in a process of its own (one --gtest_filter=Suite.Name per run), so the
// runtime's static state and the deterministic backend's clocks and files
// never leak from one test into the next. Run directly with more than one
// test selected, the program does the same itself: it lists the selected
// tests, runs each in a fresh process of its own with a timeout, prints a
// line per test and the output of each that failed, and exits 1 when any
// failed. Windows builds, which have no such runner, refuse instead and name
// ctest.
//
//   MALVIK_TEST_TIMEOUT   seconds one test may take (default 60, as in ctest)
//   MALVIK_TEST_JOBS      tests run at the same time (default: half the cores)
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#ifndef _WIN32
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include "child_process.h"
#endif

namespace {

// Set for the processes the runner starts: they run what they are given.
constexpr const char *kChildMark = "MALVIK_TEST_CHILD";
constexpr int kDefaultTimeoutS = 60;

std::string program_name(const char *argv0) {
    std::string name = argv0 ? argv0 : "test";
    size_t slash = name.find_last_of("/\\");
    return slash == std::string::npos ? name : name.substr(slash + 1);
}

// A filter that names one test (no pattern, no list, no exclusion)
// selects at most one: it runs here, as ctest runs it.
bool names_one_test(const std::string &filter) {
    return !filter.empty() && filter.find_first_of("*?:-") == std::string::npos;
}

#ifndef _WIN32

int env_number(const char *name, int fallback) {
    const char *text = std::getenv(name);
    int value = text ? std::atoi(text) : 0;
    return value > 0 ? value : fallback;
}

// How test_support::Child::wait ends the output of a child it had to kill.
const std::string kTimedOut = "\n[timed out]";

struct Outcome {
    enum Kind { Passed, Skipped, Failed, TimedOut } kind = Failed;
    std::string detail;
};

// The process groups of the running tests, ended when the runner is
// interrupted (they do not see the terminal's Ctrl-C themselves).
constexpr int kMaxJobs = 64;
std::atomic<pid_t> running[kMaxJobs];

void on_interrupt(int sig) {
    for (auto &pid : running)
        if (pid_t p = pid.load(); p > 0) ::kill(-p, SIGKILL);
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

class Runner {
public:
    Runner(const char *argv0, std::vector<std::string> args) : name_(program_name(argv0)), args_(std::move(args)) {
        // The program itself, also when started through a relative path
        // from another directory (Linux); else argv[0] as given.
        std::error_code ec;
        self_ = std::filesystem::read_symlink("/proc/self/exe", ec).string();
        if (ec) self_ = argv0;
        scratch_ = std::filesystem::temp_directory_path() / ("malvik-tests-" + std::to_string(::getpid()));
        std::filesystem::create_directories(scratch_);
    }
    ~Runner() {
        std::error_code ec;
        std::filesystem::remove_all(scratch_, ec);
    }

    // The tests the filter selects, as "Suite.Name", from the program's own
    // listing.
    bool list(const std::string &filter, std::vector<std::string> *tests) {
        std::vector<std::string> args = args_;
        args.push_back("--gtest_filter=" + filter);
        args.push_back("--gtest_list_tests");
        test_support::ChildResult r = spawn(args, scratch_ / "list.txt", kDefaultTimeoutS);
        if (!r.exited || r.code != 0) {
            std::fprintf(stderr, "%s: listing the tests failed:\n%s\n", name_.c_str(), r.output.c_str());
            return false;
        }
        const bool disabled_too = GTEST_FLAG_GET(also_run_disabled_tests);
        std::string suite;
        size_t at = 0;
        while (at < r.output.size()) {
            size_t end = r.output.find('\n', at);
            if (end == std::string::npos) end = r.output.size();
            std::string line = r.output.substr(at, end - at);
            at = end + 1;
            line = line.substr(0, line.find("  #"));  // a parameter's comment
            if (line.empty()) continue;
            if (line[0] != ' ') {
                suite = line;  // "Suite." (or "Prefix/Suite/0.")
                continue;
            }
            size_t name_at = line.find_first_not_of(' ');
            if (name_at == std::string::npos) continue;
            std::string test = line.substr(name_at);
            bool disabled = suite.rfind("DISABLED_", 0) == 0 || suite.find("/DISABLED_") != std::string::npos ||
                            test.rfind("DISABLED_", 0) == 0;
            if (!disabled || disabled_too) tests->push_back(suite + test);
        }
        return true;
    }

    int run(const std::vector<std::string> &tests) {
        const int timeout_s = env_number("MALVIK_TEST_TIMEOUT", kDefaultTimeoutS);
        const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
        const int jobs = std::min({env_number("MALVIK_TEST_JOBS", std::max(1, cores / 2)), kMaxJobs,
                                   static_cast<int>(tests.size())});
        std::printf("%s: %zu tests, each in a process of its own (%d at a time, %d s each at most), as ctest runs "
                    "them\n",
                    name_.c_str(), tests.size(), jobs, timeout_s);
        std::fflush(stdout);
        ::signal(SIGINT, on_interrupt);
        ::signal(SIGTERM, on_interrupt);
        auto t0 = std::chrono::steady_clock::now();
        std::vector<Outcome> outcomes(tests.size());
        std::atomic<size_t> next{0};
        std::vector<std::thread> workers;
        for (int j = 0; j < jobs; ++j) {
            workers.emplace_back([&, j] {
                for (size_t i; (i = next.fetch_add(1)) < tests.size();) outcomes[i] = run_one(j, i, tests[i], timeout_s);
            });
        }
        for (auto &w : workers) w.join();
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

        size_t count[4] = {0, 0, 0, 0};
        for (const Outcome &o : outcomes) ++count[o.kind];
        std::printf("\n%s: %zu passed, %zu skipped, %zu failed, %zu timed out (%.1f s)\n", name_.c_str(),
                    count[Outcome::Passed], count[Outcome::Skipped], count[Outcome::Failed], count[Outcome::TimedOut],
                    seconds);
        for (size_t i = 0; i < tests.size(); ++i)
            if (outcomes[i].kind == Outcome::Failed || outcomes[i].kind == Outcome::TimedOut)
                std::printf("  %s: %s\n", tests[i].c_str(), outcomes[i].detail.c_str());
        return count[Outcome::Failed] + count[Outcome::TimedOut] == 0 ? 0 : 1;
    }

private:
    test_support::ChildResult spawn(const std::vector<std::string> &args, const std::filesystem::path &out,
                                    int timeout_s, int job = -1) {
        test_support::Child child(self_, args, out, out, false, {std::string(kChildMark) + "=1"});
        const pid_t pid = child.pid();
        if (job >= 0) running[job].store(pid);
        test_support::ChildResult r = child.wait(timeout_s);
        if (job >= 0) running[job].store(0);
        // What a timed-out test started goes with it.
        if (!r.exited && pid > 0) ::kill(-pid, SIGKILL);
        return r;
    }

    Outcome run_one(int job, size_t index, const std::string &test, int timeout_s) {
        std::vector<std::string> args = args_;
        args.push_back("--gtest_filter=" + test);
        auto t0 = std::chrono::steady_clock::now();
        test_support::ChildResult r = spawn(args, scratch_ / (std::to_string(index) + ".txt"), timeout_s, job);
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
        Outcome o;
        if (r.exited && r.code == 0) {
            o.kind = r.output.find("[  SKIPPED ]") != std::string::npos ? Outcome::Skipped : Outcome::Passed;
        } else if (!r.exited && r.output.size() >= kTimedOut.size() &&
                   r.output.compare(r.output.size() - kTimedOut.size(), kTimedOut.size(), kTimedOut) == 0) {
            o.kind = Outcome::TimedOut;
            o.detail = "timed out after " + std::to_string(timeout_s) + " s";
        } else {
            o.detail = r.exited ? "exit code " + std::to_string(r.code) : "killed by signal " + std::to_string(-r.code);
        }
        static const char *const kTag[] = {"[       OK ]", "[  SKIPPED ]", "[  FAILED  ]", "[  TIMEOUT ]"};
        std::lock_guard<std::mutex> lock(print_);
        std::printf("%s %s (%lld ms)%s%s\n", kTag[o.kind], test.c_str(), static_cast<long long>(ms),
                    o.detail.empty() ? "" : ", ", o.detail.c_str());
        if (o.kind == Outcome::Failed || o.kind == Outcome::TimedOut) std::printf("%s\n", r.output.c_str());
        std::fflush(stdout);
        return o;
    }

    std::string name_, self_;
    std::vector<std::string> args_;  // the command line's, less the filter and the listing
    std::filesystem::path scratch_;
    std::mutex print_;
};

#endif

}  // namespace

int main(int argc, char **argv) {
    // The arguments the tests' processes get too: all but the selection
    // (each gets its own filter) and the XML report (one file each would
    // overwrite the others).
    std::vector<std::string> pass_on;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a.rfind("--gtest_filter=", 0) != 0 && a != "--gtest_list_tests" && a.rfind("--gtest_output", 0) != 0)
            pass_on.push_back(a);
    }
    testing::InitGoogleTest(&argc, argv);
    const std::string filter = GTEST_FLAG_GET(filter);
    if (std::getenv(kChildMark) || GTEST_FLAG_GET(list_tests) || names_one_test(filter)) return RUN_ALL_TESTS();
#ifdef _WIN32
    std::fprintf(stderr,
                 "%s: runs one test per process; run the tests with ctest (ctest --preset windows), or one of them "
                 "with --gtest_filter=Suite.Name\n",
                 program_name(argv[0]).c_str());
    return 2;
#else
    Runner runner(argv[0], pass_on);
    std::vector<std::string> tests;
    if (!runner.list(filter, &tests)) return 1;
    if (tests.size() <= 1) return RUN_ALL_TESTS();
    return runner.run(tests);
#endif
}
