// The host's debug thread and the registration of traced and forced rows.
#include "plc/debug_thread.h"
#include "plc/plc_thread.h"

#include <chrono>
#include <cstring>

namespace host {

DebugThread::DebugThread(const PlcApi &api, std::vector<Traced> traced, std::vector<Recorder *> recorders)
    : api_(api), traced_(std::move(traced)), recorders_(std::move(recorders)),
      posted_(std::make_unique<Posted[]>(traced_.size())) {}

DebugThread::~DebugThread() {
    request_stop();
    join();
}

void DebugThread::register_variables() {
    std::lock_guard<std::mutex> lock(force_mutex_);
    register_locked();
}

void DebugThread::register_locked() {
    api_.suspendDebug(0);
    api_.ResetDebugVariables();
    for (const Traced &t : traced_)
        api_.RegisterDebugVariable(t.var->row, t.forced.empty() ? nullptr : t.forced.data());
    api_.resumeDebug();
}

bool DebugThread::write_once(const std::vector<size_t> &indices, const std::vector<const uint8_t *> &values) {
    if (!api_.write_variables || indices.size() != values.size()) return false;
    std::vector<int32_t> rows;
    std::vector<const void *> pointers;
    for (size_t k = 0; k < indices.size(); ++k) {
        rows.push_back(traced_[indices[k]].var->row);
        pointers.push_back(values[k]);
    }
    auto give_up = std::chrono::steady_clock::now() + std::chrono::nanoseconds(2 * *api_.ticktime_ns);
    for (;;) {
        int rc = api_.write_variables(rows.data(), pointers.data(), uint32_t(rows.size()));
        if (rc != 0) return rc == 1;
        if (std::chrono::steady_clock::now() > give_up) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));  // an earlier batch waits for its cycle
    }
}

std::vector<std::pair<std::string, std::vector<uint8_t>>> DebugThread::forces() const {
    std::lock_guard<std::mutex> lock(force_mutex_);
    std::vector<std::pair<std::string, std::vector<uint8_t>>> out;
    for (const Traced &t : traced_)
        if (!t.forced.empty()) out.emplace_back(t.var->name, t.forced);
    return out;
}

void DebugThread::unforce_all() {
    std::lock_guard<std::mutex> lock(force_mutex_);
    for (Traced &t : traced_) t.forced.clear();
    register_locked();
}

void DebugThread::force(size_t index, const std::vector<uint8_t> &value) {
    std::lock_guard<std::mutex> lock(force_mutex_);
    force_locked(index, value.data(), uint32_t(value.size()));
}

void DebugThread::force_locked(size_t index, const uint8_t *value, uint32_t size) {
    Traced &t = traced_[index];
    // A client that writes the value forced already changes nothing.
    if (t.forced.size() == size && std::memcmp(t.forced.data(), value, size) == 0) return;
    t.forced.assign(value, value + size);
    api_.RegisterDebugVariable(t.var->row, t.forced.data());
}

void DebugThread::post_force(size_t index, const uint8_t *value, uint32_t size) {
    Posted &p = posted_[index];
    if (size > sizeof p.value) return;
    while (p.busy.test_and_set(std::memory_order_acquire)) {
    }
    std::memcpy(p.value, value, size);
    p.size = size;
    p.busy.clear(std::memory_order_release);
    // Sequentially consistent with the forcer's wake flag (apply_posts).
    p.dirty.store(true);
}

void DebugThread::apply_posts() {
    // Alone, the poster applies what is posted itself; when another holds
    // the lock (which may have passed these rows already), the forcer does.
    if (force_mutex_.try_lock()) {
        apply_posted_locked();
        force_mutex_.unlock();
        return;
    }
    if (forcer_wake_.load() == 0 && forcer_wake_.exchange(1) == 0) forcer_wake_.notify_one();
}

void DebugThread::apply_posted_locked() {
    uint8_t value[sizeof Posted::value];
    for (size_t i = 0; i < traced_.size(); ++i) {
        Posted &p = posted_[i];
        if (!p.dirty.load() || !p.dirty.exchange(false)) continue;
        while (p.busy.test_and_set(std::memory_order_acquire)) {
        }
        uint32_t size = p.size;
        std::memcpy(value, p.value, size);
        p.busy.clear(std::memory_order_release);
        force_locked(i, value, size);
    }
}

void DebugThread::apply_posted() {
    std::lock_guard<std::mutex> lock(force_mutex_);
    apply_posted_locked();
}

void DebugThread::run_forcer() {
    for (;;) {
        forcer_wake_.wait(0);
        // An exchange, not a store: reading the poster's 1 makes its
        // posted value visible here.
        forcer_wake_.exchange(0);
        apply_posted();
        if (forcer_stopping_.load()) break;
    }
    apply_posted();  // what came while the last pass ran
}

bool DebugThread::forced(size_t index) const {
    std::lock_guard<std::mutex> lock(force_mutex_);
    return !traced_[index].forced.empty();
}

// A registration cannot lift one force: every row is registered again
// without it, between suspendDebug and resumeDebug as at the start.
void DebugThread::unforce(size_t index) {
    std::lock_guard<std::mutex> lock(force_mutex_);
    if (traced_[index].forced.empty()) return;
    traced_[index].forced.clear();
    register_locked();
}

std::vector<uint8_t> DebugThread::forced_marks() const {
    std::lock_guard<std::mutex> lock(force_mutex_);
    std::vector<uint8_t> marks(traced_.size());
    for (size_t i = 0; i < traced_.size(); ++i) marks[i] = traced_[i].forced.empty() ? 0 : 1;
    return marks;
}

void DebugThread::start(int64_t origin_ns) {
    origin_ns_ = origin_ns;
    thread_ = std::thread([this] {
        lower_host_thread();
        run();
    });
    forcer_ = std::thread([this] {
        lower_host_thread();
        run_forcer();
    });
}

void DebugThread::request_stop() {
    stopping_.store(true);
    // The forcer applies what is posted and ends now, before stopPLC.
    if (forcer_.joinable()) {
        forcer_stopping_.store(true);
        forcer_wake_.store(1);
        forcer_wake_.notify_one();
        forcer_.join();
    }
}

bool DebugThread::wait_ended(int timeout_ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    return ended_cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [this] { return ended_; });
}

void DebugThread::join() {
    if (thread_.joinable()) thread_.join();
}

Snapshot DebugThread::snapshot() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return snapshot_;
}

void DebugThread::run() {
    std::vector<uint8_t> copy;
    while (!stopping_.load()) {
        uint32_t tick = 0, size = 0;
        void *buffer = nullptr;
        if (api_.GetDebugData(&tick, &size, &buffer) != 0) break;  // the PLC has stopped
        if (stopping_.load() && size == 0) break;                   // woken by stopPLC
        // Copy and release at once, so the next cycle can build its sample.
        copy.assign(static_cast<const uint8_t *>(buffer), static_cast<const uint8_t *>(buffer) + size);
        api_.FreeDebugData();
        handle(tick, copy);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    ended_ = true;
    ended_cv_.notify_all();
}

int64_t DebugThread::cycle_time_ns(uint32_t tick) const {
    // The PLC thread stores a cycle's time stamp, then its tick. The sample
    // is read right after its cycle, long before the next one is due, so
    // the stamp is normally still the sample's own; when the debug thread
    // was late, the newer stamp less the cycles since stands in for it.
    uint32_t k = 0;
    int64_t t = 0;
    for (int tries = 0; tries < 3; ++tries) {
        k = api_.load_tick();
        t = api_.load_current_time_ns();
        if (api_.load_tick() == k) break;
    }
    if (k == tick) return t;
    uint64_t modulus = *api_.greatest_tick ? *api_.greatest_tick : (uint64_t(1) << 32);
    uint64_t later = (uint64_t(k) + modulus - tick) % modulus;
    return t - int64_t(later * *api_.ticktime_ns);
}

void DebugThread::handle(uint32_t tick, const std::vector<uint8_t> &bytes) {
    std::vector<Value> values(traced_.size());
    size_t at = 0;
    for (size_t i = 0; i < traced_.size(); ++i) {
        size_t n = decode_value(traced_[i].var->type, bytes.data() + at, bytes.size() - at, &values[i]);
        if (n == 0) {
            // Not this registration's layout (for instance a sample built
            // before the registration took effect): skip it.
            malformed_.fetch_add(1);
            return;
        }
        at += n;
    }
    if (at != bytes.size()) {
        malformed_.fetch_add(1);
        return;
    }
    // Count ticks on past the counter's wrap (2^32, or the application's
    // greatest tick count).
    if (!have_tick_) {
        ext_tick_ = tick;
        have_tick_ = true;
    } else {
        uint64_t modulus = *api_.greatest_tick ? *api_.greatest_tick : (uint64_t(1) << 32);
        uint64_t delta = (uint64_t(tick) + modulus - last_raw_tick_) % modulus;
        if (delta == 0) return;  // the same cycle again
        if (delta > 1) missed_.fetch_add(delta - 1);
        ext_tick_ += delta;
    }
    last_raw_tick_ = tick;
    SampleTime when;
    when.tick = ext_tick_;
    when.epoch_ns = cycle_time_ns(tick);
    when.time_ns = when.epoch_ns - origin_ns_;
    for (Recorder *r : recorders_) r->sample(when, values);
    for (SampleListener *l : listeners_) l->sample(when, values);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        snapshot_.valid = true;
        snapshot_.tick = ext_tick_;
        snapshot_.values = std::move(values);
    }
    // Counted after the snapshot is in place: a reader that sees the new
    // count gets this sample or a newer one.
    samples_.fetch_add(1);
}

}  // namespace host
