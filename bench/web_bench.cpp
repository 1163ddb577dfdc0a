// Web interface benchmark: the latency from a sample to a browser's event
// stream, and what the streams cost, against references in the same run.
//
// Latency: each values event carries its sample's cycle time stamp; the
// client takes now - stamp on arrival (one machine, one wall clock). The
// reference is a bare loop in this process that reads the same samples
// (GetDebugData, the cycle's stamp, FreeDebugData) and writes each to a
// loopback TCP socket, whose reader takes the same difference.
//
// Cost: malvik-host with 0, 1 and 50 clients on its event stream, each run
// for the same time: the host's CPU time as a share of one core, and the
// PLC's wake-up latency and cycle time from its --stats file, so the
// clients' effect on the cycle shows beside the run without any.
//
//   malvik_web_bench [--seconds S]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "malvik.h"

namespace {

namespace fs = std::filesystem;

// Stamps are subtracted from this value, so it has to read the wall clock they were taken from. A
// monotonic clock would give meaningless differences, and a step of the wall clock during a run
// shifts every latency measured after it.
int64_t wall_ns() {
    timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// Takes seconds and nanoseconds in one atomic 64-bit load, so a cycle that updates the time
// meanwhile can't leave the seconds of one cycle beside the nanoseconds of another. This relies on
// TimeSpec fitting in those eight bytes.
int64_t cycle_stamp_ns() {
    uint64_t bits = __atomic_load_n(reinterpret_cast<const uint64_t *>(&__CURRENT_TIME), __ATOMIC_ACQUIRE);
    TimeSpec t;
    std::memcpy(&t, &bits, sizeof t);
    return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// One instance is shared by all client threads of a run, so each access to the vector takes the
// mutex.
struct Latencies {
    std::mutex mutex;
    std::vector<int64_t> ns;
    void add(int64_t v) {
        std::lock_guard<std::mutex> lock(mutex);
        ns.push_back(v);
    }
    // Sorts in place, so arrival order is lost after the first call. The index is p times the
    // count, rounded down: with 4 values, p = 0.5 picks index 2, the upper of the middle two. The
    // clamp keeps p = 1 on the last value, and an empty set gives 0.
    double percentile_us(double p) {
        std::lock_guard<std::mutex> lock(mutex);
        if (ns.empty()) return 0;
        std::sort(ns.begin(), ns.end());
        return double(ns[std::min(ns.size() - 1, size_t(p * double(ns.size())))]) / 1e3;
    }
    size_t count() {
        std::lock_guard<std::mutex> lock(mutex);
        return ns.size();
    }
};

// Counts lines that are neither empty nor start with '#'. The caller uses the count as the range
// of row numbers to trace, so each counted line must stand for one row. A file that can't be
// opened gives 0, and then no row is traced.
int rows_in_varlist(const char *path) {
    std::ifstream in(path);
    std::string line;
    int rows = 0;
    while (std::getline(in, line))
        if (!line.empty() && line[0] != '#') ++rows;
    return rows;
}

// ---- The reference: the samples, bare, over a loopback socket ----

void connected_pair(int *writer, int *reader) {
    // The port stays 0 in the address, so the kernel picks a free one at bind. getsockname then
    // writes that port back into the same struct, which the connect below uses.
    int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(lfd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || ::listen(lfd, 1) != 0 ||
        ::getsockname(lfd, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
        std::perror("reference socket");
        std::exit(1);
    }
    *reader = ::socket(AF_INET, SOCK_STREAM, 0);
    // Connecting before accept works on a single thread because the kernel completes the
    // connection into the listen queue, where accept then finds it.
    if (::connect(*reader, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) std::exit(1);
    *writer = ::accept(lfd, nullptr, nullptr);
    // Without TCP_NODELAY a small message could be held back until the previous one is
    // acknowledged, and that wait would count as latency.
    int one = 1;
    ::setsockopt(*writer, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::close(lfd);
}

// Runs the PLC inside this process with two threads: the sender turns each sample into a message,
// and the receiver times its arrival. Blocks for the given seconds, then takes everything down in
// an order that lets both threads end by themselves.
void reference(double seconds, Latencies *out) {
    fs::path dir = fs::temp_directory_path() / ("malvik-web-bench-ref-" + std::to_string(getpid()));
    fs::create_directories(dir);
    fs::path old = fs::current_path();
    fs::current_path(dir);  // the retain files go here
    int writer = -1, reader = -1;
    connected_pair(&writer, &reader);
    if (startPLC(0, nullptr) != 0) std::exit(1);
    // Rows are registered between suspend and resume, after clearing earlier registrations. The
    // null value traces a row without forcing it.
    suspendDebug(0);
    ResetDebugVariables();
    int rows = rows_in_varlist(MALVIK_VARLIST);
    for (int r = 0; r < rows; ++r) RegisterDebugVariable(r, nullptr);
    resumeDebug();
    std::atomic<bool> stop{false};
    std::thread sender([&] {
        std::vector<uint8_t> message;
        while (!stop.load()) {
            uint32_t tick = 0, size = 0;
            void *buffer = nullptr;
            if (GetDebugData(&tick, &size, &buffer) != 0) break;
            int64_t stamp = cycle_stamp_ns();
            // A message is the 8-byte stamp, the 4-byte size and the sample's bytes. The sample is
            // copied out before FreeDebugData gives the buffer back, and sent only afterwards, so
            // a slow socket doesn't hold on to it.
            message.resize(12 + size);
            std::memcpy(message.data(), &stamp, 8);
            std::memcpy(message.data() + 8, &size, 4);
            std::memcpy(message.data() + 12, buffer, size);
            FreeDebugData();
            if (::send(writer, message.data(), message.size(), MSG_NOSIGNAL) < 0) break;
        }
    });
    // TCP keeps no message boundaries, so one read may hold several messages or part of one. Whole
    // ones are consumed and the rest moves to the front for the next read. A message must fit in
    // the 65,536-byte buffer.
    std::thread receiver([&] {
        std::vector<uint8_t> buf(1 << 16);
        size_t have = 0;
        for (;;) {
            ssize_t n = ::recv(reader, buf.data() + have, buf.size() - have, 0);
            if (n <= 0) break;
            // Taken once, straight after the read, so that unpacking doesn't add to the latency;
            // messages that arrive in one read share it.
            int64_t now = wall_ns();
            have += size_t(n);
            size_t at = 0;
            while (have - at >= 12) {
                int64_t stamp;
                uint32_t size;
                std::memcpy(&stamp, buf.data() + at, 8);
                std::memcpy(&size, buf.data() + at + 8, 4);
                // With 80-byte samples a message is 92 bytes: of 200 bytes read, two messages (184
                // bytes) are consumed and 16 wait for the remainder.
                if (have - at < 12 + size) break;
                out->add(now - stamp);
                at += 12 + size;
            }
            std::memmove(buf.data(), buf.data() + at, have - at);
            have -= at;
        }
    });
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    // The flag comes first, so a sender woken by stopPLC finds it set. The writer socket stays
    // open until the sender has been joined.
    stop = true;
    stopPLC();  // releases the sender
    sender.join();
    ::shutdown(writer, SHUT_RDWR);
    ::close(writer);
    // The shutdown above ends the stream, so the receiver reads what is still queued, then gets 0
    // and leaves its loop.
    receiver.join();
    ::close(reader);
    // Leaves the directory before it is deleted, so the process isn't left in one that no longer
    // exists.
    fs::current_path(old);
    fs::remove_all(dir);
}

// ---- malvik-host with its event streams ----

struct HostRun {
    pid_t pid = -1;
    int port = 0;
    std::string token;
    fs::path dir;
};

// Returns only once the host has printed its port, so clients can connect at once. The tag keeps
// the directories of different runs apart. The caller must stop and reap the process and remove
// the directory.
HostRun start_host(double seconds, const std::string &tag) {
    HostRun h;
    h.dir = fs::temp_directory_path() / ("malvik-web-bench-" + tag + "-" + std::to_string(getpid()));
    fs::remove_all(h.dir);
    fs::create_directories(h.dir);
    h.token = "bench-token-" + std::to_string(getpid());
    std::ofstream(h.dir / "token") << h.token << "\n";
    fs::permissions(h.dir / "token", fs::perms::owner_read | fs::perms::owner_write);
    int out[2];
    if (::pipe(out) != 0) std::exit(1);
    h.pid = ::fork();
    if (h.pid == 0) {
        ::dup2(out[1], 1);
        ::dup2(out[1], 2);
        // The 30 extra seconds cover start-up and the settling second, so the host is still
        // running when the measurement ends, yet stops by itself if nobody signals it.
        std::string duration = std::to_string(seconds + 30);
        std::string state = h.dir.string(), token = (h.dir / "token").string(), stats = (h.dir / "stats.json").string();
        ::execl(MALVIK_HOST_BINARY, MALVIK_HOST_BINARY, "--http", "127.0.0.1:0", "--http-token-file", token.c_str(),
                "--view", "none", "--no-python", "--state-dir", state.c_str(), "--stats", stats.c_str(), "--duration",
                duration.c_str(), static_cast<char *>(nullptr));
        // Reached only if exec fails. _exit skips flushing the stdio buffers copied from the
        // parent, which would otherwise print its pending output twice.
        _exit(127);
    }
    ::close(out[1]);
    std::string text;
    char buf[512];
    while (h.port == 0) {
        ssize_t n = ::read(out[0], buf, sizeof buf);
        // The parent has closed its write end, so a host that exits early ends the read here, and
        // its output so far is shown.
        if (n <= 0) {
            std::fprintf(stderr, "malvik-host did not start:\n%s\n", text.c_str());
            std::exit(1);
        }
        text.append(buf, size_t(n));
        // The searched text is 34 characters long, so the port starts at offset 34. Waiting for
        // the '/' after it avoids parsing a port cut by the end of a read, such as 438 of 43817.
        size_t at = text.find("web interface on http://127.0.0.1:");
        if (at != std::string::npos && text.find('/', at + 34) != std::string::npos)
            h.port = std::atoi(text.c_str() + at + 34);
    }
    // The rest of its output is read and dropped, so the host never blocks on it.
    std::thread([fd = out[0]] {
        char sink[512];
        while (::read(fd, sink, sizeof sink) > 0) {
        }
        ::close(fd);
    }).detach();
    return h;
}

// The process name, in parentheses, may itself contain spaces or ')', so counting starts after the
// last ')', at field 3. Fields 14 and 15 are user and system time in clock ticks: 150 and 50 at
// 100 ticks per second give 2.0 s. The process must not have been reaped yet.
double cpu_seconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream fields(all.substr(all.rfind(')') + 2));
    std::string f;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> f; ++i) {
        if (i == 14) utime = std::stoull(f);
        if (i == 15) stime = std::stoull(f);
    }
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

// One event stream: every values event's delay after its sample's stamp.
void client(int port, const std::string &token, std::atomic<bool> *stop, Latencies *out) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        std::perror("client");
        return;
    }
    // The 200 ms timeout makes recv return regularly, so the loop sees the stop flag even when no
    // events arrive.
    timeval tv{0, 200000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string req = "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Malvik-Token: " + token + "\r\n\r\n";
    ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    std::string pending;
    char buf[16384];
    bool first = true;  // the first event holds every row; it is not a change
    while (!stop->load()) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n == 0) break;
        if (n < 0) continue;
        int64_t now = wall_ns();
        pending.append(buf, size_t(n));
        size_t at;
        while ((at = pending.find("\"t_ns\":")) != std::string::npos) {
            size_t end = pending.find_first_not_of("0123456789", at + 7);
            // Digits that run to the end of the buffer may be only part of the stamp, so it waits
            // for the next read.
            if (end == std::string::npos) break;
            int64_t stamp = std::stoll(pending.substr(at + 7, end - at - 7));
            if (!first) out->add(now - stamp);
            first = false;
            // Erasing through the stamp keeps it from being found again.
            pending.erase(0, end);
        }
        // Bounds the buffer when no stamp turns up. The 64 characters kept are enough for a key
        // and number split across two reads.
        if (pending.size() > 65536) pending.erase(0, pending.size() - 64);
    }
    ::close(fd);
}

struct StatsFile {
    double wake_p50_us = 0, wake_p99_us = 0, exec_max_us = 0;
    unsigned long long cycles = 0, lost = 0;
};

// The few figures needed from the --stats document.
double json_number_after(const std::string &text, const std::string &object, const std::string &key) {
    // A text search, not a parser: it takes the first such key after the object's name, so the key
    // has to be present in that object. An empty object name searches from the start. The quotes
    // around the key keep "cycles" from matching "cycles_lost". Anything not found gives 0.
    size_t at = object.empty() ? 0 : text.find("\"" + object + "\"");
    if (at == std::string::npos) return 0;
    at = text.find("\"" + key + "\":", at);
    return at == std::string::npos ? 0 : std::atof(text.c_str() + at + key.size() + 3);
}

StatsFile read_stats(const fs::path &path) {
    std::ifstream in(path);
    std::string t((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    StatsFile s;
    s.wake_p50_us = json_number_after(t, "wake_latency_ns", "p50") / 1e3;
    s.wake_p99_us = json_number_after(t, "wake_latency_ns", "p99") / 1e3;
    s.exec_max_us = json_number_after(t, "exec_time_ns", "max") / 1e3;
    s.cycles = (unsigned long long)json_number_after(t, "", "cycles");
    s.lost = (unsigned long long)json_number_after(t, "", "cycles_lost");
    return s;
}

struct HostFigures {
    // 100 means one core fully used, so a host with several busy threads can exceed it.
    double cpu_percent = 0;
    StatsFile stats;
};

HostFigures run_host(int clients, double seconds, Latencies *latencies) {
    HostRun h = start_host(seconds, std::to_string(clients));
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i) threads.emplace_back(client, h.port, h.token, &stop, latencies);
    std::this_thread::sleep_for(std::chrono::seconds(1));  // every stream open and past its first event
    // Only the difference between two readings counts, which leaves out start-up and the first
    // full events. For example, 0.35 s of CPU over 10 s is 3.5 %. The latencies, in contrast, also
    // include events from the settling second.
    double cpu0 = cpu_seconds(h.pid);
    auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    double cpu1 = cpu_seconds(h.pid);
    // Uses the time that really passed, since a sleep can overrun the requested seconds.
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    stop = true;
    for (auto &t : threads) t.join();
    ::kill(h.pid, SIGINT);
    // Waiting for the exit ensures the host has finished with its stats file before it is read and
    // the directory removed.
    int status = 0;
    ::waitpid(h.pid, &status, 0);
    HostFigures f;
    f.cpu_percent = 100.0 * (cpu1 - cpu0) / wall;
    f.stats = read_stats(h.dir / "stats.json");
    fs::remove_all(h.dir);
    return f;
}

}  // namespace

int main(int argc, char **argv) {
    double seconds = 10;
    // Arguments are read in pairs; unknown options and a lone last argument are ignored.
    for (int i = 1; i + 1 < argc; i += 2)
        if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atof(argv[i + 1]);
    ::signal(SIGPIPE, SIG_IGN);

    Latencies bare;
    // Finishes before any host starts, so the reference doesn't compete with one for the machine.
    reference(seconds, &bare);
    std::printf("Sample to client latency, %.0f s each (one machine, loopback):\n", seconds);
    std::printf("  %-44s %8s %9s %9s\n", "", "events", "p50", "p99");
    std::printf("  %-44s %8zu %6.1f us %6.1f us\n", "bare loop: sample -> socket -> reader", bare.count(),
                bare.percentile_us(0.5), bare.percentile_us(0.99));

    std::vector<std::pair<int, HostFigures>> runs;
    // The run without clients must stay first and the one with 50 third, because the last line
    // subtracts runs[0] from runs[2].
    for (int clients : {0, 1, 50}) {
        Latencies lat;
        HostFigures f = run_host(clients, seconds, &lat);
        runs.push_back({clients, f});
        if (clients == 0) continue;
        char label[64];
        std::snprintf(label, sizeof label, "malvik-host event stream, %d client%s", clients, clients > 1 ? "s" : "");
        double p50 = lat.percentile_us(0.5), p99 = lat.percentile_us(0.99);
        std::printf("  %-44s %8zu %6.1f us %6.1f us   (%.1fx, %.1fx the bare loop)\n", label, lat.count(), p50, p99,
                    p50 / bare.percentile_us(0.5), p99 / bare.percentile_us(0.99));
    }
    std::printf("\nCost of the event streams (malvik-host, the PLC at 20 ms):\n");
    std::printf("  %-10s %14s %10s %10s %10s %8s %6s\n", "clients", "host CPU", "wake p50", "wake p99", "exec max",
                "cycles", "lost");
    for (auto &[clients, f] : runs)
        std::printf("  %-10d %9.2f %% core %7.1f us %7.1f us %7.1f us %8llu %6llu\n", clients, f.cpu_percent,
                    f.stats.wake_p50_us, f.stats.wake_p99_us, f.stats.exec_max_us, f.stats.cycles, f.stats.lost);
    std::printf("  50 clients cost %.2f %% of one core beyond none\n", runs[2].second.cpu_percent - runs[0].second.cpu_percent);
    return 0;
}
