// The simulation loop. Cycle k runs at k periods of virtual time after the
// start; before it, the set, force and unforce steps whose time has come
// are applied in file order; after it, every expectation whose time or
// range covers the cycle is checked against the values the cycle left.
#include "sim_run.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>

#include "malvik_sim.h"
#include "plc/dynlib.h"
#include "plc/plc_api.h"
#include "plc/varlist.h"
#include "plc/varlist_check.h"
#include "record/recorder.h"
#include "scenario.h"
#include "service/paths.h"

namespace sim {
namespace {

namespace fs = std::filesystem;

// Returns 2, the exit code for a bad scenario, option or library, so that a caller can print the
// message and leave in one statement.
int usage_error(const std::string &message) {
    std::fprintf(stderr, "malvik-sim: %s\n", message.c_str());
    return 2;
}

// for_each_variable passes its callback nothing but the row, so the rows are gathered in a
// variable outside the class. The position in this vector is the row number that load() looks up.
std::vector<const VarRow *> collected_rows;
void collect_row(const VarRow *row) { collected_rows.push_back(row); }

// Both pointers stay null for a variable whose row the library does not have; read() then yields a
// default value and a set step writes nothing.
struct Cells {
    void *visible = nullptr;  // what the host sees (a forced copy for pointer cells)
    void *real = nullptr;     // the variable itself
};

// An expectation's outcome over the run.
struct Outcome {
    // A checked count of 0 at the end of the run is itself reported as a failure. The first_
    // fields mean something only once failed is above 0.
    uint64_t checked = 0, failed = 0;
    uint64_t first_cycle = 0;
    int64_t first_ns = 0;
    std::string first_seen;
};

// Splits the nanoseconds into the two fields of a TIME, so times print just as TIME variables do:
// 1500000000 becomes sec 1, nsec 500000000.
std::string time_text(int64_t ns) {
    host::TypeInfo t{host::Kind::Time, 8};
    host::Value v;
    v.sec = static_cast<int32_t>(ns / 1000000000);
    v.nsec = static_cast<int32_t>(ns % 1000000000);
    return host::format_value(t, v);
}

bool read_file(const std::string &path, std::string *text, std::string *error) {
    std::error_code ec;
    // The error_code overload does not throw, so a missing file and a directory both end in this
    // message.
    if (!fs::is_regular_file(path, ec)) {
        *error = "cannot read the scenario " + path + ": not a regular file";
        return false;
    }
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    // Inserting an empty file sets the fail state of s, not of in, so an empty scenario passes
    // here as empty text and is left to the parser.
    if (!in && !in.eof()) {
        *error = "cannot read the scenario " + path;
        return false;
    }
    *text = s.str();
    return true;
}

// A scratch working directory for the run's retain files: every run starts
// without retained data and leaves nothing behind.
class ScratchDir {
public:
    bool enter(std::string *error) {
        // mkdtemp writes the generated name over the X characters, so this has to be a writable
        // array and not a literal.
        char templ[] = "/tmp/malvik-sim.XXXXXX";
        if (!mkdtemp(templ)) {
            *error = std::string("cannot create a scratch directory: ") + std::strerror(errno);
            return false;
        }
        // Set as soon as the directory exists: the destructor takes an empty path_ to mean there
        // is nothing to undo, and so also cleans up when entering the directory fails below.
        path_ = templ;
        std::error_code ec;
        old_ = fs::current_path(ec);
        fs::current_path(path_, ec);
        if (ec) {
            *error = "cannot enter " + path_ + ": " + ec.message();
            return false;
        }
        return true;
    }
    ~ScratchDir() {
        if (path_.empty()) return;
        std::error_code ec;
        // The process leaves the directory before it is removed. Errors end in ec and are dropped,
        // since a destructor must not throw.
        fs::current_path(old_, ec);
        fs::remove_all(path_, ec);
    }

private:
    std::string path_;
    fs::path old_;
};

// Holds one run from load() to report(). The cells point into the loaded library, so they are
// valid only until the destructor unloads it; recorded_ points into list_.vars, which therefore
// must not grow or be reordered after open_recordings().
class Simulation {
public:
    explicit Simulation(const Options &o) : o_(o) {}
    ~Simulation() {
        if (api_.library) host::unload_plc_api(&api_);
    }
    int run();

private:
    bool load(std::string *error);
    bool open_recordings(std::string *error);
    void apply(const Step &s);
    void check(size_t index, uint64_t cycle, int64_t t_ns);
    host::Value read(int var) const;
    void record(uint64_t tick, int64_t t_ns);
    void print_new_log();
    int report(uint64_t cycles, int64_t end_ns);

    // A reference, not a copy: the options must outlive the simulation.
    const Options &o_;
    host::PlcApi api_;
    host::VarList list_;
    Scenario scenario_;
    std::vector<Cells> cells_;  // by variable index
    MALVIK_EXPORT_T(malvik_sim_set_clock) set_clock_ = nullptr;
    MALVIK_EXPORT_T(malvik_sim_cycle) cycle_ = nullptr;
    // Kept for the whole run because lifting one force resets all of them, and the rest are
    // registered again from these bytes.
    std::map<int, std::vector<uint8_t>> forced_;  // row -> forced bytes
    std::vector<Outcome> outcomes_;               // by step
    std::vector<const host::Variable *> recorded_;
    std::vector<std::unique_ptr<host::Recorder>> recorders_;
    std::vector<host::Value> values_;
    // For each log level, the index of the next message to print.
    uint32_t log_seen_[4] = {0, 0, 0, 0};
    FILE *out_ = stdout;
};

// The order matters: scenario names are resolved against the variable list, so the list comes
// first, and the library is loaded only once both texts are accepted. The cells are unpacked last,
// after the list has been checked against the library.
bool Simulation::load(std::string *error) {
    std::string varlist = o_.varlist.empty() ? host::varlist_beside(o_.library) : o_.varlist;
    if (!host::load_varlist(varlist, &list_, error)) return false;
    std::string text;
    if (!read_file(o_.scenario, &text, error)) return false;
    if (!parse_scenario(text, o_.scenario, list_, &scenario_, error)) return false;
    if (!host::load_plc_api(o_.library, &api_, error)) return false;
    set_clock_ = MALVIK_EXPORT(api_.library, malvik_sim_set_clock);
    cycle_ = MALVIK_EXPORT(api_.library, malvik_sim_cycle);
    auto unpack = MALVIK_EXPORT(api_.library, UnpackVar);
    if (!set_clock_ || !cycle_ || !unpack) {
        *error = o_.library + " is not a simulation library (it has no malvik_sim_cycle); build one with "
                              "malvik-stc build --sim";
        return false;
    }
    if (!host::check_varlist(api_, list_, varlist, error)) return false;
    collected_rows.clear();
    api_.for_each_variable(collect_row);
    cells_.resize(list_.vars.size());
    for (size_t i = 0; i < list_.vars.size(); ++i) {
        size_t row = static_cast<size_t>(list_.vars[i].row);
        // A negative row turns into a huge size_t and is skipped here as well.
        if (row >= collected_rows.size()) continue;
        uint8_t flags = 0;
        cells_[i].visible = unpack(collected_rows[row], &cells_[i].real, &flags);
    }
    return true;
}

bool Simulation::open_recordings(std::string *error) {
    if (o_.trace.empty()) {
        for (const host::Variable &v : list_.vars) recorded_.push_back(&v);
    } else {
        for (const std::string &name : o_.trace) {
            int i = host::resolve_name(list_, name, error);
            if (i < 0) return false;
            recorded_.push_back(&list_.vars[static_cast<size_t>(i)]);
        }
        // Sorting by row puts a variable named twice side by side, where unique can drop it, and
        // makes the recorded order independent of the order of the names: rows 7, 3, 7 become 3,
        // 7.
        std::sort(recorded_.begin(), recorded_.end(),
                  [](const host::Variable *a, const host::Variable *b) { return a->row < b->row; });
        recorded_.erase(std::unique(recorded_.begin(), recorded_.end()), recorded_.end());
    }
    host::VcdOrigin origin{"malvik-sim", START_EPOCH_MS / 1000};
    // A null recorder means the opener failed and has already filled in the error.
    auto add = [&](std::unique_ptr<host::Recorder> r) {
        if (!r) return false;
        recorders_.push_back(std::move(r));
        return true;
    };
    if (!o_.vcd.empty() && !add(host::open_vcd(o_.vcd, recorded_, false, error, origin))) return false;
    if (!o_.csv.empty() && !add(host::open_csv(o_.csv, recorded_, error))) return false;
    if (o_.json) {
        add(host::open_json_lines(stdout, recorded_));
        out_ = stderr;  // standard output carries the samples
    }
    // One slot for each recorded variable, refilled by record() every cycle without allocating.
    values_.resize(recorded_.size());
    return true;
}

// Reads the visible cell, so expectations and recordings see the forced value while a variable is
// forced.
host::Value Simulation::read(int var) const {
    const host::Variable &v = list_.vars[static_cast<size_t>(var)];
    host::Value value;
    const Cells &c = cells_[static_cast<size_t>(var)];
    if (c.visible) host::decode_value(v.type, static_cast<const uint8_t *>(c.visible), v.size, &value);
    return value;
}

void Simulation::apply(const Step &s) {
    const host::Variable &v = list_.vars[static_cast<size_t>(s.var)];
    switch (s.kind) {
    case StepKind::Set:
        // A forced variable keeps its forced value: the force wins.
        if (forced_.count(v.row)) {
            std::fprintf(out_, "%s:%d: note: set of %s has no effect: it is forced\n", o_.scenario.c_str(), s.line,
                         host::short_name(v.name).c_str());
        } else if (void *real = cells_[static_cast<size_t>(s.var)].real) {
            // A set is a single write to the variable itself; the program may overwrite it in the
            // very next cycle. The copy stops at the shorter of the two sizes.
            std::memcpy(real, s.bytes.data(), std::min<size_t>(s.bytes.size(), v.size));
        }
        break;
    case StepKind::Force:
        // The bytes are stored first, so the pointer registered is to the map's own buffer.
        // Forcing the same variable again replaces them.
        forced_[v.row] = s.bytes;
        api_.RegisterDebugVariable(v.row, forced_[v.row].data());
        break;
    case StepKind::Unforce:
        // Forces are lifted all together; the others are set again at once,
        // before the next cycle runs.
        if (forced_.erase(v.row)) {
            api_.ResetDebugVariables();
            for (auto &f : forced_) api_.RegisterDebugVariable(f.first, f.second.data());
        }
        break;
    case StepKind::Expect: break;
    }
}

void Simulation::check(size_t index, uint64_t cycle, int64_t t_ns) {
    const Step &s = scenario_.steps[index];
    const host::Variable &v = list_.vars[static_cast<size_t>(s.var)];
    Outcome &o = outcomes_[index];
    host::Value seen = read(s.var);
    ++o.checked;
    if (compare_holds(v.type, seen, s.compare, s.value)) return;
    // Only the first failure is described, and its value is turned into text now because later
    // cycles change the cell.
    if (o.failed++ == 0) {
        o.first_cycle = cycle;
        o.first_ns = t_ns;
        o.first_seen = host::format_value(v.type, seen);
    }
}

void Simulation::record(uint64_t tick, int64_t t_ns) {
    if (recorders_.empty()) return;
    for (size_t i = 0; i < recorded_.size(); ++i) {
        const host::Variable *v = recorded_[i];
        // recorded_ points into list_.vars, so the pointer difference is the variable index that
        // read() expects.
        values_[i] = read(static_cast<int>(v - list_.vars.data()));
    }
    host::SampleTime at;
    at.tick = tick;
    at.time_ns = t_ns;
    // Milliseconds are scaled to nanoseconds before the virtual time is added; the sum, about
    // 1.77e18, fits in 64 signed bits.
    at.epoch_ns = START_EPOCH_MS * 1000000 + t_ns;
    for (auto &r : recorders_) r->sample(at, values_);
}

void Simulation::print_new_log() {
    for (uint8_t level = 0; level < 4; ++level) {
        uint32_t count = api_.GetLogCount(level);
        // The increment also runs on continue, so a skipped message counts as seen and is not
        // fetched again.
        for (; log_seen_[level] < count; ++log_seen_[level]) {
            char buffer[1024];
            uint32_t tick = 0;
            int32_t sec = 0, nsec = 0;
            uint32_t n = api_.GetLogMessage(level, log_seen_[level], buffer, sizeof buffer - 1, &tick, &sec, &nsec);
            if (n == 0) continue;
            // A simulation always starts without retained data: the start's
            // note that defaults are used says nothing.
            if (level == 1 && tick == 0) continue;
            // The length is capped to the buffer before it serves as an index. The text is printed
            // by length and needs no terminator.
            n = std::min<uint32_t>(n, sizeof buffer - 1);
            while (n > 0 && buffer[n - 1] == '\0') --n;
            std::fprintf(stderr, "malvik-sim: log %u, cycle %u: %.*s\n", level, tick, static_cast<int>(n), buffer);
        }
    }
}

int Simulation::report(uint64_t cycles, int64_t end_ns) {
    size_t expects = 0, failed = 0;
    for (size_t i = 0; i < scenario_.steps.size(); ++i) {
        const Step &s = scenario_.steps[i];
        if (s.kind != StepKind::Expect) continue;
        ++expects;
        const Outcome &o = outcomes_[i];
        // An expectation the run never reached counts as failed, so a run cut short cannot pass by
        // leaving it out.
        if (o.checked == 0) {
            ++failed;
            std::fprintf(out_, "%s:%d: %s: never checked: the run ended at %s\n", o_.scenario.c_str(), s.line,
                         s.text.c_str(), time_text(end_ns).c_str());
            continue;
        }
        if (o.failed == 0) continue;
        ++failed;
        const host::Variable &v = list_.vars[static_cast<size_t>(s.var)];
        std::fprintf(out_, "%s:%d: %s: FAILED at cycle %llu, %s: %s is %s", o_.scenario.c_str(), s.line,
                     s.text.c_str(), static_cast<unsigned long long>(o.first_cycle), time_text(o.first_ns).c_str(),
                     host::short_name(v.name).c_str(), o.first_seen.c_str());
        if (o.checked > 1)
            std::fprintf(out_, " (failed in %llu of %llu cycles)", static_cast<unsigned long long>(o.failed),
                         static_cast<unsigned long long>(o.checked));
        std::fputc('\n', out_);
    }
    std::fprintf(out_, "malvik-sim: %llu cycles, %s of virtual time; %zu expectations, %zu held, %zu failed\n",
                 static_cast<unsigned long long>(cycles), time_text(end_ns).c_str(), expects, expects - failed,
                 failed);
    return failed ? 1 : 0;
}

int Simulation::run() {
    std::string error;
    if (!load(&error)) return usage_error(error);
    if (!open_recordings(&error)) return usage_error(error);
    outcomes_.resize(scenario_.steps.size());

    // The period is cut down to whole milliseconds, so 2500000 ns runs as 2000000; anything under
    // 1 ms would give 0, which the next line raises to 1 ms.
    int64_t period_ns = static_cast<int64_t>(*api_.ticktime_ns / 1000000) * 1000000;
    if (period_ns <= 0) period_ns = 1000000;
    int64_t end_ns = o_.for_ns >= 0 ? o_.for_ns : scenario_.end_ns;
    // Rounds up so the last cycle is at or after the end: 50 ms at a 20 ms period gives 3 cycles,
    // ending at 60 ms. An end of 0 still runs one cycle.
    uint64_t cycles = static_cast<uint64_t>(std::max<int64_t>(1, (end_ns + period_ns - 1) / period_ns));

    // Steps that act, in time order (file order among equal times), and
    // expectations in file order.
    std::vector<size_t> actions, expects;
    for (size_t i = 0; i < scenario_.steps.size(); ++i)
        (scenario_.steps[i].kind == StepKind::Expect ? expects : actions).push_back(i);
    // The sort must be stable, or steps with equal times would lose their file order.
    std::stable_sort(actions.begin(), actions.end(), [&](size_t a, size_t b) {
        return scenario_.steps[a].from_ns < scenario_.steps[b].from_ns;
    });

    // Entered before the PLC starts, so its retain files land here; the destructor removes them
    // when run() returns, after stopPLC.
    ScratchDir scratch;
    if (!scratch.enter(&error)) return usage_error(error);
    // The id lives on this stack frame, so PLC_ID points to it only while startPLC runs.
    char id[] = "00";
    *api_.PLC_ID = id;
    set_clock_(START_EPOCH_MS);
    int started = api_.startPLC(0, nullptr);
    *api_.PLC_ID = nullptr;
    if (started != 0) {
        std::fprintf(stderr, "malvik-sim: the PLC did not start\n");
        return 1;
    }
    size_t next_action = 0;
    // Declared outside the loop because closing the recordings and the report need the time of the
    // last cycle.
    int64_t t = 0;
    for (uint64_t k = 1; k <= cycles; ++k) {
        t = static_cast<int64_t>(k) * period_ns;
        // With a 20 ms period, a step at 0 acts before cycle 1 and a step at 30 ms before cycle 2,
        // at 40 ms.
        for (; next_action < actions.size() && scenario_.steps[actions[next_action]].from_ns <= t; ++next_action)
            apply(scenario_.steps[actions[next_action]]);
        uint32_t tick = cycle_();
        for (size_t i : expects) {
            // With a 20 ms period, a range of 25 to 35 ms contains no cycle and is checked once,
            // at 40 ms; a range of 20 to 60 ms is checked three times.
            const Step &s = scenario_.steps[i];
            // A single time is checked once, at the first cycle at or after
            // it; a range at every cycle inside it, and at least once.
            bool due = t >= s.from_ns && (s.range ? (t <= s.to_ns || outcomes_[i].checked == 0)
                                                  : outcomes_[i].checked == 0);
            if (due) check(i, k, t);
        }
        record(tick, t);
        print_new_log();
        // Flushes after every 1024th cycle, about every 20.5 s of virtual time at a 20 ms period.
        if ((k & 1023) == 0)
            for (auto &r : recorders_) r->flush();
    }
    api_.stopPLC();
    // Picks up what was logged while stopping.
    print_new_log();
    bool recordings_ok = true;
    // Every recorder is closed even after one fails; a failure turns the exit code into 1 although
    // the expectations may have held.
    for (auto &r : recorders_) {
        std::string why;
        if (!r->close(t, &why)) {
            std::fprintf(stderr, "malvik-sim: %s\n", why.c_str());
            recordings_ok = false;
        }
    }
    int code = report(cycles, t);
    return recordings_ok ? code : 1;
}

}  // namespace

int run(const Options &options) {
    // Paths are made absolute in a copy, because the run changes its working directory. The
    // scenario path stays as given: it is read before that change, and messages quote it. An empty
    // varlist must stay empty, since that selects the one beside the library.
    Options o = options;
    o.library = host::absolute_path(o.library);
    if (!o.varlist.empty()) o.varlist = host::absolute_path(o.varlist);
    if (!o.vcd.empty()) o.vcd = host::absolute_path(o.vcd);
    if (!o.csv.empty()) o.csv = host::absolute_path(o.csv);
    Simulation s(o);
    return s.run();
}

}  // namespace sim
