// A child process for the tests that run a program of ours (malvik-host, the
// retain child, file converters): started with posix_spawn in a process
// group of its own, its output to files or to a pipe this side reads, killed
// and reaped when the object goes. POSIX only.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "file_text.h"

extern char **environ;

namespace test_support {

struct ChildResult {
    bool exited = false;  // false: killed by a signal or timed out
    int code = -1;
    std::string output;  // what went to the output file
};

// The program followed by its arguments, and the null-terminated pointer
// array posix_spawn takes over it.
inline std::vector<std::string> command_line(const std::string &program, const std::vector<std::string> &args) {
    std::vector<std::string> v = {program};
    v.insert(v.end(), args.begin(), args.end());
    return v;
}

inline std::vector<char *> argv_pointers(std::vector<std::string> &words) {
    std::vector<char *> argv;
    for (auto &w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    return argv;
}

class Child {
public:
    // Starts program; stdout to out_file, stderr to err_file (the same file
    // may be given for both). closed_stdout: stdout is instead a pipe whose
    // reader is already gone, as in "program | head -1" once head ended
    // (stderr then goes to out_file). env: added to this process's.
    Child(const std::string &program, const std::vector<std::string> &args, const std::filesystem::path &out_file,
          const std::filesystem::path &err_file, bool closed_stdout = false, const std::vector<std::string> &env = {})
        : out_(out_file) {
        start(program, args, closed_stdout ? Out::ClosedPipe : Out::File, err_file, env);
    }
    // Starts program with stdout to a pipe that read_until reads; stderr
    // stays this process's.
    static Child piped(const std::string &program, const std::vector<std::string> &args) {
        Child c;
        c.start(program, args, Out::Pipe, {}, {});
        return c;
    }
    Child(Child &&o) noexcept { *this = std::move(o); }
    Child &operator=(Child &&o) noexcept {
        if (this != &o) {
            kill();
            pid_ = std::exchange(o.pid_, -1);
            pipe_ = std::exchange(o.pipe_, -1);
            out_ = std::move(o.out_);
        }
        return *this;
    }
    ~Child() { kill(); }

    pid_t pid() const { return pid_; }
    void signal(int sig) { ::kill(pid_, sig); }

    // Ends the child at once (SIGKILL) and reaps it.
    void kill() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        pid_ = -1;
        if (pipe_ >= 0) close(pipe_);
        pipe_ = -1;
    }

    // Waits for the child's end, at most timeout_s (then kills it).
    ChildResult wait(int timeout_s) {
        ChildResult r;
        if (pid_ <= 0) {
            r.output = "could not start the program";
            return r;
        }
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
        int status = 0;
        for (;;) {
            pid_t w = waitpid(pid_, &status, WNOHANG);
            if (w == pid_) break;
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
                pid_ = -1;
                r.output = read_out() + "\n[timed out]";
                return r;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        pid_ = -1;
        r.exited = WIFEXITED(status);
        r.code = r.exited ? WEXITSTATUS(status) : -WTERMSIG(status);
        r.output = read_out();
        return r;
    }

    // A piped child's output up to and including marker, or what came
    // before the deadline. Read straight from the pipe, so a poll sees
    // every byte.
    std::string read_until(const std::string &marker, int timeout_ms) {
        std::string all;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (pipe_ >= 0 && all.find(marker) == std::string::npos) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd pfd = {pipe_, POLLIN, 0};
            if (left.count() <= 0 || poll(&pfd, 1, static_cast<int>(left.count())) <= 0) break;
            char buf[256];
            ssize_t n = read(pipe_, buf, sizeof buf);
            if (n <= 0) break;
            all.append(buf, static_cast<size_t>(n));
        }
        return all;
    }

private:
    enum class Out { File, ClosedPipe, Pipe };
    Child() = default;

    void start(const std::string &program, const std::vector<std::string> &args, Out out,
               const std::filesystem::path &err_file, const std::vector<std::string> &env) {
        std::vector<std::string> argv_s = command_line(program, args);
        std::vector<char *> argv = argv_pointers(argv_s);
        std::vector<std::string> env_s;
        for (char **e = environ; *e; ++e) env_s.push_back(*e);
        env_s.insert(env_s.end(), env.begin(), env.end());
        std::vector<char *> envp = argv_pointers(env_s);
        int pipe_fds[2] = {-1, -1};
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        if (out != Out::File && pipe(pipe_fds) == 0) {
            posix_spawn_file_actions_adddup2(&fa, pipe_fds[1], 1);
            posix_spawn_file_actions_addclose(&fa, pipe_fds[0]);
            posix_spawn_file_actions_addclose(&fa, pipe_fds[1]);
            if (out == Out::ClosedPipe)
                posix_spawn_file_actions_addopen(&fa, 2, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        } else {
            posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (err_file == out_) posix_spawn_file_actions_adddup2(&fa, 1, 2);
            else posix_spawn_file_actions_addopen(&fa, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        }
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        // The child leads a process group of its own whose outside link is
        // this test, so the group never becomes orphaned while the child is
        // stopped (SIGSTOP) and the kernel never sends it SIGHUP + SIGCONT
        // when some other process of the run ends.
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attr, 0);
        int rc = posix_spawn(&pid_, argv[0], &fa, &attr, argv.data(), envp.data());
        posix_spawnattr_destroy(&attr);
        posix_spawn_file_actions_destroy(&fa);
        if (pipe_fds[0] >= 0) {
            close(pipe_fds[1]);
            if (out == Out::Pipe) pipe_ = pipe_fds[0];
            else close(pipe_fds[0]);  // the reader leaves at once
        }
        if (rc != 0) pid_ = -1;
    }

    std::string read_out() const { return read_text(out_); }

    pid_t pid_ = -1;
    int pipe_ = -1;
    std::filesystem::path out_;
};

}  // namespace test_support
