// The live view, drawn by the main thread while the PLC runs: on a terminal
// a table of the traced variables redrawn in place with the cycle count,
// the measured cycle rate and a progress line for --duration; otherwise
// plain periodic lines.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "view/console.h"
#include "plc/debug_thread.h"
#include "plc/plc_api.h"

namespace host {

enum class ViewMode { Table, Lines, None };

class LiveView {
public:
    // keys: the main loop takes single-key commands; the table shows them.
    LiveView(Console &console, const PlcApi &api, const DebugThread &debug, ViewMode mode, double duration_s,
             bool keys = false);
    // How often update() is worth calling.
    std::chrono::milliseconds interval() const;
    // Redraws (table) or prints one line (lines); elapsed: seconds since start.
    void update(double elapsed_s);
    // Last frame stays on screen.
    void finish(double elapsed_s);
    // A status line of another part of the host (such as the Modbus
    // server), asked for at each update: a line of the table, or a part of
    // each plain line.
    void add_status(std::function<std::string()> line) { extra_.push_back(std::move(line)); }

private:
    double rate(double elapsed_s, uint32_t tick);
    std::string status(double elapsed_s, uint32_t tick, double hz) const;

    Console &console_;
    const PlcApi &api_;
    const DebugThread &debug_;
    ViewMode mode_;
    double duration_s_;
    bool keys_;
    std::deque<std::pair<double, uint32_t>> history_;
    std::vector<std::function<std::string()>> extra_;  // (elapsed, tick), last ~2 s
};

}  // namespace host
