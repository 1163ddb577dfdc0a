// The cost of an append against the obvious simple design, in one run: the
// library's LogMessage beside a ring of the same record format guarded by
// one mutex per level (written here for the comparison; its readers would
// take the mutex too), and, when --baseline names another build of the
// library, that build's LogMessage. Printed: ns per append seen by each
// thread with 1 and 8 threads appending 32-byte messages to one level, and
// the append latency of a "PLC thread" (one append every few microseconds)
// while 8 host threads append flat out: p50, p99, p99.9. Ratios are against
// the mutex ring of the same run. Linux only (the baseline is loaded with
// dlopen). Options for Google Benchmark programs are ignored.
//
// At one thread it also times two builds of the library made for this
// benchmark with ordering points of the append left out (unsound with
// several writers): without the span slot's claim, and with only the
// reservation; each a locked instruction fewer than the one before.
//
//   malvik_bench_log_cost [--seconds S] [--baseline path/to/libmalvik.so]
//
// MALVIK_BENCH_LOG_BASELINE names the baseline when --baseline does not
// (so scripts/bench.sh can pass one).
#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "malvik.h"

namespace {

using clock_type = std::chrono::steady_clock;
using append_fn = int (*)(uint8_t, const char *, uint32_t);

constexpr char MESSAGE[33] = "0123456789abcdef0123456789abcdef";
constexpr uint8_t LEVEL = 2;

// ---- The reference: one mutex per level around reservation and copy ----
namespace mutex_ring {
constexpr uint32_t RING = 16384, TRAILER = 20;
std::mutex locks[4];
uint64_t cursors[4];  // low 32 bits offset, high 32 bits count, as the library's
uint8_t rings[4][RING];

void put(uint8_t level, uint32_t pos, const void *from, uint32_t n) {
    const auto *src = static_cast<const uint8_t *>(from);
    uint32_t first = std::min(n, RING - pos);
    std::memcpy(&rings[level][pos], src, first);
    std::memcpy(&rings[level][0], src + first, n - first);
}

int append(uint8_t level, const char *message, uint32_t size) {
    if (level >= 4 || size > RING - TRAILER - 1) return 0;
    TimeSpec now;
    PLC_GetTime(&now);
    uint32_t trailer[5] = {0, size, __atomic_load_n(&__tick, __ATOMIC_ACQUIRE), static_cast<uint32_t>(now.tv_sec),
                           static_cast<uint32_t>(now.tv_nsec)};
    std::lock_guard<std::mutex> lk(locks[level]);
    uint64_t c = cursors[level];
    uint32_t offset = static_cast<uint32_t>(c), count = static_cast<uint32_t>(c >> 32);
    trailer[0] = count;
    put(level, offset, message, size);
    put(level, (offset + size) % RING, trailer, TRAILER);
    cursors[level] = uint64_t{count + 1} << 32 | ((offset + size + TRAILER) % RING);
    return 1;
}
}  // namespace mutex_ring

struct Candidate {
    std::string name;
    append_fn append;
};

// ns per append seen by one thread, averaged over `threads` threads that
// append flat out for `seconds`.
double per_append_ns(append_fn append, int threads, double seconds) {
    std::atomic<bool> go{false}, stop{false};
    std::vector<double> ns(static_cast<size_t>(threads));
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            while (!go.load()) std::this_thread::yield();
            uint64_t n = 0;
            auto start = clock_type::now();
            while (!stop.load(std::memory_order_relaxed)) {
                for (int i = 0; i < 64; ++i) append(LEVEL, MESSAGE, 32);
                n += 64;
            }
            ns[static_cast<size_t>(t)] =
                std::chrono::duration<double, std::nano>(clock_type::now() - start).count() / static_cast<double>(n);
        });
    go.store(true);
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop.store(true);
    for (auto &t : pool) t.join();
    double sum = 0;
    for (double v : ns) sum += v;
    return sum / threads;
}

struct Tail {
    double p50, p99, p999;
};

// Latency of the PLC thread's appends (one every ~5 us) while `hosts`
// threads append flat out to the same level.
Tail plc_latency(append_fn append, int hosts, double seconds) {
    std::atomic<bool> stop{false};
    std::vector<std::thread> pool;
    for (int t = 0; t < hosts; ++t)
        pool.emplace_back([&] {
            while (!stop.load(std::memory_order_relaxed)) append(LEVEL, MESSAGE, 32);
        });
    std::vector<double> lat;
    lat.reserve(1 << 20);
    auto end = clock_type::now() + std::chrono::duration<double>(seconds);
    while (clock_type::now() < end && lat.size() < (1u << 20)) {
        auto a = clock_type::now();
        append(LEVEL, MESSAGE, 32);
        auto b = clock_type::now();
        lat.push_back(std::chrono::duration<double, std::nano>(b - a).count());
        while (clock_type::now() - b < std::chrono::microseconds(5)) {
        }
    }
    stop.store(true);
    for (auto &t : pool) t.join();
    std::sort(lat.begin(), lat.end());
    auto at = [&](double q) { return lat[std::min(lat.size() - 1, static_cast<size_t>(q * lat.size()))]; };
    return {at(0.50), at(0.99), at(0.999)};
}

}  // namespace

int main(int argc, char **argv) {
    double seconds = 2.0;
    const char *baseline = std::getenv("MALVIK_BENCH_LOG_BASELINE");
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--seconds") && i + 1 < argc)
            seconds = std::atof(argv[++i]);
        else if (!std::strcmp(argv[i], "--baseline") && i + 1 < argc)
            baseline = argv[++i];
        else if (std::strncmp(argv[i], "--benchmark", 11) != 0) {  // scripts/bench.sh passes those to all
            std::fprintf(stderr, "usage: %s [--seconds S] [--baseline libmalvik.so]\n", argv[0]);
            return 2;
        }
    }
    std::vector<Candidate> cands = {{"mutex ring", mutex_ring::append}, {"LogMessage", LogMessage}};
    if (baseline) {
        void *h = dlopen(baseline, RTLD_NOW | RTLD_LOCAL);
        void *sym = h ? dlsym(h, "LogMessage") : nullptr;
        if (!sym) {
            std::fprintf(stderr, "cannot load LogMessage from %s: %s\n", baseline, dlerror());
            return 1;
        }
        cands.push_back({"baseline", reinterpret_cast<append_fn>(sym)});
    }

    std::vector<Candidate> ablated;
    auto load = [](const char *path) -> append_fn {
        void *h = path ? dlopen(path, RTLD_NOW | RTLD_LOCAL) : nullptr;
        return h ? reinterpret_cast<append_fn>(dlsym(h, "LogMessage")) : nullptr;
    };
#ifdef MALVIK_LOG_ABLATE1
    if (append_fn f = load(MALVIK_LOG_ABLATE1)) ablated.push_back({"no claim", f});
#endif
#ifdef MALVIK_LOG_ABLATE2
    if (append_fn f = load(MALVIK_LOG_ABLATE2)) ablated.push_back({"only resv.", f});
#endif

    std::printf("append of a 32-byte message, ns per call per thread (ratio to the mutex ring)\n");
    for (int threads : {1, 8}) {
        double ref = 0;
        std::vector<Candidate> all = cands;
        if (threads == 1) all.insert(all.end(), ablated.begin(), ablated.end());
        for (auto &c : all) {
            double ns = per_append_ns(c.append, threads, seconds);
            if (ref == 0) ref = ns;
            std::printf("  threads %d  %-11s %8.1f ns  %5.2fx\n", threads, c.name.c_str(), ns, ns / ref);
        }
    }
    std::printf("PLC thread append latency under 8 host writers, ns (p99 ratio to the mutex ring)\n");
    double ref99 = 0;
    for (auto &c : cands) {
        Tail t = plc_latency(c.append, 8, seconds);
        if (ref99 == 0) ref99 = t.p99;
        std::printf("  %-11s p50 %8.0f  p99 %8.0f  p99.9 %8.0f  %5.2fx\n", c.name.c_str(), t.p50, t.p99, t.p999,
                    t.p99 / ref99);
    }
    return 0;
}
