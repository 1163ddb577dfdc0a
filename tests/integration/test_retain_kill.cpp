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

#include "../unit/retain_image.h"
#endif

namespace {

#if defined(__linux__)

struct Child {
    pid_t pid = -1;
    FILE *out = nullptr;
};

Child spawn(const std::string &dir) {
    int fds[2];
    Child c;
    if (pipe(fds) != 0) return c;
    std::string lib = std::string(MALVIK_BUILD_DIR) + "/" + MALVIK_LIBRARY_PATH;
    c.pid = fork();
    if (c.pid == 0) {
        dup2(fds[1], STDOUT_FILENO);
        close(fds[0]);
        close(fds[1]);
        execl(MALVIK_RETAIN_CHILD, MALVIK_RETAIN_CHILD, lib.c_str(), dir.c_str(), "4B494C4C", static_cast<char *>(nullptr));
        _exit(127);
    }
    close(fds[1]);
    c.out = fdopen(fds[0], "r");
    return c;
}

// The child's report up to its "running" line, or what came before the
// deadline. Read straight from the pipe, so a poll sees every byte.
std::string report(Child &c, int timeout_ms = 30000) {
    std::string all;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (c.out && all.find("running\n") == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd pfd = {fileno(c.out), POLLIN, 0};
        if (left.count() <= 0 || poll(&pfd, 1, static_cast<int>(left.count())) <= 0) break;
        char buf[256];
        ssize_t n = read(pfd.fd, buf, sizeof buf);
        if (n <= 0) break;
        all.append(buf, static_cast<size_t>(n));
    }
    return all;
}

void kill_child(Child &c) {
    if (c.pid > 0) {
        kill(c.pid, SIGKILL);
        int status = 0;
        waitpid(c.pid, &status, 0);
    }
    if (c.out) std::fclose(c.out);
    c = Child{};
}

TEST(RetainKill, RestartAfterSigkillRestoresTheRetainedValue) {
    namespace fs = std::filesystem;
    char tmpl[] = "/tmp/malvik_retain_kill_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    const retain_test::Bytes id = {0x4B, 0x49, 0x4C, 0x4C};

    Child c = spawn(dir);
    ASSERT_GT(c.pid, 0);
    std::string first = report(c);
    EXPECT_NE(first.find("start clk_last=0 log1=1 text=RETAIN memory invalid - defaults used\n"), std::string::npos)
        << first;
    // Kill while the PLC runs and saves, at moments spread over the
    // save period, then restart from what is on disk.
    for (int ms : {2300, 1250, 1730, 2010}) {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        kill_child(c);
        auto main_values = retain_test::valid_values(retain_test::read_file(dir + "/retain_buffer_file"), id, 1);
        auto bak_values = retain_test::valid_values(retain_test::read_file(dir + "/retain_buffer_file.bak"), id, 1);
        ASSERT_TRUE(main_values || bak_values) << "a valid save survives the kill";
        EXPECT_EQ((main_values ? *main_values : *bak_values), retain_test::Bytes{1});

        c = spawn(dir);
        ASSERT_GT(c.pid, 0);
        std::string again = report(c);
        EXPECT_NE(again.find("start clk_last=1 log1=0 text=\n"), std::string::npos) << again;
        EXPECT_NE(again.find("first_cycle_seen=0\n"), std::string::npos) << again;
    }
    kill_child(c);
    std::error_code ec;
    fs::remove_all(dir, ec);
}

// What another user or a stray tool may leave under the main file's name
// while a valid backup exists: the start neither hangs nor reads beyond
// what a valid file holds, restores the backup, never writes through a
// link, and the first save puts an owner-only regular file in its place.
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
        ASSERT_GT(child.pid, 0);
        std::string got = report(child, 3000);
        kill_child(child);
        EXPECT_NE(got.find("start clk_last=1 log1=0 text=\n"), std::string::npos) << "report: " << got;
        EXPECT_NE(got.find("running\n"), std::string::npos) << "report: " << got;
        EXPECT_EQ(retain_test::read_file(victim), (retain_test::Bytes{'k', 'e', 'e', 'p'}));
        struct stat st;
        ASSERT_EQ(lstat(main.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode)) << "the save left the foreign entry in place";
        if (S_ISREG(st.st_mode)) {  // reading anything else here could hang the test
            if (std::string(c.name) != "4 GiB file") {
                EXPECT_EQ(st.st_mode & 0777, 0600u);
            }
            EXPECT_EQ(retain_test::valid_values(retain_test::read_file(main), id, 1), retain_test::Bytes{1});
        }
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
