// A program compiled by malvik-stc against the simulation runtime, loaded
// as a host loads it: started, run one virtual-time cycle at a time, its
// variables read and written between cycles through the variable table
// (malvik-vars.txt gives each name its row).
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "malvik.h"
#include "malvik_sim.h"
#include "plc/dynlib.h"
#include "../support/scratch_dir.h"

namespace stc_test {

// Loads a compiled simulation library into the test process and lets a test reach its variables by
// name. Construction joins two sources: the text list gives each name a row number and a type
// code, and the library's walk over its table gives the row pointers, so a row number is an index
// into the walk order. The typed accessors then read and write the addresses directly between
// cycles. The row list is a static shared by every SimProgram, because the walk callback captures
// nothing and has no object to fill.
inline std::vector<const VarRow *> &walked_rows() {
    static std::vector<const VarRow *> rows;
    return rows;
}

class SimProgram {
public:
    // value stays null from read_varlist until the constructor unpacks the row, and var() treats a
    // null value as a missing variable.
    struct Var {
        size_t row;
        uint32_t code;
        void *value;
    };

    // dir holds libmalvik-sim.so and malvik-vars.txt.
    explicit SimProgram(const std::string &dir, int64_t start_epoch_ms = 1700000000000) {
        std::string err;
        lib_ = dynlib::open(dir + "/libmalvik-sim.so", &err);
        if (!lib_) {
            ADD_FAILURE() << err;
            return;
        }
        read_varlist(dir + "/malvik-vars.txt");
        MALVIK_EXPORT(lib_, malvik_sim_set_clock)(start_epoch_ms);
        // The list outlives each SimProgram, so rows left by an earlier one must go before this
        // walk appends its own.
        walked_rows().clear();
        MALVIK_EXPORT(lib_, __for_each_variable_do)([](const VarRow *row) { walked_rows().push_back(row); });
        EXPECT_EQ(walked_rows().size(), names_.size()) << "rows of the table and of malvik-vars.txt";
        for (auto &[name, v] : vars_) {
            // A row number beyond the walk leaves value null, so var() reports the name.
            if (v.row >= walked_rows().size()) continue;
            void *real = nullptr;
            uint8_t flags = 0;
            MALVIK_EXPORT(lib_, UnpackVar)(walked_rows()[v.row], &real, &flags);
            v.value = real;
        }
        EXPECT_EQ(MALVIK_EXPORT(lib_, startPLC)(0, nullptr), 0);
        started_ = true;
    }
    ~SimProgram() {
        // The program is stopped while its code is still loaded, so the library is closed last.
        if (started_) MALVIK_EXPORT(lib_, stopPLC)();
        if (lib_) dynlib::close(lib_);
    }
    SimProgram(const SimProgram &) = delete;
    SimProgram &operator=(const SimProgram &) = delete;

    uint32_t cycle() { return MALVIK_EXPORT(lib_, malvik_sim_cycle)(); }
    void cycles(int n) {
        for (int i = 0; i < n; ++i) cycle();
    }
    int64_t clock_ms() { return MALVIK_EXPORT(lib_, malvik_sim_clock_ms)(); }
    uint64_t period_ns() { return *static_cast<uint64_t *>(dynlib::symbol(lib_, "common_ticktime__")); }

    const std::vector<std::string> &names() const { return names_; }
    bool has(const std::string &name) const { return vars_.count(full(name)) != 0; }

    // A variable by its full name or the part after the instance.
    const Var &var(const std::string &name) {
        auto it = vars_.find(full(name));
        if (it == vars_.end() || !it->second.value) {
            ADD_FAILURE() << "no variable " << name;
            static Var none{0, 60, &scratch_};
            return none;
        }
        return it->second;
    }

    bool b(const std::string &name) { return *static_cast<uint8_t *>(var(name).value) != 0; }
    // Integers of any width and signedness, enumerations (INT) too.
    int64_t i(const std::string &name) {
        const Var &v = var(name);
        // Codes that differ by 20 share a case: 3 and 23 both read an int16_t. A 64-bit value with
        // its top bit set comes back negative, since the 64-bit cases read int64_t.
        switch (v.code % 20) {
        case 2: return *static_cast<int8_t *>(v.value);
        case 3: return *static_cast<int16_t *>(v.value);
        case 4: return *static_cast<int32_t *>(v.value);
        case 5: case 9: case 14: case 17: case 18: case 19: return *static_cast<int64_t *>(v.value);
        case 6: case 11: case 15: return *static_cast<uint8_t *>(v.value);
        case 7: case 12: return *static_cast<uint16_t *>(v.value);
        case 8: case 13: return *static_cast<uint32_t *>(v.value);
        default: ADD_FAILURE() << name << " is not an integer (code " << v.code << ")"; return 0;
        }
    }
    double r(const std::string &name) {
        const Var &v = var(name);
        if (v.code % 20 == 0) return *static_cast<float *>(v.value);
        if (v.code % 20 == 1) return *static_cast<double *>(v.value);
        ADD_FAILURE() << name << " is not REAL or LREAL";
        return 0;
    }
    int64_t time_ms(const std::string &name) {
        TimeSpec t;
        std::memcpy(&t, var(name).value, sizeof t);
        // Anything below a millisecond is cut off: 1 s and 250900000 ns give 1250.
        return int64_t(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
    }
    std::string s(const std::string &name) {
        const auto *p = static_cast<const uint8_t *>(var(name).value);
        // The first byte holds the length and the characters follow it. A length byte of 200 still
        // copies only 126 characters.
        return std::string(reinterpret_cast<const char *>(p + 1), p[0] > 126 ? 126 : p[0]);
    }
    void set_bool(const std::string &name, bool v) { *static_cast<uint8_t *>(var(name).value) = v ? 1 : 0; }
    template <typename T>
    void set(const std::string &name, T v) {
        // sizeof v decides how many bytes are written, so T must have the variable's own width: a
        // plain 4 is an int and would write four bytes to a one-byte variable.
        std::memcpy(var(name).value, &v, sizeof v);
    }

    // Log messages of a level, in order.
    std::vector<std::string> log(uint8_t level) {
        std::vector<std::string> out;
        uint32_t n = MALVIK_EXPORT(lib_, GetLogCount)(level);
        for (uint32_t k = 0; k < n; ++k) {
            char buf[512];
            uint32_t tick = 0;
            int32_t sec = 0, nsec = 0;
            uint32_t size = MALVIK_EXPORT(lib_, GetLogMessage)(level, k, buf, sizeof buf, &tick, &sec, &nsec);
            out.emplace_back(buf, size < sizeof buf ? size : sizeof buf);
        }
        return out;
    }

private:
    test_support::ScratchDir scratch_dir_{"malvik-stc-test"};
    void *lib_ = nullptr;
    bool started_ = false;
    std::map<std::string, Var> vars_;
    std::vector<std::string> names_;
    std::string prefix_;
    uint64_t scratch_ = 0;

    std::string full(const std::string &name) const {
        if (vars_.count(name)) return name;
        return prefix_ + name;
    }

    void read_varlist(const std::string &path) {
        std::ifstream in(path);
        ASSERT_TRUE(in) << path;
        std::string line;
        while (std::getline(in, line)) {
            if (line.empty() || line[0] == '#') continue;
            std::vector<std::string> f;
            std::stringstream ss(line);
            std::string x;
            while (std::getline(ss, x, '\t')) f.push_back(x);
            ASSERT_GE(f.size(), 5u) << line;
            Var v{std::stoul(f[0]), uint32_t(std::stoul(f[2])), nullptr};
            vars_[f[1]] = v;
            names_.push_back(f[1]);
            if (prefix_.empty()) {
                // The prefix ends after the second dot: in RES0.INSTANCE0.X the dots are at 4 and
                // 14, so 15 characters are kept. For a name with one dot, such as PLANT.SHARED,
                // find gives npos, and npos + 1 wraps to 0, which leaves the prefix empty for the
                // next row to try.
                size_t dot = f[1].find('.', f[1].find('.') + 1);  // RES0.INSTANCE0.
                prefix_ = f[1].substr(0, dot + 1);
            }
        }
    }
};

}  // namespace stc_test
