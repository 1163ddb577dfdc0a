// Program swap downtime: malvik-host running the built-in program swaps to
// the same build twenty times (SIGUSR1); each swap's time without a cycle,
// from the old program's last cycle to the new program's first, is read
// from the host's line and printed as a ratio to the cycle period (target:
// at most 3 periods at 20 ms).
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>
#include <algorithm>

#include "child_process.h"
#include "file_text.h"

int main() {
    namespace fs = std::filesystem;
    fs::path dir = fs::temp_directory_path() / ("malvik-swap-bench-" + std::to_string(getpid()));
    fs::create_directories(dir / "state");
    fs::path err = dir / "err.txt";
    test_support::Child host(MALVIK_HOST_BINARY,
                             {"--lib", MALVIK_LIBRARY, "--view", "none", "--no-python", "--state-dir",
                              (dir / "state").string(), "--duration", "60"},
                             err, err);
    auto wait_for = [&](const std::string &text) {
        for (int i = 0; i < 500; ++i) {
            if (test_support::read_text(err).find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    };
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const int swaps = 20;
    for (int i = 1; i <= swaps; ++i) {
        host.signal(SIGUSR1);
        if (!wait_for("swap " + std::to_string(i) + " done")) {
            std::fprintf(stderr, "swap %d did not finish:\n%s\n", i, test_support::read_text(err).c_str());
            return 1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    host.signal(SIGTERM);
    host.wait(20);
    std::string text = test_support::read_text(err);
    std::vector<double> ms, periods;
    std::regex line("no cycle for ([0-9.]+) ms \\(([0-9.]+) periods\\)");
    for (std::sregex_iterator it(text.begin(), text.end(), line), end; it != end; ++it) {
        ms.push_back(std::stod((*it)[1]));
        periods.push_back(std::stod((*it)[2]));
    }
    fs::remove_all(dir);
    if (ms.empty()) return 1;
    std::sort(ms.begin(), ms.end());
    std::sort(periods.begin(), periods.end());
    std::printf("\nprogram swap, %zu swaps of the built-in program at its 20 ms period:\n", ms.size());
    std::printf("  time without a cycle: median %.1f ms, max %.1f ms\n", ms[ms.size() / 2], ms.back());
    std::printf("  ratio to the period:  median %.2f, max %.2f (target at most 3)\n", periods[periods.size() / 2],
                periods.back());
    return 0;
}
