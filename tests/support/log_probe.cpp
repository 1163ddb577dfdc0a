// See log_probe.h. The log tests link this file in place of src/plc_log.cpp.
#include "log_probe.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>

// Compiles the log's source into this unit with LOG_STEP turned into a call to log_probe_step, so
// the macro has to be defined before that include. Each step a thread passes is counted, may yield
// at random, and is then matched against a table of pauses shared by all threads under one mutex.
// A test thread fills a slot by constructing a Pause, waits for a thread to be held there, and
// releases it through the same condition variable.
void log_probe_step(LogStep step);
#define LOG_STEP(step) log_probe_step(step)
#include "plc_log.cpp"
#undef LOG_STEP

namespace {

constexpr int MAX_PAUSES = 128;  // every span slot held, and a few more
struct PauseState {
    bool used = false, held = false, released = false;
    int role = 0, skip = 0;
    LogStep step = LogStep::Count;
};
std::mutex probe_mutex;
std::condition_variable probe_cv;
PauseState pauses[MAX_PAUSES];
std::atomic<int> armed{0};
std::atomic<uint64_t> step_arrivals[static_cast<int>(LogStep::Count)];
std::atomic<uint32_t> chaos{0};
thread_local int thread_role = 0;

}  // namespace

void log_probe_step(LogStep step) {
    step_arrivals[static_cast<int>(step)].fetch_add(1, std::memory_order_relaxed);
    if (uint32_t one_in = chaos.load(std::memory_order_relaxed)) {
        thread_local std::minstd_rand rng(std::hash<std::thread::id>()(std::this_thread::get_id()));
        if (rng() % one_in == 0) std::this_thread::yield();
    }
    // Leaves before the mutex, so threads that no pause can catch are not serialized by the probe.
    if (armed.load() == 0 || thread_role == 0) return;
    std::unique_lock<std::mutex> lk(probe_mutex);
    for (auto &p : pauses) {
        if (!p.used || p.held || p.released || p.role != thread_role || p.step != step) continue;
        // With skip 2, two matching arrivals count it down to 0 and the third is held. The search
        // goes on after a countdown, so one arrival can count for several pauses.
        if (p.skip > 0) {
            --p.skip;
            continue;
        }
        p.held = true;
        probe_cv.notify_all();
        probe_cv.wait(lk, [&p] { return p.released; });
        return;
    }
}

namespace log_probe {

Sizes sizes() { return {LOG_RING_BYTES, LOG_MAX_MESSAGE, LOG_SLOTS, LOG_MAX_BACK, LOG_TAG_PERIOD}; }

void set_role(int role) { thread_role = role; }

// With every slot taken, id_ stays -1 and the pause catches nothing; armed still rises, matching
// the destructor's decrement.
Pause::Pause(int role, LogStep step, int skip) : id_(-1) {
    std::lock_guard<std::mutex> lk(probe_mutex);
    for (int i = 0; i < MAX_PAUSES; ++i)
        if (!pauses[i].used) {
            pauses[i] = PauseState{true, false, false, role, skip, step};
            id_ = i;
            break;
        }
    armed.fetch_add(1);
}

Pause::~Pause() {
    release();
    std::lock_guard<std::mutex> lk(probe_mutex);
    if (id_ >= 0) pauses[id_] = PauseState{};
    armed.fetch_sub(1);
}

bool Pause::reached() const {
    std::lock_guard<std::mutex> lk(probe_mutex);
    return id_ >= 0 && pauses[id_].held;
}

bool Pause::wait_reached(int seconds) const {
    std::unique_lock<std::mutex> lk(probe_mutex);
    return probe_cv.wait_for(lk, std::chrono::seconds(seconds), [this] { return id_ >= 0 && pauses[id_].held; });
}

void Pause::release() {
    std::lock_guard<std::mutex> lk(probe_mutex);
    if (id_ >= 0) pauses[id_].released = true;
    probe_cv.notify_all();
}

uint64_t arrivals(LogStep step) { return step_arrivals[static_cast<int>(step)].load(); }

void set_chaos(uint32_t one_in) { chaos.store(one_in); }

void skip_resets(uint64_t n) {
    uint64_t from = LogEpoch >> 1, to = from + n;
    // Crossing into another tag period ends it at the last boundary passed: with a period of 100,
    // going from 90 to 210 passes 200.
    if (to / LOG_TAG_PERIOD != from / LOG_TAG_PERIOD) log_end_period(to / LOG_TAG_PERIOD * LOG_TAG_PERIOD);
    for (auto &c : LogCursor) c = log_make_cursor(0, 0, log_tag_of(to));
    // The count sits above the lowest bit, which stays 0 here because an odd epoch means a running
    // reset.
    LogEpoch = to << 1;
}

uint64_t resets() { return log_load(&LogEpoch) >> 1; }

}  // namespace log_probe
