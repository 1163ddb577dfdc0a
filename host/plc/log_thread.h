// The host's log thread: follows GetLogCount for the four levels, reads
// every new record (a record counted but not yet stored is read again at
// the next pass) and hands it to the log sinks.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include <vector>

#include "plc/log_sink.h"
#include "plc/plc_api.h"

namespace host {

class LogThread {
public:
    LogThread(const PlcApi &api, std::vector<LogSink *> sinks) : api_(api), sinks_(std::move(sinks)) {}
    ~LogThread() {
        request_stop();
        join();
    }
    // The lifecycle of every host thread: start, request_stop, join.
    void start();
    // The thread ends after one last pass, so records of the stop show too.
    void request_stop();
    void join();
    // Hands on the records not handed on yet (the thread's work, one pass);
    // the final pass reports records that cannot be read as lost.
    void poll(bool final_pass);
    uint64_t printed() const { return printed_.load(); }

private:
    void run();

    const PlcApi &api_;
    std::vector<LogSink *> sinks_;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    uint32_t next_[4] = {0, 0, 0, 0};      // next message number per level
    uint32_t deferred_[4] = {0, 0, 0, 0};  // 1 + number of a record put off once
    std::atomic<uint64_t> printed_{0};
};

}  // namespace host
