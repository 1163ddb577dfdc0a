// Program swap end to end: the real malvik-host running one build of the
// swap test program, taking the other at the --lib path (--watch) or on
// SIGUSR1. The count goes on without a reset or a jump, the state machine
// keeps its step, the retained total and the forces survive, a Modbus
// client keeps its connection, a broken library is refused with the old
// program still cycling, and fifty swaps leave no thread or descriptor
// behind.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "child_process.h"
#include "file_text.h"
#include "scratch_dir.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::Child;

std::string var(const char *short_name) { return std::string("RES0.INSTANCE0.") + short_name; }

// Each test runs with both pairs of builds: the C++ one and the Structured
// Text one.
struct Builds {
    const char *name, *first, *second;
};
const Builds kBuilds[] = {{"Cpp", MALVIK_SWAP_PROGRAM1, MALVIK_SWAP_PROGRAM2}, {"St", MALVIK_SWAP_ST1, MALVIK_SWAP_ST2}};

struct Swap : ::testing::TestWithParam<Builds> {
    test_support::ScratchDir scratch{"malvik-swap-test"};
    fs::path lib_dir = scratch.dir / "lib";
    fs::path out = scratch.dir / "out.json", err = scratch.dir / "err.txt";
    std::optional<Child> host;

    void SetUp() override {
        fs::create_directories(lib_dir);
        install(GetParam().first);
    }

    // A build as a build tool leaves it: the variable list, then the
    // library, each written to a temporary name and renamed into place.
    void install(const fs::path &library) {
        fs::copy_file(library.parent_path() / "malvik-vars.txt", lib_dir / "vars.tmp",
                      fs::copy_options::overwrite_existing);
        fs::rename(lib_dir / "vars.tmp", lib_dir / "malvik-vars.txt");
        fs::copy_file(library, lib_dir / "lib.tmp", fs::copy_options::overwrite_existing);
        fs::rename(lib_dir / "lib.tmp", lib_dir / "libmalvik.so");
    }

    void start(std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {"--lib", (lib_dir / "libmalvik.so").string(), "--view", "json",
                                         "--state-dir", (scratch.dir / "state").string(), "--duration", "120",
                                         "--force", "IN_1=TRUE"};
        args.insert(args.end(), extra.begin(), extra.end());
        host.emplace(MALVIK_HOST_BINARY, args, out, err);
    }

    // Waits until the messages hold text (true) or the deadline passes.
    bool wait_message(const std::string &text, int timeout_ms = 10000) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (std::chrono::steady_clock::now() < deadline) {
            if (test_support::read_text(err).find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    // Every complete JSON line so far.
    std::vector<json> samples() {
        std::vector<json> v;
        std::istringstream in(test_support::read_text(out));
        std::string line;
        while (std::getline(in, line))
            if (!line.empty() && line.back() == '}') v.push_back(json::parse(line)["values"]);
        return v;
    }

    // Waits until the newest sample's COUNT reaches n; that sample.
    json wait_count(int n) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            auto v = samples();
            if (!v.empty() && v.back()[var("COUNT")].get<int>() >= n) return v.back();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ADD_FAILURE() << "COUNT never reached " << n;
        return json();
    }

    int stop() {
        host->signal(SIGTERM);
        return host->wait(20).code;
    }

    // The fewest entries of a /proc directory over a few reads: a file the
    // host has open for a moment (a save, the statistics) does not count.
    static size_t entries(const fs::path &dir) {
        size_t fewest = SIZE_MAX;
        for (int i = 0; i < 5; ++i) {
            fewest = std::min(fewest, static_cast<size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator())));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return fewest;
    }
};

TEST_P(Swap, TheStateGoesOnAcrossAWatchedSwap) {
    start({"--watch"});
    json before = wait_count(12);
    install(GetParam().second);
    ASSERT_TRUE(wait_message("malvik-host: swap 1 done")) << test_support::read_text(err);
    // The new program's samples carry EXTRA; wait for a few of them.
    std::vector<json> v;
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(std::chrono::milliseconds(20))) {
        v = samples();
        if (!v.empty() && v.back().contains(var("EXTRA")) &&
            v.back()[var("COUNT")].get<int>() >= before[var("COUNT")].get<int>() + 3)
            break;
    }
    size_t first_new = 0;
    while (first_new < v.size() && !v[first_new].contains(var("EXTRA"))) ++first_new;
    ASSERT_GT(first_new, 0u);
    ASSERT_LT(first_new, v.size());
    const json &old_last = v[first_new - 1], &new_first = v[first_new];
    int count = old_last[var("COUNT")], next = new_first[var("COUNT")];
    // A sample or two may be missed on a loaded machine: a count or so on,
    // never back to 0 nor far ahead.
    EXPECT_TRUE(next >= count && next <= count + 2) << count << " -> " << next;
    int step = old_last[var("STEP")], step_next = new_first[var("STEP")];
    EXPECT_TRUE(step_next == step || step_next == (step + 1) % 3) << step << " -> " << step_next;
    int total = old_last[var("TOTAL")], total_next = new_first[var("TOTAL")];
    EXPECT_GT(total_next, total);
    EXPECT_LE(total_next, total + 25);  // a few cycles, not a restart at 0 and not a jump
    EXPECT_EQ(new_first[var("EXTRA")], 7);         // new: its initial value
    EXPECT_EQ(new_first[var("IN_1")], true);       // the force survived
    EXPECT_EQ(v.back()[var("OUT_1")], true);
    EXPECT_EQ(v.back()[var("HIGH")], v.back()[var("COUNT")].get<int>() > 20);  // the new comparison
    std::string messages = test_support::read_text(err);
    EXPECT_NE(messages.find("new, from their initial values: EXTRA"), std::string::npos) << messages;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(messages, m, std::regex("no cycle for ([0-9.]+) ms")));
    EXPECT_LT(std::stod(m[1]), 1000.0);  // a real-timer figure: the benchmark holds the target
    EXPECT_EQ(stop(), 0);
}

TEST_P(Swap, ABrokenLibraryIsRefusedAndTheOldProgramGoesOn) {
    start({"--watch"});
    wait_count(3);
    std::ofstream(lib_dir / "lib.tmp") << "not a library";
    fs::rename(lib_dir / "lib.tmp", lib_dir / "libmalvik.so");
    ASSERT_TRUE(wait_message("swap refused, the running program goes on")) << test_support::read_text(err);
    int now = samples().back()[var("COUNT")];
    wait_count(now + 3);  // still cycling
    EXPECT_EQ(stop(), 0);
}

TEST_P(Swap, FiftySwapsLeaveNoThreadOrDescriptorBehind) {
    start();
    wait_count(1);
    fs::path proc = "/proc/" + std::to_string(host->pid());
    host->signal(SIGUSR1);
    ASSERT_TRUE(wait_message("swap 1 done"));
    size_t threads = entries(proc / "task"), fds = entries(proc / "fd");
    for (int i = 2; i <= 50; ++i) {
        host->signal(SIGUSR1);
        ASSERT_TRUE(wait_message("swap " + std::to_string(i) + " done")) << test_support::read_text(err);
    }
    EXPECT_LE(entries(proc / "task"), threads);
    EXPECT_LE(entries(proc / "fd"), fds);
    EXPECT_EQ(stop(), 0);
    EXPECT_NE(test_support::read_text(err).find("malvik-host: 50 program swaps"), std::string::npos);  // the summary
}

#if MALVIK_SWAP_MODBUS
// Reads coil 0 (IN_1) over and over on one connection; counts the answers
// and the SERVER DEVICE BUSY exceptions; anything else fails.
struct ModbusReader {
    int fd = -1;
    std::atomic<bool> stop{false};
    std::atomic<int> answers{0}, busy{0}, broken{0};
    std::thread thread;

    bool connect_to(int port) {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return ::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    }
    void run() {
        thread = std::thread([this] {
            for (uint16_t id = 1; !stop.load(); ++id) {
                uint8_t req[12] = {uint8_t(id >> 8), uint8_t(id), 0, 0, 0, 6, 1, 0x01, 0, 0, 0, 1};
                uint8_t ans[16];
                if (::send(fd, req, sizeof req, 0) != sizeof req) {
                    ++broken;
                    return;
                }
                ssize_t n = ::recv(fd, ans, sizeof ans, 0);
                if (n == 10 && ans[7] == 0x01) ++answers;
                else if (n == 9 && ans[7] == 0x81 && ans[8] == 0x06) ++busy;
                else {
                    ++broken;
                    return;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
    }
    ~ModbusReader() {
        stop = true;
        if (thread.joinable()) thread.join();
        if (fd >= 0) ::close(fd);
    }
};

TEST_P(Swap, AModbusClientKeepsItsConnection) {
    start({"--modbus", "0"});
    ASSERT_TRUE(wait_message("Modbus TCP server on 127.0.0.1:"));
    std::smatch m;
    std::string messages = test_support::read_text(err);
    ASSERT_TRUE(std::regex_search(messages, m, std::regex("Modbus TCP server on 127\\.0\\.0\\.1:([0-9]+)")));
    wait_count(1);
    ModbusReader reader;
    ASSERT_TRUE(reader.connect_to(std::stoi(m[1])));
    reader.run();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    install(GetParam().second);
    host->signal(SIGUSR1);
    ASSERT_TRUE(wait_message("swap 1 done"));
    int after = reader.answers.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(reader.broken.load(), 0);
    EXPECT_GT(reader.answers.load(), after);  // the same connection, served by the new program
    EXPECT_EQ(stop(), 0);
}
#endif

INSTANTIATE_TEST_SUITE_P(Builds, Swap, ::testing::ValuesIn(kBuilds),
                         [](const ::testing::TestParamInfo<Builds> &i) { return std::string(i.param.name); });

}  // namespace
