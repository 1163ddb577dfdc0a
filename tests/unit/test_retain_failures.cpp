// Saves that cannot be made as usual: when the main file cannot be rotated
// into the backup (renames fail, the backup name is taken, the main file is
// read-only) every save still reaches the disk and a restart restores the
// newest one; every kind of failure is printed and logged once, with a word
// when saving works again.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "malvik.h"
#include "platform/platform_test.h"
#include "plc_retain.h"
#include "retain_test_util.h"

namespace {

using namespace retain_test;

// The one byte that the text "A5" given to PLC_ID parses to; the two must stay in step, or
// value_in takes every file the store writes for a foreign one.
const Bytes ID = {0xA5};
constexpr int32_t T0 = 3000000;

class RetainFailures : public ScratchDir {
protected:
    // Handed to save_byte by address, so the saves of one test share a running time, also across
    // the restarts between its cases. Each test gets a new fixture and begins at 0 again.
    int64_t now_ms_ = 0;

    // The check's result is ignored because some tests start with no file at all. The log counts
    // are reset last, so that level1_log sees only what the saves report, not messages from the
    // start-up.
    void start() {
        PLC_ID = const_cast<char *>("A5");
        InitRetain();
        CheckRetainBuffer();
        ResetLogCount();
    }
    void save(uint8_t value) { save_byte(value, &now_ms_, T0); }
public:
    // Holds a value only when the file at path is a valid save for ID with one retained byte. The
    // result tells "no valid save" from a saved 0, which a plain byte could not. Public because
    // restart_restores is not a member.
    static std::optional<uint8_t> value_in(const char *path) {
        auto v = valid_values(read_file(path), ID, 1);
        return v ? std::optional<uint8_t>((*v)[0]) : std::nullopt;
    }
protected:
    static std::vector<std::string> level1_log() {
        std::vector<std::string> out;
        for (uint32_t i = 0; i < GetLogCount(1); ++i) {
            char text[200] = {};
            uint32_t tick = 0;
            int32_t sec = 0, nsec = 0;
            uint32_t n = GetLogMessage(1, i, text, sizeof text - 1, &tick, &sec, &nsec);
            // The returned length may count a closing NUL, which would make the comparison with a
            // plain string fail: a length of 5 for "fail" and its NUL is stored as 4 characters.
            out.emplace_back(text, n > 0 && text[n - 1] == '\0' ? n - 1 : n);
        }
        return out;
    }
};

// What a restart would restore now, without disturbing the store's state.
std::optional<uint8_t> restart_restores() {
    // Main file first, backup only when the main file holds no valid save, even if the backup is
    // valid too.
    std::optional<uint8_t> main = RetainFailures::value_in(rb_file);
    return main ? main : RetainFailures::value_in(rb_file_bckp);
}

TEST_F(RetainFailures, ImpossibleRotationStillRestoresTheNewestSave) {
    const struct {
        // Matched as a prefix, so the directory case can leave out its error number, which comes
        // from the real file system and not from an injected code.
        const char *name;
        void (*arrange)();
        const char *message;  // printed once, or nothing
    } cases[] = {
        // A bind-mounted main file: no rename moves it or replaces it.
        {"every rename fails (EBUSY)", [] { testplat::fail_always(testplat::Op::Rename, 16); },
         "Failed to rename retain file : retain_buffer_file (error 16)"},
        {"the main file read-only (0444)",
         [] { std::filesystem::permissions(rb_file, std::filesystem::perms::owner_read); }, nullptr},
        {"a directory at the backup name",
         [] { std::filesystem::create_directories(std::string(rb_file_bckp) + "/x"); },
         "Failed to rename retain file : retain_buffer_file (error "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // remove_all, since the backup name may be a directory with an entry in it, which a plain
        // remove refuses.
        for (const char *name : {rb_file, rb_file_bckp}) std::filesystem::remove_all(name);
        write_file(rb_file, image(ID, {1}));
        // Comes after the main file is written, because setting permissions needs an existing
        // file.
        c.arrange();
        start();
        testing::internal::CaptureStderr();
        // Ends with 0, so that the real start below, with got preset to 0xEE, shows that a byte
        // was really restored.
        for (uint8_t v : {2, 3, 4, 0}) {
            save(v);
            EXPECT_EQ(restart_restores(), v) << "after the save of " << int(v);
        }
        std::string err = testing::internal::GetCapturedStderr();
        if (c.message) {
            EXPECT_EQ(err.rfind(c.message, 0), 0u) << err;
            EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        } else {
            EXPECT_EQ(err, "");
        }
        // A real start agrees.
        PLC_ID = const_cast<char *>("A5");
        InitRetain();
        ASSERT_EQ(CheckRetainBuffer(), 1);
        uint8_t got = 0xEE;
        Remind(0, 1, &got);
        EXPECT_EQ(got, 0);
        CleanupRetain();
        testplat::stop_failing(testplat::Op::Rename);
        std::filesystem::permissions(rb_file, std::filesystem::perms::owner_all);
    }
    // Holds only while the directory case is the last in the table, as each case begins by
    // removing both names.
    EXPECT_TRUE(std::filesystem::is_directory(std::string(rb_file_bckp) + "/x")) << "the directory is left alone";
}

// Renames fail and the backup cannot be written whole: the main file, which
// holds the newest complete save, is not touched.
TEST_F(RetainFailures, ABackupWrittenHalfLeavesTheMainFileAlone) {
    write_file(rb_file, image(ID, {1}));
    start();
    testplat::fail_always(testplat::Op::Rename, 16);
    testplat::fail_path(testplat::Op::FileWrite, rb_file_bckp, 28);
    testing::internal::CaptureStderr();
    save(2);
    save(3);
    std::string err = testing::internal::GetCapturedStderr();
    // Searched for, not compared whole, as the failed renames may print their own line.
    EXPECT_NE(err.find("Failed to write retain file : retain_buffer_file.bak (error 28)\n"), std::string::npos) << err;
    EXPECT_EQ(value_in(rb_file), 1);
    testplat::stop_failing(testplat::Op::FileWrite);
    // Renames still fail here; only the backup can be written again, and that is enough for the
    // main file to take the new value.
    save(4);
    EXPECT_EQ(value_in(rb_file), 4);
    testplat::stop_failing(testplat::Op::Rename);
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
        // Without this, the files left by the previous case would be there, and save(1) would not
        // begin from an empty store.
        std::filesystem::remove(rb_file);
        std::filesystem::remove(rb_file_bckp);
        start();
        save(1);
        ASSERT_EQ(value_in(rb_file), 1);
        testplat::fail_always(c.op, c.code);
        testing::internal::CaptureStderr();
        for (uint8_t v : {2, 3, 4}) {
            save(v);
            // Tests that a valid save exists, whatever its value; which of the two files holds it
            // depends on the step that fails.
            EXPECT_TRUE(value_in(rb_file) || value_in(rb_file_bckp)) << "a valid copy after the save of " << int(v);
        }
        EXPECT_EQ(testing::internal::GetCapturedStderr(), std::string(c.text) + "\n");
        EXPECT_EQ(level1_log(), std::vector<std::string>{c.text});
        testplat::stop_failing(c.op);
        testing::internal::CaptureStderr();
        save(5);
        // The second save shows that rotation works again: 5 moves to the backup and 6 becomes the
        // main file. It also shows that the recovery message is not repeated.
        save(6);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "Retain file saved again : retain_buffer_file\n");
        EXPECT_EQ(value_in(rb_file), 6);
        EXPECT_EQ(value_in(rb_file_bckp), 5);
        CleanupRetain();
    }
}

}  // namespace
