// Modbus TCP benchmark: requests per second and p99 latency of reading and
// of writing 16 holding registers, from 1, 8 and 32 concurrent clients,
// against the real malvik-host (its server answering reads from the PLC's
// newest sample and forcing the written values) and, side by side in the
// same run, against a bare libmodbus server that answers from and writes
// into a static table: the limit. Prints the ratios against that limit.
// Everything runs on 127.0.0.1 with free ports.
//
//   malvik_modbus_bench [--host PATH] [--seconds S] [--rounds N]
#include <modbus/modbus.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
// The table size, the read length and the sixteen addresses 0 to 15 in the host's map must agree:
// raising this alone would ask the host for registers its map does not name.
constexpr int kRegisters = 16;

// ---- The reference: a bare libmodbus server, one thread per client ----

[[noreturn]] void run_reference(int listen_fd) {
    modbus_mapping_t *table = modbus_mapping_new(0, 0, 2 * kRegisters, 0);  // reads at 0, writes at 16
    for (int i = 0; i < kRegisters; ++i) table->tab_registers[i] = static_cast<uint16_t>(i * 11);
    for (;;) {
        int fd = ::accept(listen_fd, nullptr, nullptr);
        if (fd < 0) continue;
        std::thread([fd, table] {
            modbus_t *ctx = modbus_new_tcp("127.0.0.1", 0);
            modbus_set_socket(ctx, fd);
            uint8_t req[MODBUS_TCP_MAX_ADU_LENGTH];
            for (;;) {
                int n = modbus_receive(ctx, req);
                if (n < 0) break;
                if (n > 0) modbus_reply(ctx, req, n, table);
            }
            ::close(fd);
            modbus_free(ctx);
        }).detach();
    }
}

// Forks the reference server; returns its port.
int start_reference(pid_t *pid) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed port makes the kernel choose a free one at bind; getsockname below reads back
    // which.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Listening starts before the fork, so a client may connect as soon as the port is returned:
    // the connection waits in the backlog until the child accepts it.
    if (::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0) {
        std::perror("reference server");
        std::exit(1);
    }
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    *pid = ::fork();
    if (*pid == 0) run_reference(fd);
    ::close(fd);
    return ntohs(a.sin_port);
}

// ---- malvik-host ----

int start_host(const std::string &host, const std::filesystem::path &dir, pid_t *pid, const std::string &stats = "") {
    std::filesystem::path map = dir / "bench.map";
    std::ofstream(map) << "holding 0 VALUE_IN_1\nholding 1 VALUE_IN_2\nholding 2 VALUE_IN_3\n"
                          "holding 3 VALUE_IN_4\nholding 4 VALUE_IN_5\nholding 5 VALUE_IN_6\n"
                          "holding 6 VALUE_OUT_1\nholding 7 VALUE_OUT_2\nholding 8 VALUE_OUT_3\n"
                          "holding 9 COPY_TMP_1\nholding 10 COPY_TMP_2\nholding 11 COPY_TMP_3\n"
                          "holding 12 PULSE_TIMER.PT 1000\nholding 13 PULSE_TIMER.ET 1000\n"
                          "holding 14 PULSE_TIMER.TIMER_MODE\nholding 15 PULSE_TIMER.IN_LAST\n";
    // Writes go to inputs, which a write forces (a write to another
    // variable is a one-time write of its own kind): the six WORD inputs,
    // each at several of the 16 addresses from 16 on.
    for (int i = 0; i < kRegisters; ++i)
        std::ofstream(map, std::ios::app) << "holding " << 16 + i << " VALUE_IN_" << (i % 6) + 1 << "\n";
    int out[2];
    if (::pipe(out) != 0) std::exit(1);
    *pid = ::fork();
    if (*pid == 0) {
        ::dup2(out[1], 1);
        ::close(out[0]);
        ::close(out[1]);
        std::string state = (dir / "state").string(), mapfile = map.string();
        if (stats.empty())
            execl(host.c_str(), host.c_str(), "--modbus", "127.0.0.1:0", "--modbus-map", mapfile.c_str(), "--view",
                  "none", "--no-python", "--trace", "PULSE", "--state-dir", state.c_str(), static_cast<char *>(nullptr));
        else
            execl(host.c_str(), host.c_str(), "--modbus", "127.0.0.1:0", "--modbus-map", mapfile.c_str(), "--view",
                  "none", "--no-python", "--trace", "PULSE", "--state-dir", state.c_str(), "--stats", stats.c_str(),
                  static_cast<char *>(nullptr));
        std::perror("exec malvik-host");
        std::_Exit(127);
    }
    ::close(out[1]);
    FILE *f = ::fdopen(out[0], "r");
    char line[512];
    int port = -1;
    while (port < 0 && std::fgets(line, sizeof line, f)) {
        const char *at = std::strstr(line, "Modbus TCP server on 127.0.0.1:");
        if (at) port = std::atoi(at + std::strlen("Modbus TCP server on 127.0.0.1:"));
    }
    // Keep draining its output so it never blocks on a full pipe.
    std::thread([f] {
        char rest[512];
        while (std::fgets(rest, sizeof rest, f)) {
        }
        std::fclose(f);
    }).detach();
    if (port < 0) {
        std::fprintf(stderr, "malvik-host did not report its Modbus port\n");
        std::exit(1);
    }
    return port;
}

// ---- Load ----

struct Result {
    double rps = 0;
    double p50_us = 0;
    double p99_us = 0;
};

enum class Op { Read, Write };

// lowered: the client threads run as SCHED_BATCH at nice 10, as clients on
// other machines that do not compete with the PLC thread for this one's CPUs.
Result measure(int port, int clients, double seconds, Op op, bool lowered = false) {
    std::vector<std::vector<float>> lat(static_cast<size_t>(clients));
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::atomic<bool> failed{false};
    std::vector<std::thread> threads;
    for (int k = 0; k < clients; ++k) {
        threads.emplace_back([&, k] {
            if (lowered) {
                sched_param none{};
                pthread_setschedparam(pthread_self(), SCHED_BATCH, &none);
                setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), 10);
            }
            modbus_t *ctx = modbus_new_tcp("127.0.0.1", port);
            if (modbus_connect(ctx) != 0) {
                failed.store(true);
                ready.fetch_add(1);
                modbus_free(ctx);
                return;
            }
            uint16_t regs[kRegisters];
            modbus_read_registers(ctx, 0, kRegisters, regs);  // warm-up
            lat[size_t(k)].reserve(1 << 20);
            ready.fetch_add(1);
            while (!go.load()) std::this_thread::yield();
            auto end = Clock::now() + std::chrono::duration<double>(seconds);
            // Writes change the values every time, so no write repeats the
            // previous one.
            uint16_t values[kRegisters];
            for (uint16_t n = 0;; ++n) {
                auto t0 = Clock::now();
                if (t0 >= end) break;
                int done;
                if (op == Op::Read) {
                    done = modbus_read_registers(ctx, 0, kRegisters, regs);
                } else {
                    for (int i = 0; i < kRegisters; ++i) values[i] = static_cast<uint16_t>(n + i);
                    done = modbus_write_registers(ctx, kRegisters, kRegisters, values);
                }
                if (done != kRegisters) {
                    failed.store(true);
                    break;
                }
                lat[size_t(k)].push_back(std::chrono::duration<float, std::micro>(Clock::now() - t0).count());
            }
            modbus_close(ctx);
            modbus_free(ctx);
        });
    }
    while (ready.load() < clients) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    auto t0 = Clock::now();
    go.store(true);
    for (auto &t : threads) t.join();
    double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
    if (failed.load()) {
        std::fprintf(stderr, "a request failed (port %d, %d clients)\n", port, clients);
        std::exit(1);
    }
    std::vector<float> all;
    for (auto &l : lat) all.insert(all.end(), l.begin(), l.end());
    std::sort(all.begin(), all.end());
    Result r;
    r.rps = double(all.size()) / elapsed;
    r.p50_us = all.empty() ? 0 : all[all.size() / 2];
    r.p99_us = all.empty() ? 0 : all[std::min(all.size() - 1, all.size() * 99 / 100)];
    return r;
}

// Takes a copy, so the caller's order stays. The vector must not be empty, which rounds >= 1
// ensures; with an even count the upper middle value is taken, the third of four.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// ---- The cycle beside busy clients ----

// A bare periodic loop at the PLC's period (20 ms), beside the host: the
// wake-up latency of an absolute-time sleep, the reference for how much
// the machine itself disturbs a periodic thread.
class BareLoop {
public:
    BareLoop() {
        thread_ = std::thread([this] {
            timespec next{};
            clock_gettime(CLOCK_MONOTONIC, &next);
            while (!stop_.load()) {
                next.tv_nsec += 20000000;
                if (next.tv_nsec >= 1000000000) {
                    next.tv_nsec -= 1000000000;
                    ++next.tv_sec;
                }
                clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
                timespec now{};
                clock_gettime(CLOCK_MONOTONIC, &now);
                double late = double(now.tv_sec - next.tv_sec) * 1e6 + double(now.tv_nsec - next.tv_nsec) / 1e3;
                std::lock_guard<std::mutex> lock(mutex_);
                latencies_.push_back(late);
            }
        });
    }
    ~BareLoop() {
        stop_.store(true);
        thread_.join();
    }
    // The p99 since the last call, in microseconds.
    double take_p99() {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<double> v;
        v.swap(latencies_);
        if (v.empty()) return 0;
        std::sort(v.begin(), v.end());
        return v[std::min(v.size() - 1, v.size() * 99 / 100)];
    }

private:
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<double> latencies_;
    std::thread thread_;
};

// The wake-up latency p99 of the host's final --stats document, in us.
double stats_wake_p99(const std::filesystem::path &stats) {
    std::ifstream in(stats);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t at = text.find("\"wake_latency_ns\"");
    if (at != std::string::npos) at = text.find("\"p99\":", at);
    if (at == std::string::npos) return -1;
    return std::atof(text.c_str() + at + 6) / 1e3;
}

// One host run of `seconds`, quiet or with 32 clients reading as fast as
// they can; the PLC's and the bare loop's wake p99 over it.
std::pair<double, double> cycle_run(const std::string &host, const std::filesystem::path &dir, double seconds,
                                    bool busy, BareLoop &loop) {
    std::filesystem::path stats = dir / (busy ? "busy.json" : "quiet.json");
    pid_t pid = 0;
    int port = start_host(host, dir, &pid, stats.string());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    loop.take_p99();
    if (busy) measure(port, 32, seconds, Op::Read, true);
    else std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    double bare = loop.take_p99();
    ::kill(pid, SIGINT);
    ::waitpid(pid, nullptr, 0);
    return {stats_wake_p99(stats), bare};
}

}  // namespace

int main(int argc, char **argv) {
    std::string host = MALVIK_HOST_BINARY;
    double seconds = 2.0;
    int rounds = 3;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--host" && i + 1 < argc) host = argv[++i];
        else if (a == "--seconds" && i + 1 < argc) seconds = std::atof(argv[++i]);
        else if (a == "--rounds" && i + 1 < argc) rounds = std::max(1, std::atoi(argv[++i]));
        else {
            std::fprintf(stderr, "usage: %s [--host PATH] [--seconds S] [--rounds N]\n", argv[0]);
            return 2;
        }
    }
    ::signal(SIGPIPE, SIG_IGN);
    auto dir = std::filesystem::temp_directory_path() / ("malvik-modbus-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir / "state");

    pid_t ref_pid = 0, host_pid = 0;
    int ref_port = start_reference(&ref_pid);
    int host_port = start_host(host, dir, &host_pid);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the first samples

    std::printf("Reading and writing %d holding registers over Modbus TCP on 127.0.0.1, %.1f s per run, median of "
                "%d rounds\n",
                kRegisters, seconds, rounds);
    std::printf("%-6s %-8s %-22s %12s %10s %10s\n", "op", "clients", "server", "requests/s", "p50 us", "p99 us");
    bool met = true;
    for (Op op : {Op::Read, Op::Write}) {
        const char *name = op == Op::Read ? "read" : "write";
        for (int clients : {1, 8, 32}) {
            std::vector<double> rr, rp50, rp99, hr, hp50, hp99;
            // Alternate the two servers, so drift of a shared machine hits both.
            for (int round = 0; round < rounds; ++round) {
                Result a = measure(ref_port, clients, seconds, op);
                Result b = measure(host_port, clients, seconds, op);
                rr.push_back(a.rps), rp50.push_back(a.p50_us), rp99.push_back(a.p99_us);
                hr.push_back(b.rps), hp50.push_back(b.p50_us), hp99.push_back(b.p99_us);
            }
            double ref_rps = median(rr), host_rps = median(hr), ref_p99 = median(rp99), host_p99 = median(hp99);
            std::printf("%-6s %-8d %-22s %12.0f %10.1f %10.1f\n", name, clients, "bare libmodbus (limit)", ref_rps,
                        median(rp50), ref_p99);
            std::printf("%-6s %-8d %-22s %12.0f %10.1f %10.1f\n", name, clients, "malvik-host", host_rps,
                        median(hp50), host_p99);
            double tput = host_rps / ref_rps, p99 = host_p99 / ref_p99;
            bool ok = tput >= 0.8 && p99 <= 1.25;
            met = met && ok;
            std::printf("%-6s %-8d ratio: throughput %.2fx (target >= 0.80), p99 %.2fx (target <= 1.25)  %s\n", name,
                        clients, tput, p99, ok ? "met" : "NOT MET");
        }
    }
    ::kill(host_pid, SIGINT);
    ::waitpid(host_pid, nullptr, 0);

    // The PLC's wake-up beside 32 busy clients, against a quiet run, under
    // normal scheduling (the host's own threads run below the PLC thread).
    {
        BareLoop loop;
        double cycle_seconds = std::max(3.0, 2 * seconds);
        std::vector<double> pq, pb, bq, bb;
        for (int round = 0; round < rounds; ++round) {
            auto quiet = cycle_run(host, dir, cycle_seconds, false, loop);
            auto busy = cycle_run(host, dir, cycle_seconds, true, loop);
            pq.push_back(quiet.first), bq.push_back(quiet.second), pb.push_back(busy.first), bb.push_back(busy.second);
        }
        double plc = median(pb) / median(pq), bare = median(bb) / median(bq);
        bool ok = plc <= 1.5;
        met = met && ok;
        std::printf("\nWake-up p99 of the 20 ms cycle, %.1f s quiet and %.1f s beside 32 clients reading (the "
                    "clients at nice 10, as if on other machines), median of %d rounds\n",
                    cycle_seconds, cycle_seconds, rounds);
        std::printf("%-22s %10s %10s %8s\n", "", "quiet us", "busy us", "ratio");
        std::printf("%-22s %10.1f %10.1f %7.2fx (target <= 1.50)  %s\n", "PLC thread", median(pq), median(pb), plc,
                    ok ? "met" : "NOT MET");
        std::printf("%-22s %10.1f %10.1f %7.2fx\n", "bare loop (reference)", median(bq), median(bb), bare);
    }
    ::kill(ref_pid, SIGKILL);
    ::waitpid(ref_pid, nullptr, 0);
    std::filesystem::remove_all(dir);
    std::printf("targets %s\n", met ? "met" : "NOT MET");
    return 0;
}
