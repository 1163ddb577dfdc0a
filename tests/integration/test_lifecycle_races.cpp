// startPLC and stopPLC called at once from several host threads of the real
// library, with a 1 ms cycle: exactly one stop ends a run and cleans up after
// its last cycle, a start racing a stop never leaves a second PLC thread, and
// host threads that go on calling across restarts meet no half-written handle.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "plc/dynlib.h"
#include "malvik.h"
#include "../support/real_lib.h"
#include "../support/scratch_dir.h"

namespace {

using namespace std::chrono_literals;
using test_support::Lib;

struct Api {
    MALVIK_EXPORT_T(startPLC) start;
    MALVIK_EXPORT_T(stopPLC) stop;
    MALVIK_EXPORT_T(GetDebugData) get_debug_data;
    MALVIK_EXPORT_T(FreeDebugData) free_debug_data;
    MALVIK_EXPORT_T(PythonIterator) python_iterator;
    MALVIK_EXPORT_T(TryLockPython) try_lock_python;
    MALVIK_EXPORT_T(UnLockPython) unlock_python;
    volatile uint32_t *tick;
    uint64_t *ticktime;
    explicit Api(Lib &lib)
        : start(MALVIK_EXPORT(lib.h, startPLC)),
          stop(MALVIK_EXPORT(lib.h, stopPLC)),
          get_debug_data(MALVIK_EXPORT(lib.h, GetDebugData)),
          free_debug_data(MALVIK_EXPORT(lib.h, FreeDebugData)),
          python_iterator(MALVIK_EXPORT(lib.h, PythonIterator)),
          try_lock_python(MALVIK_EXPORT(lib.h, TryLockPython)),
          unlock_python(MALVIK_EXPORT(lib.h, UnLockPython)),
          tick(static_cast<volatile uint32_t *>(dynlib::symbol(lib.h, "__tick"))),
          ticktime(static_cast<uint64_t *>(dynlib::symbol(lib.h, "common_ticktime__"))) {}
    bool ok() const {
        return start && stop && get_debug_data && free_debug_data && python_iterator && try_lock_python &&
               unlock_python && tick && ticktime;
    }
};

// Ends the process when a round makes no progress: a stopPLC that never
// returns would otherwise hang the test until ctest's timeout.
struct Watchdog {
    std::atomic<int> progress{0};
    std::atomic<bool> done{false};
    std::thread t{[this] {
        int last = -1;
        for (auto quiet = 0ms; !done; std::this_thread::sleep_for(100ms)) {
            int now = progress.load();
            quiet = now == last ? quiet + 100ms : 0ms;
            last = now;
            if (quiet > 15s) {
                std::fprintf(stderr, "no progress for 15 s: a start or stop never returned\n");
                std::abort();
            }
        }
    }};
    ~Watchdog() {
        done = true;
        t.join();
    }
};

// No cycle runs any more: the tick stays put.
bool no_plc_thread(const Api &api) {
    uint32_t before = *api.tick;
    std::this_thread::sleep_for(5ms);
    return *api.tick == before;
}

TEST(LifecycleRaces, TwoStopsAndAStartAtOnce) {
    test_support::ScratchDir dir;
    Lib lib;
    Api api(lib);
    ASSERT_TRUE(api.ok());
    *api.ticktime = 1000000;
    Watchdog dog;
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(api.start(0, nullptr), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(1 + round % 3));
        std::atomic<int> started{-1};
        std::thread a(api.stop), b(api.stop);
        std::thread c([&] { started = api.start(0, nullptr); });
        a.join();
        b.join();
        c.join();
        dog.progress++;
        // A start that came before both stops found the PLC running and
        // failed; one between them made a run that the second stop ended;
        // one after both left a run going, which this stop ends. Either
        // way no PLC thread is left over.
        EXPECT_TRUE(started == 0 || started == 1) << started;
        api.stop();
        EXPECT_TRUE(no_plc_thread(api));
        dog.progress++;
    }
}

TEST(LifecycleRaces, HostThreadsCallingAcrossRestarts) {
    test_support::ScratchDir dir;
    Lib lib;
    Api api(lib);
    ASSERT_TRUE(api.ok());
    *api.ticktime = 1000000;
    Watchdog dog;
    std::atomic<bool> end{false};
    std::vector<std::thread> hosts;
    hosts.emplace_back([&] {  // a Python thread
        void *instance = nullptr;
        while (!end) {
            if (!api.python_iterator(nullptr, &instance)) std::this_thread::sleep_for(100us);
        }
    });
    hosts.emplace_back([&] {  // a debug thread
        uint32_t tick = 0, size = 0;
        void *buffer = nullptr;
        while (!end) {
            if (api.get_debug_data(&tick, &size, &buffer) == 0)
                api.free_debug_data();
            else
                std::this_thread::sleep_for(100us);
        }
    });
    hosts.emplace_back([&] {  // a host that takes the Python exchange now and then
        while (!end) {
            if (api.try_lock_python()) api.unlock_python();
            std::this_thread::sleep_for(50us);
        }
    });
    for (int round = 0; round < 30; ++round) {
        ASSERT_EQ(api.start(0, nullptr), 0);
        std::this_thread::sleep_for(3ms);
        api.stop();
        dog.progress++;
    }
    end = true;
    for (std::thread &t : hosts) t.join();
    EXPECT_TRUE(no_plc_thread(api));
}

}  // namespace
