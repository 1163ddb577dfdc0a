// A stand-in for the host's Python thread in unit tests: a real thread that
// calls PythonIterator in a loop as a host does, records every request and
// answers with texts the test hands it. Helpers run one cycle of chosen
// Python blocks on the test thread, between the bridge's cycle hooks.
#pragma once

#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/app.h"
#include "malvik.h"
#include "platform/platform_test.h"

namespace pytest {

class PythonHost {
public:
    // first_answer is passed to the very first call (normally null).
    void start(const char *first_answer = nullptr) {
        if (first_answer) first_answer_ = first_answer;
        has_first_ = first_answer != nullptr;
        thread_ = std::thread([this] { run(); });
    }

    // Waits until request i (from 0) has been received and returns its text.
    std::string request(size_t i) {
        std::unique_lock<std::mutex> lk(m_);
        bool got = cv_.wait_for(lk, std::chrono::seconds(10), [&] { return requests_.size() > i || ended_; });
        EXPECT_TRUE(got && requests_.size() > i) << "no request " << i;
        return requests_.size() > i ? requests_[i] : std::string("<none>");
    }
    void *instance(size_t i) {
        std::lock_guard<std::mutex> lk(m_);
        return i < instances_.size() ? instances_[i] : nullptr;
    }
    size_t requests() {
        std::lock_guard<std::mutex> lk(m_);
        return requests_.size();
    }

    // Hands in the answer to the request received last (nullopt = a null
    // answer) and waits until the thread has stored it and blocks again for
    // the next request (the only semaphore waiter then is this thread).
    void answer(std::optional<std::string> a) {
        {
            std::lock_guard<std::mutex> lk(m_);
            answers_.push_back(std::move(a));
        }
        cv_.notify_all();
        EXPECT_TRUE(testplat::wait_for_sem_waiters(1));
    }

    // Waits until the thread is blocked for a request.
    static void settle() { EXPECT_TRUE(testplat::wait_for_sem_waiters(1)); }

    // From now on every request is answered with "", so a thread that waits
    // for the test goes back into PythonIterator and sees the stop.
    void finish_and_join() {
        {
            std::lock_guard<std::mutex> lk(m_);
            auto_answer_ = true;
        }
        cv_.notify_all();
        if (thread_.joinable()) thread_.join();
    }
    bool ended() {
        std::lock_guard<std::mutex> lk(m_);
        return ended_;
    }
    void join() {
        if (thread_.joinable()) thread_.join();
    }

private:
    void run() {
        std::optional<std::string> ans;
        if (has_first_) ans = first_answer_;
        for (;;) {
            void *inst = nullptr;
            const char *req = PythonIterator(ans ? ans->c_str() : nullptr, &inst);
            std::unique_lock<std::mutex> lk(m_);
            if (!req) {
                ended_ = true;
                cv_.notify_all();
                return;
            }
            requests_.emplace_back(req);
            instances_.push_back(inst);
            cv_.notify_all();
            cv_.wait(lk, [&] { return !answers_.empty() || auto_answer_; });
            if (!answers_.empty()) {
                ans = answers_.front();
                answers_.pop_front();
            } else {
                ans = std::string();
            }
        }
    }

    std::thread thread_;
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<std::string> requests_;
    std::vector<void *> instances_;
    std::deque<std::optional<std::string>> answers_;
    std::string first_answer_;
    bool has_first_ = false;
    bool auto_answer_ = false;
    bool ended_ = false;
};

inline void set_string(STRING_CELL &c, const std::string &s) {
    std::memset(&c.value, 0, sizeof c.value);
    size_t n = s.size() > 126 ? 126 : s.size();
    c.value.nchars = static_cast<uint8_t>(n);
    std::memcpy(c.value.chars, s.data(), n);
}

inline std::string get_string(const STRING_CELL &c) {
    size_t n = c.value.nchars > 126 ? 126 : c.value.nchars;
    return std::string(c.value.chars, n);
}

// One cycle of the bridge on the test thread, running the given blocks in
// order between the start and end hooks.
template <typename... Fns>
void cycle(Fns... run_blocks) {
    __retrieve_py_ext();
    (run_blocks(), ...);
    __publish_py_ext();
}

}  // namespace pytest
