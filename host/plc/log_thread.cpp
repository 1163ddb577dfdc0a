// Log follower: polls the four levels a few times a second.
#include "plc/log_thread.h"
#include "plc/plc_thread.h"

#include <chrono>
#include <vector>

namespace host {

void LogThread::start() {
    thread_ = std::thread([this] {
        lower_host_thread();
        run();
    });
}

void LogThread::request_stop() { stopping_.store(true); }

void LogThread::join() {
    if (thread_.joinable()) thread_.join();
}

void LogThread::run() {
    while (!stopping_.load()) {
        poll(false);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    poll(true);
}

void LogThread::poll(bool final_pass) {
    std::vector<char> buf(16384);
    for (uint8_t level = 0; level < 4; ++level) {
        uint32_t count = api_.GetLogCount(level);
        if (count < next_[level]) next_[level] = 0;  // someone reset the numbering
        for (; next_[level] < count; ++next_[level]) {
            uint32_t index = next_[level];
            uint32_t tick = 0;
            int32_t sec = 0, nsec = -1;  // nsec stays -1 when nothing was found
            uint32_t size = api_.GetLogMessage(level, index, buf.data(), static_cast<uint32_t>(buf.size()), &tick,
                                               &sec, &nsec);
            if (size == 0 && nsec == -1) {
                // A record is counted just before its bytes are stored: look
                // again at the next pass before calling it lost.
                if (!final_pass && deferred_[level] != index + 1) {
                    deferred_[level] = index + 1;
                    break;
                }
                for (LogSink *sink : sinks_) sink->lost(level, index);
                continue;
            }
            size_t n = size < buf.size() ? size : buf.size();
            LogRecord record{level, index, tick, sec, nsec, std::string(buf.data(), n)};
            for (LogSink *sink : sinks_) sink->record(record);
            printed_.fetch_add(1);
        }
    }
}

}  // namespace host
