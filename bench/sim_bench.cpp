// malvik-sim's speed: one hour of virtual time of a program at its period
// (180,000 cycles at 20 ms), run by the simulation loop with a scenario's
// expectations checked every cycle, against the same library's __run
// called in a bare loop for as many cycles, in the same run.
//
//   malvik_sim_bench [LIBRARY]   (the conveyor example's, as scripts/bench.sh
//                                builds it; default: the built-in program's)
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "child_process.h"
#include "malvik.h"
#include "plc/dynlib.h"
#include "plc/plc_api.h"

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
    std::string library = std::filesystem::absolute(argc > 1 ? argv[1] : MALVIK_SIM_LIBRARY).string();
    // The bare loop's retain files go to a scratch directory, not here.
    auto work = std::filesystem::temp_directory_path() / ("malvik-sim-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(work);
    std::filesystem::current_path(work);
    const uint64_t cycles = 180000;
    auto scratch = std::filesystem::temp_directory_path() / "malvik-sim-bench.scenario";
    // Expectations checked in every cycle of the hour: one on a variable
    // every program has (the first row, whatever it is) through a set, and
    // none that could fail.
    std::ofstream(scratch) << (argc > 1 ? "at T#1s..T#1h expect START_PB <> TRUE\n"
                                          "at T#0s..T#1h expect MOTOR = FALSE\n"
                                        : "at T#100ms..T#1h expect FIRST_CYCLE = FALSE\n"
                                          "at T#1s set IN_1 = TRUE\n"
                                          "at T#1s..T#1h expect OUT_1 = TRUE\n");
    double best_bare = 1e9, best_sim = 1e9;
    for (int round = 0; round < 5; ++round) {
        double b = bare_loop(library, cycles);
        if (b < 0) return 1;
        // The malvik-sim command as a user runs it, start to exit.
        auto t0 = std::chrono::steady_clock::now();
        test_support::Child sim(MALVIK_SIM_BINARY, {library, "--scenario", scratch.string(), "--for", "T#1h"},
                                "/dev/null", "/dev/null");
        if (sim.wait(120).code != 0) {
            std::fprintf(stderr, "malvik-sim failed\n");
            return 1;
        }
        double s = seconds_since(t0);
        best_bare = std::min(best_bare, b);
        best_sim = std::min(best_sim, s);
    }
    std::filesystem::remove(scratch);
    std::filesystem::current_path(std::filesystem::temp_directory_path());
    std::filesystem::remove_all(work);
    std::printf("\nmalvik-sim, one hour of virtual time (%llu cycles), best of 5:\n",
                static_cast<unsigned long long>(cycles));
    std::printf("  simulation      %8.3f s  %10.0f cycles/s  (the malvik-sim command, start to exit)\n",
                best_sim, cycles / best_sim);
    std::printf("  bare __run loop %8.3f s  %10.0f cycles/s\n", best_bare, cycles / best_bare);
    std::printf("  ratio simulation / bare loop: %.2fx (target at least 0.5x)\n", best_bare / best_sim);
    return 0;
}
