// Files the start refuses (other identity, bad CRC, too short, not a
// regular file, a symlink, a second name, unreadable) are moved aside to
// NAME.refused, numbered past earlier refused copies, before the first save
// can touch them; when the move fails the file stays untouched and the
// saves go to the other file.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "malvik.h"
#include "platform/platform_test.h"
#include "plc_retain.h"
#include "retain_test_util.h"

namespace {

using namespace retain_test;
namespace fs = std::filesystem;

const Bytes ID = {0xA5};
constexpr int32_t T0 = 4000000;

class RetainRefused : public ScratchDir {
protected:
    int64_t now_ms_ = 0;
    static int start() {
        PLC_ID = const_cast<char *>("A5");
        InitRetain();
        return CheckRetainBuffer();
    }
    void save(uint8_t value) { save_byte(value, &now_ms_, T0); }
    static std::optional<uint8_t> value_in(const std::string &path) {
        auto v = valid_values(read_file(path), ID, 1);
        return v ? std::optional<uint8_t>((*v)[0]) : std::nullopt;
    }
};

// The bytes of a file whatever its mode.
Bytes read_file_any(const std::string &path) {
    fs::perms was = fs::status(path).permissions();
    fs::permissions(path, was | fs::perms::owner_read);
    auto bytes = read_file(path);
    fs::permissions(path, was);
    return bytes.value_or(Bytes{});
}

Bytes bad_crc() {
    Bytes f = image(ID, {1});
    f.back() ^= 1;
    return f;
}

TEST_F(RetainRefused, EveryRefusedFileIsMovedAsideIntactBeforeTheFirstSave) {
    const struct {
        const char *name;
        std::function<void(const std::string &)> plant;
        bool regular;  // the refused entry is a regular file whose bytes are compared
    } cases[] = {
        {"other identity", [](const std::string &p) { write_file(p, image({0x5A}, {1})); }, true},
        {"bad CRC", [](const std::string &p) { write_file(p, bad_crc()); }, true},
        {"too short", [](const std::string &p) { write_file(p, {1, 0, 0}); }, true},
        {"a directory", [](const std::string &p) { fs::create_directories(p + "/inside"); }, false},
#if !defined(_WIN32)
        // A link is refused, not followed: the link itself goes aside and
        // its target is never written.
        {"a symlink to a valid file", [](const std::string &p) {
             write_file("elsewhere", image(ID, {1}));
             fs::create_symlink("elsewhere", p);
         }, false},
        // A second name would carry every save to the other file.
        {"a hard link", [](const std::string &p) {
             write_file("elsewhere", image(ID, {1}));
             fs::create_hard_link("elsewhere", p);
         }, true},
        {"unreadable (mode 000)", [](const std::string &p) {
             write_file(p, image(ID, {1}));
             fs::permissions(p, fs::perms::none);
         }, true},
#endif
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto &e : fs::directory_iterator(".")) fs::remove_all(e.path());
        // Both names refused, and an earlier refused copy of the main file
        // that must stay as it is.
        c.plant(rb_file);
        write_file(rb_file_bckp, bad_crc());
        write_file(std::string(rb_file) + ".refused", {'o', 'l', 'd'});
        const Bytes planted = c.regular ? read_file_any(rb_file) : Bytes{};
        testing::internal::CaptureStderr();
        EXPECT_EQ(start(), 0);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("Retain file refused, moved aside : retain_buffer_file to retain_buffer_file.refused.1\n"),
                  std::string::npos) << err;
        EXPECT_NE(err.find("Retain file refused, moved aside : retain_buffer_file.bak to "
                           "retain_buffer_file.bak.refused\n"),
                  std::string::npos) << err;
        save(7);
        save(8);
        EXPECT_EQ(value_in(rb_file), 8);
        EXPECT_EQ(value_in(rb_file_bckp), 7);
        EXPECT_EQ(read_file(std::string(rb_file) + ".refused"), (Bytes{'o', 'l', 'd'})) << "an earlier copy stays";
        EXPECT_EQ(read_file(std::string(rb_file_bckp) + ".refused"), bad_crc());
        const std::string aside = std::string(rb_file) + ".refused.1";
        if (c.regular) EXPECT_EQ(read_file_any(aside), planted);
        else EXPECT_TRUE(fs::exists(fs::symlink_status(aside)));
        if (fs::exists("elsewhere")) {
            EXPECT_EQ(read_file_any("elsewhere"), image(ID, {1})) << "never written through a link";
        }
        CleanupRetain();
    }
}

// The move fails (a bind-mounted file cannot be renamed): the refused file
// is copied aside and its name used as usual. Where it cannot even be read,
// it stays byte for byte, every save goes to the backup, and each restart,
// refusing the main file again, restores the newest save from there.
TEST_F(RetainRefused, AFileThatCannotBeMovedIsCopiedOrNeverOverwritten) {
    const Bytes foreign = image({0x5A}, {9});
    const std::string aside = std::string(rb_file) + ".refused";
    write_file(rb_file, foreign);
    testplat::fail_path(testplat::Op::Rename, aside, 16);
    testing::internal::CaptureStderr();
    EXPECT_EQ(start(), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Retain file refused, copied aside : retain_buffer_file to retain_buffer_file.refused\n");
    EXPECT_EQ(read_file(aside), foreign);
    save(1);
    EXPECT_EQ(value_in(rb_file), 1);
    CleanupRetain();

#if !defined(_WIN32)
    for (const auto &e : fs::directory_iterator(".")) fs::remove_all(e.path());
    write_file(rb_file, foreign);
    fs::permissions(rb_file, fs::perms::none);
    testing::internal::CaptureStderr();
    EXPECT_EQ(start(), 0);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind("Retain file refused and kept, not overwritten : retain_buffer_file (error ", 0), 0u) << err;
    for (uint8_t v : {1, 2, 3}) {
        save(v);
        EXPECT_EQ(read_file_any(rb_file), foreign);
        EXPECT_EQ(value_in(rb_file_bckp), v);
    }
    CleanupRetain();
    testing::internal::CaptureStderr();
    ASSERT_EQ(start(), 1);
    testing::internal::GetCapturedStderr();
    uint8_t got = 0;
    Remind(0, 1, &got);
    EXPECT_EQ(got, 3);
#endif
    testplat::stop_failing(testplat::Op::Rename);
}

#if !defined(_WIN32)
// A second name made during the run, also when renames fail and saves are
// written in place: no save writes through to the other name, and a restart
// restores the newest save.
TEST_F(RetainRefused, AHardLinkMadeDuringTheRunIsNotWrittenThrough) {
    for (bool renames_fail : {false, true}) {
        SCOPED_TRACE(renames_fail ? "renames fail" : "renames work");
        for (const auto &e : fs::directory_iterator(".")) fs::remove_all(e.path());
        start();
        save(1);
        save(2);
        if (renames_fail) testplat::fail_always(testplat::Op::Rename, 16);
        fs::create_hard_link(rb_file, "other");
        fs::create_hard_link(rb_file_bckp, "other.bak");
        const Bytes other = *read_file("other"), other_bak = *read_file("other.bak");
        testing::internal::CaptureStderr();
        save(3);
        save(4);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(read_file("other"), other);
        EXPECT_EQ(read_file("other.bak"), other_bak);
        CleanupRetain();
        testplat::stop_failing(testplat::Op::Rename);
        testing::internal::CaptureStderr();
        ASSERT_EQ(start(), 1);
        testing::internal::GetCapturedStderr();
        uint8_t got = 0;
        Remind(0, 1, &got);
        EXPECT_EQ(got, 4);
        CleanupRetain();
    }
}

#endif

}  // namespace
