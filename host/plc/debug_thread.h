// Tracing and forcing: registers the traced and forced variables inside the
// debug section, then runs the host's debug thread, which loops
// GetDebugData / copy / FreeDebugData, decodes each sample by row order and
// feeds the recorders and the live view's snapshot.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "plc/codec.h"
#include "plc/plc_api.h"
#include "record/recorder.h"
#include "plc/varlist.h"

namespace host {

struct Traced {
    const Variable *var = nullptr;
    std::vector<uint8_t> forced;  // empty: traced only
};

// Gets every decoded sample on the debug thread, after the recorders; it
// must return quickly (copy, wake its own thread), since the next sample
// waits for it.
class SampleListener {
public:
    virtual ~SampleListener() = default;
    virtual void sample(const SampleTime &at, const std::vector<Value> &values) = 0;
};

// The newest decoded sample, for the live view.
struct Snapshot {
    bool valid = false;
    uint64_t tick = 0;
    std::vector<Value> values;
};

class DebugThread {
public:
    // traced: in row order, each row once.
    DebugThread(const PlcApi &api, std::vector<Traced> traced, std::vector<Recorder *> recorders);
    ~DebugThread();

    // Registers every traced row (forced ones with their value) between
    // suspendDebug(0) and resumeDebug(), so no sample mixes registrations.
    // Call after startPLC, from the main thread.
    void register_variables();
    // Lifts every force and trace the same way.
    void unforce_all();
    // Forces one traced variable (index into traced()) to a new value, as
    // --force does; callable from any thread while the PLC runs. The row is
    // traced already, so the sample layout stays the same.
    void force(size_t index, const std::vector<uint8_t> &value);
    // Forces like force(), for the Modbus server's threads: post_force
    // posts a value for its row, apply_posts (once after a request's posts)
    // applies what is posted at once when the force lock is free, else the
    // forcer thread does as soon as the holder is done; several posts to one
    // row between two applications count as the last one. A posting thread
    // never waits on another (a spin over one row's copy at most), so many
    // clients writing at once do not queue on the force lock. The forcer
    // runs from start() to request_stop(), which applies what is still
    // posted.
    void post_force(size_t index, const uint8_t *value, uint32_t size);
    // Writes values once into traced rows (indices into traced()), all in
    // the same cycle; not a force: the program owns the variables again
    // from its next write. Any thread while the PLC runs; waits at most
    // two cycle periods for an earlier batch to land. False when the
    // library has no one-time writes, refused the values, or stayed busy.
    bool write_once(const std::vector<size_t> &indices, const std::vector<const uint8_t *> &values);
    void apply_posts();
    // Whether traced()[index] is forced now; any thread.
    bool forced(size_t index) const;
    // Lifts the force of traced()[index] alone, keeping the others; any
    // thread while the PLC runs.
    void unforce(size_t index);
    // The forced mark of every traced row, read at once; any thread.
    std::vector<uint8_t> forced_marks() const;
    // Adds a listener of the samples; before start().
    void add_listener(SampleListener *listener) { listeners_.push_back(listener); }
    // The forces set now: each forced variable's full name and value.
    std::vector<std::pair<std::string, std::vector<uint8_t>>> forces() const;

    // The lifecycle of every host thread: start, request_stop, join.
    // origin_ns: the library's clock at the start; recorded times count
    // from it.
    void start(int64_t origin_ns);
    // Asks the thread to end after the sample it waits for (or when stopPLC
    // releases it).
    void request_stop();
    // True once the thread ended, waiting at most timeout_ms (samples come
    // every cycle while the PLC runs).
    bool wait_ended(int timeout_ms);
    void join();

    Snapshot snapshot() const;
    // The traced rows; their forced values change under force_mutex_, so
    // read those through forced().
    const std::vector<Traced> &traced() const { return traced_; }
    uint64_t samples() const { return samples_.load(); }
    uint64_t missed() const { return missed_.load(); }
    uint64_t malformed() const { return malformed_.load(); }

private:
    // A row's posted force: its newest value, guarded by a spin lock, and
    // whether the forcer has yet to apply it.
    struct Posted {
        std::atomic_flag busy = ATOMIC_FLAG_INIT;
        std::atomic<bool> dirty{false};
        uint32_t size = 0;
        uint8_t value[128] = {};
    };
    void run();
    // Registers traced_ anew (with the forced values). Caller holds force_mutex_.
    void register_locked();
    void run_forcer();
    void apply_posted();
    void apply_posted_locked();  // caller holds force_mutex_
    void force_locked(size_t index, const uint8_t *value, uint32_t size);
    void handle(uint32_t tick, const std::vector<uint8_t> &bytes);
    // The time stamp of the cycle that built the sample of this tick.
    int64_t cycle_time_ns(uint32_t tick) const;

    const PlcApi &api_;
    std::vector<Traced> traced_;
    std::vector<Recorder *> recorders_;
    std::vector<SampleListener *> listeners_;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    mutable std::mutex force_mutex_;  // guards traced_[i].forced and the registrations

    mutable std::mutex mutex_;  // guards snapshot_, ended_
    std::condition_variable ended_cv_;
    bool ended_ = false;
    Snapshot snapshot_;

    // Debug thread only.
    bool have_tick_ = false;
    uint32_t last_raw_tick_ = 0;
    uint64_t ext_tick_ = 0;
    int64_t origin_ns_ = 0;

    std::unique_ptr<Posted[]> posted_;  // per traced row
    std::atomic<uint32_t> forcer_wake_{0};
    std::atomic<bool> forcer_stopping_{false};
    std::thread forcer_;

    std::atomic<uint64_t> samples_{0};
    std::atomic<uint64_t> missed_{0};     // cycles without a sample between two samples
    std::atomic<uint64_t> malformed_{0};  // samples whose size did not match the registration
};

}  // namespace host
