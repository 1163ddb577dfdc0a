// malvik-host, the reference host: loads the library by path, sets PLC_ID,
// starts the PLC, runs the debug, log, Python and sync threads and the live
// view on the main thread, and stops the PLC cleanly at the end of
// --duration or on Ctrl-C.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <ctime>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cli.h"
#include "view/console.h"
#include "plc/cycle_stats.h"
#include "plc/debug_thread.h"
#include "service/digest.h"
#include "view/keyboard.h"
#include "view/live_view.h"
#include "plc/log_sink.h"
#include "plc/log_thread.h"
#include "modbus/modbus_map.h"
#include "modbus/modbus_server.h"
#include "service/paths.h"
#include "plc/plc_api.h"
#include "plc/plc_thread.h"
#include "plc/python_thread.h"
#include "service/identity.h"
#include "record/json_lines.h"
#include "record/recordings.h"
#include "service/service.h"
#include "service/signals.h"
#include "service/state_lock.h"
#include "plc/sync_thread.h"
#include "plc/varlist.h"
#include "plc/varlist_check.h"
#include "web/web_server.h"
#include "web/web_token.h"
#include "malvik_version.h"
#include "swap/carry_over.h"
#include "swap/library_watch.h"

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

// The location column only when some variable is located.
void list_variables(const host::VarList &list) {
    bool located = std::any_of(list.vars.begin(), list.vars.end(), [](const auto &v) { return !v.location.empty(); });
    if (!located) {
        std::printf("%4s  %-45s %s\n", "row", "name", "type");
        for (const auto &v : list.vars) std::printf("%4d  %-45s %s\n", v.row, v.name.c_str(), v.type_name.c_str());
        return;
    }
    std::printf("%4s  %-45s %-14s %s\n", "row", "name", "type", "location");
    for (const auto &v : list.vars)
        std::printf("%4d  %-45s %-14s %s\n", v.row, v.name.c_str(), v.type_name.c_str(),
                    v.location.empty() ? "-" : v.location.c_str());
}

// A list cut short by a full disk or a closed pipe is an error, so that a
// script never takes half a table for the whole.
int listed() {
    if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return 0;
    std::fprintf(stderr, "malvik-host: writing the list to standard output failed: %s\n", std::strerror(errno));
    return kExitStartFailed;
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

// One run of the PLC under the host, in three steps: setup() loads and
// checks everything, starts the PLC and the host's threads; loop() runs the
// live view until --duration, a stop signal or 'q'; shutdown() stops in the
// order commented there and reports. Members hold what the steps share.
class HostRun {
public:
    explicit HostRun(const host::Options &o) : o_(o) {}
    ~HostRun();
    HostRun(const HostRun &) = delete;
    HostRun &operator=(const HostRun &) = delete;

    // -1 once the PLC runs (loop() and shutdown() follow), else the exit
    // code: of bad input, a failed start, or a listing (`vars`).
    int setup();
    void loop();
    int shutdown();

private:
    int list(const std::string &varlist_path);
    int load(const std::string &varlist_path);
    bool choose_map();
    int check_web_options();
    int open_web(const std::string &state_dir, const std::string &identity);
    bool choose_identity(std::string *identity, std::string *identity_from) const;
    int open_state(std::string *state_dir);
    void announce(const std::string &state_dir, const std::string &identity, const std::string &identity_from);
    int start_plc(const std::string &identity);
    void start_threads();
    void start_web();
    void start_plc_threads();
    void stop_plc_threads();
    void start_view();
    // Program swap (swap/): the new library, checked, while the old runs.
    struct NextProgram;
    bool load_next(NextProgram *next, std::string *why);
    bool start_next(NextProgram &next, const host::CarryOver &carry, std::string *why);
    void refuse_swap(const std::string &why);
    bool swap_program();
    host::WebActions web_actions();
    bool reopen_web(const std::string &endpoint);
    void write_stats(bool final);
    double elapsed() const {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
    }

    const host::Options &o_;
    std::string error_;
    std::string library_, varlist_path_, stats_path_;
    host::VarList list_;
    host::ModbusMap modbus_map_;
    host::PlcApi api_;
    bool api_loaded_ = false;
    std::vector<host::Traced> traced_;
    std::unique_ptr<host::ModbusServer> modbus_;
    std::unique_ptr<host::WebServer> web_;
    std::string web_token_, web_token_note_;
    std::string web_token_file_, web_cert_, web_key_;  // absolute; the token file empty: the state directory's
    host::StateLock lock_;
    host::Recordings recordings_;
    std::optional<host::Console> console_;
    int64_t origin_ns_ = 0;  // the library's clock at the start; recorded times count from here
    std::chrono::steady_clock::time_point started_;
    // The host's threads; each starts, is asked to stop and is joined.
    std::unique_ptr<host::DebugThread> debug_;
    std::unique_ptr<host::PythonThread> python_;
    std::unique_ptr<host::ConsoleLogSink> log_to_console_;
    std::unique_ptr<host::LogThread> log_;
    std::unique_ptr<host::SyncThread> sync_;
    std::optional<host::ServiceNotifier> service_;
    uint32_t start_tick_ = 0;
    std::unique_ptr<host::Keyboard> keyboard_;
    std::unique_ptr<host::LiveView> view_;
    host::ViewMode mode_ = host::ViewMode::None;
    bool interrupted_ = false;
    // What a program swap needs again: where the inputs and outputs are, the
    // identity in use, and how many swaps were made.
    std::string identity_, vcd_path_, csv_path_;
    std::optional<host::LibraryWatch> watch_;
    std::optional<host::LibraryWatch> newer_;  // whether a newer build is there, for the web page
    std::atomic<bool> newer_build_{false}, web_swap_requested_{false};
    host::WebProgram web_program_;
    unsigned swaps_ = 0;
    bool plc_lost_ = false;  // a swap left no program running: the host stops
};

HostRun::~HostRun() {
    // Every thread that calls into the library ends before it is unloaded.
    view_.reset();
    keyboard_.reset();
    sync_.reset();
    modbus_.reset();
    web_.reset();
    debug_.reset();
    python_.reset();
    log_.reset();
    if (api_loaded_) host::unload_plc_api(&api_);
}

bool HostRun::choose_map() {
    if (o_.modbus_map.empty()) {
        modbus_map_ = host::default_modbus_map(list_);
        return true;
    }
    return host::load_modbus_map(host::absolute_path(o_.modbus_map), list_, &modbus_map_, &error_);
}

// `vars`: the variable table as a list, JSON or the Modbus map.
int HostRun::list(const std::string &varlist_path) {
    if (!host::load_varlist(varlist_path, &list_, &error_)) return fail(error_);
    if (o_.vars_json) {
        std::fputs(host::varlist_json(list_).c_str(), stdout);
        return listed();
    }
    if (!o_.list_modbus) {
        list_variables(list_);
        return listed();
    }
    if (!choose_map()) return fail(error_);
    std::fputs(host::format_modbus_map(modbus_map_, list_).c_str(), stdout);
    return listed();
}

int HostRun::setup() {
    const host::Options &o = o_;
    std::string &error = error_;
    // Before the first output: a closed standard output must not end the host.
    host::install_stop_signals();
    // Paths are fixed before the state directory becomes the working one.
    library_ = host::absolute_path(o.library.empty() ? host::default_library_path() : o.library);
    varlist_path_ = host::absolute_path(o.varlist.empty() ? host::varlist_beside(library_) : o.varlist);
    const std::string &varlist_path = varlist_path_;
    if (!o.modbus_map.empty() && o.modbus.empty() && !o.list_modbus) return fail("--modbus-map needs --modbus");
    if (o.list_vars) return list(varlist_path);
    if (!o.modbus.empty() && !host::ModbusServer::available(&error)) return fail("--modbus: " + error);
    if (int rc = check_web_options(); rc >= 0) return rc;
    if (int rc = load(varlist_path); rc >= 0) return rc;
    if (!o.id.empty() && !is_hex_identity(o.id)) return fail("--id " + o.id + ": expected hexadecimal digits");
    std::string identity, identity_from;
    if (!choose_identity(&identity, &identity_from))
        return fail("cannot read the library " + library_ + " to compute its identity");
    std::string state_dir;
    if (int rc = open_state(&state_dir); rc >= 0) return rc;
    if (int rc = open_web(state_dir, identity); rc >= 0) return rc;
    announce(state_dir, identity, identity_from);
    // Time zone data is loaded lazily by the C library; load it before the
    // log thread formats times and the interpreter starts on other threads.
    tzset();
    return start_plc(identity);
}

// The library, its variable list, the traced rows and the Modbus server's
// socket: -1, or the exit code.
int HostRun::load(const std::string &varlist_path) {
    const host::Options &o = o_;
    std::string &error = error_;
    if (!host::load_plc_api(library_, &api_, &error)) return fail(error);
    api_loaded_ = true;
    if (!host::load_varlist(varlist_path, &list_, &error)) return fail(error);
    if (!host::check_varlist(api_, list_, varlist_path, &error)) return fail(error);

    if (!select_variables(o, list_, &traced_, &error)) return fail(error);
    if (!o.modbus.empty()) {
        if (!choose_map()) return fail(error);
        host::trace_mapped(modbus_map_, list_, &traced_);  // a read answers from the sample
        modbus_ = std::make_unique<host::ModbusServer>(list_, modbus_map_);
        // A malformed endpoint is bad input; a valid one that cannot be
        // served (in use, privileged port) is a failed start.
        std::string address;
        uint16_t port = 0;
        if (!host::parse_modbus_endpoint(o.modbus, &address, &port, &error)) return fail(error);
        if (!modbus_->listen(o.modbus, &error)) return fail(error, kExitStartFailed);
    }
    return -1;
}

// --http and its companions, before anything is loaded: -1, or the exit code.
int HostRun::check_web_options() {
    const host::Options &o = o_;
    if (o.http.empty()) {
        if (!o.http_token_file.empty() || !o.http_cert.empty() || !o.http_key.empty())
            return fail("--http-token-file, --http-cert and --http-key need --http");
        return -1;
    }
    std::string address;
    uint16_t port = 0;
    if (!host::WebServer::available(&error_)) return fail("--http: " + error_);
    if (!host::parse_web_endpoint(o.http, &address, &port, &error_)) return fail(error_);
    if (o.http_cert.empty() != o.http_key.empty()) return fail("--http-cert and --http-key go together");
    // Made absolute before the state directory becomes the working one.
    if (!o.http_token_file.empty()) web_token_file_ = host::absolute_path(o.http_token_file);
    if (!o.http_cert.empty()) web_cert_ = host::absolute_path(o.http_cert);
    if (!o.http_key.empty()) web_key_ = host::absolute_path(o.http_key);
    return -1;
}

// The web interface's token and socket, in the state directory just
// entered: -1, or the exit code.
int HostRun::open_web(const std::string &state_dir, const std::string &identity) {
    const host::Options &o = o_;
    if (o.http.empty()) return -1;
    // The state directory's own token is made at the first start.
    bool own = web_token_file_.empty();
    std::string token_file = own ? state_dir + "/" + host::kWebTokenFile : web_token_file_;
    if (!host::load_web_token(token_file, own, &web_token_, &web_token_note_, &error_)) return fail(error_);
    host::WebProgram program{library_, MALVIK_VERSION_STRING, identity, state_dir};
    web_program_ = program;
    web_ = std::make_unique<host::WebServer>(api_, list_, program, web_actions());
    bool bad_input = false;
    if (!web_->listen({o.http, web_token_, web_cert_, web_key_}, &error_, &bad_input))
        return fail(error_, bad_input ? kExitBadInput : kExitStartFailed);
    return -1;
}

// The identity: --id, else the digest of the retained layout, else (a
// list that does not say which rows are retained) the library's digest.
// False when none can be had.
bool HostRun::choose_identity(std::string *identity, std::string *identity_from) const {
    *identity = o_.id;
    *identity_from = "--id";
    if (identity->empty()) {
        *identity = host::layout_identity(list_);
        *identity_from = "retained layout";
    }
    if (identity->empty()) {
        *identity = host::sha256_file_hex(library_);
        *identity_from = "library file";
    }
    return !identity->empty();
}

// The state directory entered and locked, the recordings and the statistics
// file opened: -1, or the exit code.
int HostRun::open_state(std::string *state_dir_out) {
    const host::Options &o = o_;
    std::string &error = error_;
    std::vector<const host::Variable *> vars;
    for (const auto &t : traced_) vars.push_back(t.var);
    // Recording paths are made absolute before the state directory becomes
    // the working one, and the files are created only after it was entered,
    // so a bad state directory leaves no header-only recording behind.
    std::string vcd_path = o.vcd.empty() ? std::string() : host::absolute_path(o.vcd);
    std::string csv_path = o.csv.empty() ? std::string() : host::absolute_path(o.csv);
    vcd_path_ = vcd_path;
    csv_path_ = csv_path;
    stats_path_ = o.stats.empty() ? std::string() : host::absolute_path(o.stats);
    std::string &state_dir = *state_dir_out;
    state_dir = host::absolute_path(o.state_dir.empty() ? host::default_state_dir() : o.state_dir);
    std::vector<host::OutputPath> inputs = {{"the library", library_},
                                            {"the variable list", varlist_path_},
                                            {"the host's program", host::executable_path()}};
    if (!o.modbus_map.empty()) inputs.push_back({"the Modbus map", host::absolute_path(o.modbus_map)});
    if (!host::check_output_paths({{"--vcd", vcd_path}, {"--csv", csv_path}, {"--stats", stats_path_}}, inputs,
                                  state_dir, &error))
        return fail(error);
    if (!host::enter_state_dir(state_dir, &error)) return fail(error);
    if (!lock_.acquire(state_dir, &error)) return fail(error, kExitStartFailed);

    if (!recordings_.open({vcd_path, csv_path, o.vcd_bool_only, o.view == "json"}, vars, &error)) return fail(error);
    // A statistics file that cannot be written is refused before the start.
    if (!stats_path_.empty() && !host::write_stats_file(stats_path_, host::CycleFigures{}, host::StatsContext{}, &error))
        return fail(error);
    return -1;
}

// The console, and the lines that say what this run uses.
void HostRun::announce(const std::string &state_dir, const std::string &identity, const std::string &identity_from) {
    const host::Options &o = o_;
    host::Console &console = console_.emplace();
    // JSON lines own standard output; the messages go to standard error.
    if (o.view == "json") console.set_output(host::Console::Output::Stderr);
    if (o.service) console.set_output(host::Console::Output::Journal);
    console.line("malvik-host: library " + library_);
    console.line("malvik-host: state directory " + state_dir + ", identity " + identity.substr(0, 16) +
                 (identity.size() > 16 ? "..." : "") + " (" + identity_from + ")");
    if (uint32_t size = host::retained_size(list_); size > 0) {
        host::RetainCheck retain = host::check_retain_files(api_, identity, size);
        if (!retain.reasons.empty())
            console.line("malvik-host: " +
                             std::string(retain.restored ? "the previous save is restored instead: "
                                                         : "retained data refused, defaults used: ") +
                             retain.reasons,
                         host::kWarning);
    }
    // A chosen subset is named, so a short name shows which row it meant.
    std::string chosen;
    if (traced_.size() < list_.vars.size())
        for (const auto &t : traced_) chosen += (chosen.empty() ? ": " : ", ") + host::short_name(t.var->name);
    console.line("malvik-host: tracing " + std::to_string(traced_.size()) + " of " +
                 std::to_string(list_.vars.size()) + " variables" + chosen);
    for (const auto &note : recordings_.notes()) console.line("malvik-host: " + note);
}

// startPLC with PLC_ID and the PLC thread's settings, then the host's
// threads: -1, or the exit code.
int HostRun::start_plc(const std::string &identity) {
    const host::Options &o = o_;
    std::string &error = error_;
    host::Console &console = *console_;
    identity_ = identity;
    // The library reads the text behind PLC_ID only during startPLC.
    std::vector<char> id_text(identity.begin(), identity.end());
    id_text.push_back('\0');
    *api_.PLC_ID = id_text.data();
    // --realtime and --cpu: the PLC thread inherits them from this thread,
    // which keeps them only while startPLC creates it.
    host::PlcThreadSettings plc_thread{o.realtime_priority, o.cpu, reinterpret_cast<const void *>(api_.startPLC)};
    host::PlcThreadScope plc_thread_scope;
    if (!plc_thread_scope.apply(plc_thread, &error)) {
        *api_.PLC_ID = nullptr;
        return fail(error, kExitStartFailed);
    }
    origin_ns_ = api_.now_ns();
    int started_rc = api_.startPLC(0, nullptr);
    plc_thread_scope.restore();
    if (started_rc != 0) {
        *api_.PLC_ID = nullptr;
        return fail("startPLC failed", kExitStartFailed);
    }
    *api_.PLC_ID = nullptr;
    if (plc_thread.any()) console.line("malvik-host: PLC thread " + host::PlcThreadScope::describe(plc_thread));
    started_ = std::chrono::steady_clock::now();
    start_threads();
    return -1;
}

// The debug thread (with the registrations), the Python thread, the Modbus
// server, the log and sync threads, the service notifier and the live view.
void HostRun::start_threads() {
    const host::Options &o = o_;
    host::Console &console = *console_;
    start_plc_threads();
    console.line(python_ ? "malvik-host: Python thread serves the library's Python requests"
                 : o.python ? "malvik-host: this build has no Python thread"
                            : "malvik-host: Python thread off");
    if (modbus_) {
        modbus_->serve(*debug_);
        console.line("malvik-host: Modbus TCP server on " + modbus_->endpoint() + ", " +
                     std::to_string(modbus_map_.entries.size()) + " addresses mapped" +
                     (o.modbus_map.empty() ? " ('malvik-host vars --modbus' lists them)" : " from " + o.modbus_map));
        if (!modbus_->loopback())
            console.line("malvik-host: warning: Modbus has no authentication; anyone who reaches " +
                         modbus_->endpoint() + " can read and force the mapped variables");
    }
    if (web_) start_web();
    mode_ = o.service ? host::ViewMode::None : view_mode(o.view, console);
    host::ServiceNotifier &service = service_.emplace();
    if (o.service && !service.listening())
        console.line(host::ServiceNotifier::supported()
                         ? "malvik-host: no service manager listens (NOTIFY_SOCKET is not set)"
#if defined(_WIN32)
                         : "malvik-host: service manager notification is a Linux (systemd) feature; on Windows "
                           "--service gives journal-style messages only",
#else
                         : "malvik-host: this build has no service manager notification (built without libsystemd)",
#endif
                     host::kNotice);
    start_tick_ = api_.load_tick();
    // Keys with a live view that someone watches: the table shows their
    // hint, plain lines (a console without escape sequences) get it once.
    if (mode_ != host::ViewMode::None) keyboard_ = std::make_unique<host::Keyboard>();
    bool keys = keyboard_ && keyboard_->active();
    if (keys && mode_ == host::ViewMode::Lines) console.line("malvik-host: keys: u lift all forces, q quit");
    start_view();
    if (o.watch) watch_.emplace(library_);
    if (web_) newer_.emplace(library_);
}

// The threads that talk to the PLC: debug (with the registrations),
// Python, log and sync. Started with each program.
void HostRun::start_plc_threads() {
    const host::Options &o = o_;
    debug_ = std::make_unique<host::DebugThread>(api_, traced_, recordings_.sinks());
    if (web_) web_->attach(*debug_);
    debug_->register_variables();
    debug_->start(origin_ns_);
    if (o.python && host::PythonThread::available()) {
        python_ = std::make_unique<host::PythonThread>(api_);
        python_->start();
    }
    log_to_console_ = std::make_unique<host::ConsoleLogSink>(*console_);
    std::vector<host::LogSink *> log_sinks{log_to_console_.get()};
    if (web_) log_sinks.push_back(&web_->log_sink());
    log_ = std::make_unique<host::LogThread>(api_, log_sinks);
    log_->start();
    if (o.sync_period_ms > 0) {
        int cal = o.calibration_events > 0 ? o.calibration_events
                                           : host::SyncThread::default_calibration(o.sync_period_ms);
        sync_ = std::make_unique<host::SyncThread>(api_, o.sync_period_ms, o.phase_percent, cal);
        sync_->start();
    }
}

// The live view of the running program's debug thread.
void HostRun::start_view() {
    bool keys = keyboard_ && keyboard_->active();
    view_ = std::make_unique<host::LiveView>(*console_, api_, *debug_, mode_, o_.duration_s, keys);
    if (modbus_) view_->add_status([this] { return host::format_modbus_stats(modbus_->stats()); });
    if (api_.cycle_stats_read) view_->add_status([this] { return host::cycle_status(host::read_cycle_figures(api_)); });
}

// The web server's threads, and the one line that shows the token: the
// address to open.
void HostRun::start_web() {
    host::Console &console = *console_;
    web_->serve();
    if (!web_token_note_.empty()) console.line("malvik-host: " + web_token_note_, host::kWarning);
    console.line("malvik-host: web interface on " + web_->url() + "?token=" + web_token_);
    if (!web_->loopback())
        console.line(std::string("malvik-host: warning: the web interface is reachable from the network") +
                         (web_->https() ? "; anyone who has the token can force variables"
                                        : " over plain HTTP, where the token can be read on the way; "
                                          "give --http-cert and --http-key to serve HTTPS"),
                     host::kWarning);
}

// ---- Program swap ----------------------------------------------------------

// What the web page offers beyond forcing: the swap button (shown while a
// newer build is at the --lib path; the main loop makes the swap) and
// one-time writes. Called from the web server's threads, which never run
// during a swap (the server is stopped and opened again around it).
host::WebActions HostRun::web_actions() {
    host::WebActions a;
    a.swap_ready = [this] { return newer_build_.load(); };
    a.swap = [this](std::string *message) {
        if (!newer_build_.load()) {
            *message = "no newer build of the library at " + library_;
            return false;
        }
        web_swap_requested_.store(true);
        *message = "swap requested: the page reconnects to the new program";
        return true;
    };
    a.write = [this](size_t index, const std::vector<uint8_t> &value, std::string *error) {
        auto write = MALVIK_EXPORT(api_.library, malvik_write_variables);
        if (!write) {
            *error = "this library cannot write a value once (it has no malvik_write_variables)";
            return false;
        }
        int32_t row = debug_->traced()[index].var->row;
        const void *v = value.data();
        for (int tries = 0; tries < 500; ++tries) {
            int rc = write(&row, &v, 1);
            if (rc == 1) return true;
            if (rc < 0) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));  // an earlier write waits for its cycle
        }
        *error = "the library did not take the value";
        return false;
    };
    return a;
}

// The web server again, on the running program, at the address and port it
// had (a port 0 of --http is the one it got).
bool HostRun::reopen_web(const std::string &endpoint) {
    web_ = std::make_unique<host::WebServer>(api_, list_, web_program_, web_actions());
    bool bad_input = false;
    std::string why;
    if (web_->listen({endpoint, web_token_, web_cert_, web_key_}, &why, &bad_input)) return true;
    console_->line("malvik-host: the web interface could not be opened again: " + why, host::kError);
    web_.reset();
    return false;
}


// The threads that talk to the PLC, stopped for a swap in the order of the
// stop (see shutdown): no alignment and no client request past this point
// (the Modbus server answers SERVER DEVICE BUSY and keeps its connections),
// then the debug thread, which the PLC's stop releases.
void HostRun::stop_plc_threads() {
    if (sync_) {
        sync_->request_stop();
        sync_->join();
        sync_.reset();
    }
    if (modbus_) modbus_->pause();
    debug_->request_stop();
    debug_->wait_ended(1000);
}

struct HostRun::NextProgram {
    std::string copy;  // the private copy the library was loaded from
    host::PlcApi api;
    host::VarList list;
    host::ModbusMap map;
    std::vector<host::Traced> traced;  // into list.vars
    std::string identity;
    MALVIK_EXPORT_T(malvik_write_variables) write = nullptr;
    ~NextProgram() {
        if (api.library) host::unload_plc_api(&api);
    }
};

// Step 1 of a swap: the new library and its variable list loaded and checked,
// its traced rows and Modbus map made, while the old program runs. False
// with the reason when it cannot be taken.
bool HostRun::load_next(NextProgram *next, std::string *why) {
    // The loader hands back the library already loaded under the same name,
    // so the new file is loaded from a private copy beside the lock file,
    // removed at once (the mapping stays).
    next->copy = "malvik-swap-" + std::to_string(swaps_ + 1) + std::filesystem::path(library_).extension().string();
    std::error_code ec;
    std::filesystem::copy_file(library_, next->copy, std::filesystem::copy_options::overwrite_existing, ec);
    if (ec) {
        *why = "cannot copy " + library_ + ": " + ec.message();
        return false;
    }
    bool loaded = host::load_plc_api(host::absolute_path(next->copy), &next->api, why);
    std::filesystem::remove(next->copy, ec);
    if (!loaded) return false;
    next->write = MALVIK_EXPORT(next->api.library, malvik_write_variables);
    if (!next->write) {
        *why = library_ + " cannot take the running program's values (it has no malvik_write_variables)";
        return false;
    }
    if (!host::load_varlist(varlist_path_, &next->list, why)) return false;
    if (!host::check_varlist(next->api, next->list, varlist_path_, why)) return false;
    host::Options traced_only = o_;
    traced_only.force.clear();  // the forces set now are carried by name instead
    if (!select_variables(traced_only, next->list, &next->traced, why)) return false;
    if (modbus_) {
        if (o_.modbus_map.empty()) next->map = host::default_modbus_map(next->list);
        else if (!host::load_modbus_map(host::absolute_path(o_.modbus_map), next->list, &next->map, why))
            return false;
        host::trace_mapped(next->map, next->list, &next->traced);
    }
    next->identity = !o_.id.empty() ? o_.id : host::layout_identity(next->list);
    if (next->identity.empty()) next->identity = host::sha256_file_hex(library_);
    return true;
}

// Step 4: the new program started with the old one's values staged before
// startPLC, so they land before its first cycle, over its initial and
// retained values. False with the reason when startPLC fails.
bool HostRun::start_next(NextProgram &next, const host::CarryOver &carry, std::string *why) {
    // Batches within the library's limits: one waits at a time, so the
    // first (all of any but a huge program's values) is staged before the
    // start and the rest, if any, as the first cycles take them.
    size_t at = 0;
    auto stage = [&](bool wait) {
        std::vector<const void *> values;
        size_t bytes = 0, end = at;
        for (; end < carry.rows.size() && end - at < MALVIK_WRITE_MAX_ROWS; ++end) {
            if (bytes + carry.values[end].size() > MALVIK_WRITE_MAX_BYTES) break;
            bytes += carry.values[end].size();
            values.push_back(carry.values[end].data());
        }
        if (end == at) return false;
        auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        int rc;
        while ((rc = next.write(carry.rows.data() + at, values.data(), uint32_t(end - at))) == 0 && wait &&
               std::chrono::steady_clock::now() < give_up)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (rc < 0) console_->line("malvik-host: swap: the new program refused some values", host::kWarning);
        if (rc == 0) return false;
        at = end;
        return true;
    };
    stage(false);
    std::vector<char> id_text(next.identity.begin(), next.identity.end());
    id_text.push_back('\0');
    *next.api.PLC_ID = id_text.data();
    host::PlcThreadSettings plc_thread{o_.realtime_priority, o_.cpu,
                                         reinterpret_cast<const void *>(next.api.startPLC)};
    host::PlcThreadScope plc_thread_scope;
    bool applied = plc_thread_scope.apply(plc_thread, why);
    int rc = applied ? next.api.startPLC(0, nullptr) : 1;
    plc_thread_scope.restore();
    *next.api.PLC_ID = nullptr;
    if (applied && rc != 0) *why = "startPLC of the new library failed";
    if (!applied || rc != 0) return false;
    while (at < carry.rows.size() && stage(true)) {
    }
    return true;
}

void HostRun::refuse_swap(const std::string &why) {
    console_->line("malvik-host: swap refused, the running program goes on: " + why, host::kWarning);
    if (auto log = MALVIK_EXPORT(api_.library, LogMessage)) {
        std::string text = "program swap refused: " + why;
        log(1, text.c_str(), uint32_t(text.size()));
    }
}

// A swap of the running program for the newer build at the --lib path, in
// the steps numbered below. False when the new library was refused; the old
// program then runs on.
bool HostRun::swap_program() {
    host::Console &console = *console_;
    std::string why;
    console.line("malvik-host: swapping to the library at " + library_);
    // 1. Load and check the new library (variable list, exports) while the
    //    old one runs.
    NextProgram next;
    if (!load_next(&next, &why)) {
        refuse_swap(why);
        return false;
    }
    // 2. Stop the old PLC; its last cycle saves the retained data. The web
    //    server stops first (its pages reconnect to the new program); it is
    //    freed only once the old debug and log threads, which feed it, have
    //    ended.
    std::string web_endpoint;
    std::unique_ptr<host::WebServer> old_web;
    if (web_) {
        std::string address, url = web_->url();
        uint16_t port = 0;
        host::parse_web_endpoint(o_.http, &address, &port, &why);
        size_t colon = url.rfind(':');
        if (port == 0 && colon != std::string::npos) port = uint16_t(std::atoi(url.c_str() + colon + 1));
        web_endpoint = (address.find(':') != std::string::npos ? "[" + address + "]" : address) + ":" +
                       std::to_string(port);
        web_->request_stop();
        web_->join();
        old_web = std::move(web_);
    }
    stop_plc_threads();
    api_.stopPLC();
    int64_t stop_ns = api_.now_ns() - origin_ns_;
    int64_t last_cycle_ns = api_.load_current_time_ns();  // the stop's last cycle
    debug_->join();
    // 3. Read every variable's value as the old program's last cycle left
    //    it: straight from the cells, now that no cycle runs (the last
    //    sample would miss that last cycle), and the forces set now.
    std::vector<std::vector<uint8_t>> old_values = host::read_stopped_values(api_, list_);
    host::CarryOver carry = host::plan_carry_over(list_, old_values, next.list);
    std::vector<std::string> forces_dropped;
    auto forces = host::map_forces(debug_->forces(), next.list, &forces_dropped);
    for (auto &f : forces) {
        auto it = std::find_if(next.traced.begin(), next.traced.end(),
                               [&](const host::Traced &t) { return t.var == &next.list.vars[size_t(f.first)]; });
        if (it != next.traced.end()) it->forced = f.second;
        else next.traced.push_back({&next.list.vars[size_t(f.first)], f.second});
    }
    std::sort(next.traced.begin(), next.traced.end(),
              [](const host::Traced &a, const host::Traced &b) { return a.var->row < b.var->row; });
    // 4. Start the new program, the carried values landing before its first
    //    cycle. The old library stays loaded until the new one runs: when
    //    the new one cannot start, the old program starts again with its
    //    own values.
    bool started = start_next(next, carry, &why);
    // The old program's Python and log threads end after the new program's
    // timer runs (the log thread takes up to its poll interval): they only
    // serve the old library, which stays loaded until they are joined.
    if (python_) {
        python_->request_stop();
        python_->join();
        python_.reset();
    }
    log_->request_stop();
    log_->join();
    old_web.reset();
    if (!started) {
        next.api.stopPLC();  // releases what the failed start made, before the library goes
        host::CarryOver own = host::plan_carry_over(list_, old_values, list_);
        NextProgram old;
        old.api = api_;
        old.write = MALVIK_EXPORT(api_.library, malvik_write_variables);
        old.identity = identity_;
        std::string again;
        if (old.write && start_next(old, own, &again)) {
            old.api = host::PlcApi{};  // still api_'s
            if (!web_endpoint.empty()) reopen_web(web_endpoint);
            start_plc_threads();
            if (modbus_) modbus_->resume(*debug_);
            if (web_) web_->serve();
            start_view();
            refuse_swap(why);
            return false;
        }
        old.api = host::PlcApi{};
        console.line("malvik-host: the old program did not start again either: " + again, host::kError);
        plc_lost_ = true;
        return false;
    }
    // 5. Unload the old library.
    host::unload_plc_api(&api_);
    api_ = next.api;
    next.api = host::PlcApi{};
    list_ = std::move(next.list);  // the traced rows point into its storage, which moves with it
    traced_ = std::move(next.traced);
    modbus_map_ = std::move(next.map);
    identity_ = next.identity;
    web_program_.identity = identity_;
    ++swaps_;
    // 6. Re-apply the forces (the debug thread registers them) and start
    //    everything around the PLC on the new program: recordings go on in
    //    new files (a VCD cannot change its variables), the Modbus server
    //    serves the new map on the same connections.
    recordings_.close(stop_ns, console);
    recordings_.announce(console);
    recordings_ = host::Recordings();
    {
        std::vector<const host::Variable *> vars;
        for (const auto &t : traced_) vars.push_back(t.var);
        std::string vcd = vcd_path_.empty() ? "" : host::swapped_recording_path(vcd_path_, swaps_);
        std::string csv = csv_path_.empty() ? "" : host::swapped_recording_path(csv_path_, swaps_);
        if (!recordings_.open({vcd, csv, o_.vcd_bool_only, o_.view == "json"}, vars, &why))
            console.line("malvik-host: " + why, host::kError);
    }
    if (!web_endpoint.empty()) reopen_web(web_endpoint);
    start_plc_threads();
    if (modbus_) modbus_->resume(*debug_);
    if (web_) web_->serve();
    start_view();
    start_tick_ = 0;
    // 7. The time without a cycle: from the old program's last cycle (run by
    //    its stop) to the new program's first.
    //    Both from the cycles' own time stamps (1 ms resolution); the first
    //    cycle's is counted back from the newest one by the period.
    auto wait_until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (api_.load_tick() == 0 && std::chrono::steady_clock::now() < wait_until)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    uint32_t tick = api_.load_tick();
    int64_t first_cycle_ns = api_.load_current_time_ns() - int64_t(tick > 0 ? tick - 1 : 0) * int64_t(*api_.ticktime_ns);
    double gap_ms = double(first_cycle_ns - last_cycle_ns) / 1e6;
    double period_ms = double(*api_.ticktime_ns) / 1e6;
    char line[200];
    std::snprintf(line, sizeof line, "malvik-host: swap %u done: %zu variables carried over, no cycle for %.1f ms (%.1f periods)",
                  swaps_, carry.rows.size(), gap_ms, period_ms > 0 ? gap_ms / period_ms : 0.0);
    console.line(line);
    auto names = [](const std::vector<std::string> &v) {
        std::string s;
        for (const auto &n : v) s += (s.empty() ? "" : ", ") + host::short_name(n);
        return s;
    };
    if (!carry.fresh.empty()) console.line("malvik-host: new, from their initial values: " + names(carry.fresh));
    if (!carry.changed.empty())
        console.line("malvik-host: type changed, from their initial values: " + names(carry.changed));
    if (!carry.retained_changed.empty())
        console.line("malvik-host: retained variables whose declaration changed start from their initial values: " +
                         names(carry.retained_changed),
                     host::kWarning);
    if (!carry.gone.empty()) console.line("malvik-host: gone with the old program: " + names(carry.gone));
    if (!forces_dropped.empty())
        console.line("malvik-host: forces not carried over (no variable of that name and type): " +
                         names(forces_dropped),
                     host::kWarning);
    return true;
}

// --stats: rewritten once a second and after the stop.
void HostRun::write_stats(bool final) {
    if (o_.stats.empty()) return;
    host::StatsContext context{elapsed(), final, api_.load_tick(), debug_->samples(), debug_->missed()};
    context.swaps = swaps_;
    if (modbus_) {
        context.modbus = true;
        context.modbus_stats = modbus_->stats();
    }
    std::string why;
    if (!host::write_stats_file(stats_path_, host::read_cycle_figures(api_), context, &why) && final)
        console_->line("malvik-host: " + why);
}

void HostRun::loop() {
    bool keys = keyboard_ && keyboard_->active();
    auto next_stats = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    auto next_view = std::chrono::steady_clock::now();
    bool quit = false;
    while (!quit && !plc_lost_ && !host::stop_requested() && (o_.duration_s <= 0 || elapsed() < o_.duration_s)) {
        int key = keys ? keyboard_->poll() : 0;
        if (key == 'q' || key == 'Q') quit = true;
        if (key == 'u' || key == 'U') {
            debug_->unforce_all();
            console_->line("malvik-host: all forces lifted");
        }
        auto now = std::chrono::steady_clock::now();
        if (now >= next_view) {
            view_->update(elapsed());
            next_view = now + view_->interval();
        }
        if (now >= next_stats) {
            write_stats(false);
            next_stats = now + std::chrono::seconds(1);
        }
        recordings_.poll(*console_);
        if (o_.service) service_->poll(start_tick_, api_.load_tick());
        bool swap_asked = host::take_swap_request() || web_swap_requested_.exchange(false);
        if (watch_ && watch_->poll()) swap_asked = true;
        if (newer_) newer_build_.store(newer_->changed());
        if (swap_asked) {
            swap_program();
            if (watch_) watch_->settle();
            if (newer_) newer_->settle();
            next_view = std::chrono::steady_clock::now();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    interrupted_ = host::stop_requested();
    view_->finish(elapsed());
    keyboard_.reset();  // the terminal back to normal
}

int HostRun::shutdown() {
    host::Console &console = *console_;
    // The stop order: the service manager hears of the stop first; then no
    // alignment (sync thread) and no client force (web, Modbus) after this
    // point; the debug thread is asked to end on its next sample (stopPLC
    // would also release it); stopPLC ends the PLC thread after one last
    // cycle, saves the retained data and releases the Python thread; then
    // the debug and Python threads are joined, and the log thread last,
    // after a final pass that shows the records of the stop.
    if (o_.service) service_->stopping();
    if (sync_) {
        sync_->request_stop();
        sync_->join();
    }
    if (web_) {
        web_->request_stop();
        web_->join();
    }
    host::ModbusStats modbus_stats;
    if (modbus_) {
        modbus_->request_stop();
        modbus_->join();
        modbus_stats = modbus_->stats();
    }
    debug_->request_stop();
    bool debug_ended = debug_->wait_ended(1000);
    api_.stopPLC();
    int64_t stop_ns = api_.now_ns() - origin_ns_;
    debug_->join();
    if (python_) {
        python_->request_stop();
        python_->join();
    }
    log_->request_stop();
    log_->join();
    if (!debug_ended) console.line("malvik-host: no debug sample in the last second before the stop");

    int rc = recordings_.close(stop_ns, console) ? 0 : 1;
    write_stats(true);
    char summary[200];
    std::snprintf(summary, sizeof summary, "malvik-host: %s after %.1f s, cycle %u, %llu samples (%llu samples missed)",
                  interrupted_ ? (std::string("interrupted (") + host::stop_signal_name() + "), stopped").c_str()
                               : "stopped",
                  elapsed(), api_.load_tick(), static_cast<unsigned long long>(debug_->samples()),
                  static_cast<unsigned long long>(debug_->missed()));
    console.line(summary);
    std::string cycles = host::cycle_status(host::read_cycle_figures(api_));
    if (!cycles.empty()) console.line("malvik-host: " + cycles);
    if (sync_)
        console.line("malvik-host: " + std::to_string(sync_->events()) + " sync events" +
                     (sync_->calibrated() ? "" : " (calibration not finished)"));
    if (modbus_) console.line("malvik-host: " + host::format_modbus_stats(modbus_stats));
    if (swaps_ > 0)
        console.line("malvik-host: " + std::to_string(swaps_) + (swaps_ == 1 ? " program swap" : " program swaps") +
                     " (the cycle figures are the running program's)");
    recordings_.announce(console);
    return rc;
}

int run(const host::Options &o) {
    HostRun host_run(o);
    int rc = host_run.setup();
    if (rc >= 0) return rc;
    host_run.loop();
    return host_run.shutdown();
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
