// The console's log sink and the log line format.
#include "plc/log_sink.h"

#include <cstdio>
#include <ctime>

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
    // Milliseconds are cut, not rounded: nsec 123999999 gives ".123". The longest numbers and the
    // 19-character time still fit in head.
    std::snprintf(head, sizeof head, "log L%u #%u tick %u %s.%03d  ", level, index, tick, when,
                  static_cast<int>(nsec / 1000000));
    // Messages often carry their terminating zero; show text, escape the rest.
    size_t end = message.size();
    while (end > 0 && message[end - 1] == '\0') --end;
    std::string text;
    for (size_t i = 0; i < end; ++i) {
        // Unsigned, so that bytes from 0x80 up compare as large values and pass through unchanged,
        // which keeps UTF-8 text readable; as a negative char they would be escaped. A newline
        // becomes the four characters \x0A, so a record stays on one line.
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

void ConsoleLogSink::record(const LogRecord &r) {
    // Indexed by level; the mask below keeps the index within the four entries, so a level of 5
    // would print as a warning.
    static const Priority priority[4] = {kError, kWarning, kInfo, kDebug};
    console_.line(format_log_record(r.level, r.index, r.tick, r.tv_sec, r.tv_nsec, r.message),
                  priority[r.level & 3]);
}

// No tick or time is known for such a record, so the line carries just its level and number.
void ConsoleLogSink::lost(unsigned level, uint32_t index) {
    console_.line("log L" + std::to_string(level) + " #" + std::to_string(index) + "  (overwritten before it was read)",
                  kWarning);
}

}  // namespace host
