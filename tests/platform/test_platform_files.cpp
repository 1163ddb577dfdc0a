// Contract of the file section of platform.h on the real backend of this
// build: what the state directory may hold (symlinks, FIFOs, directories,
// oversized files) is refused without following or blocking, new files are
// owner-only, writes land where asked, and the background worker runs,
// coalesces and drains.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#if !defined(_WIN32)
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "../support/file_text.h"
#include "../support/scratch_dir.h"
#include "platform/platform.h"

namespace {

namespace fs = std::filesystem;

void put(const std::string &path, const std::string &text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

using test_support::read_text;

TEST(FileOpen, StreamReadsARegularFileWithinTheLimitOnly) {
    test_support::ScratchDir scratch("malvik-plat-files");
    put("f", "12345");
    std::FILE *f = plat_file_open_stream("f", 5);
    ASSERT_NE(f, nullptr);
    char buf[8] = {};
    EXPECT_EQ(std::fread(buf, 1, sizeof buf, f), 5u);
    std::fclose(f);
    EXPECT_EQ(plat_file_open_stream("f", 4), nullptr) << "longer than the limit";
    EXPECT_EQ(plat_file_open_stream("missing", 100), nullptr);
    fs::create_directory("d");
    EXPECT_EQ(plat_file_open_stream("d", 100), nullptr);
    EXPECT_EQ(plat_file_open_write("d"), nullptr);
}

TEST(FileOpen, WriteCreatesOwnerOnlyKeepsContentAndWritesAtOffsets) {
    test_support::ScratchDir scratch("malvik-plat-files");
    PlatFile f = plat_file_open_write("new");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(plat_file_write_at(f, 0, "abcdef", 6), 1);
    EXPECT_EQ(plat_file_write_at(f, 2, "XY", 2), 1);
    EXPECT_EQ(plat_file_sync(f), 1);
    EXPECT_EQ(plat_file_close(f), 1);
    EXPECT_EQ(read_text("new"), "abXYef");
#if !defined(_WIN32)
    struct stat st;
    ASSERT_EQ(::stat("new", &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
    // An existing file keeps its bytes until written; truncation shortens.
    f = plat_file_open_write("new");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(plat_file_write_at(f, 0, "Z", 1), 1);
    EXPECT_EQ(plat_file_truncate(f, 3), 1);
    EXPECT_EQ(plat_file_close(f), 1);
    EXPECT_EQ(read_text("new"), "ZbX");
    EXPECT_EQ(plat_dir_sync(), 1);
}

#if !defined(_WIN32)
TEST(FileOpen, SymlinksAreNeverFollowedAndFifosNeverBlock) {
    test_support::ScratchDir scratch("malvik-plat-files");
    put("target", "precious");
    fs::create_symlink("target", "link");
    fs::create_symlink("/dev/zero", "zero");
    fs::create_symlink("nowhere", "dangling");
    for (const char *name : {"link", "zero", "dangling"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(plat_file_open_stream(name, 1u << 20), nullptr);
        EXPECT_EQ(plat_file_open_write(name), nullptr);
    }
    EXPECT_EQ(read_text("target"), "precious");
    EXPECT_FALSE(fs::exists("nowhere")) << "no file created through a dangling link";
    // A FIFO with no writer or reader: both opens return at once.
    ASSERT_EQ(::mkfifo("fifo", 0600), 0);
    EXPECT_EQ(plat_file_open_stream("fifo", 100), nullptr);
    EXPECT_EQ(plat_file_open_write("fifo"), nullptr);
    // A rename moves the link itself.
    ASSERT_EQ(plat_rename_replace("link", "moved"), 1);
    EXPECT_TRUE(fs::is_symlink("moved"));
    EXPECT_EQ(read_text("target"), "precious");
}
#endif

std::atomic<int> runs{0};
void count_run(void *arg) {
    runs.fetch_add(1);
    if (arg) static_cast<std::atomic<int> *>(arg)->fetch_add(1);
}

TEST(Worker, RunsAfterWakesDrainsAndStops) {
    runs = 0;
    std::atomic<int> seen{0};
    MalvikHandle w = plat_worker_start(count_run, &seen);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(plat_worker_start(count_run, nullptr), nullptr) << "one worker at a time";
    for (int i = 0; i < 100; ++i) plat_worker_wake(w);
    plat_worker_drain(w);
    int after_drain = runs.load();
    EXPECT_GE(after_drain, 1);
    EXPECT_LE(after_drain, 101) << "wakes coalesce, never multiply";
    plat_worker_drain(w);
    EXPECT_GT(runs.load(), after_drain) << "a drain waits for a run that began after it";
    plat_worker_stop(w);
    int stopped = runs.load();
    EXPECT_EQ(seen.load(), stopped);
    // A new worker can start once the old one stopped.
    w = plat_worker_start(count_run, nullptr);
    ASSERT_NE(w, nullptr);
    plat_worker_wake(w);
    plat_worker_stop(w);
    EXPECT_GT(runs.load(), stopped);
}

}  // namespace
