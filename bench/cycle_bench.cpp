// malvik_cycle_bench: how punctual and how cheap the PLC cycle is, each
// figure as a ratio against a reference measured in the same run on the
// same machine:
//   - wake-up latency p50/p99/p99.9 and jitter of the PLC thread against a
//     bare periodic loop (clock_nanosleep to absolute deadlines, 1 ns timer
//     slack) running at the same time, at 20 ms and at 1 ms;
//   - the cost of __run, debugging off and with every row traced and forced,
//     against the least a cycle must do (an 80-byte copy and one release);
//   - the cost the cycle statistics add to each cycle;
//   - the debug hand-over (the cycle's release, the host's GetDebugData
//     waking) against a bare semaphore hand-over between two threads;
//   - the PLC's cycle time p99 with 2 and 8 host threads hammering the debug
//     section, the Python lock and the sample hand-over, against idle.
// Linux only. Usage: malvik_cycle_bench [--seconds S] [--cpu N] [--realtime] [--quick]
#include <pthread.h>
#include <sched.h>
#include <semaphore.h>
#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "malvik.h"
#include "plc_stats.h"

// The statistics module compiled once more into this program under other
// names (see CMakeLists.txt), so its per-cycle cost can be timed alone.
void bench_plc_stats_begin();
void bench_plc_stats_cycle(int64_t woke_ns, int64_t done_ns, bool timed);
void bench_plc_stats_armed(int64_t first_due_ns, int64_t period_ns);

namespace {

constexpr int64_t kMs = 1000000;

int64_t now_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

struct Options {
    double seconds = 10;  // per wake-latency run
    int cpu = -1;
    int fifo = 0;  // SCHED_FIFO priority for every thread of the run; 0: normal
    bool quick = false;
} opt;

int unmet = 0;  // targets not met

void report(const std::string &what, double plc, double reference, double target, const char *unit) {
    double ratio = reference > 0 ? plc / reference : 0;
    if (target > 0 && ratio > target) ++unmet;
    std::printf("  %-48s %10.1f %s  vs %10.1f %s   ratio %5.2f", what.c_str(), plc, unit, reference, unit, ratio);
    if (target > 0) std::printf("   target <= %.2f %s", target, ratio <= target ? "met" : "NOT MET");
    std::printf("\n");
    std::fflush(stdout);
}

void report_abs(const std::string &what, double value, double limit, const char *unit) {
    std::printf("  %-48s %10.1f %s", what.c_str(), value, unit);
    if (limit > 0) std::printf("   target <= %.0f %s %s", limit, unit, value <= limit ? "met" : "NOT MET");
    std::printf("\n");
    std::fflush(stdout);
    if (limit > 0 && value > limit) ++unmet;
}

// Keeps this thread and every thread it starts from now on (the PLC thread
// included) on the chosen CPU.
void pin_if_asked() {
    if (opt.cpu < 0) return;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(opt.cpu, &set);
    if (pthread_setaffinity_np(pthread_self(), sizeof set, &set) != 0) {
        std::fprintf(stderr, "cannot pin to CPU %d\n", opt.cpu);
        std::exit(2);
    }
}

// With --realtime, this thread and every thread it starts from now on (the
// PLC thread included) run SCHED_FIFO: the same scheduling for the PLC and
// the references, and out of reach of the machine's other load.
void realtime_if_asked() {
    if (opt.fifo <= 0) return;
    sched_param p{};
    p.sched_priority = opt.fifo;
    if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &p) != 0) {
        std::fprintf(stderr, "SCHED_FIFO not permitted (needs root or CAP_SYS_NICE)\n");
        std::exit(2);
    }
}

// Host threads of the load runs keep normal scheduling, as malvik-host's do.
void normal_scheduling() {
    sched_param p{};
    pthread_setschedparam(pthread_self(), SCHED_OTHER, &p);
}

// ---- Wake-up latency: the PLC thread and a bare loop side by side ----

void bare_loop(int64_t period_ns, std::atomic<bool> *stop, malvik_duration_stats *out) {
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    // Half a period out of phase with the PLC, so that the two never wake
    // at the same moment (which matters most when both share one CPU).
    timespec due;
    clock_gettime(CLOCK_MONOTONIC, &due);
    int64_t due_ns = int64_t(due.tv_sec) * 1000000000 + due.tv_nsec + period_ns + period_ns / 2;
    while (!stop->load(std::memory_order_relaxed)) {
        due.tv_sec = due_ns / 1000000000;
        due.tv_nsec = due_ns % 1000000000;
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, nullptr) == EINTR) {
        }
        int64_t late = now_ns() - due_ns;
        plc_stats_add(out, uint64_t(late > 0 ? late : 0));
        due_ns += period_ns;
        // A late wake-up skips the deadlines it missed, as the PLC's timer does.
        int64_t now = now_ns();
        if (now > due_ns) due_ns += (now - due_ns) / period_ns * period_ns + period_ns;
    }
}

void wake_latency(int64_t period_ns, double seconds) {
    common_ticktime__ = uint64_t(period_ns);
    std::atomic<bool> stop{false};
    malvik_duration_stats bare{};
    if (startPLC(0, nullptr) != 0) {
        std::fprintf(stderr, "startPLC failed\n");
        std::exit(1);
    }
    std::thread reference(bare_loop, period_ns, &stop, &bare);
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    reference.join();
    stopPLC();
    malvik_cycle_stats s;
    malvik_cycle_stats_read(&s);
    const malvik_duration_stats &plc = s.wake_latency;
    char label[96];
    double period_ms = double(period_ns) / kMs;
    std::printf("wake-up latency at %.0f ms (%llu PLC cycles, %llu bare; us):\n", period_ms,
                (unsigned long long)plc.count, (unsigned long long)bare.count);
    struct Q {
        const char *name;
        double q, target;
    } qs[] = {{"p50", 0.5, 1.1}, {"p99", 0.99, 1.1}, {"p99.9", 0.999, 0}};
    for (const Q &q : qs) {
        std::snprintf(label, sizeof label, "wake latency %s, %.0f ms period", q.name, period_ms);
        report(label, malvik_stats_percentile(&plc, q.q) / 1e3, malvik_stats_percentile(&bare, q.q) / 1e3, q.target,
               "us");
    }
    // Jitter: the spread of the wake-up times around the period, p99 - p1.
    auto spread = [](const malvik_duration_stats &d) {
        return double(malvik_stats_percentile(&d, 0.99) - malvik_stats_percentile(&d, 0.01)) / 1e3;
    };
    std::snprintf(label, sizeof label, "period jitter (p99 - p1), %.0f ms period", period_ms);
    report(label, spread(plc), spread(bare), 0, "us");
    std::snprintf(label, sizeof label, "overruns / lost expiries, %.0f ms period", period_ms);
    std::printf("  %-48s %llu / %llu\n", label, (unsigned long long)s.overruns, (unsigned long long)s.lost_expiries);
}

// ---- Cycle cost ----

// Median over batches of the cost of one call of fn, in ns.
template <typename F>
double cost_ns(F &&fn, int batches = 301, int per_batch = 2000) {
    std::vector<double> costs;
    for (int i = 0; i < 20 * per_batch; ++i) fn();  // warm up
    for (int b = 0; b < batches; ++b) {
        int64_t t0 = now_ns();
        for (int i = 0; i < per_batch; ++i) fn();
        costs.push_back(double(now_ns() - t0) / per_batch);
    }
    std::nth_element(costs.begin(), costs.begin() + costs.size() / 2, costs.end());
    return costs[costs.size() / 2];
}

void cycle_cost() {
    // A PLC whose timer never expires during the measurement: this thread
    // runs the cycles itself.
    common_ticktime__ = 3600000ull * kMs;
    if (startPLC(0, nullptr) != 0) std::exit(1);
    alignas(64) static uint8_t src[80], dst[80];
    sem_t sem;
    sem_init(&sem, 0, 0);
    double minimum = cost_ns([&] {
        std::memcpy(dst, src, sizeof dst);
        asm volatile("" ::"r"(dst) : "memory");
        sem_post(&sem);
    });
    sem_destroy(&sem);
    std::printf("cycle cost (ns; the minimum is an 80-byte copy plus one semaphore release):\n");
    double off = cost_ns([] { __run(); });
    report("__run, debugging off", off, minimum, 0, "ns");
    report_abs("__run, debugging off (absolute)", off, 150, "ns");
    // Every row traced and forced (to zero).
    suspendDebug(0);
    uint8_t zero[128] = {0};
    static size_t rows = 0;
    __for_each_variable_do([](const VarRow *) { ++rows; });
    for (size_t r = 0; r < rows; ++r) RegisterDebugVariable(int32_t(r), zero);
    resumeDebug();
    // The host releases every sample at once, so each cycle builds one.
    double traced = cost_ns([] {
        __run();
        FreeDebugData();
    });
    double release = cost_ns([] { FreeDebugData(); });
    report("__run, all rows traced and forced", traced - release, minimum, 0, "ns");
    report_abs("__run, all rows traced and forced (absolute)", traced - release, 200, "ns");
    std::printf("  (%zu rows; FreeDebugData's own %.1f ns taken off)\n", rows, release);
    ResetDebugVariables();
    suspendDebug(1);
    stopPLC();

    // What the statistics add to a cycle: two clock reads and the update.
    bench_plc_stats_armed(now_ns(), kMs);
    bench_plc_stats_begin();
    double stats = cost_ns([] {
        int64_t woke = now_ns();
        bench_plc_stats_cycle(woke, now_ns(), true);
    });
    report_abs("cycle statistics per cycle (2 clock reads + update)", stats, 50, "ns");
}

// ---- Hand-over: release on one thread, the blocked waiter wakes ----

// Median time from a release to the blocked waiter running, for the debug
// hand-over and for a bare semaphore. One waiter thread takes both in turn,
// so both meet the same CPU and the same machine; the releasing thread
// gives it time to block before each release.
void handover() {
    int rounds = opt.quick ? 300 : 2000;
    common_ticktime__ = 3600000ull * kMs;
    if (startPLC(0, nullptr) != 0) std::exit(1);
    sem_t sem;
    sem_init(&sem, 0, 0);
    std::atomic<int64_t> released_at{0};
    std::atomic<int> done{0};
    std::vector<double> bare, plc;
    std::thread waiter([&] {
        uint32_t tick;
        for (int i = 0; i < 2 * rounds; ++i) {
            bool ok = i % 2 == 0 ? sem_wait(&sem) == 0 : WaitDebugData(&tick) == 0;
            int64_t t = now_ns();
            if (!ok) break;
            (i % 2 == 0 ? bare : plc).push_back(double(t - released_at.load(std::memory_order_acquire)));
            done.store(i + 1, std::memory_order_release);
        }
    });
    for (int i = 0; i < 2 * rounds; ++i) {
        std::this_thread::sleep_for(std::chrono::microseconds(300));
        released_at.store(now_ns(), std::memory_order_release);
        if (i % 2 == 0) sem_post(&sem);
        else InitiateDebugTransfer();
        while (done.load(std::memory_order_acquire) != i + 1) std::this_thread::yield();
    }
    waiter.join();
    sem_destroy(&sem);
    stopPLC();
    auto median = [](std::vector<double> &v) {
        std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
        return v[v.size() / 2];
    };
    std::printf("debug hand-over (ns, median of %d):\n", rounds);
    report("InitiateDebugTransfer -> WaitDebugData wakes", median(plc), median(bare), 1.2, "ns");
}

// ---- The cycle under host semaphore load ----

// The PLC at 1 ms with debugging on and a host debug thread taking every
// sample, as a host runs it; plus `threads` host threads hammering the
// debug section, the Python lock and the sample hand-over.
double loaded_cycle_p99(int threads, double seconds, uint64_t *cycles) {
    common_ticktime__ = uint64_t(kMs);
    if (startPLC(0, nullptr) != 0) std::exit(1);
    resumeDebug();
    std::atomic<bool> stop{false};
    std::vector<std::thread> host;
    host.emplace_back([&stop] {  // the debug thread
        normal_scheduling();
        uint32_t tick, size;
        void *buffer;
        while (!stop.load(std::memory_order_relaxed))
            if (GetDebugData(&tick, &size, &buffer) == 0) FreeDebugData();
    });
    for (int i = 0; i < threads; ++i) {
        host.emplace_back([i, &stop] {
            normal_scheduling();
            uint32_t tick, size;
            void *buffer;
            while (!stop.load(std::memory_order_relaxed)) {
                switch (i % 3) {
                case 0:
                    suspendDebug(0);
                    resumeDebug();
                    break;
                case 1:
                    LockPython();
                    UnLockPython();
                    break;
                default:
                    if (GetDebugData(&tick, &size, &buffer) == 0) FreeDebugData();
                }
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    malvik_cycle_stats_reset();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    malvik_cycle_stats s;
    malvik_cycle_stats_read(&s);
    stop = true;
    stopPLC();  // releases the threads blocked in GetDebugData
    for (auto &t : host) t.join();
    suspendDebug(1);
    *cycles = s.exec_time.count;
    return double(malvik_stats_percentile(&s.exec_time, 0.99));
}

void under_load() {
    double seconds = opt.quick ? 1 : 4;
    uint64_t n0, n2, n8;
    double idle = loaded_cycle_p99(0, seconds, &n0);
    double two = loaded_cycle_p99(2, seconds, &n2);
    double eight = loaded_cycle_p99(8, seconds, &n8);
    std::printf("PLC cycle time p99 under host semaphore load at 1 ms (ns; %llu/%llu/%llu cycles):\n",
                (unsigned long long)n0, (unsigned long long)n2, (unsigned long long)n8);
    report("cycle p99, 2 host threads vs idle", two, idle, 2.0, "ns");
    report("cycle p99, 8 host threads vs idle", eight, idle, 2.0, "ns");
}

}  // namespace

int main(int argc, char **argv) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--seconds" && i + 1 < argc) opt.seconds = std::atof(argv[++i]);
        else if (a == "--cpu" && i + 1 < argc) opt.cpu = std::atoi(argv[++i]);
        else if (a == "--quick") opt.quick = true;
        else if (a == "--realtime") opt.fifo = 50;
        else {
            std::fprintf(stderr, "usage: %s [--seconds S] [--cpu N] [--realtime] [--quick]\n", argv[0]);
            return 2;
        }
    }
    if (opt.quick) opt.seconds = 1;
    // The retain files of the runs go to a scratch directory.
    char dir[] = "/tmp/malvik-bench-XXXXXX";
    if (!mkdtemp(dir) || chdir(dir) != 0) return 1;
    pin_if_asked();
    realtime_if_asked();
    std::printf("malvik_cycle_bench: %s%s, %s scheduling\n", opt.cpu >= 0 ? "pinned to CPU " : "not pinned",
                opt.cpu >= 0 ? std::to_string(opt.cpu).c_str() : "", opt.fifo > 0 ? "SCHED_FIFO" : "normal");
    cycle_cost();
    handover();
    under_load();
    wake_latency(20 * kMs, opt.seconds);
    wake_latency(kMs, opt.seconds);
    std::printf("%d target(s) not met\n", unmet);
    std::string cleanup = std::string("rm -rf ") + dir;
    if (std::system(cleanup.c_str()) != 0) return 1;
    return 0;
}
