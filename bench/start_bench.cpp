// The PLC's first second under --realtime --cpu N: over several runs of
// `malvik-host --duration 1 --realtime --cpu N --stats`, the largest wake-up
// latency of the run and the expiries lost, against a bare reference started
// the same way in the same run: a fresh process whose thread takes
// SCHED_FIFO and the CPU, locks its memory, starts a thread with an 8 MiB
// stack and wakes it periodically (clock_nanosleep, absolute), armed once
// that thread runs. A period skipped at start shows as a maximum of a period
// or more and a lost expiry. Linux, needs real-time scheduling (root or
// CAP_SYS_NICE and CAP_IPC_LOCK); prints a skip note without it.
//
//   malvik_start_bench [--host PATH] [--lib PATH] [--runs N] [--cpu N]
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

struct FirstSecond {
    double max_us = -1;
    long lost = 0;
    int64_t period_ns = 0;
};

// A number after "key" (and, with `inside`, after that object's key first).
double json_number(const std::string &text, const char *inside, const char *key) {
    size_t at = inside ? text.find(inside) : 0;
    if (at != std::string::npos) at = text.find(key, at);
    return at == std::string::npos ? -1 : std::atof(text.c_str() + at + std::strlen(key));
}

// One host run of a second; max_us < 0 when it failed (the output says why).
FirstSecond host_run(const std::string &host, const std::string &lib, int cpu, const std::filesystem::path &dir,
                     std::string *output) {
    std::filesystem::path stats = dir / "stats.json", out = dir / "output.txt";
    std::filesystem::remove(stats);
    std::string cpu_text = std::to_string(cpu), state = (dir / "state").string(), stats_text = stats.string();
    std::vector<const char *> args{host.c_str(), "--duration", "1",         "--state-dir",  state.c_str(),
                                   "--view",     "none",       "--no-python", "--realtime", "--cpu",
                                   cpu_text.c_str(), "--stats", stats_text.c_str()};
    if (!lib.empty()) {
        args.push_back("--lib");
        args.push_back(lib.c_str());
    }
    args.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
        FILE *f = std::freopen(out.c_str(), "w", stdout);
        if (f) ::dup2(::fileno(stdout), 2);
        ::execv(host.c_str(), const_cast<char *const *>(args.data()));
        std::_Exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    FirstSecond r;
    std::ifstream in(stats);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || text.empty()) {
        std::ifstream o(out);
        *output = std::string((std::istreambuf_iterator<char>(o)), std::istreambuf_iterator<char>());
        return r;
    }
    r.max_us = json_number(text, "\"wake_latency_ns\"", "\"max\":") / 1e3;
    r.lost = static_cast<long>(json_number(text, nullptr, "\"cycles_lost\":"));
    r.period_ns = static_cast<int64_t>(json_number(text, nullptr, "\"period_ns\":"));
    return r;
}

// ---- The reference: a bare periodic thread, started as the host starts its PLC thread ----

int64_t mono_ns() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

struct BareArgs {
    int64_t period_ns;
    int64_t max_ns = 0;
    long lost = 0;
};

void *bare_loop(void *p) {
    auto *a = static_cast<BareArgs *>(p);
    int64_t due = mono_ns() + a->period_ns, end = due + 1000000000;
    while (due < end) {
        timespec t{static_cast<time_t>(due / 1000000000), static_cast<long>(due % 1000000000)};
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr);
        int64_t late = mono_ns() - due;
        a->max_ns = std::max(a->max_ns, late);
        int64_t missed = late / a->period_ns;
        a->lost += missed;
        due += (missed + 1) * a->period_ns;
    }
    return nullptr;
}

// In a child process: the first second's largest latency in ns, or -1.
FirstSecond bare_run(int cpu, int64_t period_ns) {
    int pipe_fd[2];
    if (::pipe(pipe_fd) != 0) return {};
    pid_t pid = ::fork();
    if (pid == 0) {
        sched_param param{};
        param.sched_priority = 50;
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        BareArgs a{period_ns};
        pthread_t t;
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setstacksize(&attr, size_t(8) << 20);
        bool ok = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0 &&
                  pthread_setaffinity_np(pthread_self(), sizeof one, &one) == 0 &&
                  mlockall(MCL_CURRENT | MCL_FUTURE) == 0 && pthread_create(&t, &attr, bare_loop, &a) == 0;
        if (ok) {
            param.sched_priority = 0;
            pthread_setschedparam(pthread_self(), SCHED_OTHER, &param);
            pthread_join(t, nullptr);
        }
        int64_t words[2] = {ok ? a.max_ns : -1, a.lost};
        ssize_t n = ::write(pipe_fd[1], words, sizeof words);
        std::_Exit(n == sizeof words ? 0 : 1);
    }
    ::close(pipe_fd[1]);
    int64_t words[2] = {-1, 0};
    ssize_t n = ::read(pipe_fd[0], words, sizeof words);
    ::close(pipe_fd[0]);
    ::waitpid(pid, nullptr, 0);
    FirstSecond r;
    if (n == sizeof words && words[0] >= 0) r = {words[0] / 1e3, static_cast<long>(words[1]), period_ns};
    return r;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char **argv) {
    std::string host = MALVIK_HOST_BINARY, lib;
    int runs = 15, cpu = 1;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--host" && i + 1 < argc) host = argv[++i];
        else if (a == "--lib" && i + 1 < argc) lib = argv[++i];
        else if (a == "--runs" && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
        else if (a == "--cpu" && i + 1 < argc) cpu = std::atoi(argv[++i]);
        else {
            std::fprintf(stderr, "usage: %s [--host PATH] [--lib PATH] [--runs N] [--cpu N]\n", argv[0]);
            return 2;
        }
    }
    std::filesystem::path dir = std::filesystem::temp_directory_path() / ("malvik_start_bench." + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::vector<double> plc, bare;
    long plc_lost = 0, bare_lost = 0;
    int plc_skips = 0, bare_skips = 0;
    int64_t period_ns = 0;
    for (int k = 0; k < runs; ++k) {
        std::string output;
        FirstSecond p = host_run(host, lib, cpu, dir, &output);
        if (p.max_us < 0) {
            std::printf("malvik_start_bench: skipped, the host did not run under --realtime --cpu %d:\n%s", cpu,
                        output.c_str());
            std::filesystem::remove_all(dir);
            return 0;
        }
        period_ns = p.period_ns;
        FirstSecond b = bare_run(cpu, period_ns);
        if (b.max_us < 0) {
            std::printf("malvik_start_bench: skipped, the bare loop could not take SCHED_FIFO and CPU %d\n", cpu);
            std::filesystem::remove_all(dir);
            return 0;
        }
        plc.push_back(p.max_us);
        bare.push_back(b.max_us);
        plc_lost += p.lost;
        bare_lost += b.lost;
        plc_skips += p.lost > 0;
        bare_skips += b.lost > 0;
    }
    std::filesystem::remove_all(dir);
    double plc_median = median(plc), bare_median = median(bare);
    std::printf("first second under --realtime --cpu %d, period %.1f ms, %d runs\n", cpu, period_ns / 1e6, runs);
    std::printf("  %-10s max latency median %9.1f us, largest %9.1f us, runs with a lost period %d (%ld lost)\n",
                "PLC", plc_median, *std::max_element(plc.begin(), plc.end()), plc_skips, plc_lost);
    std::printf("  %-10s max latency median %9.1f us, largest %9.1f us, runs with a lost period %d (%ld lost)\n",
                "bare loop", bare_median, *std::max_element(bare.begin(), bare.end()), bare_skips, bare_lost);
    std::printf("  ratio PLC / bare loop (medians) %.2f\n", bare_median > 0 ? plc_median / bare_median : 0.0);
    return 0;
}
