// Cycle statistics in the host.
#include "plc/cycle_stats.h"

#include "record/output_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include <nlohmann/json.hpp>

namespace host {

namespace {

// Calls stats_percentile without a check, so the caller must have made sure the export is present.
// Percentiles are asked for as fractions: 0.999 fills p999_ns.
DurationFigures figures(const PlcApi &api, const malvik_duration_stats &d) {
    DurationFigures f;
    f.count = d.count;
    f.min_ns = d.min_ns;
    f.mean_ns = d.mean_ns;
    f.max_ns = d.max_ns;
    f.p50_ns = api.stats_percentile(&d, 0.5);
    f.p99_ns = api.stats_percentile(&d, 0.99);
    f.p999_ns = api.stats_percentile(&d, 0.999);
    return f;
}

nlohmann::json duration_json(const DurationFigures &d) {
    return {{"count", d.count}, {"min", d.min_ns},   {"mean", d.mean_ns}, {"max", d.max_ns},
            {"p50", d.p50_ns},  {"p99", d.p99_ns}, {"p99_9", d.p999_ns}};
}

}  // namespace

// Starts from all-zero figures and returns them with available false when the statistics can't be
// read, so callers test available instead of handling an error.
CycleFigures read_cycle_figures(const PlcApi &api) {
    CycleFigures f;
    // Both exports are needed: the counters come from the first, and figures() calls the second
    // for every duration.
    if (!api.cycle_stats_read || !api.stats_percentile) return f;
    malvik_cycle_stats s;
    if (api.cycle_stats_read(&s) != 0) return f;
    f.available = true;
    f.cycles = s.cycles;
    f.lost = s.lost_expiries;
    f.overruns = s.overruns;
    f.period_ns = s.period_ns;
    f.wake = figures(api, s.wake_latency);
    f.exec = figures(api, s.exec_time);
    malvik_duration_stats early;
    // Optional on its own: without this export, or when it fails, early.count stays 0 and
    // cycle_status leaves that part out.
    if (api.cycle_early_read && api.cycle_early_read(&early) == 0) f.early = figures(api, early);
    return f;
}

// The unit is chosen on the whole nanoseconds, before rounding: 12345 gives "12.3 us", while
// 999999 is still below the ms limit and gives "1000.0 us".
std::string duration_text(uint64_t ns) {
    char buf[32];
    double v = static_cast<double>(ns);
    if (ns < 1000) std::snprintf(buf, sizeof buf, "%llu ns", static_cast<unsigned long long>(ns));
    else if (ns < 1000000) std::snprintf(buf, sizeof buf, "%.1f us", v / 1e3);
    else if (ns < 1000000000) std::snprintf(buf, sizeof buf, "%.2f ms", v / 1e6);
    else std::snprintf(buf, sizeof buf, "%.2f s", v / 1e9);
    return buf;
}

std::string cycle_status(const CycleFigures &f) {
    if (!f.available) return std::string();
    // Large enough for the longest text: 25 fixed characters, three 20-digit counters and the
    // terminator make 86 bytes.
    char buf[96];
    std::snprintf(buf, sizeof buf, "cycles %llu, lost %llu, overruns %llu", static_cast<unsigned long long>(f.cycles),
                  static_cast<unsigned long long>(f.lost), static_cast<unsigned long long>(f.overruns));
    std::string s = buf;
    // A duration with no measurements is left out, so its zeros don't read as real timings.
    if (f.wake.count > 0)
        s += ", wake p50 " + duration_text(f.wake.p50_ns) + " p99 " + duration_text(f.wake.p99_ns) + " max " +
             duration_text(f.wake.max_ns);
    if (f.early.count > 0)
        s += ", " + std::to_string(f.early.count) + " early (up to " + duration_text(f.early.max_ns) + ")";
    if (f.exec.count > 0) s += ", exec max " + duration_text(f.exec.max_ns);
    return s;
}

std::string stats_json(const CycleFigures &f, const StatsContext &c) {
    nlohmann::json j;
    j["elapsed_s"] = c.elapsed_s;
    j["final"] = c.final;
    j["tick"] = c.tick;
    j["samples"] = c.samples;
    j["samples_missed"] = c.samples_missed;
    j["swaps"] = c.swaps;
    if (c.modbus) {
        const ModbusStats &m = c.modbus_stats;
        j["modbus"] = {{"clients", m.clients},   {"accepted", m.accepted},     {"refused", m.refused},
                       {"requests", m.requests}, {"exceptions", m.exceptions}, {"dropped", m.dropped}};
    }
    // Written in both cases, so a reader can tell missing statistics from zero figures; the keys
    // below exist only when it is true.
    j["statistics"] = f.available;
    if (f.available) {
        j["period_ns"] = f.period_ns;
        j["cycles"] = f.cycles;
        j["cycles_lost"] = f.lost;
        j["overruns"] = f.overruns;
        j["wake_latency_ns"] = duration_json(f.wake);
        j["wake_early_ns"] = duration_json(f.early);  // how early the early wake-ups came
        j["exec_time_ns"] = duration_json(f.exec);
    }
    return j.dump(2) + "\n";
}

bool write_stats_file(const std::string &path, const CycleFigures &f, const StatsContext &c, std::string *error) {
    // Beside the target, so the rename stays within one directory and needs no copy between file
    // systems.
    std::string tmp = path + ".tmp";
    std::string text = stats_json(f, c);
    // Checked on every write: the rename would replace whatever sits at
    // the path by then, a device node included.
    std::string why;
    if (!regular_or_absent(path, &why)) {
        *error = "cannot write the statistics file " + path + ": " + why;
        return false;
    }
    // The temporary name is the host's own: a link planted there is refused,
    // never followed.
    std::FILE *out = open_output_file(tmp, true, &why);
    bool written = out && std::fwrite(text.data(), 1, text.size(), out) == text.size();
    // Taken before fclose, which may overwrite errno.
    if (out && !written) why = std::strerror(errno);
    // Buffered data may reach the disk only here, so a full disk can first show up in fclose. An
    // earlier write error keeps its own message.
    if (out && std::fclose(out) != 0 && written) {
        written = false;
        why = std::strerror(errno);
    }
    if (!written) {
        // Removed only if this call opened it; when opening was refused, whatever has that name is
        // left alone.
        if (out) std::remove(tmp.c_str());
        *error = "cannot write the statistics file " + path + " (through " + tmp + "): " + why;
        return false;
    }
    std::error_code ec;
    // Replaces an existing file at path; with the error_code argument a failure is reported
    // through ec instead of thrown.
    std::filesystem::rename(tmp, path, ec);
    if (ec) {
        *error = "cannot write the statistics file " + path + ": " + ec.message();
        return false;
    }
    return true;
}

}  // namespace host
