// Cost of a retain save on the PLC thread, through the real library: the
// PLC thread cycles every millisecond, first with a save forced in every
// cycle (header, the retained value, CRC and hand-over to the worker),
// then with the usual save once a second; the difference of the mean
// execution times (the library's cycle statistics) is what a save costs
// the cycle, the forced run's worst cycle bounds a save's worst. The
// reference, measured in the same run, is a bare write over a file of the
// same size (open, write, close; no rename, no flush to the device).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "malvik.h"

namespace {

namespace fs = std::filesystem;

struct ScratchDir {
    fs::path old = fs::current_path();
    fs::path dir = fs::temp_directory_path() / ("malvik-bench-retain-" + std::to_string(std::random_device{}()));
    ScratchDir() {
        fs::create_directories(dir);
        fs::current_path(dir);
    }
    ~ScratchDir() {
        fs::current_path(old);
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

// Mean time of one bare write of size bytes over an existing file of that
// size (no truncation, which some file systems flush on close), over n.
double bare_write_ns(size_t size, int64_t n) {
    std::vector<uint8_t> bytes(size, 0x5A);
    if (std::FILE *f = std::fopen("reference_file", "wb")) {
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
    }
    auto t0 = std::chrono::steady_clock::now();
    for (int64_t i = 0; i < n; ++i) {
        std::FILE *f = std::fopen("reference_file", "r+b");
        if (!f) return 0;
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
    }
    return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() /
           static_cast<double>(n);
}

// Mean and worst execution time of the PLC's cycles over about ms.
void run_cycles(int ms, malvik_cycle_stats *out) {
    malvik_cycle_stats_reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    malvik_cycle_stats_read(out);
}

void BM_RetainSaveOnPlcThread(benchmark::State &state) {
    ScratchDir scratch;
    static char id[] = "0123456789ABCDEF0123456789ABCDEF";  // 16 identity bytes
    PLC_ID = id;
    common_ticktime__ = 1000000ull;  // 1 ms
    if (startPLC(0, nullptr) != 0) state.SkipWithError("startPLC failed");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the loop has begun
    if (retain_info.retained_size == 0) state.SkipWithError("nothing retained");
    const uint32_t size = retain_info.data_offset + retain_info.retained_size + 4;
    double save_ns = 0, worst_ns = 0, rounds = 0;
    for (auto _ : state) {
        malvik_cycle_stats forced{}, usual{};
        __atomic_store_n(&PLC_shutdown, 1, __ATOMIC_RELEASE);  // every cycle saves
        run_cycles(500, &forced);
        __atomic_store_n(&PLC_shutdown, 0, __ATOMIC_RELEASE);
        run_cycles(500, &usual);
        save_ns += static_cast<double>(forced.exec_time.mean_ns) - static_cast<double>(usual.exec_time.mean_ns);
        if (static_cast<double>(forced.exec_time.max_ns) > worst_ns) worst_ns = static_cast<double>(forced.exec_time.max_ns);
        rounds += 1;
    }
    stopPLC();  // lets the last save reach the disk before the reference runs
    save_ns = rounds > 0 ? save_ns / rounds : 0;
    const double ref_ns = bare_write_ns(size, 2000);
    state.counters["save_ns"] = save_ns;
    state.counters["worst_cycle_with_save_ns"] = worst_ns;
    state.counters["bare_write_ns"] = ref_ns;
    state.counters["save_per_bare_write"] = ref_ns > 0 ? save_ns / ref_ns : 0;
}
BENCHMARK(BM_RetainSaveOnPlcThread)->UseRealTime()->Iterations(3);

}  // namespace
