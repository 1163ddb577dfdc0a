// Log follower: polls the four levels a few times a second.
#include "log_thread.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <vector>

namespace host {

std::string format_log_record(unsigned level, uint32_t index, uint32_t tick, int32_t sec, int32_t nsec,
                              const std::string &message) {
    std::time_t t = static_cast<std::time_t>(sec);
    std::tm tm{};
#if defined(_WIN32)
    localtime_s(&tm, &t);
#else
    localtime_r(&t, &tm);
#endif
    char when[32];
    std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &tm);
    char head[96];
    std::snprintf(head, sizeof head, "log L%u #%u tick %u %s.%03d  ", level, index, tick, when,
                  static_cast<int>(nsec / 1000000));
    // Messages often carry their terminating zero; show text, escape the rest.
    size_t end = message.size();
    while (end > 0 && message[end - 1] == '\0') --end;
    std::string text;
    for (size_t i = 0; i < end; ++i) {
        unsigned char c = static_cast<unsigned char>(message[i]);
        if (c >= 0x20 && c != 0x7F) text += static_cast<char>(c);
        else {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\x%02X", c);
            text += esc;
        }
    }
    return head + text;
}

void LogThread::start() { thread_ = std::thread([this] { run(); }); }

void LogThread::stop() {
    stopping_.store(true);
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
                console_.line("log L" + std::to_string(level) + " #" + std::to_string(index) +
                              "  (overwritten before it was read)",
                              kWarning);
                continue;
            }
            size_t n = size < buf.size() ? size : buf.size();
            // Levels 0..3 as journal priorities: error, warning, info, debug.
            static const Priority priority[4] = {kError, kWarning, kInfo, kDebug};
            console_.line(format_log_record(level, index, tick, sec, nsec, std::string(buf.data(), n)), priority[level]);
            printed_.fetch_add(1);
        }
    }
}

}  // namespace host
