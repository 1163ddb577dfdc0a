// Value Change Dump writer: one scope per dotted name part, BOOL as 1-bit
// wires, integers as vectors, TIME and REAL as real (TIME in seconds),
// STRING as string variables; time in nanoseconds from the start, taken
// from each cycle's own time stamp, and a last time stamp at the stop.
#include <cstdio>
#include <ctime>
#include <map>
#include <sstream>

#include "record/recorder.h"

namespace host {

namespace {

// Short identifier codes from the printable characters '!'..'~'.
std::string vcd_id(size_t n) {
    std::string id;
    do {
        id += static_cast<char>('!' + n % 94);
        n /= 94;
    } while (n > 0);
    return id;
}

struct Scope {
    std::map<std::string, Scope> children;  // sorted; each scope emitted once
    std::vector<std::pair<std::string, size_t>> vars;  // leaf name, index
    std::vector<std::string> order;  // child names in first-seen order
};

std::string binary(uint64_t v, uint32_t bits) {
    std::string s;
    for (uint32_t i = bits; i-- > 0;) s += ((v >> i) & 1) ? '1' : '0';
    size_t first = s.find('1');
    return first == std::string::npos ? "0" : s.substr(first);
}

class VcdWriter final : public FileRecorder {
public:
    VcdWriter(const std::string &path, const std::vector<const Variable *> &vars, bool bool_only)
        : FileRecorder(path, "VCD"), unit_ns_(bool_only ? 1000 : 1), bool_only_(bool_only) {
        for (const Variable *v : vars)
            if (!bool_only || v->type.kind == Kind::Bool) vars_.push_back(v);
    }

    void header(const VcdOrigin &origin) {
        std::lock_guard<std::mutex> lock(mutex_);
        std::ostringstream out;
        char date[64] = "";
        if (origin.epoch_s >= 0) {
            std::time_t at = static_cast<std::time_t>(origin.epoch_s);
            std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S UTC", std::gmtime(&at));
        } else {
            std::time_t now = std::time(nullptr);
            std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", std::localtime(&now));
        }
        out << "$date " << date << " $end\n";
        out << "$version " << origin.writer << " $end\n";
        out << (unit_ns_ == 1 ? "$timescale 1ns $end\n" : "$timescale 1us $end\n");
        Scope root;
        if (bool_only_) {
            // Logic analyser software takes the leaf name of a scoped
            // signal as its channel name, so two EN would be two channels
            // of one name: here every signal sits at the top, named by the
            // shortest dotted suffix no other signal ends with.
            for (size_t i = 0; i < vars_.size(); ++i) root.vars.emplace_back(unique_suffix(i), i);
            emit_scope(root, out);
            out << "$enddefinitions $end\n";
            last_.assign(vars_.size(), std::string());
            append_locked(out.str());
            return;
        }
        for (size_t i = 0; i < vars_.size(); ++i) {
            const std::string &name = vars_[i]->name;
            Scope *s = &root;
            size_t start = 0;
            for (size_t dot = name.find('.'); dot != std::string::npos; dot = name.find('.', start)) {
                std::string part = name.substr(start, dot - start);
                if (!s->children.count(part)) s->order.push_back(part);
                s = &s->children[part];
                start = dot + 1;
            }
            s->vars.emplace_back(name.substr(start), i);
        }
        emit_scope(root, out);
        out << "$enddefinitions $end\n";
        last_.assign(vars_.size(), std::string());
        append_locked(out.str());
    }

    void sample(const SampleTime &at, const std::vector<Value> &values) override {
        std::lock_guard<std::mutex> lock(mutex_);
        bool first = !started_;
        std::string changes;
        for (size_t i = 0; i < vars_.size() && i < values.size(); ++i) {
            std::string v = encode(*vars_[i], values[i], vcd_id(i));
            if (first || v != last_[i]) {
                changes += v;
                changes += '\n';
                last_[i] = std::move(v);
            }
        }
        if (changes.empty()) return;
        uint64_t t = at.time_ns > 0 ? uint64_t(at.time_ns) / unit_ns_ : 0;
        if (started_ && t <= last_time_) t = last_time_ + 1;  // times must grow, whatever the clock did
        std::string text = "#" + std::to_string(t) + "\n";
        if (first) text += "$dumpvars\n" + changes + "$end\n";
        else text += changes;
        append_locked(text);
        started_ = true;
        last_time_ = t;
    }

    size_t signals() const { return vars_.size(); }

private:
    // The shortest suffix of vars_[i]'s name, starting after a dot, that no
    // other signal's name ends with at a dot (the full name at most).
    std::string unique_suffix(size_t i) const {
        const std::string &name = vars_[i]->name;
        auto ends_with_part = [](const std::string &full, const std::string &tail) {
            return full.size() >= tail.size() && full.compare(full.size() - tail.size(), tail.size(), tail) == 0 &&
                   (full.size() == tail.size() || full[full.size() - tail.size() - 1] == '.');
        };
        for (size_t dot = name.rfind('.'); dot != std::string::npos && dot > 0; dot = name.rfind('.', dot - 1)) {
            std::string tail = name.substr(dot + 1);
            bool unique = true;
            for (size_t k = 0; k < vars_.size() && unique; ++k)
                unique = k == i || !ends_with_part(vars_[k]->name, tail);
            if (unique) return tail;
        }
        return name;
    }

    // The stop's time stamp, so viewers show the run to its end.
    void finish_locked(int64_t stop_ns) override {
        uint64_t t = stop_ns > 0 ? uint64_t(stop_ns) / unit_ns_ : 0;
        if (started_ && t <= last_time_) t = last_time_ + 1;
        append_locked("#" + std::to_string(t) + "\n");
    }

    void emit_scope(const Scope &s, std::ostringstream &out) {
        for (const auto &[leaf, i] : s.vars) {
            const Variable &v = *vars_[i];
            const char *kind = "wire";
            uint32_t bits = v.size * 8;
            switch (v.type.kind) {
                case Kind::Bool: bits = 1; break;
                case Kind::Real:
                case Kind::Time:
                case Kind::Date:
                case Kind::TimeOfDay:
                case Kind::DateTime: kind = "real"; bits = 64; break;
                case Kind::String: kind = "string"; bits = 1; break;
                default: break;
            }
            out << "$var " << kind << ' ' << bits << ' ' << vcd_id(i) << ' ' << leaf << " $end\n";
        }
        for (const auto &name : s.order) {
            out << "$scope module " << name << " $end\n";
            emit_scope(s.children.at(name), out);
            out << "$upscope $end\n";
        }
    }

    static std::string encode(const Variable &var, const Value &v, const std::string &id) {
        char buf[64];
        switch (var.type.kind) {
            case Kind::Bool: return (v.b ? "1" : "0") + id;
            case Kind::Int: return "b" + binary(static_cast<uint64_t>(v.i), var.size * 8) + " " + id;
            case Kind::UInt: return "b" + binary(v.u, var.size * 8) + " " + id;
            case Kind::Real:
            case Kind::Time:
            case Kind::Date:
            case Kind::TimeOfDay:
            case Kind::DateTime:
                std::snprintf(buf, sizeof buf, "r%.16g ", value_as_number(var.type, v));
                return buf + id;
            case Kind::String: {
                // Spaces end a VCD token; keep the text readable without them.
                std::string s;
                for (unsigned char c : v.s) s += (c <= ' ' || c >= 0x7F) ? '_' : static_cast<char>(c);
                return "s" + s + " " + id;
            }
            case Kind::Raw: {
                uint64_t u = 0;
                for (size_t k = 0; k < v.s.size() && k < 8; ++k) u |= uint64_t(uint8_t(v.s[k])) << (8 * k);
                return "b" + binary(u, var.size > 8 ? 64 : var.size * 8) + " " + id;
            }
        }
        return "x" + id;
    }

    std::vector<const Variable *> vars_;
    uint64_t unit_ns_;  // nanoseconds per VCD time unit
    bool bool_only_;    // 1-bit signals only, named for logic analyser software
    std::vector<std::string> last_;
    bool started_ = false;
    uint64_t last_time_ = 0;
};

}  // namespace

std::unique_ptr<Recorder> open_vcd(const std::string &path, const std::vector<const Variable *> &vars,
                                   bool bool_only, std::string *error, const VcdOrigin &origin) {
    auto w = std::make_unique<VcdWriter>(path, vars, bool_only);
    if (!w->ok()) {
        *error = w->open_error();
        return nullptr;
    }
    w->header(origin);
    w->flush();  // a header at once, whatever happens later
    return w;
}

}  // namespace host
