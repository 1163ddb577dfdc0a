// Minimal reference host: loads the library by path, starts the PLC, shows
// the tick and the program's BLINK, PULSE and FIRST_CYCLE for a few seconds,
// and stops cleanly.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "app.h"
#include "dynlib.h"

namespace {

std::string library_beside(const char *argv0) {
    std::string self = argv0 ? argv0 : "";
    size_t slash = self.find_last_of("/\\");
    std::string dir = slash == std::string::npos ? "." : self.substr(0, slash);
    return dir + "/" + dynlib::default_name();
}

}  // namespace

int main(int argc, char **argv) {
    std::string path = argc > 1 ? argv[1] : library_beside(argv[0]);
    double seconds = argc > 2 ? std::atof(argv[2]) : 5.0;
    std::string error;
    void *lib = dynlib::open(path, &error);
    if (!lib) {
        std::fprintf(stderr, "malvik-host: cannot load %s: %s\n", path.c_str(), error.c_str());
        return 2;
    }
    auto start = dynlib::fn<int (*)(int, char **)>(lib, "startPLC");
    auto stop = dynlib::fn<void (*)()>(lib, "stopPLC");
    auto *tick = static_cast<volatile uint32_t *>(dynlib::symbol(lib, "__tick"));
    auto *prog = static_cast<const volatile uint8_t *>(dynlib::symbol(lib, "RES0__INSTANCE0"));
    auto **plc_id = static_cast<char **>(dynlib::symbol(lib, "PLC_ID"));
    if (!start || !stop || !tick || !prog) {
        std::fprintf(stderr, "malvik-host: %s lacks the runtime's exports\n", path.c_str());
        return 2;
    }
    static char id[] = "4D414C56494B";
    if (plc_id) *plc_id = id;
    if (start(0, nullptr) != 0) {
        std::fprintf(stderr, "malvik-host: startPLC failed\n");
        return 1;
    }
    auto t0 = std::chrono::steady_clock::now();
    while (std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() < seconds) {
        std::printf("tick %8u  BLINK %d  PULSE %d  FIRST_CYCLE %d\n", *tick,
                    prog[offsetof(VORNAK1, BLINK)], prog[offsetof(VORNAK1, PULSE)],
                    prog[offsetof(VORNAK1, FIRST_CYCLE)]);
        std::fflush(stdout);
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    stop();
    std::printf("stopped after tick %u\n", *tick);
    dynlib::close(lib);
    return 0;
}
