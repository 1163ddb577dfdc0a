// What the web interface shows of the running PLC, fed by the host's
// existing threads: the debug thread hands over each decoded sample, the
// log thread each log record. Both only copy under a short lock and wake
// the waiting event streams; formatting and sending happen on the web
// server's threads, so neither feeder (nor the PLC thread, which never
// sees any of this) waits on a client.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "plc/codec.h"
#include "plc/debug_thread.h"
#include "plc/log_sink.h"
#include "record/recorder.h"

namespace host {

// The newest sample.
struct FeedSample {
    uint64_t seq = 0;  // 0: none yet; counts samples handed over
    SampleTime at;
    std::vector<Value> values;  // per traced row
};

// One log record as the page shows it; seq counts every record kept.
struct FeedLogRecord {
    uint64_t seq = 0;
    unsigned level = 0;
    uint32_t index = 0;
    uint32_t tick = 0;
    int64_t time_ms = 0;  // epoch milliseconds
    bool lost = false;    // overwritten in the library's ring before it was read
    std::string message;
};

// One point of a row's recent history: when it took a value.
struct FeedPoint {
    int64_t epoch_ns = 0;
    double value = 0;
};

class WebFeed : public SampleListener, public LogSink {
public:
    // The newest records kept for pages that ask later.
    static constexpr size_t kLogKept = 1000;
    // Each numeric row's changes over this long are kept for the trend,
    // at most kHistoryPoints of them (a faster cycle keeps less time).
    static constexpr int64_t kHistoryNs = 60'000'000'000;
    static constexpr size_t kHistoryPoints = 4096;

    // types: the traced rows' types, in the order of the samples' values.
    explicit WebFeed(std::vector<TypeInfo> types = {});
    void set_types(std::vector<TypeInfo> types);

    // SampleListener, on the debug thread.
    void sample(const SampleTime &at, const std::vector<Value> &values) override;
    // LogSink, on the log thread.
    void record(const LogRecord &r) override;
    void lost(unsigned level, uint32_t index) override;

    // Waits until a sample newer than seen arrives (true, *out filled), the
    // timeout passes or stop() is called (false).
    bool wait_newer(uint64_t seen, std::chrono::milliseconds timeout, FeedSample *out);
    // The newest sample now (seq 0 before the first), and its seq alone.
    FeedSample latest() const;
    uint64_t latest_seq() const;
    // The kept records with seq > after, oldest first; *next: the seq to
    // ask after next time.
    std::vector<FeedLogRecord> log_after(uint64_t after, uint64_t *next) const;
    // Row index's changes over the last kHistoryNs, oldest first, the last
    // one before that time included (where the line starts); empty for a
    // STRING or raw row.
    std::vector<FeedPoint> history(size_t index) const;
    // Wakes every waiter for good: the server stops.
    void stop();
    bool stopped() const;

private:
    void keep(FeedLogRecord r);

    mutable std::mutex mutex_;  // guards everything below
    std::condition_variable changed_;
    FeedSample latest_;
    std::vector<TypeInfo> types_;
    std::vector<std::deque<FeedPoint>> history_;  // per row; numeric rows only
    std::deque<FeedLogRecord> log_;
    uint64_t log_seq_ = 0;
    bool stopped_ = false;
};

}  // namespace host
