// Debugger on the deterministic backend, with a real PLC thread stepped one
// cycle at a time: sample layout and hand-over, traced STRINGs, forcing of
// the three kinds of cell, reset, registration rules, the waiter released at
// stop, and what survives a restart.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#include "app/app.h"
#include "debug_test_table.h"
#include "malvik.h"
#include "platform/platform.h"
#include "platform/platform_test.h"

namespace {

using namespace debug_test;
using Bytes = std::vector<uint8_t>;

// startPLC for the test's lifetime, with the clock at a fixed base.
struct Plc {
    Plc() {
        testplat::set_clock(1000000, 0);
        EXPECT_EQ(startPLC(0, nullptr), 0);
    }
    ~Plc() { stop(); }
    void stop() {
        if (running) stopPLC();
        running = false;
    }
    bool running = true;
};

struct Sample {
    uint32_t tick = 0;
    Bytes bytes;
};

// One GetDebugData: the host side of the hand-over.
Sample get_sample() {
    Sample s;
    uint32_t size = 0xFFFFFFFF;
    void *buffer = nullptr;
    EXPECT_EQ(GetDebugData(&s.tick, &size, &buffer), 0);
    if (buffer && size <= 4096) s.bytes.assign(static_cast<uint8_t *>(buffer), static_cast<uint8_t *>(buffer) + size);
    return s;
}

// Registers rows (traced, forced where a value is given) while holding the
// debug section, and leaves debugging enabled.
struct Reg {
    int32_t row;
    const void *forced;
};
void register_rows(std::initializer_list<Reg> regs) {
    suspendDebug(0);
    for (const Reg &r : regs) RegisterDebugVariable(r.row, r.forced);
    resumeDebug();
}

template <typename T>
Bytes bytes_of(const T &v) {
    Bytes b(sizeof v);
    std::memcpy(b.data(), &v, sizeof v);
    return b;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The retained values of the current retain file (no identity: PLC_ID null).
Bytes retained_data() {
    std::ifstream in("retain_buffer_file", std::ios::binary);
    Bytes file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (file.size() < 12) return {};
    return Bytes(file.begin() + 8, file.end() - 4);
}

// ---- The sample and its hand-over ----

TEST(DebugSample, LayoutOfRows0_13_25) {
    Plc plc;
    RES0__INSTANCE0.IN_1.value = 1;
    RES0__INSTANCE0.VALUE_IN_1.value = 0x1234;
    register_rows({{25, nullptr}, {0, nullptr}, {13, nullptr}});  // any order
    ASSERT_TRUE(testplat::step());
    uint32_t tick = 0, size = 0;
    void *buffer = nullptr;
    ASSERT_EQ(GetDebugData(&tick, &size, &buffer), 0);
    EXPECT_EQ(tick, 1u);
    EXPECT_EQ(buffer, static_cast<void *>(debug_buffer));
    ASSERT_EQ(size, 11u);
    Bytes expected = {1, 0x34, 0x12, 0, 0, 0, 0, 0x00, 0x65, 0xCD, 0x1D};  // T#500ms
    EXPECT_EQ(Bytes(debug_buffer, debug_buffer + 11), expected);
    EXPECT_EQ(FreeDebugData(), 1);
    EXPECT_EQ(FreeDebugData(), 0);  // already free: nothing changes
}

TEST(DebugSample, NothingTracedStillWakesTheHostEachFreeCycle) {
    Plc plc;
    register_rows({});
    for (uint32_t t = 1; t <= 3; ++t) {
        ASSERT_TRUE(testplat::step());
        Sample s = get_sample();
        EXPECT_EQ(s.tick, t);
        EXPECT_TRUE(s.bytes.empty());
        EXPECT_EQ(FreeDebugData(), 1);
    }
}

TEST(DebugSample, HeldSampleStaysWhileRetainedValuesAreStillSaved) {
    ScratchDir dir;
    Plc plc;
    RES0__INSTANCE0.VALUE_IN_1.value = 7;
    register_rows({{13, nullptr}});
    ASSERT_TRUE(testplat::step());  // tick 1: the sample, and the first save
    EXPECT_EQ(retained_data(), Bytes{1});

    // The host never frees: later cycles build nothing, but still save.
    RES0__INSTANCE0.VALUE_IN_1.value = 9;
    const uint8_t off = 0;
    RegisterDebugVariable(36, &off);  // CLK_LAST forced FALSE
    for (int i = 0; i < 2; ++i) {
        testplat::advance_clock_ms(1100);
        ASSERT_TRUE(testplat::step());
    }
    EXPECT_EQ(retained_data(), Bytes{0});
    Sample s = get_sample();
    EXPECT_EQ(s.tick, 1u);
    EXPECT_EQ(s.bytes, (Bytes{7, 0}));

    EXPECT_EQ(FreeDebugData(), 1);
    ASSERT_TRUE(testplat::step());
    s = get_sample();
    EXPECT_EQ(s.tick, 4u);
    EXPECT_EQ(s.bytes, (Bytes{9, 0, 0}));
}

TEST(DebugSample, RegistrationUnderSuspendedDebugBuildsNoSample) {
    Plc plc;
    suspendDebug(0);
    RegisterDebugVariable(0, nullptr);
    ASSERT_TRUE(testplat::step());
    RegisterDebugVariable(13, nullptr);
    ASSERT_TRUE(testplat::step());
    resumeDebug();
    ASSERT_TRUE(testplat::step());
    Sample s = get_sample();
    EXPECT_EQ(s.tick, 3u);  // no sample of cycles 1 and 2 was built
    EXPECT_EQ(s.bytes.size(), 3u);
}

TEST(DebugSample, CleanupReleasesAWaiterWithAnEmptySample) {
    // The semaphores as startPLC makes them; the stop's own sequence runs
    // end to end in the integration tests.
    debug_sem = plat_sem_create(1);
    debug_wait_sem = plat_sem_create(0);
    __init_debug();
    register_rows({{0, nullptr}});
    __publish_debug();  // a sample of 1 byte, held by the host below
    EXPECT_EQ(get_sample().bytes.size(), 1u);
    int result = -1;
    uint32_t tick = 0, size = 0xFFFF;
    void *buffer = nullptr;
    std::thread host([&] { result = GetDebugData(&tick, &size, &buffer); });
    ASSERT_TRUE(testplat::wait_for_sem_waiters(1));
    __cleanup_debug();
    host.join();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(buffer, static_cast<void *>(debug_buffer));
    // A failed wait leaves the outputs as they were.
    plat_sem_close(debug_wait_sem);
    size = 77;
    buffer = nullptr;
    EXPECT_EQ(GetDebugData(&tick, &size, &buffer), 1);
    EXPECT_EQ(size, 77u);
    EXPECT_EQ(buffer, nullptr);
    plat_sem_close(debug_sem);
}

// ---- A table with pointer cells and a STRING ----

TEST(DebugSample, TracedStringTakesItsLengthAndKeepsA127ByteRetainedSlot) {
    ScratchDir dir;
    Cells c;
    UseTable use(c);
    c.s.flags = RETAINED_BIT;
    c.w.flags = RETAINED_BIT;
    c.w.value = 0xBEEF;
    std::memcpy(c.s.value.chars, "hello", 5);
    c.s.value.nchars = 5;
    Plc plc;
    EXPECT_EQ(retain_info.retained_size, 129u);
    register_rows({{R_STRING, nullptr}, {R_WORD, nullptr}});
    ASSERT_TRUE(testplat::step());
    Sample s = get_sample();
    EXPECT_EQ(s.bytes, (Bytes{5, 'h', 'e', 'l', 'l', 'o', 0xEF, 0xBE}));
    Bytes data = retained_data();
    ASSERT_EQ(data.size(), 129u);
    EXPECT_EQ(Bytes(data.begin(), data.begin() + 6), (Bytes{5, 'h', 'e', 'l', 'l', 'o'}));
    EXPECT_EQ(Bytes(data.begin() + 127, data.end()), (Bytes{0xEF, 0xBE}));
}

TEST(DebugSample, StringLengthByteAbove126IsClampedInTheSample) {
    Cells c;
    UseTable use(c);
    for (size_t i = 0; i < sizeof c.s.value.chars; ++i) c.s.value.chars[i] = static_cast<char>('a' + i % 26);
    Plc plc;
    register_rows({{R_STRING, nullptr}});
    struct {
        uint8_t nchars, sample_length_byte;
        size_t size;
    } cases[] = {{0, 0, 1}, {5, 5, 6}, {126, 126, 127}, {127, 126, 127}, {200, 126, 127}, {255, 126, 127}};
    for (auto &k : cases) {
        SCOPED_TRACE(static_cast<int>(k.nchars));
        c.s.value.nchars = k.nchars;
        ASSERT_TRUE(testplat::step());
        Sample s = get_sample();
        ASSERT_EQ(s.bytes.size(), k.size);
        EXPECT_EQ(s.bytes[0], k.sample_length_byte);
        EXPECT_EQ(std::memcmp(s.bytes.data() + 1, c.s.value.chars, k.size - 1), 0);
        EXPECT_EQ(c.s.value.nchars, k.nchars);  // the cell itself is not changed
        EXPECT_TRUE(use.canary_intact());
        EXPECT_EQ(FreeDebugData(), 1);
    }
}

TEST(Forcing, OutputPointerIsWrittenBackPointerShowsItsForcedCopy) {
    ScratchDir dir;
    Cells c;
    UseTable use(c);
    c.ptr.flags = RETAINED_BIT;
    c.out.flags = RETAINED_BIT;
    c.word_target = 0x1111;
    Plc plc;
    const IEC_WORD word = 0xBEEF;
    const IEC_TIME time = {7, 8};
    const IEC_BOOL on = 1;
    register_rows({{R_PTR, &word}, {R_OUT, &time}, {R_BOOL, &on}});
    // At once: the output variable and the plain cell hold the forced value,
    // the pointer's variable does not.
    EXPECT_EQ(bytes_of(c.time_target), bytes_of(time));
    EXPECT_EQ(c.b.value, 1);
    EXPECT_EQ(c.word_target, 0x1111);
    EXPECT_EQ(c.ptr.forced, 0xBEEF);

    c.time_target = {1, 1};  // the variable's owner writes it between cycles
    ASSERT_TRUE(testplat::step());
    EXPECT_EQ(bytes_of(c.time_target), bytes_of(time));
    EXPECT_EQ(c.word_target, 0x1111);
    Sample s = get_sample();
    EXPECT_EQ(s.bytes, cat({{1}, bytes_of(word), bytes_of(time)}));
    // Retained: the pointer's own variable, and the forced output value,
    // since the write-back comes before the save.
    EXPECT_EQ(retained_data(), cat({bytes_of(IEC_WORD{0x1111}), bytes_of(time)}));

    // While the host holds the sample the retain walk writes back too, and
    // so it does with debugging switched off.
    c.time_target = {2, 2};
    ASSERT_TRUE(testplat::step());
    EXPECT_EQ(bytes_of(c.time_target), bytes_of(time));
    suspendDebug(1);
    c.time_target = {3, 3};
    ASSERT_TRUE(testplat::step());
    EXPECT_EQ(bytes_of(c.time_target), bytes_of(time));
}

TEST(Forcing, ResetLiftsTracesAndForcesKeepsRetainedAndValues) {
    Cells c;
    UseTable use(c);
    c.s.flags = RETAINED_BIT;
    c.skipped.flags = TRACED_BIT | FORCED_BIT;
    c.nocell.flags = TRACED_BIT | FORCED_BIT;
    const IEC_BOOL on = 1;
    const IEC_WORD word = 0xBEEF;
    const IEC_TIME time = {7, 8};
    IEC_STRING str = iec_string_empty();
    str.nchars = 2;
    RegisterDebugVariable(R_BOOL, &on);
    RegisterDebugVariable(R_PTR, &word);
    RegisterDebugVariable(R_OUT, &time);
    RegisterDebugVariable(R_STRING, &str);
    RegisterDebugVariable(R_BOOL, nullptr);  // registering again keeps the force
    EXPECT_EQ(c.b.flags, TRACED_BIT | FORCED_BIT);
    EXPECT_EQ(c.s.flags, TRACED_BIT | FORCED_BIT | RETAINED_BIT);

    ResetDebugVariables();
    EXPECT_EQ(c.b.flags, 0);
    EXPECT_EQ(c.ptr.flags, 0);
    EXPECT_EQ(c.out.flags, 0);
    EXPECT_EQ(c.s.flags, RETAINED_BIT);
    EXPECT_EQ(c.skipped.flags, TRACED_BIT | FORCED_BIT);  // rows without a cell: untouched
    EXPECT_EQ(c.nocell.flags, TRACED_BIT | FORCED_BIT);
    // No value is touched; a pointer's forced copy just stops being shown.
    EXPECT_EQ(c.b.value, 1);
    EXPECT_EQ(c.s.value.nchars, 2);
    EXPECT_EQ(bytes_of(c.time_target), bytes_of(time));
    EXPECT_EQ(c.ptr.forced, 0xBEEF);
    void *real = nullptr;
    uint8_t flags = 0;
    EXPECT_EQ(UnpackVar(&c.rows[R_PTR], &real, &flags), &c.word_target);
}

// A changed force reaches the sample with the other forces intact; after a
// reset the retained row is still saved every second, at its own value.
TEST(Forcing, ChangedForceAndResetKeepTheOtherRowsRight) {
    ScratchDir dir;
    Plc plc;
    const IEC_WORD first = 0x1111, second = 0x2222;
    const IEC_BOOL off = 0;
    register_rows({{36, &off}, {13, &first}, {0, nullptr}});
    ASSERT_TRUE(testplat::step());
    Sample s = get_sample();
    EXPECT_EQ(s.bytes, cat({{RES0__INSTANCE0.OUT_1.value}, bytes_of(first), {0}}));
    EXPECT_EQ(retained_data(), Bytes{0});
    EXPECT_EQ(FreeDebugData(), 1);

    RegisterDebugVariable(13, &second);
    testplat::advance_clock_ms(1100);
    ASSERT_TRUE(testplat::step());
    s = get_sample();
    EXPECT_EQ(s.bytes, cat({{RES0__INSTANCE0.OUT_1.value}, bytes_of(second), {0}}));
    EXPECT_EQ(FreeDebugData(), 1);

    ResetDebugVariables();
    for (int i = 0; i < 2; ++i) {
        testplat::advance_clock_ms(1100);
        ASSERT_TRUE(testplat::step());
        EXPECT_TRUE(get_sample().bytes.empty());
        EXPECT_EQ(FreeDebugData(), 1);
    }
    EXPECT_EQ(RES0__INSTANCE0.START_EDGE.CLK_LAST.value, 1);
    EXPECT_EQ(retained_data(), Bytes{1});

    // Traced again: the plain cell kept the last forced value.
    register_rows({{13, nullptr}});
    ASSERT_TRUE(testplat::step());
    EXPECT_EQ(get_sample().bytes, bytes_of(second));
}

TEST(Forcing, OutOfRangeIndexesAndRowsWithoutCellChangeNothing) {
    config_init__();
    Bytes before = bytes_of(RES0__INSTANCE0);
    const uint8_t value[127] = {1, 1, 1, 1, 1, 1, 1, 1};
    for (int32_t index : {40, 41, -1, INT32_MIN, INT32_MAX}) {
        RegisterDebugVariable(index, value);
        RegisterDebugVariable(index, nullptr);
    }
    EXPECT_EQ(bytes_of(RES0__INSTANCE0), before);

    Cells c;
    UseTable use(c);
    Bytes cells_before = cat({bytes_of(c.skipped), bytes_of(c.nocell)});
    for (int32_t row : {R_SKIP, R_NOCELL, N_ROWS}) RegisterDebugVariable(row, value);
    EXPECT_EQ(cat({bytes_of(c.skipped), bytes_of(c.nocell)}), cells_before);
}

// ---- Restart in the same loaded library ----

TEST(Restart, ForcedRowKeepsItsForceWithTheInitialValueAndClkLastIsRestored) {
    ScratchDir dir;
    Plc plc;
    const IEC_TIME two_s = {2, 0};
    register_rows({{25, &two_s}, {4, nullptr}});  // PULSE_TIMER.PT, FIRST_CYCLE
    ASSERT_TRUE(testplat::step());
    EXPECT_EQ(get_sample().bytes, cat({{1}, bytes_of(two_s)}));
    plc.stop();

    testplat::advance_clock_ms(100);
    ASSERT_EQ(startPLC(0, nullptr), 0);
    plc.running = true;
    // The initial value is back, the force stays; CLK_LAST came from the file.
    EXPECT_EQ(bytes_of(RES0__INSTANCE0.PULSE_TIMER.PT.value), bytes_of(IEC_TIME{0, 0}));
    EXPECT_EQ(RES0__INSTANCE0.START_EDGE.CLK_LAST.value, 1);
    for (uint32_t i = 0; i < 3; ++i) {
        ASSERT_TRUE(testplat::step());
        Sample s = get_sample();
        EXPECT_EQ(s.bytes, cat({{0}, bytes_of(IEC_TIME{0, 0})})) << "cycle " << i + 1;
        FreeDebugData();
    }
}

}  // namespace

// ---- Start-up ----

namespace {

std::string log_record(uint8_t level, uint32_t index) {
    char text[128] = {};
    uint32_t n = GetLogMessage(level, index, text, sizeof text, nullptr, nullptr, nullptr);
    return std::string(text, n);
}

TEST(InitDebug, InvalidRetainFileIsLoggedOnceAtLevel1AndDefaultsStay) {
    ScratchDir dir;
    config_init__();
    RES0__INSTANCE0.START_EDGE.CLK_LAST.value = 0;
    __init_debug();
    ASSERT_EQ(GetLogCount(1), 1u);
    EXPECT_EQ(log_record(1, 0), std::string("RETAIN memory invalid - defaults used", 38));
    for (uint8_t level : {0, 2, 3}) EXPECT_EQ(GetLogCount(level), 0u) << int(level);
    EXPECT_EQ(RES0__INSTANCE0.START_EDGE.CLK_LAST.value, 0);
    CleanupRetain();

    // Without a retained row there is nothing to restore and nothing to say.
    Cells c;
    UseTable use(c);
    __init_debug();
    EXPECT_EQ(GetLogCount(1), 1u);
    CleanupRetain();
}

}  // namespace
