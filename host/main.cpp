// malvik-host, the reference host: loads the library by path, sets PLC_ID,
// starts the PLC, runs the debug, log, Python and sync threads and the live
// view on the main thread, and stops the PLC cleanly at the end of
// --duration or on Ctrl-C.
#include <atomic>
#include <chrono>
#include <csignal>
#include <ctime>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cli.h"
#include "console.h"
#include "cycle_stats.h"
#include "debug_thread.h"
#include "digest.h"
#include "keyboard.h"
#include "live_view.h"
#include "log_thread.h"
#include "modbus_map.h"
#include "modbus_server.h"
#include "paths.h"
#include "plc_api.h"
#include "plc_thread.h"
#include "python_thread.h"
#include "identity.h"
#include "json_lines.h"
#include "recordings.h"
#include "service.h"
#include "signals.h"
#include "state_lock.h"
#include "sync_thread.h"
#include "varlist.h"
#include "varlist_check.h"

namespace {

constexpr int kExitBadInput = 2;
constexpr int kExitStartFailed = 1;

int fail(const std::string &message, int code = kExitBadInput) {
    std::fprintf(stderr, "malvik-host: %s\n", message.c_str());
    return code;
}

bool is_hex_identity(const std::string &id) {
    if (id.empty()) return false;
    for (char c : id)
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

int list_variables(const host::VarList &list) {
    std::printf("%4s  %-45s %s\n", "row", "name", "type");
    for (const auto &v : list.vars) std::printf("%4d  %-45s %s\n", v.row, v.name.c_str(), v.type_name.c_str());
    return 0;
}

// Traced rows (row order, each once) from --trace and --force.
bool select_variables(const host::Options &o, const host::VarList &list, std::vector<host::Traced> *out,
                      std::string *error) {
    std::vector<int> chosen(list.vars.size(), 0);  // 1 traced
    std::vector<std::vector<uint8_t>> forced(list.vars.size());
    if (o.trace.empty()) std::fill(chosen.begin(), chosen.end(), 1);
    for (const auto &name : o.trace) {
        if (name.empty()) continue;
        int i = host::resolve_name(list, name, error);
        if (i < 0) return false;
        chosen[size_t(i)] = 1;
    }
    for (const auto &assignment : o.force) {
        size_t eq = assignment.find('=');
        if (eq == std::string::npos || eq == 0) {
            *error = "--force " + assignment + ": expected NAME=VALUE";
            return false;
        }
        int i = host::resolve_name(list, assignment.substr(0, eq), error);
        if (i < 0) return false;
        const host::Variable &v = list.vars[size_t(i)];
        std::string why;
        if (!host::parse_literal(v.type, assignment.substr(eq + 1), &forced[size_t(i)], &why)) {
            *error = "--force " + assignment + ": " + v.type_name + " " + host::short_name(v.name) + ": " + why;
            return false;
        }
        chosen[size_t(i)] = 1;
    }
    for (size_t i = 0; i < list.vars.size(); ++i)
        if (chosen[i]) out->push_back({&list.vars[i], forced[i]});
    return true;
}

host::ViewMode view_mode(const std::string &view, const host::Console &console) {
    if (view == "table") return console.is_terminal() ? host::ViewMode::Table : host::ViewMode::Lines;
    if (view == "lines") return host::ViewMode::Lines;
    if (view == "none" || view == "json") return host::ViewMode::None;
    return console.is_terminal() ? host::ViewMode::Table : host::ViewMode::Lines;
}

int run(const host::Options &o) {
    // Before the first output: a closed standard output must not end the host.
    host::install_stop_signals();
    // Paths are fixed before the state directory becomes the working one.
    std::string library = host::absolute_path(o.library.empty() ? host::default_library_path() : o.library);
    std::string varlist_path = host::absolute_path(o.varlist.empty() ? host::varlist_beside(library) : o.varlist);
    host::VarList list;
    std::string error;
    host::ModbusMap modbus_map;
    auto choose_map = [&] {
        if (o.modbus_map.empty()) {
            modbus_map = host::default_modbus_map(list);
            return true;
        }
        return host::load_modbus_map(host::absolute_path(o.modbus_map), list, &modbus_map, &error);
    };
    if (!o.modbus_map.empty() && o.modbus.empty() && !o.list_modbus) return fail("--modbus-map needs --modbus");
    if (o.list_vars) {
        if (!host::load_varlist(varlist_path, &list, &error)) return fail(error);
        if (o.vars_json) {
            std::fputs(host::varlist_json(list).c_str(), stdout);
            return std::fflush(stdout) == 0 ? 0 : 1;
        }
        if (!o.list_modbus) return list_variables(list);
        if (!choose_map()) return fail(error);
        std::fputs(host::format_modbus_map(modbus_map, list).c_str(), stdout);
        return 0;
    }
    if (!o.modbus.empty() && !host::ModbusServer::available(&error)) return fail("--modbus: " + error);

    host::PlcApi api;
    if (!host::load_plc_api(library, &api, &error)) return fail(error);
    struct Unload {
        host::PlcApi *api;
        ~Unload() { host::unload_plc_api(api); }
    } unload{&api};
    if (!host::load_varlist(varlist_path, &list, &error)) return fail(error);
    if (!host::check_varlist(api, list, varlist_path, &error)) return fail(error);

    std::vector<host::Traced> traced;
    if (!select_variables(o, list, &traced, &error)) return fail(error);
    std::unique_ptr<host::ModbusServer> modbus;
    if (!o.modbus.empty()) {
        if (!choose_map()) return fail(error);
        host::trace_mapped(modbus_map, list, &traced);  // a read answers from the sample
        modbus = std::make_unique<host::ModbusServer>(list, modbus_map);
        if (!modbus->listen(o.modbus, &error)) return fail(error);
    }
    if (!o.id.empty() && !is_hex_identity(o.id)) return fail("--id " + o.id + ": expected hexadecimal digits");

    // The identity: --id, else the digest of the retained layout, else (a
    // list that does not say which rows are retained) the library's digest.
    std::string identity = o.id, identity_from = "--id";
    if (identity.empty()) {
        identity = host::layout_identity(list);
        identity_from = "retained layout";
    }
    if (identity.empty()) {
        identity = host::sha256_file_hex(library);
        identity_from = "library file";
    }
    if (identity.empty()) return fail("cannot read the library " + library + " to compute its identity");

    std::vector<const host::Variable *> vars;
    for (const auto &t : traced) vars.push_back(t.var);
    // Recording paths are made absolute before the state directory becomes
    // the working one, and the files are created only after it was entered,
    // so a bad state directory leaves no header-only recording behind.
    std::string vcd_path = o.vcd.empty() ? std::string() : host::absolute_path(o.vcd);
    std::string csv_path = o.csv.empty() ? std::string() : host::absolute_path(o.csv);
    std::string stats_path = o.stats.empty() ? std::string() : host::absolute_path(o.stats);
    std::string state_dir = host::absolute_path(o.state_dir.empty() ? host::default_state_dir() : o.state_dir);
    if (!host::enter_state_dir(state_dir, &error)) return fail(error);
    host::StateLock lock;
    if (!lock.acquire(state_dir, &error)) return fail(error, kExitStartFailed);

    host::Recordings recordings;
    if (!recordings.open({vcd_path, csv_path, o.vcd_bool_only, o.view == "json"}, vars, &error)) return fail(error);
    // A statistics file that cannot be written is refused before the start.
    if (!stats_path.empty() && !host::write_stats_file(stats_path, host::CycleFigures{}, host::StatsContext{}, &error))
        return fail(error);

    host::Console console;
    // JSON lines own standard output; the messages go to standard error.
    if (o.view == "json") console.set_output(host::Console::Output::Stderr);
    if (o.service) console.set_output(host::Console::Output::Journal);
    console.line("malvik-host: library " + library);
    console.line("malvik-host: state directory " + state_dir + ", identity " + identity.substr(0, 16) +
                 (identity.size() > 16 ? "..." : "") + " (" + identity_from + ")");
    if (uint32_t size = host::retained_size(list); size > 0) {
        host::RetainCheck retain = host::check_retain_files(api, identity, size);
        if (!retain.reasons.empty())
            console.line("malvik-host: " +
                             std::string(retain.restored ? "the previous save is restored instead: "
                                                         : "retained data refused, defaults used: ") +
                             retain.reasons,
                         host::kWarning);
    }
    // A chosen subset is named, so a short name shows which row it meant.
    std::string chosen;
    if (traced.size() < list.vars.size())
        for (const auto &t : traced) chosen += (chosen.empty() ? ": " : ", ") + host::short_name(t.var->name);
    console.line("malvik-host: tracing " + std::to_string(traced.size()) + " of " + std::to_string(list.vars.size()) +
                 " variables" + chosen);
    for (const auto &note : recordings.notes()) console.line("malvik-host: " + note);

    // Time zone data is loaded lazily by the C library; load it before the
    // log thread formats times and the interpreter starts on other threads.
    tzset();

    // The library reads the text behind PLC_ID only during startPLC.
    std::vector<char> id_text(identity.begin(), identity.end());
    id_text.push_back('\0');
    *api.PLC_ID = id_text.data();
    // --realtime and --cpu: the PLC thread inherits them from this thread,
    // which keeps them only while startPLC creates it.
    host::PlcThreadSettings plc_thread{o.realtime_priority, o.cpu};
    host::PlcThreadScope plc_thread_scope;
    if (!plc_thread_scope.apply(plc_thread, &error)) {
        *api.PLC_ID = nullptr;
        return fail(error, kExitStartFailed);
    }
    int64_t origin_ns = api.now_ns();  // recorded times count from here
    int started_rc = api.startPLC(0, nullptr);
    plc_thread_scope.restore();
    if (started_rc != 0) {
        *api.PLC_ID = nullptr;
        return fail("startPLC failed", kExitStartFailed);
    }
    *api.PLC_ID = nullptr;
    if (plc_thread.any()) console.line("malvik-host: PLC thread " + host::PlcThreadScope::describe(plc_thread));
    auto started = std::chrono::steady_clock::now();

    host::DebugThread debug(api, traced, recordings.sinks());
    debug.register_variables();
    debug.start(origin_ns);
    std::unique_ptr<host::PythonThread> python;
    if (o.python && host::PythonThread::available()) {
        python = std::make_unique<host::PythonThread>(api);
        python->start();
        console.line("malvik-host: Python thread serves the library's Python requests");
    } else {
        console.line(o.python ? "malvik-host: this build has no Python thread" : "malvik-host: Python thread off");
    }
    if (modbus) {
        modbus->serve(debug);
        console.line("malvik-host: Modbus TCP server on " + modbus->endpoint() + ", " +
                     std::to_string(modbus_map.entries.size()) + " addresses mapped" +
                     (o.modbus_map.empty() ? " ('malvik-host vars --modbus' lists them)" : " from " + o.modbus_map));
        if (!modbus->loopback())
            console.line("malvik-host: warning: Modbus has no authentication; anyone who reaches " +
                         modbus->endpoint() + " can read and force the mapped variables");
    }
    host::LogThread log(api, console);
    log.start();
    std::unique_ptr<host::SyncThread> sync;
    if (o.sync_period_ms > 0) {
        int cal = o.calibration_events > 0 ? o.calibration_events
                                           : host::SyncThread::default_calibration(o.sync_period_ms);
        sync = std::make_unique<host::SyncThread>(api, o.sync_period_ms, o.phase_percent, cal);
        sync->start();
    }

    host::ViewMode mode = o.service ? host::ViewMode::None : view_mode(o.view, console);
    host::ServiceNotifier service;
    if (o.service && !service.listening())
        console.line(host::ServiceNotifier::supported()
                         ? "malvik-host: no service manager listens (NOTIFY_SOCKET is not set)"
                         : "malvik-host: this build has no service manager notification (built without libsystemd)",
                     host::kNotice);
    const uint32_t start_tick = api.load_tick();
    // Keys with a live view that someone watches: the table shows their
    // hint, plain lines (a console without escape sequences) get it once.
    std::unique_ptr<host::Keyboard> keyboard;
    if (mode != host::ViewMode::None) keyboard = std::make_unique<host::Keyboard>();
    bool keys = keyboard && keyboard->active();
    if (keys && mode == host::ViewMode::Lines) console.line("malvik-host: keys: u lift all forces, q quit");
    host::LiveView view(console, api, debug, mode, o.duration_s, keys);
    if (modbus) view.add_status([&] { return host::format_modbus_stats(modbus->stats()); });
    if (api.cycle_stats_read) view.add_status([&] { return host::cycle_status(host::read_cycle_figures(api)); });
    // --stats: rewritten once a second and after the stop.
    auto write_stats = [&](double at_s, bool final) {
        if (o.stats.empty()) return;
        host::StatsContext context{at_s, final, api.load_tick(), debug.samples(), debug.missed()};
        if (modbus) {
            context.modbus = true;
            context.modbus_stats = modbus->stats();
        }
        std::string why;
        if (!host::write_stats_file(stats_path, host::read_cycle_figures(api), context, &why) && final)
            console.line("malvik-host: " + why);
    };
    auto next_stats = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(); };
    auto next_view = std::chrono::steady_clock::now();
    bool quit = false;
    while (!quit && !host::stop_requested() && (o.duration_s <= 0 || elapsed() < o.duration_s)) {
        int key = keys ? keyboard->poll() : 0;
        if (key == 'q' || key == 'Q') quit = true;
        if (key == 'u' || key == 'U') {
            debug.unforce_all();
            console.line("malvik-host: all forces lifted");
        }
        auto now = std::chrono::steady_clock::now();
        if (now >= next_view) {
            view.update(elapsed());
            next_view = now + view.interval();
        }
        if (now >= next_stats) {
            write_stats(elapsed(), false);
            next_stats = now + std::chrono::seconds(1);
        }
        recordings.poll(console);
        if (o.service) service.poll(start_tick, api.load_tick());
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    bool interrupted = host::stop_requested();
    view.finish(elapsed());
    keyboard.reset();  // the terminal back to normal

    // Stop: no alignment after this point; the debug thread ends on the
    // next sample (stopPLC would also release it); stopPLC ends the PLC
    // thread, saves the retained data and releases the Python thread.
    if (o.service) service.stopping();
    if (sync) sync->stop();
    host::ModbusStats modbus_stats;
    if (modbus) {
        modbus->stop();  // no more forces from clients
        modbus_stats = modbus->stats();
    }
    bool debug_ended = debug.stop_and_wait(1000);
    api.stopPLC();
    int64_t stop_ns = api.now_ns() - origin_ns;
    debug.join();
    if (python) python->join();
    log.stop();
    if (!debug_ended) console.line("malvik-host: no debug sample in the last second before the stop");

    int rc = recordings.close(stop_ns, console) ? 0 : 1;
    write_stats(elapsed(), true);
    char summary[200];
    std::snprintf(summary, sizeof summary, "malvik-host: %s after %.1f s, cycle %u, %llu samples (%llu samples missed)",
                  interrupted ? (std::string("interrupted (") + host::stop_signal_name() + "), stopped").c_str() : "stopped", elapsed(), api.load_tick(),
                  static_cast<unsigned long long>(debug.samples()), static_cast<unsigned long long>(debug.missed()));
    console.line(summary);
    std::string cycles = host::cycle_status(host::read_cycle_figures(api));
    if (!cycles.empty()) console.line("malvik-host: " + cycles);
    if (sync)
        console.line("malvik-host: " + std::to_string(sync->events()) + " sync events" +
                     (sync->calibrated() ? "" : " (calibration not finished)"));
    if (modbus) console.line("malvik-host: " + host::format_modbus_stats(modbus_stats));
    recordings.announce(console);
    return rc;
}

}  // namespace

int main(int argc, char **argv) {
    host::Options options;
    int rc = host::parse_command_line(argc, argv, &options);
    if (rc >= 0) return rc;
    try {
        return run(options);
    } catch (const std::exception &e) {
        return fail(std::string("internal error: ") + e.what(), 1);
    }
}
