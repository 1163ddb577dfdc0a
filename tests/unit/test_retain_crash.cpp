// Crash safety of the retain store: a save cut at every length of the main
// file, with the backup valid, invalid or missing, then restarts and saves
// that crash inside their save window. A start must restore the newest
// valid save, and no save may leave both files invalid once one was valid.
#include <gtest/gtest.h>

#include <filesystem>

#include "malvik.h"
#include "platform/platform_test.h"
#include "retain_test_util.h"

namespace {

using namespace retain_test;

const char *const ID_TEXT = "DEADBEEF";
const Bytes ID = {0xDE, 0xAD, 0xBE, 0xEF};
constexpr int32_t T0 = 2000000;

enum class Bak { valid, invalid, missing };

class RetainCrash : public ScratchDir {
protected:
    int64_t now_ms_ = 0;

    // A new start of the runtime: returns the restored value, or nothing
    // when the check found no valid file.
    std::optional<uint8_t> start() {
        PLC_ID = const_cast<char *>(ID_TEXT);
        InitRetain();
        if (CheckRetainBuffer() != 1) return std::nullopt;
        uint8_t v = 0;
        Remind(0, 1, &v);
        return v;
    }

    // The first half of a save, up to the point where the process dies:
    // header and value written and flushed, no CRC. Clock 1.1 s on.
    void begin_save(uint8_t value) {
        now_ms_ += 1100;
        testplat::set_clock(T0 + static_cast<int32_t>(now_ms_ / 1000), static_cast<int32_t>(now_ms_ % 1000));
        InValidateRetainBuffer();
        ASSERT_NE(retain_buffer, nullptr);
        Retain(0, 1, &value);
        std::fflush(retain_buffer);
    }

    // The process dies: the handle goes without a CRC. Every shorter cut
    // of the file is also a crash state and is checked by the caller.
    void crash() {
        std::fclose(retain_buffer);
        retain_buffer = nullptr;
        CleanupRetain();
    }

    // The newest save that a start would restore, judged independently.
    static std::optional<uint8_t> newest_valid() {
        for (const char *f : {rb_file, rb_file_bckp}) {
            if (auto v = valid_values(read_file(f), ID, 1)) return (*v)[0];
        }
        return std::nullopt;
    }
};

TEST_F(RetainCrash, EveryCutOfTheMainFileWithEveryBackupState) {
    const Bytes old_save = image(ID, {0x11});
    const Bytes new_save = image(ID, {0x22});
    Bytes bad_bak = old_save;
    bad_bak[9] ^= 0xFF;
    for (Bak bak : {Bak::valid, Bak::invalid, Bak::missing}) {
        for (size_t cut = 0; cut <= new_save.size(); ++cut) {
            SCOPED_TRACE("backup state " + std::to_string(static_cast<int>(bak)) + ", cut " + std::to_string(cut));
            std::filesystem::remove(rb_file);
            std::filesystem::remove(rb_file_bckp);
            write_file(rb_file, Bytes(new_save.begin(), new_save.begin() + static_cast<std::ptrdiff_t>(cut)));
            if (bak == Bak::valid) write_file(rb_file_bckp, old_save);
            if (bak == Bak::invalid) write_file(rb_file_bckp, bad_bak);

            std::optional<uint8_t> expect;
            if (cut == new_save.size()) expect = 0x22;
            else if (bak == Bak::valid) expect = 0x11;
            ASSERT_EQ(start(), expect);
            std::optional<uint8_t> last = expect;  // newest completed save

            // Three saves of this run, the second one killed in its window.
            for (uint8_t value : {0x33, 0x44, 0x55}) {
                ASSERT_NO_FATAL_FAILURE(begin_save(value));
                if (last) {
                    // Any cut of the file being written leaves it invalid:
                    // the other file must hold the newest completed save.
                    EXPECT_EQ(newest_valid(), last) << "during the save of " << int(value);
                }
                if (value == 0x44) {
                    crash();
                    auto partial = read_file(rb_file);
                    ASSERT_TRUE(partial);
                    for (size_t k = 0; k <= partial->size(); ++k) {
                        write_file(rb_file, Bytes(partial->begin(), partial->begin() + static_cast<std::ptrdiff_t>(k)));
                        EXPECT_EQ(newest_valid(), last) << "crash cut " << k;
                    }
                    ASSERT_EQ(start(), last) << "restart after the crash";
                    continue;
                }
                ValidateRetainBuffer();
                last = value;
                EXPECT_EQ(newest_valid(), last);
            }
            // The next start restores the last completed save.
            CleanupRetain();
            EXPECT_EQ(start(), std::optional<uint8_t>(0x55));
            CleanupRetain();
        }
    }
}

}  // namespace
