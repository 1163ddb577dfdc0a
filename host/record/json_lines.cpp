// JSON for scripts: one object per sample on standard output (JSON lines)
// and the variable table as a JSON array.
#include "record/json_lines.h"

#include <nlohmann/json.hpp>

namespace host {

namespace {

using Json = nlohmann::ordered_json;  // keys stay in row order

// Seconds from nanoseconds, the double nearest to the exact quotient: an
// epoch time in ns is beyond a double's 53 bits, so converting it first
// would print 1798087510.6019998 for a stamp of 1798087510.602 s.
double seconds(int64_t ns) {
    return static_cast<double>(static_cast<long double>(ns) / 1e9L);
}

Json value_json(const Variable &var, const Value &v) {
    switch (var.type.kind) {
        case Kind::Bool: return v.b;
        case Kind::Int: return v.i;
        case Kind::UInt: return v.u;
        case Kind::Real: return v.r;
        case Kind::Time: return seconds(time_ns(v));
        case Kind::Date:
        case Kind::TimeOfDay:
        case Kind::DateTime: return seconds(v.i);
        case Kind::String: return v.s;
        case Kind::Raw: return format_value(var.type, v);
    }
    return nullptr;
}

class JsonLinesWriter final : public FileRecorder {
public:
    JsonLinesWriter(std::FILE *stream, const std::vector<const Variable *> &vars)
        : FileRecorder("(standard output)", "JSON lines", stream), vars_(vars) {}

    void sample(const SampleTime &at, const std::vector<Value> &values) override {
        Json o;
        o["tick"] = at.tick;
        o["time"] = seconds(at.epoch_ns);
        o["t"] = seconds(at.time_ns);
        Json &vals = o["values"] = Json::object();
        for (size_t i = 0; i < vars_.size() && i < values.size(); ++i)
            vals[vars_[i]->name] = value_json(*vars_[i], values[i]);
        // Invalid UTF-8 in a STRING becomes U+FFFD instead of an exception.
        std::string line = o.dump(-1, ' ', false, Json::error_handler_t::replace) + '\n';
        std::lock_guard<std::mutex> lock(mutex_);
        append_locked(line);
    }

private:
    std::vector<const Variable *> vars_;
};

}  // namespace

std::unique_ptr<Recorder> open_json_lines(std::FILE *stream, const std::vector<const Variable *> &vars) {
    return std::make_unique<JsonLinesWriter>(stream, vars);
}

std::string varlist_json(const VarList &list) {
    Json rows = Json::array();
    for (const Variable &v : list.vars) {
        Json r;
        r["row"] = v.row;
        r["name"] = v.name;
        r["type"] = v.type_name;
        r["code"] = v.code;
        r["size"] = v.size;
        if (list.has_direction) {
            r["direction"] = direction_name(v.direction);
            r["retain"] = v.retained;
        }
        if (list.has_location) r["location"] = v.location.empty() ? Json(nullptr) : Json(v.location);
        rows.push_back(std::move(r));
    }
    return rows.dump(2, ' ', false, Json::error_handler_t::replace) + '\n';
}

}  // namespace host
