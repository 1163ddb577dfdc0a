// The web interface's copy of the newest sample and of the recent log.
#include "web/web_feed.h"

#include <iterator>

namespace host {

// Holds the newest sample, a bounded change history per numeric row and a bounded log behind one
// mutex, and hands readers copies. Feeders call sample(), record() and lost(); readers pass back
// the sequence number they last saw to get what is newer, either waiting in wait_newer() or
// polling log_after(). set_types() must precede the samples it describes, since values are matched
// to types by index.
WebFeed::WebFeed(std::vector<TypeInfo> types) { set_types(std::move(types)); }

void WebFeed::set_types(std::vector<TypeInfo> types) {
    std::lock_guard<std::mutex> lock(mutex_);
    types_ = std::move(types);
    // One empty history per type keeps both vectors the same length, which sample() relies on when
    // it indexes history_. Earlier points are dropped.
    history_.assign(types_.size(), {});
}

void WebFeed::sample(const SampleTime &at, const std::vector<Value> &values) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        latest_.at = at;
        latest_.values = values;
        ++latest_.seq;
        for (size_t i = 0; i < types_.size() && i < values.size(); ++i) {
            if (types_[i].kind == Kind::String || types_[i].kind == Kind::Raw) continue;
            double v = value_as_number(types_[i], values[i]);
            std::deque<FeedPoint> &h = history_[i];
            // A value that holds still adds no points: 1, 1, 1, 2 stores two, each at the time the
            // value first appeared.
            if (h.empty() || h.back().value != v) h.push_back({at.epoch_ns, v});
            // The oldest point goes once the next one is out of the window too.
            while (h.size() > kHistoryPoints || (h.size() > 1 && h[1].epoch_ns < at.epoch_ns - kHistoryNs))
                h.pop_front();
        }
    }
    changed_.notify_all();
}

std::vector<FeedPoint> WebFeed::history(size_t index) const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (index >= history_.size()) return {};
    return std::vector<FeedPoint>(history_[index].begin(), history_[index].end());
}

void WebFeed::keep(FeedLogRecord r) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Numbered under the same lock as the append, so log_ stays in seq order as log_after() needs.
    // Dropping old records does not reset the count.
    r.seq = ++log_seq_;
    log_.push_back(std::move(r));
    if (log_.size() > kLogKept) log_.pop_front();
}

void WebFeed::record(const LogRecord &r) {
    FeedLogRecord f;
    f.level = r.level;
    f.index = r.index;
    f.tick = r.tick;
    // Widened before multiplying, so a 32-bit tv_sec cannot overflow.
    f.time_ms = int64_t(r.tv_sec) * 1000 + r.tv_nsec / 1000000;
    // Records often carry their terminating zero.
    size_t end = r.message.size();
    while (end > 0 && r.message[end - 1] == '\0') --end;
    f.message = r.message.substr(0, end);
    keep(std::move(f));
}

void WebFeed::lost(unsigned level, uint32_t index) {
    FeedLogRecord f;
    f.level = level;
    f.index = index;
    f.lost = true;
    f.time_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
    f.message = "(overwritten before it was read)";
    keep(std::move(f));
}

bool WebFeed::wait_newer(uint64_t seen, std::chrono::milliseconds timeout, FeedSample *out) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The condition is tested before sleeping, so a sample that came earlier returns at once, and
    // spurious wakeups go back to waiting.
    if (!changed_.wait_for(lock, timeout, [&] { return stopped_ || latest_.seq > seen; })) return false;
    if (stopped_) return false;
    *out = latest_;
    return true;
}

FeedSample WebFeed::latest() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return latest_;
}

uint64_t WebFeed::latest_seq() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return latest_.seq;
}

std::vector<FeedLogRecord> WebFeed::log_after(uint64_t after, uint64_t *next) const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Kept in seq order: only the newer tail is looked at.
    auto from = log_.end();
    while (from != log_.begin() && std::prev(from)->seq > after) --from;
    std::vector<FeedLogRecord> out(from, log_.end());
    *next = log_seq_;
    return out;
}

void WebFeed::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Set under the lock so that a waiter cannot test the flag, miss the notification and then
        // sleep on.
        stopped_ = true;
    }
    changed_.notify_all();
}

bool WebFeed::stopped() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return stopped_;
}

}  // namespace host
