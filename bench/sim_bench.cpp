// malvik-sim's speed: one hour of virtual time of a program at its period
// (180,000 cycles at 20 ms), run by the simulation loop with a scenario's
// expectations checked every cycle, against the same library's __run
// called in a bare loop for as many cycles, in the same run.
//
//   malvik_sim_bench [LIBRARY]   (default: the built-in program's)
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "malvik.h"
#include "plc/dynlib.h"
#include "plc/plc_api.h"
#include "sim_run.h"

namespace {

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// __run called n times on this thread (the PLC thread waits for ever).
double bare_loop(const std::string &library, uint64_t n) {
    host::PlcApi api;
    std::string error;
    if (!host::load_plc_api(library, &api, &error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return -1;
    }
    auto run = MALVIK_EXPORT(api.library, __run);
    char id[] = "00";
    *api.PLC_ID = id;
    api.startPLC(0, nullptr);
    auto t0 = std::chrono::steady_clock::now();
    for (uint64_t i = 0; i < n; ++i) run();
    double s = seconds_since(t0);
    api.stopPLC();
    host::unload_plc_api(&api);
    return s;
}

}  // namespace

int main(int argc, char **argv) {
    std::string library = argc > 1 ? argv[1] : MALVIK_SIM_LIBRARY;
    const uint64_t cycles = 180000;
    auto scratch = std::filesystem::temp_directory_path() / "malvik-sim-bench.scenario";
    std::ofstream(scratch) << "at T#0s..T#1h expect FIRST_CYCLE = FALSE\n"
                              "at T#1s set IN_1 = TRUE\n"
                              "at T#1s..T#1h expect OUT_1 = TRUE\n";
    double best_bare = 1e9, best_sim = 1e9;
    for (int round = 0; round < 5; ++round) {
        double b = bare_loop(library, cycles);
        if (b < 0) return 1;
        sim::Options o;
        o.library = library;
        o.scenario = scratch.string();
        o.for_ns = 3600LL * 1000000000;
        auto t0 = std::chrono::steady_clock::now();
        sim::run(o);
        double s = seconds_since(t0);
        best_bare = std::min(best_bare, b);
        best_sim = std::min(best_sim, s);
    }
    std::filesystem::remove(scratch);
    std::printf("\nmalvik-sim, one hour of virtual time (%llu cycles), best of 5:\n",
                static_cast<unsigned long long>(cycles));
    std::printf("  simulation      %8.3f s  %10.0f cycles/s  (load, start, steps, expectations, stop included)\n",
                best_sim, cycles / best_sim);
    std::printf("  bare __run loop %8.3f s  %10.0f cycles/s\n", best_bare, cycles / best_bare);
    std::printf("  ratio simulation / bare loop: %.2fx (target at least 0.5x)\n", best_bare / best_sim);
    return 0;
}
