// Child process of the kill-and-restart test: loads the real library, makes
// the given state directory its working directory, starts the PLC and
// reports on standard output what the restore gave, then lets the PLC run
// and save until the parent kills it.
//
// Usage: malvik_retain_child <library> <state dir> <PLC_ID>
// Output lines: "start clk_last=<0|1> log1=<count> text=<level-1 record>",
// "first_cycle_seen=<0|1>", "running".
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "app/app.h"
#include "plc/dynlib.h"

int main(int argc, char **argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s <library> <state dir> <PLC_ID>\n", argv[0]);
        return 2;
    }
    std::string error;
    void *lib = dynlib::open(argv[1], &error);
    if (!lib) {
        std::fprintf(stderr, "cannot load %s: %s\n", argv[1], error.c_str());
        return 2;
    }
    auto start = MALVIK_EXPORT(lib, startPLC);
    auto log_count = MALVIK_EXPORT(lib, GetLogCount);
    auto log_message = MALVIK_EXPORT(lib, GetLogMessage);
    auto *prog = static_cast<VORNAK1 *>(dynlib::symbol(lib, "RES0__INSTANCE0"));
    auto **plc_id = static_cast<char **>(dynlib::symbol(lib, "PLC_ID"));
    if (!start || !log_count || !log_message || !prog || !plc_id) {
        std::fprintf(stderr, "%s lacks the runtime's exports\n", argv[1]);
        return 2;
    }
    std::error_code ec;
    std::filesystem::current_path(argv[2], ec);
    if (ec) {
        std::fprintf(stderr, "cannot enter %s\n", argv[2]);
        return 2;
    }
    *plc_id = argv[3];
    if (start(0, nullptr) != 0) {
        std::fprintf(stderr, "startPLC failed\n");
        return 1;
    }
    // Read before the first cycle (20 ms on): the restored value or the
    // initial one. A restored TRUE stays TRUE, so the read cannot race.
    int clk_last = __atomic_load_n(&prog->START_EDGE.CLK_LAST.value, __ATOMIC_RELAXED);
    uint32_t log1 = log_count(1);
    char text[128] = "";
    if (log1 > 0) {
        uint32_t tick = 0;
        int32_t sec = 0, nsec = 0;
        uint32_t n = log_message(1, 0, text, sizeof text - 1, &tick, &sec, &nsec);
        text[n < sizeof text ? n : sizeof text - 1] = '\0';
    }
    std::printf("start clk_last=%d log1=%u text=%s\n", clk_last, log1, text);
    std::fflush(stdout);
    // FIRST_CYCLE is TRUE for one 20 ms cycle at most: poll well inside it.
    int seen = 0;
    auto t0 = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - t0 < std::chrono::milliseconds(300)) {
        if (__atomic_load_n(&prog->FIRST_CYCLE.value, __ATOMIC_RELAXED)) seen = 1;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::printf("first_cycle_seen=%d\nrunning\n", seen);
    std::fflush(stdout);
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}
