// Real-time scheduling and CPU affinity for the PLC thread only. The
// library creates that thread in startPLC, and a new thread inherits its
// creator's scheduling policy and affinity: the main thread takes the
// settings just before startPLC and gives them up right after, so the PLC
// thread keeps them and the host's threads, all started later, do not.
#pragma once

#include <string>

namespace host {

struct PlcThreadSettings {
    int realtime_priority = 0;  // 0: normal scheduling; else SCHED_FIFO priority
    int cpu = -1;               // -1: any CPU
    // An address inside the loaded PLC library: real-time scheduling locks
    // its segments and those of the libraries it needs.
    const void *library = nullptr;
    bool any() const { return realtime_priority > 0 || cpu >= 0; }
};

class PlcThreadScope {
public:
    // Gives the calling thread the settings; for real-time scheduling, locks
    // the PLC library's memory and every mapping made until restore() (the
    // library's start: its allocations, the PLC thread's stack). False with
    // a message saying what is not permitted and how to permit it; nothing
    // is changed then.
    bool apply(const PlcThreadSettings &settings, std::string *error);
    // Puts the calling thread back as it was; what the PLC needs stays
    // locked, later mappings (the host's threads) are not.
    void restore();
    ~PlcThreadScope() { restore(); }
    // "SCHED_FIFO priority 50, memory locked, on CPU 2"
    static std::string describe(const PlcThreadSettings &settings);

private:
    bool applied_ = false;
    bool affinity_saved_ = false;
    bool policy_saved_ = false;
    bool small_stacks_ = false;  // restore() makes the default thread stack small
    bool locking_ = false;       // mappings are locked as they are made, until restore()
    int old_policy_ = 0;
    int old_priority_ = 0;
    alignas(8) unsigned char old_affinity_[128] = {};
};

// Gives the calling host thread (Modbus, web, debug and recording, log,
// Python) a lower share than the PLC thread: SCHED_BATCH at nice 10 on
// Linux, below-normal priority on Windows, so that a busy host never delays
// the cycle's wake-up. Threads it starts inherit it. Called by each such
// thread first; the main thread keeps its priority, for it starts the PLC
// thread, which inherits from it.
void lower_host_thread();

}  // namespace host
