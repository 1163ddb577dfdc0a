// Contract of the file section of platform.h on the real backend of this
// build: what the state directory may hold (symlinks, FIFOs, directories,
// oversized files) is refused without following or blocking, new files are
// owner-only, writes land where asked, hard links and existing names are
// never written through; and the worker loop, built on the backend's
// background thread and events, runs, coalesces and drains.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#if !defined(_WIN32)
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "../support/file_text.h"
#include "../support/scratch_dir.h"
#include "platform/platform.h"
#include "plc_worker.h"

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

#if !defined(_WIN32)
TEST(FileOpen, HardLinkedFilesAreRefusedAndReadOnlyFilesStillSync) {
    test_support::ScratchDir scratch("malvik-plat-files");
    put("f", "shared");
    fs::create_hard_link("f", "other");
    EXPECT_EQ(plat_file_open_stream("f", 100), nullptr);
    EXPECT_EQ(plat_file_open_write("f"), nullptr) << "a write would reach the other name";
    EXPECT_EQ(plat_file_sync_path("f"), 0);
    fs::remove("other");
    fs::permissions("f", fs::perms::owner_read);
    EXPECT_EQ(plat_file_sync_path("f"), 1) << "syncing needs no write access";
}
#endif

TEST(FileRename, NoReplaceKeepsAnExistingDestination) {
    test_support::ScratchDir scratch("malvik-plat-files");
    put("a", "A");
    put("b", "B");
    EXPECT_EQ(plat_path_exists("a"), 1);
    EXPECT_EQ(plat_path_exists("missing"), 0);
    EXPECT_EQ(plat_rename_noreplace("a", "b"), -1);
    EXPECT_EQ(read_text("a"), "A");
    EXPECT_EQ(read_text("b"), "B");
    EXPECT_EQ(plat_rename_noreplace("a", "c"), 1);
    EXPECT_FALSE(fs::exists("a"));
    EXPECT_EQ(read_text("c"), "A");
    EXPECT_EQ(plat_rename_noreplace("missing", "d"), 0);
    EXPECT_EQ(plat_file_remove("c"), 1);
    EXPECT_FALSE(fs::exists("c"));
    fs::create_directory("dir");
    EXPECT_EQ(plat_file_remove("dir"), 0) << "never a directory";
    EXPECT_TRUE(fs::exists("dir"));
}

TEST(Event, SetCoalescesAndWakesAWaiter) {
    MalvikHandle ev = plat_event_create();
    ASSERT_NE(ev, nullptr);
    plat_event_set(ev);
    plat_event_set(ev);
    EXPECT_EQ(plat_event_wait(ev), 0);
    std::atomic<bool> woke{false};
    std::thread waiter([&] {
        EXPECT_EQ(plat_event_wait(ev), 0);
        woke = true;
    });
    plat_event_set(ev);
    waiter.join();
    EXPECT_TRUE(woke.load());
    plat_event_close(ev);
    EXPECT_NE(plat_event_wait(ev), 0) << "a closed event fails at once";
    EXPECT_NE(plat_thread_self(), 0u);
}

// ---- The worker loop (plc_worker.cpp) on this backend's primitives ----

struct Record {
    std::atomic<uint32_t> written{0};  // what drainers asked to be stored
    std::atomic<uint32_t> stored{0};   // what the last run saw
    std::atomic<int> runs{0};
};

void store_written(void *arg) {
    auto *r = static_cast<Record *>(arg);
    r->stored = r->written.load();
    r->runs.fetch_add(1);
}

TEST(Worker, RunsAfterWakesCoalescesAndStops) {
    Record r;
    MalvikHandle w = worker_start(store_written, &r);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(worker_start(store_written, &r), nullptr) << "one worker at a time";
    for (int i = 0; i < 100; ++i) worker_wake(w);
    worker_drain(w);
    int after_drain = r.runs.load();
    EXPECT_GE(after_drain, 1);
    EXPECT_LE(after_drain, 100) << "wakes coalesce, never multiply";
    worker_drain(w);
    EXPECT_EQ(r.runs.load(), after_drain) << "nothing outstanding: no run";
    r.written = 7;
    worker_wake(w);
    worker_stop(w);
    EXPECT_EQ(r.stored.load(), 7u) << "the stop finishes what was asked";
    // A new worker can start once the old one stopped.
    w = worker_start(store_written, &r);
    ASSERT_NE(w, nullptr);
    worker_stop(w);
}

// Concurrent drainers never strand each other on the one event, and each
// returns only after a run that began after its wake.
TEST(Worker, EveryDrainerReturnsAfterARunCoveringItsWake) {
    Record r;
    MalvikHandle w = worker_start(store_written, &r);
    ASSERT_NE(w, nullptr);
    std::atomic<int> stale{0};
    std::vector<std::thread> drainers;
    for (int t = 0; t < 4; ++t)
        drainers.emplace_back([&] {
            for (int i = 0; i < 300; ++i) {
                uint32_t mine = r.written.fetch_add(1) + 1;
                worker_wake(w);
                worker_drain(w);
                if (r.stored.load() < mine) stale.fetch_add(1);
            }
        });
    for (auto &d : drainers) d.join();
    worker_stop(w);
    EXPECT_EQ(stale.load(), 0);
}

}  // namespace
