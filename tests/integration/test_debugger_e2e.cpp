// The debugger through the real library with the real timer, as a host uses
// it: the variable list file against the library's table, the sample, the
// registration under a held debug section, the waiter released by stopPLC,
// and a restart that keeps forces and restores CLK_LAST.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "plc/dynlib.h"
#include "malvik.h"
#include "plc_vartable.h"
#include "../support/scratch_dir.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The library's exports this file uses, resolved by name.
struct Lib {
    void *h = nullptr;
    MALVIK_EXPORT_T(startPLC) startPLC = nullptr;
    MALVIK_EXPORT_T(stopPLC) stopPLC = nullptr;
    MALVIK_EXPORT_T(suspendDebug) suspendDebug = nullptr;
    MALVIK_EXPORT_T(resumeDebug) resumeDebug = nullptr;
    MALVIK_EXPORT_T(RegisterDebugVariable) RegisterDebugVariable = nullptr;
    MALVIK_EXPORT_T(GetDebugData) GetDebugData = nullptr;
    MALVIK_EXPORT_T(FreeDebugData) FreeDebugData = nullptr;
    MALVIK_EXPORT_T(__for_each_variable_do) for_each = nullptr;
    MALVIK_EXPORT_T(UnpackVar) UnpackVar = nullptr;
    MALVIK_EXPORT_T(config_init__) config_init = nullptr;
    uint8_t *debug_buffer = nullptr;
    char **PLC_ID = nullptr;
    uint32_t *tick = nullptr;
    VORNAK1 *instance = nullptr;

    Lib() {
        std::string err;
        h = dynlib::open(std::string(MALVIK_BUILD_DIR) + "/" + MALVIK_LIBRARY_PATH, &err);
        EXPECT_NE(h, nullptr) << err;
        if (!h) return;
        startPLC = MALVIK_EXPORT(h, startPLC);
        stopPLC = MALVIK_EXPORT(h, stopPLC);
        suspendDebug = MALVIK_EXPORT(h, suspendDebug);
        resumeDebug = MALVIK_EXPORT(h, resumeDebug);
        RegisterDebugVariable = MALVIK_EXPORT(h, RegisterDebugVariable);
        GetDebugData = MALVIK_EXPORT(h, GetDebugData);
        FreeDebugData = MALVIK_EXPORT(h, FreeDebugData);
        for_each = MALVIK_EXPORT(h, __for_each_variable_do);
        UnpackVar = MALVIK_EXPORT(h, UnpackVar);
        config_init = MALVIK_EXPORT(h, config_init__);
        debug_buffer = static_cast<uint8_t *>(dynlib::symbol(h, "debug_buffer"));
        PLC_ID = static_cast<char **>(dynlib::symbol(h, "PLC_ID"));
        tick = static_cast<uint32_t *>(dynlib::symbol(h, "__tick"));
        instance = static_cast<VORNAK1 *>(dynlib::symbol(h, "RES0__INSTANCE0"));
    }
    // A failed assertion must not unload the library under a running PLC.
    ~Lib() {
        if (running) stopPLC();
        dynlib::close(h);
    }
    bool running = false;
    int start() {
        int r = startPLC(0, nullptr);
        running = r == 0;
        return r;
    }
    void stop() {
        stopPLC();
        running = false;
    }
    bool ok() const {
        return h && startPLC && stopPLC && suspendDebug && resumeDebug && RegisterDebugVariable && GetDebugData &&
               FreeDebugData && for_each && UnpackVar && config_init && debug_buffer && PLC_ID && tick && instance;
    }

    struct Sample {
        int result = -1;
        uint32_t tick = 0;
        Bytes bytes;
    };
    Sample get() {
        Sample s;
        uint32_t size = 0;
        void *buffer = nullptr;
        s.result = GetDebugData(&s.tick, &size, &buffer);
        if (s.result == 0 && buffer) s.bytes.assign(static_cast<uint8_t *>(buffer), static_cast<uint8_t *>(buffer) + size);
        return s;
    }
};

using ScratchDir = test_support::ScratchDir;

template <typename T>
Bytes bytes_of(const T &v) {
    Bytes b(sizeof v);
    std::memcpy(b.data(), &v, sizeof v);
    return b;
}

std::vector<const VarRow *> walked;
void collect(const VarRow *row) { walked.push_back(row); }

// ---- The variable list ----

TEST(VarList, FileMatchesTheLibraryTableRowByRow) {
    Lib lib;
    ASSERT_TRUE(lib.ok());
    std::ifstream in(std::string(MALVIK_BUILD_DIR) + "/malvik-vars.txt");
    ASSERT_TRUE(in) << "malvik-vars.txt next to the library";
    struct Entry {
        std::string row, name, code, size, type, direction, retain, location;
    };
    std::vector<Entry> entries;
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        Entry e;
        ASSERT_TRUE(std::getline(fields, e.row, '\t') && std::getline(fields, e.name, '\t') &&
                    std::getline(fields, e.code, '\t') && std::getline(fields, e.size, '\t') &&
                    std::getline(fields, e.type, '\t') && std::getline(fields, e.direction, '\t') &&
                    std::getline(fields, e.retain, '\t') && std::getline(fields, e.location) && fields.eof())
            << line;
        entries.push_back(e);
    }

    // The retain column states what the application's init really does.
    lib.config_init();
    walked.clear();
    lib.for_each(collect);
    ASSERT_EQ(entries.size(), walked.size());
    ASSERT_EQ(walked.size(), 40u);
    const char *type_names[20] = {};
    type_names[2] = "SINT";
    type_names[10] = "TIME";
    type_names[12] = "WORD";
    type_names[15] = "BOOL";
    type_names[16] = "STRING";
    std::set<std::string> names;
    const auto *base = reinterpret_cast<const uint8_t *>(lib.instance);
    const uint8_t *previous = nullptr;
    for (size_t i = 0; i < walked.size(); ++i) {
        SCOPED_TRACE(entries[i].name);
        uint32_t code = walked[i]->code;
        EXPECT_EQ(entries[i].row, std::to_string(i));
        EXPECT_EQ(entries[i].code, std::to_string(code));
        EXPECT_EQ(entries[i].size, std::to_string(vartable_value_size(code)));
        ASSERT_NE(type_names[code % 20], nullptr);
        EXPECT_EQ(entries[i].type, type_names[code % 20]);
        EXPECT_EQ(entries[i].name.rfind("RES0.INSTANCE0.", 0), 0u);
        EXPECT_TRUE(names.insert(entries[i].name).second) << "names are unique";
        EXPECT_TRUE(entries[i].direction == "input" || entries[i].direction == "output" ||
                    entries[i].direction == "internal");
        // Cells of the program instance, in declaration order.
        void *real = nullptr;
        uint8_t flags = 0;
        auto *visible = static_cast<const uint8_t *>(lib.UnpackVar(walked[i], &real, &flags));
        EXPECT_EQ(entries[i].retain, (flags & MALVIK_RETAINED_BIT) ? "1" : "0");
        EXPECT_EQ(entries[i].location, "-") << "no variable of this application is located";
        EXPECT_EQ(visible, real);
        EXPECT_GE(visible, base);
        EXPECT_LE(visible + vartable_value_size(code) + 1, base + sizeof(VORNAK1));
        if (previous) {
            EXPECT_GT(visible, previous);
        }
        previous = visible;
    }
    // The names lead to the cells they name.
    struct {
        size_t row;
        const char *name;
        size_t offset;
    } named[] = {{0, "RES0.INSTANCE0.OUT_1", offsetof(VORNAK1, OUT_1)},
                 {27, "RES0.INSTANCE0.PULSE_TIMER.ET", offsetof(VORNAK1, PULSE_TIMER.ET)},
                 {36, "RES0.INSTANCE0.START_EDGE.CLK_LAST", offsetof(VORNAK1, START_EDGE.CLK_LAST)},
                 {39, "RES0.INSTANCE0.COPY_TMP_3", offsetof(VORNAK1, COPY_TMP_3)}};
    for (auto &n : named) {
        EXPECT_EQ(entries[n.row].name, n.name);
        EXPECT_EQ(walked[n.row]->cell, base + n.offset) << n.name;
    }
}

// ---- Samples ----

TEST(DebugE2E, SampleOfRows0_13_25) {
    ScratchDir dir;
    Lib lib;
    ASSERT_TRUE(lib.ok());
    ASSERT_EQ(lib.start(), 0);
    lib.suspendDebug(0);
    for (int32_t row : {25, 13, 0}) lib.RegisterDebugVariable(row, nullptr);
    lib.resumeDebug();
    for (int i = 0; i < 3; ++i) {
        Lib::Sample s = lib.get();
        ASSERT_EQ(s.result, 0);
        EXPECT_EQ(s.bytes, (Bytes{0, 0, 0, 0, 0, 0, 0, 0x00, 0x65, 0xCD, 0x1D}));  // T#500ms
        EXPECT_EQ(lib.FreeDebugData(), 1);
    }
    lib.stop();
}

// Rows registered two at a time under a held debug section: no sample ever
// shows one row of a pair without the other.
TEST(DebugE2E, RegistrationUnderHeldSectionNeverSplitsASample) {
    ScratchDir dir;
    Lib lib;
    ASSERT_TRUE(lib.ok());
    ASSERT_EQ(lib.start(), 0);
    lib.suspendDebug(0);
    lib.resumeDebug();
    std::atomic<bool> done{false};
    std::vector<size_t> sizes;
    std::thread host([&] {
        while (!done.load()) {
            Lib::Sample s = lib.get();
            if (s.result != 0) break;
            sizes.push_back(s.bytes.size());
            lib.FreeDebugData();
        }
    });
    for (int32_t row = 0; row < 12; row += 2) {
        lib.suspendDebug(0);
        lib.RegisterDebugVariable(row, nullptr);
        std::this_thread::sleep_for(std::chrono::milliseconds(30));  // cycles run meanwhile
        lib.RegisterDebugVariable(row + 1, nullptr);
        lib.resumeDebug();
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    done.store(true);
    lib.stop();  // releases the host thread
    host.join();
    ASSERT_FALSE(sizes.empty());
    for (size_t n : sizes) EXPECT_EQ(n % 2, 0u) << n;
    EXPECT_EQ(*std::max_element(sizes.begin(), sizes.end()), 12u);
}

TEST(DebugE2E, StopReleasesAWaitingHostWithAnEmptySample) {
    // The release in stopPLC is followed at once by the close: the woken
    // waiter must still get the count.
    ScratchDir dir;
    Lib lib;
    ASSERT_TRUE(lib.ok());
    ASSERT_EQ(lib.start(), 0);  // debugging stays disabled
    Lib::Sample s;
    std::thread host([&] { s = lib.get(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let it block
    lib.stop();
    host.join();
    EXPECT_EQ(s.result, 0);
    EXPECT_TRUE(s.bytes.empty());
}

// ---- Restart ----

TEST(DebugE2E, RestartKeepsForcesWithInitialValuesAndRestoresClkLast) {
    ScratchDir dir;
    Lib lib;
    ASSERT_TRUE(lib.ok());
    char id[] = "C0FFEE";
    *lib.PLC_ID = id;
    ASSERT_EQ(lib.start(), 0);
    // FIRST_CYCLE and CLK_LAST traced; PULSE_TIMER.ET forced to 5 s (the
    // program writes ET but never reads it).
    const IEC_TIME five_s = {5, 0};
    lib.suspendDebug(0);
    lib.RegisterDebugVariable(4, nullptr);
    lib.RegisterDebugVariable(27, &five_s);
    lib.RegisterDebugVariable(36, nullptr);
    lib.resumeDebug();
    Lib::Sample s = lib.get();
    ASSERT_EQ(s.result, 0);
    // FIRST_CYCLE depends on whether this is the first cycle's sample.
    ASSERT_EQ(s.bytes.size(), 10u);
    EXPECT_EQ(Bytes(s.bytes.begin() + 1, s.bytes.end()), (Bytes{5, 0, 0, 0, 0, 0, 0, 0, 1}));
    lib.FreeDebugData();
    lib.stop();
    uint32_t last_tick = *lib.tick;

    ASSERT_EQ(lib.start(), 0);
    // From the first cycle on: FIRST_CYCLE never rises, ET keeps its initial
    // T#0s although the running timer would advance it, CLK_LAST is TRUE.
    const Bytes expected = {0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    for (int i = 0; i < 10; ++i) {
        s = lib.get();
        ASSERT_EQ(s.result, 0);
        if (i == 0) {
            EXPECT_EQ(s.tick, last_tick + 1) << "the first cycle's sample";
        }
        EXPECT_EQ(s.bytes, expected) << "sample " << i;
        lib.FreeDebugData();
    }
    lib.stop();
    *lib.PLC_ID = nullptr;
}

}  // namespace
