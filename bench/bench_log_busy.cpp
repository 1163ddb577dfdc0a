// Lookups while writers are busy, through the real library: host threads
// append 32-byte messages flat out to one level while the benchmark thread
// looks up the record 100 numbers behind the newest. Printed per run: the
// share of lookups that found the record (found_pct; target at least 99.9
// with 8 writers), lookups that returned wrong bytes (wrong; must be 0),
// lookups refused although the record was still in the ring when the call
// returned (refused_pct; the rest of the misses are records the writers
// pushed out of the ring while the reader was descheduled), and the time per
// lookup. writers:0 is the reference: the same lookup with
// no writer running.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "malvik.h"

namespace {

constexpr uint8_t LEVEL = 2;
constexpr uint32_t BACK = 100;
constexpr uint32_t RING_RECORDS = 314;  // 32-byte records behind the newest still in the ring

// A 32-byte message: writer, sequence number, and bytes that follow from both.
void fill(char *m, uint32_t writer, uint32_t seq) {
    std::memcpy(m, &seq, 4);
    m[4] = static_cast<char>(writer);
    for (uint32_t i = 5; i < 32; ++i) m[i] = static_cast<char>(writer * 41 + seq * 7 + i);
}
bool intact(const char *m, uint32_t size) {
    if (size != 32) return false;
    uint32_t seq;
    std::memcpy(&seq, m, 4);
    uint32_t writer = static_cast<uint8_t>(m[4]);
    for (uint32_t i = 5; i < 32; ++i)
        if (m[i] != static_cast<char>(writer * 41 + seq * 7 + i)) return false;
    return true;
}

void BM_LookupBehindBusyWriters(benchmark::State &state) {
    const uint32_t writers = static_cast<uint32_t>(state.range(0));
    ResetLogCount();
    char m[32];
    for (uint32_t i = 0; i < 400; ++i) {
        fill(m, 99, i);
        LogMessage(LEVEL, m, 32);
    }
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> appended{0};
    std::vector<std::thread> threads;
    for (uint32_t w = 0; w < writers; ++w)
        threads.emplace_back([&stop, &appended, w] {
            char msg[32];
            uint64_t n = 0;
            for (uint32_t seq = 0; !stop.load(std::memory_order_relaxed); ++seq, ++n) {
                fill(msg, w, seq);
                LogMessage(LEVEL, msg, 32);
            }
            appended.fetch_add(n);
        });

    uint64_t found = 0, wrong = 0, gone = 0;
    char buf[64];
    uint32_t tick;
    int32_t sec, nsec;
    for (auto _ : state) {
        uint32_t index = GetLogCount(LEVEL) - 1 - BACK;
        uint32_t size = GetLogMessage(LEVEL, index, buf, sizeof buf, &tick, &sec, &nsec);
        if (size != 0)
            ++(intact(buf, size) ? found : wrong);
        else if (GetLogCount(LEVEL) - 1 - index > RING_RECORDS)
            ++gone;  // the writers pushed it out of the ring meanwhile
    }
    stop.store(true);
    for (auto &t : threads) t.join();

    double lookups = static_cast<double>(state.iterations());
    state.counters["found_pct"] = 100.0 * static_cast<double>(found) / lookups;
    state.counters["wrong"] = static_cast<double>(wrong);
    // Lookups that failed although the record was still in the ring after the call.
    state.counters["refused_pct"] = 100.0 * static_cast<double>(state.iterations() - found - wrong - gone) / lookups;
    state.counters["appends_per_s"] =
        benchmark::Counter(static_cast<double>(appended.load()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LookupBehindBusyWriters)->ArgName("writers")->Arg(0)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Arg(24)->Arg(64)->Arg(72)->Arg(128)->UseRealTime()
    ->MinTime(0.5);

}  // namespace
