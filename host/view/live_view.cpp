// Live view rendering.
#include "view/live_view.h"

#include <algorithm>
#include <cstdio>

namespace host {

// Turns the PLC's cycle counter and the debug thread's traced values into console output: one text
// line, or a whole frame of lines laid out in columns. update() reads the tick, rate() derives
// cycles per second from a short history of earlier calls, and status() formats both for either
// layout. So update() has to be called with growing elapsed times. Status callbacks run inside
// update(), on its caller's thread. Console, API and debug thread are held by reference and must
// outlive the view.
LiveView::LiveView(Console &console, const PlcApi &api, const DebugThread &debug, ViewMode mode, double duration_s,
                   bool keys)
    : console_(console), api_(api), debug_(debug), mode_(mode), duration_s_(duration_s), keys_(keys) {}

std::chrono::milliseconds LiveView::interval() const {
    return std::chrono::milliseconds(mode_ == ViewMode::Table ? 250 : 1000);
}

// Averages over a sliding window of about two seconds. With points (0.0, 100), (1.0, 200) and a
// new (2.1, 310), the first is over 2 s old and goes, giving 110 / 1.1 = 100 cycles/s.
double LiveView::rate(double elapsed_s, uint32_t tick) {
    history_.emplace_back(elapsed_s, tick);
    while (history_.size() > 2 && elapsed_s - history_.front().first > 2.0) history_.pop_front();
    const auto &[t0, k0] = history_.front();
    // On the first call the oldest point is the new one, so the divisor would be zero; very short
    // spans are too noisy.
    if (elapsed_s - t0 < 0.1) return 0.0;
    // Unsigned subtraction survives the counter's wrap: from 4294967290 to 5 is 11 cycles.
    return static_cast<double>(static_cast<uint32_t>(tick - k0)) / (elapsed_s - t0);
}

std::string LiveView::status(double elapsed_s, uint32_t tick, double hz) const {
    char buf[160];
    std::snprintf(buf, sizeof buf, "cycle %u  %.1f cycles/s  samples %llu", tick, hz,
                  static_cast<unsigned long long>(debug_.samples()));
    std::string s = buf;
    if (duration_s_ > 0) {
        std::snprintf(buf, sizeof buf, "  %.1f / %.1f s", std::min(elapsed_s, duration_s_), duration_s_);
        s += buf;
    } else {
        std::snprintf(buf, sizeof buf, "  %.1f s", elapsed_s);
        s += buf;
    }
    return s;
}

void LiveView::update(double elapsed_s) {
    if (mode_ == ViewMode::None) return;
    uint32_t tick = api_.load_tick();
    double hz = rate(elapsed_s, tick);
    Snapshot snap = debug_.snapshot();
    const auto &traced = debug_.traced();

    if (mode_ == ViewMode::Lines) {
        std::string line = status(elapsed_s, tick, hz);
        for (const auto &extra : extra_) line += "  " + extra();
        if (snap.valid) {
            line += " |";
            for (size_t i = 0; i < traced.size() && i < snap.values.size(); ++i)
                line += " " + short_name(traced[i].var->name) + "=" +
                        format_value(traced[i].var->type, snap.values[i]);
        }
        console_.line(line);
        return;
    }

    // Console::frame cuts every line to the terminal's width, however narrow.
    int width = std::max(1, console_.width() - 1);
    std::vector<std::string> frame;
    frame.push_back(("malvik-host  " + status(elapsed_s, tick, hz)).substr(0, size_t(width)));
    std::string second;
    if (duration_s_ > 0) {
        // A width of 79 gives min(39, 50) = 39 characters; at 3 of 12 seconds, int(39 * 0.25) = 9
        // of them are filled.
        int bar = std::max(10, std::min(width - 40, 50));
        int filled = static_cast<int>(bar * std::min(1.0, elapsed_s / duration_s_));
        second = "[" + std::string(size_t(filled), '#') + std::string(size_t(bar - filled), '.') + "] " +
                 std::to_string(static_cast<int>(100 * std::min(1.0, elapsed_s / duration_s_))) + "%  ";
    }
    second += keys_ ? "keys: u lift all forces, q quit; Ctrl-C stops" : "Ctrl-C stops";
    frame.push_back(second.substr(0, size_t(width)));
    for (const auto &extra : extra_) frame.push_back(extra().substr(0, size_t(width)));
    // Cells "NAME  VALUE F" laid out in as many columns as fit.
    size_t name_w = 0, value_w = 8;
    std::vector<std::string> names, values;
    for (size_t i = 0; i < traced.size(); ++i) {
        names.push_back(short_name(traced[i].var->name));
        values.push_back(snap.valid && i < snap.values.size() ? format_value(traced[i].var->type, snap.values[i])
                                                              : "-");
        // Appended before the widths are measured, so the mark counts towards the column.
        if (debug_.forced(i)) values.back() += " (forced)";
        name_w = std::max(name_w, names.back().size());
        value_w = std::max(value_w, values.back().size());
    }
    value_w = std::min<size_t>(value_w, 40);
    // Two spaces follow the name and three the value. Names of 10 and values of 8 make cells of
    // 23, so 79 characters hold 3 columns, and 10 variables need 4 rows.
    size_t cell_w = name_w + 2 + value_w + 3;
    size_t columns = std::max<size_t>(1, size_t(width) / cell_w);
    size_t rows = (names.size() + columns - 1) / columns;
    // The frame must fit the screen, or moving back to its top fails.
    size_t max_rows = size_t(std::max(1, console_.height() - 2 - int(frame.size())));
    bool cut = rows > max_rows;
    // One row is given up for the "more" line. max_rows is at least 1, so this cannot go below
    // zero.
    if (cut) rows = max_rows - 1;
    for (size_t r = 0; r < rows; ++r) {
        std::string line;
        for (size_t c = 0; c < columns; ++c) {
            // Filled column by column: with 10 names in 4 rows, row 0 shows 0, 4 and 8, and row 2
            // ends after 2 and 6.
            size_t i = c * rows + r;
            if (i >= names.size()) break;
            std::string cell = names[i] + std::string(name_w + 2 - names[i].size(), ' ') + values[i].substr(0, value_w);
            if (c + 1 < columns) cell += std::string(cell_w - std::min(cell_w, cell.size()), ' ');
            line += cell;
        }
        frame.push_back(line.substr(0, size_t(width)));
    }
    if (cut)
        frame.push_back("... " + std::to_string(names.size() - rows * columns) +
                        " more (a larger terminal shows them; --trace picks variables)");
    console_.frame(frame);
}

void LiveView::finish(double elapsed_s) {
    if (mode_ == ViewMode::None) return;
    update(elapsed_s);
    console_.keep_frame();
}

}  // namespace host
