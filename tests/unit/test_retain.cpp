// Retain store functions driven directly, as the start-up and the cycle call
// them: CRC-32, identity parsing, the file format, the save timing, the
// start-up check with its fallback, the save steps and their failures.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "app/app.h"
#include "malvik.h"
#include "platform/platform_test.h"
#include "plc_retain.h"
#include "retain_test_util.h"

namespace {

using namespace retain_test;

constexpr int32_t T0 = 1000000;  // seconds of the test clock's base

// Start-up with the given identity text: returns CheckRetainBuffer's result.
int start(const char *id) {
    PLC_ID = const_cast<char *>(id);
    InitRetain();
    return CheckRetainBuffer();
}

// One cycle's save steps with one retained byte, at ms after the base.
void cycle(uint8_t value, int64_t ms) {
    testplat::set_clock(T0 + static_cast<int32_t>(ms / 1000), static_cast<int32_t>(ms % 1000));
    InValidateRetainBuffer();
    Retain(0, 1, &value);
    ValidateRetainBuffer();
    retain_drain();
}

uint8_t restored(uint8_t preset = 0xEE) {
    uint8_t v = preset;
    Remind(0, 1, &v);
    return v;
}

// ---- CRC-32 ----

TEST(RetainCrc, KnownAnswerEmptyInputAndResidue) {
    EXPECT_EQ(GenerateCRC32Sum("123456789", 9, 0), 0xCBF43926u);
    EXPECT_EQ(GenerateCRC32Sum("x", 0, 0x12345678u), 0x12345678u);
    EXPECT_EQ(GenerateCRC32Sum(nullptr, 5, 7u), 7u);
    Bytes msg = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    append_u32le(msg, 0xCBF43926u);
    EXPECT_EQ(GenerateCRC32Sum(msg.data(), static_cast<uint32_t>(msg.size()), 0), 0x2144DF1Cu);
}

TEST(RetainCrc, MatchesReferenceOnRandomDataAndChainedPieces) {
    std::mt19937 rng(12345);
    for (int round = 0; round < 200; ++round) {
        Bytes data(rng() % 2000);
        for (auto &b : data) b = static_cast<uint8_t>(rng());
        uint32_t whole = GenerateCRC32Sum(data.data(), static_cast<uint32_t>(data.size()), 0);
        ASSERT_EQ(whole, ref_crc32(data)) << "size " << data.size();
        // The same bytes in up to four pieces cut at random points.
        uint32_t chained = 0;
        size_t at = 0;
        for (int piece = 0; piece < 4 && at <= data.size(); ++piece) {
            size_t n = piece == 3 ? data.size() - at : rng() % (data.size() - at + 1);
            chained = GenerateCRC32Sum(data.data() + at, static_cast<uint32_t>(n), chained);
            at += n;
        }
        ASSERT_EQ(chained, whole) << "size " << data.size();
    }
}

// ---- Identity ----

struct IdCase {
    const char *id;
    Bytes identity;
};

TEST(RetainIdentity, ParsesPairsOfHexDigits) {
    const IdCase cases[] = {
        {nullptr, {}},
        {"", {}},
        {"A", {}},
        {"ABC", {0xAB}},  // odd last character ignored
        {"A5", {0xA5}},
        {"a5ff0010", {0xA5, 0xFF, 0x00, 0x10}},
        {"G1zz", {0x00, 0x00}},  // pairs not beginning with a hex digit
        {"1G", {0x01}},          // one digit only
        {" 5-1+2", {0x00, 0x00, 0x00}},  // no blank skipped, no sign taken
        {"0x12", {0x00, 0x12}},
    };
    config_init__();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.id ? c.id : "(null)");
        PLC_ID = const_cast<char *>(c.id);
        InitRetain();
        EXPECT_EQ(retain_info.retained_size, 1u);
        ASSERT_EQ(retain_info.identity_size, c.identity.size());
        ASSERT_NE(retain_info.identity, nullptr);
        EXPECT_EQ(Bytes(retain_info.identity, retain_info.identity + retain_info.identity_size), c.identity);
        EXPECT_EQ(retain_info.data_offset, 8u + c.identity.size());
        Bytes head;
        append_u32le(head, 1);
        append_u32le(head, static_cast<uint32_t>(c.identity.size()));
        head.insert(head.end(), c.identity.begin(), c.identity.end());
        EXPECT_EQ(retain_info.head_crc, ref_crc32(head));
    }
    // Only the first 1024 characters count: an endless PLC_ID neither
    // stalls the start nor bloats the saves.
    std::string long_id(2000001, '7');
    long_id.replace(1022, 4, "12AB");
    PLC_ID = long_id.data();
    InitRetain();
    ASSERT_EQ(retain_info.identity_size, 512u);
    EXPECT_EQ(retain_info.identity[510], 0x77);
    EXPECT_EQ(retain_info.identity[511], 0x12);  // "AB" after it is not read
    EXPECT_EQ(retain_info.data_offset, 520u);
    CleanupRetain();
    CleanupRetain();  // a second cleanup is harmless
    EXPECT_EQ(retain_info.identity, nullptr);
}

// ---- File format and save steps ----

using RetainFile = ScratchDir;

TEST_F(RetainFile, FirstSaveWritesTheDocumentedBytes) {
    EXPECT_EQ(start("A5"), 0);  // no file yet
    cycle(1, 0);
    auto f = read_file(rb_file);
    ASSERT_TRUE(f);
    EXPECT_EQ(*f, (Bytes{0x01, 0, 0, 0, 0x01, 0, 0, 0, 0xA5, 0x01, 0xD7, 0xA8, 0x63, 0x63}));
    EXPECT_EQ(GenerateCRC32Sum(f->data(), static_cast<uint32_t>(f->size()), 0), 0x2144DF1Cu);
    EXPECT_EQ(retain_buffer, nullptr);
    EXPECT_FALSE(read_file(rb_file_bckp)) << "nothing to keep at the first save";
    // A null identity gives an 8-byte header.
    PLC_ID = nullptr;
    InitRetain();
    cycle(0, 1500);
    EXPECT_EQ(*read_file(rb_file), image({}, {0}));
}

TEST_F(RetainFile, SaveKeepsTheValidMainFileAsBackup) {
    const Bytes old_main = image({0xA5}, {1});
    write_file(rb_file, old_main);
    ASSERT_EQ(start("A5"), 1);
    EXPECT_EQ(restored(), 1);
    cycle(0, 0);
    EXPECT_EQ(read_file(rb_file_bckp), old_main);
    EXPECT_EQ(read_file(rb_file), image({0xA5}, {0}));
    cycle(1, 1100);
    EXPECT_EQ(read_file(rb_file_bckp), image({0xA5}, {0}));
    EXPECT_EQ(read_file(rb_file), image({0xA5}, {1}));
}

TEST_F(RetainFile, SaveAfterFallbackKeepsTheOnlyValidBackup) {
    const Bytes bak = image({0xA5}, {1});
    Bytes cut = image({0xA5}, {0});
    cut.resize(10);  // header and value, no CRC: a crash during a save
    write_file(rb_file, cut);
    write_file(rb_file_bckp, bak);
    ASSERT_EQ(start("A5"), 1);
    EXPECT_EQ(restored(), 1);
    cycle(0, 0);
    EXPECT_EQ(read_file(rb_file_bckp), bak) << "the cut main file must not replace the valid backup";
    EXPECT_EQ(read_file(rb_file), image({0xA5}, {0}));
    cycle(1, 1100);  // the main file is now a completed save: rotate it
    EXPECT_EQ(read_file(rb_file_bckp), image({0xA5}, {0}));
    EXPECT_EQ(read_file(rb_file), image({0xA5}, {1}));
}

TEST_F(RetainFile, NoSaveDueLeavesFilesAloneAndClosesTheReadHandle) {
    PLC_ID = const_cast<char *>("A5");
    InitRetain();
    cycle(1, 0);  // the process's first save
    const Bytes before = *read_file(rb_file);
    ASSERT_EQ(CheckRetainBuffer(), 1);  // a new start within the second
    ASSERT_NE(retain_buffer, nullptr);
    testplat::set_clock(T0, 500);
    InValidateRetainBuffer();
    EXPECT_EQ(retain_buffer, nullptr) << "the restore handle is closed at the first publication";
    uint8_t v = 0;
    Retain(0, 1, &v);
    ValidateRetainBuffer();
    EXPECT_EQ(read_file(rb_file), before);
    EXPECT_FALSE(read_file(rb_file_bckp));
    // Remind with no file open does nothing.
    EXPECT_EQ(restored(0x5A), 0x5A);
}

TEST_F(RetainFile, CreateFailurePrintsAndSkipsTheSave) {
    EXPECT_EQ(start("A5"), 0);
    testplat::fail_always(testplat::Op::FileOpenWrite, 30);  // a read-only file system
    testing::internal::CaptureStderr();
    cycle(1, 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Failed to create retain file : retain_buffer_file\n");
    EXPECT_EQ(retain_buffer, nullptr);
    EXPECT_FALSE(read_file(rb_file));
    testplat::stop_failing(testplat::Op::FileOpenWrite);
}

TEST_F(RetainFile, NoRetainedRowsMeansNoFileAtAll) {
    write_file(rb_file, {1, 2, 3});
    PLC_ID = const_cast<char *>("A5");
    InitRetain();
    retain_info.retained_size = 0;
    EXPECT_EQ(CheckRetainBuffer(), 1);
    EXPECT_EQ(retain_buffer, nullptr);
    __atomic_store_n(&PLC_shutdown, 1, __ATOMIC_RELEASE);
    EXPECT_EQ(RetainSaveNeeded(), 0);
    cycle(1, 0);
    EXPECT_EQ(read_file(rb_file), (Bytes{1, 2, 3}));
    EXPECT_FALSE(read_file(rb_file_bckp));
}

TEST_F(RetainFile, StartStopRestartThroughTheCycle) {
    static char id[] = "A5";
    PLC_ID = id;
    ASSERT_EQ(startPLC(0, nullptr), 0);
    EXPECT_EQ(GetLogCount(1), 1u) << "no file at the first start";
    ASSERT_TRUE(testplat::step());  // the first cycle after load saves
    EXPECT_EQ(read_file(rb_file), image({0xA5}, {1}));
    // A main file that vanished is not kept, and the last cycle saves
    // although less than a second has passed.
    std::filesystem::remove(rb_file);
    stopPLC();
    EXPECT_EQ(read_file(rb_file), image({0xA5}, {1}));
    EXPECT_EQ(retain_info.identity, nullptr);

    ASSERT_EQ(startPLC(0, nullptr), 0);
    EXPECT_EQ(GetLogCount(1), 1u) << "restored: no second warning";
    EXPECT_EQ(RES0__INSTANCE0.START_EDGE.CLK_LAST.value, 1);
    ASSERT_TRUE(testplat::step());
    EXPECT_EQ(RES0__INSTANCE0.FIRST_CYCLE.value, 0);
    stopPLC();
    EXPECT_EQ(read_file(rb_file_bckp), image({0xA5}, {1})) << "the restored file became the backup";
}

// ---- Start-up check ----

struct CheckCase {
    const char *name;
    std::optional<Bytes> main, bak;
    int result;
    uint8_t value;  // restored value when result is 1
};

TEST_F(RetainFile, CheckAcceptsTheNewestValidFile) {
    const Bytes id = {0xA5, 0x01};
    Bytes cut = image(id, {7});
    cut.resize(cut.size() - 2);
    Bytes bad_crc = image(id, {7});
    bad_crc.back() ^= 0x01;
    const CheckCase cases[] = {
        {"main valid", image(id, {7}), image(id, {3}), 1, 7},
        {"main missing", std::nullopt, image(id, {3}), 1, 3},
        {"main cut", cut, image(id, {3}), 1, 3},
        {"main bad CRC", bad_crc, image(id, {3}), 1, 3},
        {"main other identity", image({0xA5, 0x02}, {7}), image(id, {3}), 1, 3},
        {"main other identity length", image({0xA5}, {7}), image(id, {3}), 1, 3},
        {"main empty", Bytes{}, image(id, {3}), 1, 3},
        {"four zero bytes", Bytes{0, 0, 0, 0}, std::nullopt, 0, 0},
        {"header only, CRC fits", image(id, {}), std::nullopt, 0, 0},
        {"size field not compared", image(id, {9}, 5), std::nullopt, 1, 9},
        {"longer than the table needs", image(id, {9, 8}), image(id, {3}), 1, 9},
        {"over 1 MiB longer than the table needs", image(id, Bytes((1u << 20) + 8, 9)), image(id, {3}), 1, 3},
        {"both invalid", cut, bad_crc, 0, 0},
        {"neither exists", std::nullopt, std::nullopt, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(rb_file);
        std::filesystem::remove(rb_file_bckp);
        if (c.main) write_file(rb_file, *c.main);
        if (c.bak) write_file(rb_file_bckp, *c.bak);
        ASSERT_EQ(start("A501"), c.result);
        if (c.result == 1) {
            ASSERT_NE(retain_buffer, nullptr);
            EXPECT_EQ(restored(), c.value);
        } else {
            EXPECT_EQ(retain_buffer, nullptr);
        }
        CleanupRetain();
        EXPECT_EQ(retain_buffer, nullptr);
    }
}

TEST_F(RetainFile, CrcCheckEndsOnAReadError) {
    // A stream open for writing only: every read fails without reaching
    // the end of the file.
    write_file("w", image({}, {1}));
    FILE *w = std::fopen("w", "ab");
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(CheckFileCRC(w), 0);
    std::fclose(w);
    FILE *r = std::fopen("w", "rb");
    EXPECT_EQ(CheckFileCRC(r), 1);
    std::fclose(r);
    EXPECT_EQ(CheckFileCRC(nullptr), 0);
    retain_buffer = nullptr;
    EXPECT_EQ(CheckFilehash(), 0);
}

// ---- Save timing ----

TEST(RetainTiming, DueAfterMoreThanOneSecondAndInTheLastCycle) {
    retain_info.retained_size = 1;
    struct Step {
        int32_t sec, ms;
        int due;
    };
    const Step steps[] = {
        {T0, 900, 1},       // the first decision after load always saves
        {T0 + 1, 900, 0},   // exactly 1.000 s
        {T0 + 1, 901, 1},   // 1.001 s
        {T0 + 2, 901, 0},
        {T0 + 3, 0, 1},     // 1.099 s across the second boundary
        {T0 - 5, 0, 0},     // the clock steps back: the new reference
        {T0 - 4, 0, 0},     // exactly 1.000 s after it
        {T0 - 4, 1, 1},
        {T0 - 4, 500, 0},
        {INT32_MAX, 0, 1},  // the last second before the 32-bit wrap
        {INT32_MIN, 1, 1},  // 1.001 s later, across the wrap
        {INT32_MIN + 1, 2, 1},
        {INT32_MIN + 1, 2, 0},
    };
    for (const auto &s : steps) {
        testplat::set_clock(s.sec, s.ms);
        EXPECT_EQ(RetainSaveNeeded(), s.due) << s.sec - T0 << " s " << s.ms << " ms";
    }
    __atomic_store_n(&PLC_shutdown, 1, __ATOMIC_RELEASE);
    EXPECT_EQ(ForceSaveRetainReq(), 1);
    EXPECT_EQ(RetainSaveNeeded(), 1) << "the last cycle saves whatever the time";
    testplat::set_clock(T0 - 100, 0);
    EXPECT_EQ(RetainSaveNeeded(), 1);
    __atomic_store_n(&PLC_shutdown, 0, __ATOMIC_RELEASE);
    EXPECT_EQ(ForceSaveRetainReq(), 0);
    EXPECT_EQ(RetainSaveNeeded(), 0);
}

}  // namespace
