// CSV writer: a header with the full variable names, then one row per
// sample: tick, time in seconds (tick x cycle period), then each value
// (BOOL 0/1, integers, TIME in seconds, STRING quoted).
#include <cstdio>

#include "recorder.h"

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

class CsvWriter final : public Recorder {
public:
    CsvWriter(const std::string &path, const std::vector<const Variable *> &vars, uint64_t period_ns)
        : path_(path), vars_(vars), period_ns_(period_ns), out_(path, std::ios::binary | std::ios::trunc) {
        if (!out_) return;
        out_ << "tick,time_s";
        for (const Variable *v : vars_) out_ << ',' << v->name;
        out_ << '\n';
    }

    bool ok() const { return static_cast<bool>(out_); }

    void sample(uint64_t tick, const std::vector<Value> &values) override {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%llu,%.9f", static_cast<unsigned long long>(tick),
                      static_cast<double>(tick) * static_cast<double>(period_ns_) / 1e9);
        std::string row = buf;
        for (size_t i = 0; i < vars_.size() && i < values.size(); ++i) {
            const Variable &v = *vars_[i];
            row += ',';
            switch (v.type.kind) {
                case Kind::String: row += quoted(values[i].s); break;
                case Kind::Raw: row += format_value(v.type, values[i]); break;
                case Kind::Int: row += std::to_string(values[i].i); break;
                case Kind::UInt: row += std::to_string(values[i].u); break;
                default:
                    std::snprintf(buf, sizeof buf, "%.12g", value_as_number(v.type, values[i]));
                    row += buf;
            }
        }
        out_ << row << '\n';
    }

    bool close(std::string *error) override {
        if (closed_) return true;
        closed_ = true;
        out_.flush();
        out_.close();
        if (!out_) {
            *error = "writing the CSV file " + path_ + " failed";
            return false;
        }
        return true;
    }

    const std::string &path() const override { return path_; }

private:
    std::string path_;
    std::vector<const Variable *> vars_;
    uint64_t period_ns_;
    std::ofstream out_;
    bool closed_ = false;
};

}  // namespace

std::unique_ptr<Recorder> open_csv(const std::string &path, const std::vector<const Variable *> &vars,
                                   uint64_t period_ns, std::string *error) {
    auto w = std::make_unique<CsvWriter>(path, vars, period_ns);
    if (!w->ok()) {
        *error = "cannot create the CSV file " + path;
        return nullptr;
    }
    return w;
}

}  // namespace host
