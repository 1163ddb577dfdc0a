// Kill-and-restart of a host process: the real library runs and saves in a
// child process, which is killed with SIGKILL at varied moments; each new
// child must restore the retained START_EDGE.CLK_LAST (TRUE after the first
// cycle), so FIRST_CYCLE never rises and no "defaults used" record appears.
#include <gtest/gtest.h>

#if defined(__linux__)
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "../support/child_process.h"
#include "../support/retain_image.h"
#endif

namespace {

#if defined(__linux__)

using test_support::Child;

// The retain child on the real library in dir, its report on a pipe.
Child spawn(const std::string &dir) {
    std::string lib = std::string(MALVIK_BUILD_DIR) + "/" + MALVIK_LIBRARY_PATH;
    return Child::piped(MALVIK_RETAIN_CHILD, {lib, dir, "4B494C4C"});
}

// The child's report up to its "running" line, or what came before the
// deadline.
std::string report(Child &c, int timeout_ms = 30000) { return c.read_until("running\n", timeout_ms); }

TEST(RetainKill, RestartAfterSigkillRestoresTheRetainedValue) {
    namespace fs = std::filesystem;
    char tmpl[] = "/tmp/malvik_retain_kill_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    const retain_test::Bytes id = {0x4B, 0x49, 0x4C, 0x4C};

    Child c = spawn(dir);
    ASSERT_GT(c.pid(), 0);
    std::string first = report(c);
    EXPECT_NE(first.find("start clk_last=0 log1=1 text=RETAIN memory invalid - defaults used\n"), std::string::npos)
        << first;
    // Kill while the PLC runs and saves, at moments spread over the
    // save period, then restart from what is on disk.
    for (int ms : {2300, 1250, 1730, 2010}) {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        c.kill();
        auto main_values = retain_test::valid_values(retain_test::read_file(dir + "/retain_buffer_file"), id, 1);
        auto bak_values = retain_test::valid_values(retain_test::read_file(dir + "/retain_buffer_file.bak"), id, 1);
        ASSERT_TRUE(main_values || bak_values) << "a valid save survives the kill";
        EXPECT_EQ((main_values ? *main_values : *bak_values), retain_test::Bytes{1});

        c = spawn(dir);
        ASSERT_GT(c.pid(), 0);
        std::string again = report(c);
        EXPECT_NE(again.find("start clk_last=1 log1=0 text=\n"), std::string::npos) << again;
        EXPECT_NE(again.find("first_cycle_seen=0\n"), std::string::npos) << again;
    }
    c.kill();
    std::error_code ec;
    fs::remove_all(dir, ec);
}

// What another user or a stray tool may leave under the main file's name
// while a valid backup exists: the start neither hangs nor reads beyond
// what a valid file holds, restores the backup, never writes through a
// link, moves the entry itself aside to retain_buffer_file.refused, and the
// first save puts an owner-only regular file in its place.
TEST(RetainStateDir, ForeignEntriesAreRefusedWithoutHangingOrFollowing) {
    namespace fs = std::filesystem;
    const retain_test::Bytes id = {0x4B, 0x49, 0x4C, 0x4C};
    char victim_tmpl[] = "/tmp/malvik_retain_victim_XXXXXX";
    ASSERT_NE(mkdtemp(victim_tmpl), nullptr);
    const std::string victim = std::string(victim_tmpl) + "/victim";
    const struct {
        const char *name;
        void (*plant)(const std::string &main, const std::string &victim);
    } cases[] = {
        {"FIFO", [](const std::string &m, const std::string &) { ASSERT_EQ(mkfifo(m.c_str(), 0644), 0); }},
        {"symlink to /dev/zero", [](const std::string &m, const std::string &) { fs::create_symlink("/dev/zero", m); }},
        {"symlink to another file", [](const std::string &m, const std::string &v) { fs::create_symlink(v, m); }},
        {"4 GiB file", [](const std::string &m, const std::string &) {
             std::ofstream(m, std::ios::binary) << "x";
             fs::resize_file(m, uint64_t{4} << 30);
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        char tmpl[] = "/tmp/malvik_retain_dir_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        const std::string dir = tmpl, main = dir + "/retain_buffer_file";
        retain_test::write_file(victim, {'k', 'e', 'e', 'p'});
        retain_test::write_file(dir + "/retain_buffer_file.bak", retain_test::image(id, {1}));
        c.plant(main, victim);

        Child child = spawn(dir);
        ASSERT_GT(child.pid(), 0);
        std::string got = report(child, 3000);
        child.kill();
        EXPECT_NE(got.find("start clk_last=1 log1=0 text=\n"), std::string::npos) << "report: " << got;
        EXPECT_NE(got.find("running\n"), std::string::npos) << "report: " << got;
        EXPECT_EQ(retain_test::read_file(victim), (retain_test::Bytes{'k', 'e', 'e', 'p'}));
        struct stat st;
        ASSERT_EQ(lstat(main.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode)) << "the save left the foreign entry in place";
        if (S_ISREG(st.st_mode)) {  // reading anything else here could hang the test
            EXPECT_EQ(st.st_mode & 0777, 0600u);
            EXPECT_EQ(retain_test::valid_values(retain_test::read_file(main), id, 1), retain_test::Bytes{1});
        }
        struct stat aside;
        ASSERT_EQ(lstat((main + ".refused").c_str(), &aside), 0) << "the refused entry is kept aside";
        EXPECT_EQ(S_ISLNK(aside.st_mode), std::string(c.name).rfind("symlink", 0) == 0);
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    std::error_code ec;
    fs::remove_all(victim_tmpl, ec);
}

#else

TEST(RetainKill, RestartAfterSigkillRestoresTheRetainedValue) { GTEST_SKIP() << "SIGKILL is Linux only"; }

#endif

}  // namespace
