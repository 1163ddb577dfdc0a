// The host's log thread: follows GetLogCount for the four levels and prints
// every new record with its level, number, tick and time.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include "console.h"
#include "plc_api.h"

namespace host {

class LogThread {
public:
    LogThread(const PlcApi &api, Console &console) : api_(api), console_(console) {}
    ~LogThread() { stop(); }
    void start();
    // Ends the thread after one last pass, so records of the stop show too.
    void stop();
    // Prints the records not printed yet (the thread's work, one pass); the
    // final pass reports records that cannot be read as lost.
    void poll(bool final_pass);
    uint64_t printed() const { return printed_.load(); }

private:
    void run();

    const PlcApi &api_;
    Console &console_;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    uint32_t next_[4] = {0, 0, 0, 0};      // next message number per level
    uint32_t deferred_[4] = {0, 0, 0, 0};  // 1 + number of a record put off once
    std::atomic<uint64_t> printed_{0};
};

// "log L1 #0 tick 12 2024-05-01 10:00:00.123  text" (exposed for tests).
std::string format_log_record(unsigned level, uint32_t index, uint32_t tick, int32_t sec, int32_t nsec,
                              const std::string &message);

}  // namespace host
