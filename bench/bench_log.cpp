// Benchmarks of the log rings through the real library: appending a 32-byte
// message alone and with several threads on one level, and looking up the
// newest and the oldest record still in a full ring.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "malvik.h"

namespace {

constexpr char MESSAGE[33] = "0123456789abcdef0123456789abcdef";

void BM_LogMessage32(benchmark::State &state) {
    if (state.thread_index() == 0) ResetLogCount();
    for (auto _ : state) benchmark::DoNotOptimize(LogMessage(2, MESSAGE, 32));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogMessage32)->Threads(1)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();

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
