// CSV writer: a header with the full variable names, then one row per
// sample: tick, time in seconds from the start (the cycle's own time
// stamp), then each value (BOOL 0/1, integers, TIME in seconds with all
// nine decimals, REAL with every digit it holds, STRING quoted).
#include <cstdio>

#include "record/recorder.h"

namespace host {

namespace {

std::string quoted(const std::string &s) {
    std::string r = "\"";
    for (char c : s) {
        if (c == '"') r += '"';
        r += c;
    }
    return r + "\"";
}

class CsvWriter final : public FileRecorder {
public:
    CsvWriter(const std::string &path, const std::vector<const Variable *> &vars)
        : FileRecorder(path, "CSV"), vars_(vars) {
        if (!ok()) return;
        std::string header = "tick,time_s";
        for (const Variable *v : vars_) header += ',' + v->name;
        std::lock_guard<std::mutex> lock(mutex_);
        append_locked(header + '\n');
    }

    void sample(const SampleTime &at, const std::vector<Value> &values) override {
        char buf[64];
        std::string row = std::to_string(at.tick) + ',' + seconds_text(at.time_ns);
        for (size_t i = 0; i < vars_.size() && i < values.size(); ++i) {
            const Variable &v = *vars_[i];
            row += ',';
            switch (v.type.kind) {
                case Kind::String: row += quoted(values[i].s); break;
                case Kind::Raw: row += format_value(v.type, values[i]); break;
                case Kind::Int: row += std::to_string(values[i].i); break;
                case Kind::UInt: row += std::to_string(values[i].u); break;
                case Kind::Bool: row += values[i].b ? '1' : '0'; break;
                case Kind::Time: row += seconds_text(time_ns(values[i])); break;
                case Kind::Date:
                case Kind::TimeOfDay:
                case Kind::DateTime: row += seconds_text(values[i].i); break;
                case Kind::Real:
                    // Enough digits to give the stored value back exactly.
                    std::snprintf(buf, sizeof buf, v.type.size == 4 ? "%.9g" : "%.17g", values[i].r);
                    row += buf;
                    break;
            }
        }
        row += '\n';
        std::lock_guard<std::mutex> lock(mutex_);
        append_locked(row);
    }

private:
    std::vector<const Variable *> vars_;
};

}  // namespace

std::unique_ptr<Recorder> open_csv(const std::string &path, const std::vector<const Variable *> &vars,
                                   std::string *error) {
    auto w = std::make_unique<CsvWriter>(path, vars);
    if (!w->ok()) {
        *error = w->open_error();
        return nullptr;
    }
    w->flush();
    return w;
}

}  // namespace host
