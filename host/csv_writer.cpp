// CSV writer: a header with the full variable names, then one row per
// sample: tick, time in seconds (tick x cycle period), then each value
// (BOOL 0/1, integers, TIME in seconds, STRING quoted).
#include <cstdio>

#include "recorder.h"

namespace host {

namespace {

// Doubles inner quotes, the usual CSV escape: a"b becomes "a""b". Commas and line breaks can stay
// as they are inside the quotes.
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
    CsvWriter(const std::string &path, const std::vector<const Variable *> &vars, uint64_t period_ns)
        : FileRecorder(path, "CSV"), vars_(vars), period_ns_(period_ns) {
        // If the file did not open, the header is skipped and open_csv reports the failure through
        // ok().
        if (!out_) return;
        out_ << "tick,time_s";
        for (const Variable *v : vars_) out_ << ',' << v->name;
        out_ << '\n';
    }

    // values must be in the order of vars_, since they are matched by index alone.
    void sample(uint64_t tick, const std::vector<Value> &values) override {
        char buf[64];
        // With a period of 20000000 ns, tick 50 gives "50,1.000000000".
        std::snprintf(buf, sizeof buf, "%llu,%.9f", static_cast<unsigned long long>(tick),
                      static_cast<double>(tick) * static_cast<double>(period_ns_) / 1e9);
        std::string row = buf;
        // Stops at the shorter list, so missing values shorten the row instead of being read out
        // of bounds.
        for (size_t i = 0; i < vars_.size() && i < values.size(); ++i) {
            const Variable &v = *vars_[i];
            row += ',';
            switch (v.type.kind) {
                case Kind::String: row += quoted(values[i].s); break;
                case Kind::Raw: row += format_value(v.type, values[i]); break;
                // Integers bypass the %.12g below, which would round 1234567890123 to
                // 1.23456789012e+12.
                case Kind::Int: row += std::to_string(values[i].i); break;
                case Kind::UInt: row += std::to_string(values[i].u); break;
                default:
                    std::snprintf(buf, sizeof buf, "%.12g", value_as_number(v.type, values[i]));
                    row += buf;
            }
        }
        out_ << row << '\n';
    }

private:
    // Pointers only: the variables must outlive the writer.
    std::vector<const Variable *> vars_;
    uint64_t period_ns_;
};

}  // namespace

std::unique_ptr<Recorder> open_csv(const std::string &path, const std::vector<const Variable *> &vars,
                                   uint64_t period_ns, std::string *error) {
    auto w = std::make_unique<CsvWriter>(path, vars, period_ns);
    // *error is written only on failure, together with a null result.
    if (!w->ok()) {
        *error = "cannot create the CSV file " + path;
        return nullptr;
    }
    return w;
}

}  // namespace host
