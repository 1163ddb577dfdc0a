// Benchmarks of the log rings through the real library: appending a 32-byte
// message alone and with several threads on one level (per call and per
// thread, against the bare reservation and copy), and looking up the newest
// and the oldest record still in a full ring.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstring>

#include "malvik.h"

namespace {

constexpr char MESSAGE[33] = "0123456789abcdef0123456789abcdef";

// Each thread times its own loop: ns_per_call is the time per call seen by
// one thread, averaged over the threads (with several threads the calls
// overlap, so the total rate is threads / ns_per_call).
template <typename Op>
void per_thread(benchmark::State &state, Op op) {
    auto start = std::chrono::steady_clock::now();
    for (auto _ : state) op();
    double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    state.counters["ns_per_call"] =
        benchmark::Counter(ns / static_cast<double>(state.iterations()), benchmark::Counter::kAvgThreads);
    state.SetItemsProcessed(state.iterations());
}

void BM_LogMessage32(benchmark::State &state) {
    if (state.thread_index() == 0) ResetLogCount();
    per_thread(state, [] { benchmark::DoNotOptimize(LogMessage(2, MESSAGE, 32)); });
}
BENCHMARK(BM_LogMessage32)->Threads(1)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();

// The reference: what every append must do anyway, the reservation by
// AtomicCompareExchange64 on one shared cursor, and the copy of 32 bytes.
int64_t reference_cursor;
char reference_ring[8][64];
void BM_ReserveAndCopy32(benchmark::State &state) {
    char *to = reference_ring[state.thread_index() % 8];
    per_thread(state, [to] {
        int64_t seen = __atomic_load_n(&reference_cursor, __ATOMIC_ACQUIRE), old;
        while ((old = AtomicCompareExchange64(&reference_cursor, seen, seen + 52)) != seen) seen = old;
        std::memcpy(to, MESSAGE, 32);
        benchmark::DoNotOptimize(to);
    });
}
BENCHMARK(BM_ReserveAndCopy32)->Threads(1)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();

// Fills level 3 far past one ring of 32-byte records; gives the oldest
// number still found.
uint32_t fill_level3() {
    ResetLogCount();
    for (int i = 0; i < 1000; ++i) LogMessage(3, MESSAGE, 32);
    uint32_t oldest = GetLogCount(3) - 1;
    char buf[64];
    uint32_t tick;
    int32_t sec, nsec;
    while (oldest > 0 && GetLogMessage(3, oldest - 1, buf, sizeof buf, &tick, &sec, &nsec) == 32) --oldest;
    return oldest;
}

void lookup(benchmark::State &state, uint32_t index) {
    char buf[64];
    uint32_t tick;
    int32_t sec, nsec;
    for (auto _ : state) {
        uint32_t n = GetLogMessage(3, index, buf, sizeof buf, &tick, &sec, &nsec);
        if (n != 32) state.SkipWithError("record not found");
        benchmark::DoNotOptimize(buf);
    }
}

void BM_GetLogMessageNewest(benchmark::State &state) {
    fill_level3();
    lookup(state, GetLogCount(3) - 1);
}
BENCHMARK(BM_GetLogMessageNewest);

void BM_GetLogMessageOldest(benchmark::State &state) {
    uint32_t oldest = fill_level3();
    state.counters["records_walked"] = GetLogCount(3) - oldest;
    lookup(state, oldest);
}
BENCHMARK(BM_GetLogMessageOldest);

}  // namespace
