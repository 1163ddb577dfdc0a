// Kill-and-restart of a host process: the real library runs and saves in a
// child process, which is killed with SIGKILL at varied moments; each new
// child must restore the retained START_EDGE.CLK_LAST (TRUE after the first
// cycle), so FIRST_CYCLE never rises and no "defaults used" record appears.
#include <gtest/gtest.h>

#if defined(__linux__)
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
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

// The child's report up to its "running" line.
std::string report(Child &c) {
    std::string all;
    char line[256];
    while (c.out && std::fgets(line, sizeof line, c.out)) {
        all += line;
        if (std::string(line) == "running\n") break;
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

#else

TEST(RetainKill, RestartAfterSigkillRestoresTheRetainedValue) { GTEST_SKIP() << "SIGKILL is Linux only"; }

#endif

}  // namespace
