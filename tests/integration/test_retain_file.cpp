// The retain files as the real library leaves them in the working directory:
// their bytes after a stop, and that the process which wrote them may read
// and rewrite them at its next start.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/stat.h>
#endif

#include "plc/dynlib.h"
#include "malvik.h"
#include "../support/real_lib.h"
#include "../support/scratch_dir.h"
#include "../support/retain_image.h"

namespace {

using retain_test::Bytes;
using retain_test::read_file;

// Read and write access for the file's owner: not read-only on Windows (Wine
// shows a file without Unix write permission so), mode u+rw elsewhere.
bool owner_may_rewrite(const char *path) {
#if defined(_WIN32)
    DWORD a = GetFileAttributesA(path);
    return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_READONLY);
#else
    struct stat st;
    return stat(path, &st) == 0 && (st.st_mode & S_IRUSR) && (st.st_mode & S_IWUSR);
#endif
}

TEST(RealRetainFile, StopLeavesTheDocumentedBytesInFilesItsWriterCanReopen) {
    test_support::ScratchDir dir;
    test_support::Lib lib;
    ASSERT_NE(lib.h, nullptr);
    auto start = MALVIK_EXPORT(lib.h, startPLC);
    auto stop = MALVIK_EXPORT(lib.h, stopPLC);
    auto count = MALVIK_EXPORT(lib.h, GetLogCount);
    auto **plc_id = static_cast<char **>(dynlib::symbol(lib.h, "PLC_ID"));
    ASSERT_TRUE(start && stop && count && plc_id);
    char id[] = "A5";
    *plc_id = id;

    // CLK_LAST, the one retained byte, is TRUE from the first cycle on.
    const Bytes expected = {0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0xA5, 0x01, 0xD7, 0xA8, 0x63, 0x63};
    ASSERT_EQ(start(0, nullptr), 0);
    EXPECT_EQ(count(1), 1u) << "no file yet: defaults used";
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stop();
    EXPECT_EQ(read_file("retain_buffer_file"), expected);
    EXPECT_TRUE(owner_may_rewrite("retain_buffer_file"));

    // The next run restores from it and rotates it into the backup.
    ASSERT_EQ(start(0, nullptr), 0);
    EXPECT_EQ(count(1), 1u) << "restored, no second warning";
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stop();
    EXPECT_EQ(read_file("retain_buffer_file"), expected);
    EXPECT_EQ(read_file("retain_buffer_file.bak"), expected);
    EXPECT_TRUE(owner_may_rewrite("retain_buffer_file"));
    EXPECT_TRUE(owner_may_rewrite("retain_buffer_file.bak"));
    *plc_id = nullptr;
}

// A cycle, or the save steps themselves, run by a thread of the host's own
// instead of a PLC thread: each save is in the file when the call returns.
TEST(RealRetainFile, SavesMadeWithoutAPlcThreadAreOnDiskWhenTheCallReturns) {
    test_support::ScratchDir dir;
    test_support::Lib lib;
    ASSERT_NE(lib.h, nullptr);
    auto init = MALVIK_EXPORT(lib.h, __init);
    auto run = MALVIK_EXPORT(lib.h, __run);
    auto cleanup = MALVIK_EXPORT(lib.h, __cleanup);
    auto invalidate = MALVIK_EXPORT(lib.h, InValidateRetainBuffer);
    auto retain = MALVIK_EXPORT(lib.h, Retain);
    auto validate = MALVIK_EXPORT(lib.h, ValidateRetainBuffer);
    auto **plc_id = static_cast<char **>(dynlib::symbol(lib.h, "PLC_ID"));
    auto *shutdown = static_cast<int32_t *>(dynlib::symbol(lib.h, "PLC_shutdown"));
    ASSERT_TRUE(init && run && cleanup && invalidate && retain && validate && plc_id && shutdown);
    char id[] = "A5";
    *plc_id = id;

    ASSERT_EQ(init(0, nullptr), 0);
    run();  // the first cycle after load saves CLK_LAST, TRUE from then on
    const Bytes saved_1 = {0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0xA5, 0x01, 0xD7, 0xA8, 0x63, 0x63};
    EXPECT_EQ(read_file("retain_buffer_file"), saved_1);

    *shutdown = 1;  // a save is due whatever the time
    const uint8_t zero = 0;
    invalidate();
    retain(0, 1, &zero);
    validate();
    const Bytes saved_0 = {0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0xA5, 0x00, 0x41, 0x98, 0x64, 0x14};
    EXPECT_EQ(read_file("retain_buffer_file"), saved_0);
    EXPECT_EQ(read_file("retain_buffer_file.bak"), saved_1);
    *shutdown = 0;
    cleanup();
    *plc_id = nullptr;
}

}  // namespace
