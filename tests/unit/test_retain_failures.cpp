// Saves that cannot be made as usual: a rotation that fails keeps saving
// with a valid copy at every step, and every kind of failure is printed and
// logged once, with a word when saving works again.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "malvik.h"
#include "platform/platform_test.h"
#include "plc_retain.h"
#include "retain_test_util.h"

namespace {

using namespace retain_test;

// Each test puts the two retain files into a known state, runs start(), makes a file operation
// fail through testplat or by blocking the backup name, and then saves small numbers. Since each
// save carries a different value, reading both files back shows which save landed where. Stderr
// and the level 1 log are compared as well, so a message repeated on a later save fails the test.
const Bytes ID = {0xA5};
constexpr int32_t T0 = 3000000;

class RetainFailures : public ScratchDir {
protected:
    // Passed by address to save_byte, so time carries on from one save to the next, even across
    // the cases of a loop that calls start() again.
    int64_t now_ms_ = 0;

    void start() {
        // The hex text of ID: "A5" is the byte 0xA5. Change both together, because value_in checks
        // the files against ID.
        PLC_ID = const_cast<char *>("A5");
        InitRetain();
        CheckRetainBuffer();
        // Comes last, so that level1_log holds only what the saves report and not messages from
        // the start itself.
        ResetLogCount();
    }
    void save(uint8_t value) { save_byte(value, &now_ms_, T0); }
    static std::optional<uint8_t> value_in(const char *path) {
        // A file that fails the check gives nullopt, which equals no expected number, so a damaged
        // file cannot pass for a saved value.
        auto v = valid_values(read_file(path), ID, 1);
        return v ? std::optional<uint8_t>((*v)[0]) : std::nullopt;
    }
    static std::vector<std::string> level1_log() {
        std::vector<std::string> out;
        for (uint32_t i = 0; i < GetLogCount(1); ++i) {
            char text[200] = {};
            uint32_t tick = 0;
            int32_t sec = 0, nsec = 0;
            uint32_t n = GetLogMessage(1, i, text, sizeof text - 1, &tick, &sec, &nsec);
            // A NUL counted in the returned length is dropped; left in, it would make the string
            // unequal to the expected text.
            out.emplace_back(text, n > 0 && text[n - 1] == '\0' ? n - 1 : n);
        }
        return out;
    }
};

TEST_F(RetainFailures, ImpossibleRotationAlternatesTheFilesAndKeepsTheOtherValid) {
    write_file(rb_file, image(ID, {1}));
    start();
    testplat::fail_always(testplat::Op::Rename, 13);
    testing::internal::CaptureStderr();
    // Each save goes into the file without the newest save; the other
    // keeps the save before it.
    const struct {
        uint8_t value;
        std::optional<uint8_t> main, bak;
    } expected[] = {{2, 1, 2}, {3, 3, 2}, {4, 3, 4}, {5, 5, 4}};
    // Main begins with 1. Save 2 goes to the backup (1, 2), save 3 to main (3, 2), save 4 to the
    // backup (3, 4) and save 5 to main (5, 4).
    for (const auto &e : expected) {
        save(e.value);
        EXPECT_EQ(value_in(rb_file), e.main) << "after the save of " << int(e.value);
        EXPECT_EQ(value_in(rb_file_bckp), e.bak) << "after the save of " << int(e.value);
    }
    const std::string failed = "Failed to rename retain file : retain_buffer_file (error 13)";
    EXPECT_EQ(testing::internal::GetCapturedStderr(), failed + "\n");
    EXPECT_EQ(level1_log(), std::vector<std::string>{failed});

    testplat::stop_failing(testplat::Op::Rename);
    testing::internal::CaptureStderr();
    save(6);
    save(7);
    const std::string again = "Retain file saved again : retain_buffer_file";
    EXPECT_EQ(testing::internal::GetCapturedStderr(), again + "\n");
    EXPECT_EQ(level1_log(), (std::vector<std::string>{failed, again}));
    // Rotation is back: save 6 moves 5 to the backup, then save 7 moves 6 there, replacing 5.
    EXPECT_EQ(value_in(rb_file), 7);
    EXPECT_EQ(value_in(rb_file_bckp), 6);
}

TEST_F(RetainFailures, AFileThatCannotBeOpenedLeavesTheSaveToTheOther) {
    write_file(rb_file, image(ID, {1}));
    start();
    testplat::fail_always(testplat::Op::Rename, 1);
    save(2);  // into the backup: the main file holds the newest save
    ASSERT_EQ(value_in(rb_file_bckp), 2);
    testplat::fail_nth(testplat::Op::FileOpenWrite, 1, 1);  // the main file refuses this once
    save(3);
    EXPECT_EQ(value_in(rb_file), 1);
    EXPECT_EQ(value_in(rb_file_bckp), 3) << "the save goes to the other file while the main one keeps a valid save";
    // The newest save, 3, is in the backup, so this one goes to main and replaces the old 1.
    save(4);
    EXPECT_EQ(value_in(rb_file), 4);
    EXPECT_EQ(value_in(rb_file_bckp), 3);
}

TEST_F(RetainFailures, EachKindIsReportedOnceAndTheValidCopyStays) {
    const struct {
        testplat::Op op;
        uint32_t code;
        const char *text;
    } cases[] = {
        {testplat::Op::FileWrite, 28, "Failed to write retain file : retain_buffer_file (error 28)"},
        {testplat::Op::FileSync, 5, "Failed to flush retain file : retain_buffer_file (error 5)"},
        {testplat::Op::DirSync, 5, "Failed to flush retain directory (error 5)"},
        {testplat::Op::FileOpenWrite, 30, "Failed to create retain file : retain_buffer_file"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        // With both files gone, save(1) creates main alone, and no case inherits a valid copy from
        // the one before.
        std::filesystem::remove(rb_file);
        std::filesystem::remove(rb_file_bckp);
        start();
        save(1);
        ASSERT_EQ(value_in(rb_file), 1);
        testplat::fail_always(c.op, c.code);
        testing::internal::CaptureStderr();
        for (uint8_t v : {2, 3, 4}) {
            save(v);
            // Only asks that one file is valid, not which value it holds, since that depends on
            // the operation that fails.
            EXPECT_TRUE(value_in(rb_file) || value_in(rb_file_bckp)) << "a valid copy after the save of " << int(v);
        }
        EXPECT_EQ(testing::internal::GetCapturedStderr(), std::string(c.text) + "\n");
        EXPECT_EQ(level1_log(), std::vector<std::string>{c.text});
        testplat::stop_failing(c.op);
        testing::internal::CaptureStderr();
        save(5);
        // A second save shows that rotation works again, with 5 moved to the backup, and that the
        // recovery message is not repeated.
        save(6);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "Retain file saved again : retain_buffer_file\n");
        EXPECT_EQ(value_in(rb_file), 6);
        EXPECT_EQ(value_in(rb_file_bckp), 5);
        CleanupRetain();
    }
}

TEST_F(RetainFailures, BackupNameTakenByADirectoryKeepsTheMainFileAndSaysSoOnce) {
    const Bytes main = image(ID, {1});
    write_file(rb_file, main);
    // The entry inside keeps the directory from being empty, so neither a rename nor a plain
    // remove can clear the name.
    std::filesystem::create_directories(std::string(rb_file_bckp) + "/x");
    start();
    testing::internal::CaptureStderr();
    for (uint8_t v : {2, 3, 4}) save(v);
    std::string err = testing::internal::GetCapturedStderr();
    // The number is left out of the match because this error comes from the real file system and
    // differs between platforms.
    EXPECT_NE(err.find("Failed to rename retain file : retain_buffer_file (error "), std::string::npos) << err;
    EXPECT_NE(err.find("Failed to create retain file : retain_buffer_file.bak\n"), std::string::npos) << err;
    // Three saves fail in two ways each, yet only two lines appear: one per kind of failure.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << err;
    EXPECT_EQ(level1_log().size(), 2u);
    EXPECT_EQ(read_file(rb_file), main) << "the only valid copy is never overwritten";
}

}  // namespace
