// Consumers of the library's log records, beside the recorders of samples:
// the log thread reads and retries, each sink gets every record once, in
// order per level. The console sink prints them; a file, the journal or a
// network view would be further sinks.
#pragma once

#include <cstdint>
#include <string>

#include "view/console.h"

namespace host {

struct LogRecord {
    unsigned level = 0;  // 0..3
    uint32_t index = 0;  // the record's number at its level
    uint32_t tick = 0;
    int32_t tv_sec = 0;
    int32_t tv_nsec = 0;
    std::string message;
};

class LogSink {
public:
    virtual ~LogSink() = default;
    // A record, read whole. Called on the log thread.
    virtual void record(const LogRecord &r) = 0;
    // A record that was overwritten in the ring before it could be read.
    virtual void lost(unsigned level, uint32_t index) = 0;
};

// Prints each record as one console line, levels 0..3 as journal
// priorities: error, warning, info, debug.
class ConsoleLogSink : public LogSink {
public:
    explicit ConsoleLogSink(Console &console) : console_(console) {}
    void record(const LogRecord &r) override;
    void lost(unsigned level, uint32_t index) override;

private:
    Console &console_;
};

// "log L1 #0 tick 12 2024-05-01 10:00:00.123  text" (exposed for tests).
std::string format_log_record(unsigned level, uint32_t index, uint32_t tick, int32_t sec, int32_t nsec,
                              const std::string &message);

}  // namespace host
