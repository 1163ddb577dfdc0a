// Cost of a retain save on the PLC thread, through the real library: the
// three steps of one save (header, the retained value, CRC and hand-over)
// as the cycle calls them, with a save forced in every call. The reference,
// measured in the same run, is a bare write over a file of the same size
// (open, write, close; no rename, no flush to the device).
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

void BM_RetainSaveOnPlcThread(benchmark::State &state) {
    ScratchDir scratch;
    static char id[] = "0123456789ABCDEF0123456789ABCDEF";  // 16 identity bytes
    PLC_ID = id;
    // A started PLC whose timer does not expire meanwhile: its thread's loop
    // runs, so saves are stored in the background as in every cycle, and
    // this thread makes the saves in its place.
    common_ticktime__ = 3600ull * 1000000000ull;
    if (startPLC(0, nullptr) != 0) state.SkipWithError("startPLC failed");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the loop has begun
    config_init__();  // marks the retained rows
    InitRetain();
    CheckRetainBuffer();
    if (retain_info.retained_size == 0) state.SkipWithError("nothing retained");
    const uint32_t size = retain_info.data_offset + retain_info.retained_size + 4;
    std::vector<uint8_t> values(retain_info.retained_size, 1);
    __atomic_store_n(&PLC_shutdown, 1, __ATOMIC_RELEASE);  // every call saves
    double total_ns = 0, worst_ns = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        InValidateRetainBuffer();
        Retain(0, static_cast<uint32_t>(values.size()), values.data());
        ValidateRetainBuffer();
        double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
        total_ns += ns;
        if (ns > worst_ns) worst_ns = ns;
    }
    __atomic_store_n(&PLC_shutdown, 0, __ATOMIC_RELEASE);
    stopPLC();  // lets the last save reach the disk before the reference runs
    const double save_ns = state.iterations() ? total_ns / static_cast<double>(state.iterations()) : 0;
    const double ref_ns = bare_write_ns(size, 2000);
    state.counters["save_ns"] = save_ns;
    state.counters["worst_save_ns"] = worst_ns;
    state.counters["bare_write_ns"] = ref_ns;
    state.counters["save_per_bare_write"] = ref_ns > 0 ? save_ns / ref_ns : 0;
}
BENCHMARK(BM_RetainSaveOnPlcThread)->UseRealTime()->MinTime(2.0);

}  // namespace
