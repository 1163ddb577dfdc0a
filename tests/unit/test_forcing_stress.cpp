// Forcing while the cycle runs flat out on a thread of its own and a host
// debug thread collects every sample: no force is lost, and no forced 16-bit
// value is ever seen half old and half new, in the cell or in a sample.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "app/app.h"
#include "iec.h"
#include "cell_access.h"
#include "malvik.h"
#include "plc_debugger.h"
#include "../support/test_table.h"
#include "plc_vartable.h"
#include "platform/platform.h"
#include "../support/scratch_dir.h"

namespace {

// Values whose halves differ, so a torn value is none of them.
constexpr IEC_WORD IN_VALUES[2] = {0x00FF, 0x0100};
constexpr IEC_WORD OUT_VALUES[2] = {0xA55A, 0x5AA5};
constexpr IEC_WORD APP_VALUE = 0x1111;

// A small application of the test's own over three 16-bit cells: tmp
// copies in, and out gets a value whose computation takes a while, as a
// right-hand side with real work does. The guarded assignment checks the
// flags before it evaluates the right-hand side, so a force can arrive in
// between.
enum Row : int32_t { R_IN, R_TMP, R_OUT, N_ROWS };
struct App {
    WORD_CELL in{}, tmp{}, out{};
    VarRow rows[N_ROWS] = {{&in, 12}, {&tmp, 12}, {&out, 12}};
};

IEC_WORD slow_value(IEC_WORD seed) {
    volatile uint32_t x = seed;
    for (int i = 0; i < 4000; ++i) x = x * 1103515245u + 12345u;
    return static_cast<IEC_WORD>(APP_VALUE + (x & 0));
}

void app_cycle(App &a) {
    __atomic_store_n(&__tick, __tick + 1, __ATOMIC_RELEASE);
    IEC_SET(a.tmp, iec_get(a.in));
    IEC_SET(a.out, slow_value(iec_get(a.tmp)));
    __publish_debug();
}

struct SampleSeen {
    uint32_t tick;
    IEC_WORD in, tmp, out;
};

struct ForceDone {
    uint32_t lifted;  // __tick before the previous force was lifted
    uint32_t after;   // __tick after RegisterDebugVariable returned
    IEC_WORD out;
};

IEC_WORD word_at(const uint8_t *p) {
    IEC_WORD w;
    std::memcpy(&w, p, 2);
    return w;
}

TEST(ForcingStress, NoForceLostAndNoTornValueWhileTheCycleRunsFlatOut) {
    test_support::ScratchDir dir;
    App app;
    test_table::use_rows(app.rows, N_ROWS);
    debug_sem = plat_sem_create(1);
    debug_wait_sem = plat_sem_create(0);
    __init_debug();
    debug_cycles_begin();
    suspendDebug(0);
    RegisterDebugVariable(R_IN, &IN_VALUES[0]);
    RegisterDebugVariable(R_TMP, nullptr);
    RegisterDebugVariable(R_OUT, &OUT_VALUES[0]);
    resumeDebug();

    std::atomic<bool> stop{false};
    std::thread plc([&] {
        while (!stop.load(std::memory_order_relaxed)) app_cycle(app);
    });
    std::vector<SampleSeen> samples;
    samples.reserve(1 << 20);
    std::thread debug([&] {
        uint32_t tick = 0, size = 0;
        void *buffer = nullptr;
        // Samples of rounds in which out is not traced yet are shorter.
        while (GetDebugData(&tick, &size, &buffer) == 0 && !stop.load()) {
            auto *b = static_cast<const uint8_t *>(buffer);
            if (size == 6) samples.push_back({tick, word_at(b), word_at(b + 2), word_at(b + 4)});
            FreeDebugData();
        }
    });

    // Each round lifts the force of out, lets the program write it, forces it
    // again and looks at it two cycles after the force returned.
    auto wait_cycles = [](uint32_t from, uint32_t n) {
        while (plc_load_tick() - from < n) std::this_thread::yield();
    };
    std::vector<ForceDone> forces;
    int lost = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    for (int i = 1; i <= 100000 && std::chrono::steady_clock::now() < deadline; ++i) {
        ForceDone f{plc_load_tick(), 0, OUT_VALUES[i % 2]};
        ResetDebugVariables();
        RegisterDebugVariable(R_IN, &IN_VALUES[i % 2]);
        RegisterDebugVariable(R_TMP, nullptr);
        wait_cycles(plc_load_tick(), 2);
        RegisterDebugVariable(R_OUT, &f.out);
        f.after = plc_load_tick();
        wait_cycles(f.after, 2);
        if (iec_get(app.out) != f.out) ++lost;
        forces.push_back(f);
    }
    stop = true;
    plc.join();
    debug_cycles_end();
    __cleanup_debug();  // releases the debug thread with an empty sample
    debug.join();
    plat_sem_close(debug_wait_sem);
    plat_sem_close(debug_sem);
    test_table::use_rows(nullptr, 0);

    // Rounds and samples enough to mean something; a loaded machine (or
    // TSan) gets through few rounds in the three seconds.
    ASSERT_GT(forces.size(), 10u);
    ASSERT_GT(samples.size(), 10u);
    EXPECT_EQ(lost, 0) << "of " << forces.size() << " forces";
    int torn = 0, wrong = 0;
    size_t next_force = 0;
    for (const SampleSeen &s : samples) {
        for (IEC_WORD w : {s.in, s.tmp})
            if (w != IN_VALUES[0] && w != IN_VALUES[1]) ++torn;
        if (s.out != OUT_VALUES[0] && s.out != OUT_VALUES[1] && s.out != APP_VALUE) ++torn;
        // A sample built two cycles after a force returned, and before the
        // force was lifted again, shows that force's value.
        while (next_force + 1 < forces.size() && forces[next_force + 1].after + 2 <= s.tick) ++next_force;
        const ForceDone &f = forces[next_force];
        bool settled = f.after + 2 <= s.tick && (next_force + 1 == forces.size() || s.tick < forces[next_force + 1].lifted);
        if (settled && s.out != f.out) ++wrong;
    }
    EXPECT_EQ(torn, 0) << "of " << samples.size() << " samples";
    EXPECT_EQ(wrong, 0) << "of " << samples.size() << " samples";
}

// A forced STRING (written in many accesses) is never read by the
// application half written, while a host forces it over and over.
TEST(ForcingStress, ForcedStringIsNeverReadHalfWritten) {
    test_support::ScratchDir dir;
    STRING_CELL text{};
    VarRow row = {&text, 16};
    test_table::use_rows(&row, 1);
    __init_debug();
    IEC_STRING texts[2] = {iec_string_empty(), iec_string_empty()};
    texts[0].nchars = 126;
    std::memset(texts[0].chars, 'A', 126);
    texts[1].nchars = 126;
    std::memset(texts[1].chars, 'B', 126);
    RegisterDebugVariable(0, &texts[0]);  // no cycles yet: into the cell at once
    debug_cycles_begin();

    std::atomic<bool> stop{false};
    std::atomic<int> reads{0}, mixed{0};
    std::thread plc([&] {
        while (!stop.load(std::memory_order_relaxed)) {
            for (int i = 0; i < 20; ++i) {  // the program reads the cell now and then
                IEC_STRING v = iec_get(text);
                bool whole = false;
                for (const IEC_STRING &t : texts) whole = whole || std::memcmp(&v, &t, sizeof v) == 0;
                reads++;
                if (!whole) mixed++;
            }
            __publish_debug();
        }
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    for (int i = 1; std::chrono::steady_clock::now() < deadline; ++i) RegisterDebugVariable(0, &texts[i % 2]);
    stop = true;
    plc.join();
    debug_cycles_end();
    CleanupRetain();
    test_table::use_rows(nullptr, 0);
    EXPECT_GT(reads.load(), 1000);
    EXPECT_EQ(mixed.load(), 0) << "of " << reads.load() << " reads";
    // Once no cycles run the last force is in the cell.
    IEC_STRING last = iec_get(text);
    EXPECT_TRUE(std::memcmp(&last, &texts[0], sizeof last) == 0 || std::memcmp(&last, &texts[1], sizeof last) == 0);
}

// The library blocks and the Python bridge touch the cells of their
// instances while a host forces them and a Python thread answers: every
// access follows the cell rules (TSan finds any that does not), no block
// reads a forced STRING half written, and the forced values hold in the end.
TEST(ForcingStress, LibraryBlocksAndTheBridgeUnderForcing) {
    test_support::ScratchDir dir;
    struct Blocks {
        LOGGER log{};
        PYTHON_GEAR gear{};
        PYTHON_POLL poll{};
    } b;
    LOGGER_init__(&b.log, 0);
    PYTHON_GEAR_init__(&b.gear, 0);
    PYTHON_POLL_init__(&b.poll, 0);
    enum : int32_t { L_TRIGGER, L_PREV, L_MESSAGE, L_SEVERITY, G_PERIOD, G_TRIGGER, G_SCRIPT, G_FIRE,
                     G_READY, P_TRIGGER, P_SCRIPT, P_EXCHANGE, P_PHASE, ROWS };
    const VarRow rows[ROWS] = {
        {&b.log.TRIGGER, 15},  {&b.log.TRIGGER_PREV, 15}, {&b.log.MESSAGE, 16},     {&b.log.SEVERITY, 0},
        {&b.gear.PERIOD, 12},  {&b.gear.TRIGGER, 15},     {&b.gear.SCRIPT, 16},     {&b.gear.FIRE, 15},
        {&b.gear.READY, 15},   {&b.poll.TRIGGER, 15},     {&b.poll.SCRIPT, 16},     {&b.poll.EXCHANGE, 16},
        {&b.poll.PHASE, 0}};
    uint8_t sample[ROWS * 127];
    test_table::use_rows(rows, ROWS);
    test_table::use_sample(sample, sizeof sample);
    debug_sem = plat_sem_create(1);
    debug_wait_sem = plat_sem_create(0);
    python_sem = plat_sem_create(1);
    python_wait_sem = plat_sem_create(0);
    ResetLogCount();
    __init_debug();
    __init_py_ext(0, nullptr);
    debug_cycles_begin();
    suspendDebug(0);
    for (int32_t r = 0; r < ROWS; ++r) RegisterDebugVariable(r, nullptr);
    resumeDebug();

    std::atomic<bool> stop{false};
    std::thread plc([&] {
        while (!stop.load(std::memory_order_relaxed)) {
            __atomic_store_n(&__tick, __tick + 1, __ATOMIC_RELEASE);
            __retrieve_py_ext();
            LOGGER_body__(&b.log);
            PYTHON_GEAR_body__(&b.gear);
            PYTHON_POLL_body__(&b.poll);
            __publish_debug();
            __publish_py_ext();
        }
    });
    std::thread python([] {
        void *instance = nullptr;
        while (PythonIterator("answer", &instance)) {
        }
    });
    std::thread debug([&] {
        uint32_t tick = 0, size = 0;
        void *buffer = nullptr;
        while (GetDebugData(&tick, &size, &buffer) == 0 && !stop.load()) FreeDebugData();
    });

    IEC_STRING texts[2] = {iec_string_empty(), iec_string_empty()};
    texts[0].nchars = 40;
    std::memset(texts[0].chars, 'A', 40);
    texts[1].nchars = 90;
    std::memset(texts[1].chars, 'B', 90);
    const IEC_BOOL bools[2] = {0, 1};
    const IEC_UINT periods[2] = {0x00FF, 0x0100};
    const IEC_DINT levels[2] = {2, 3};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    int round = 0;
    for (; std::chrono::steady_clock::now() < deadline; ++round) {
        int k = round % 2;
        RegisterDebugVariable(L_TRIGGER, &bools[1]);
        RegisterDebugVariable(L_PREV, &bools[0]);
        RegisterDebugVariable(L_MESSAGE, &texts[k]);
        RegisterDebugVariable(L_SEVERITY, &levels[k]);
        RegisterDebugVariable(G_PERIOD, &periods[k]);
        RegisterDebugVariable(G_TRIGGER, &bools[k]);
        RegisterDebugVariable(G_SCRIPT, &texts[k]);
        RegisterDebugVariable(P_TRIGGER, &bools[k]);
        RegisterDebugVariable(P_SCRIPT, &texts[1 - k]);
        if (round % 7 == 0) {
            RegisterDebugVariable(G_FIRE, &bools[k]);
            RegisterDebugVariable(G_READY, &bools[k]);
        }
        if (round % 5 == 0) ResetDebugVariables();
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    // A last set of forces, then two cycles: the cells hold them.
    RegisterDebugVariable(L_MESSAGE, &texts[1]);
    RegisterDebugVariable(G_PERIOD, &periods[1]);
    RegisterDebugVariable(L_SEVERITY, &levels[1]);
    const uint32_t after = plc_load_tick();
    while (plc_load_tick() - after < 2) std::this_thread::yield();
    stop = true;
    plc.join();
    debug_cycles_end();
    __cleanup_py_ext();
    python.join();
    __cleanup_debug();
    debug.join();
    for (MalvikHandle h : {debug_sem, debug_wait_sem, python_sem, python_wait_sem}) plat_sem_close(h);
    test_table::use_rows(nullptr, 0);
    test_table::use_sample(nullptr, 0);

    EXPECT_GT(round, 10);
    IEC_STRING message = iec_get(b.log.MESSAGE);
    EXPECT_EQ(std::memcmp(&message, &texts[1], sizeof message), 0);
    EXPECT_EQ(iec_get(b.gear.PERIOD), periods[1]);
    EXPECT_EQ(iec_get(b.log.SEVERITY), levels[1]);
    // Every message logged is one of the forced texts, whole (or the empty
    // MESSAGE of the start).
    int logged = 0, mixed = 0;
    for (uint8_t level : {2, 3}) {
        uint32_t count = GetLogCount(level);
        for (uint32_t i = count > 40 ? count - 40 : 0; i < count; ++i) {
            char text[128] = {};
            uint32_t n = GetLogMessage(level, i, text, sizeof text, nullptr, nullptr, nullptr);
            if (n > sizeof text) continue;  // overwritten meanwhile
            ++logged;
            bool whole = n == 0;
            for (const IEC_STRING &t : texts) whole = whole || (n == t.nchars && std::memcmp(text, t.chars, n) == 0);
            if (!whole) ++mixed;
        }
    }
    EXPECT_GT(logged, 0);
    EXPECT_EQ(mixed, 0) << "of " << logged << " messages";
}

}  // namespace
