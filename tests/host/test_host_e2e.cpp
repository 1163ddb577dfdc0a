// End-to-end tests of malvik-host: the real binary, started as a child
// process, drives the real library; the tests read its output, exit status,
// VCD and CSV files and the state directory.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <cstdio>
#include <vector>

#include "malvik_version.h"
#include "../support/child_process.h"
#include "../support/file_text.h"

// Starts the built host binary with chosen command lines, lets it finish or signals it midway, and
// compares exit code, messages and recorded files with what the PLC program and the host's options
// must give. A test takes its own directory from scratch(), runs the host through run_host, Child
// or, for the live table, PtyHost, and reads the results back with parse_vcd, parse_csv or a JSON
// parser. The runs use real time, so limits are bands around the 20 ms cycle and not exact
// figures. Recordings are read after wait() has returned, when the process can no longer change
// them.
extern char **environ;

namespace {

namespace fs = std::filesystem;

using Result = test_support::ChildResult;

// A scratch directory per test.
fs::path scratch() {
    // The directory is named after suite and test, so two tests do not share files. This works
    // inside a running test, as current_test_info() is null elsewhere.
    const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
    fs::path dir = fs::path(MALVIK_HOST_TEST_DIR) / (std::string(info->test_suite_name()) + "." + info->name());
    // Leftovers of an earlier run must go: a retain file still lying in the state directory would
    // suppress the warning that several tests expect on a first start.
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

using test_support::read_text;

using test_support::argv_pointers;
using test_support::command_line;

// malvik-host, or another program, as a child process.
class Child : public test_support::Child {
public:
    using test_support::Child::Child;
    // Starts malvik-host with args; stdout and stderr go to out_file.
    Child(const std::vector<std::string> &args, const fs::path &out_file)
        : test_support::Child(MALVIK_HOST_BINARY, args, out_file, out_file) {}
};

// Calls with the same dir write to the same output.txt, so tests that run the host several times
// compare the returned Results and do not go back to the file.
Result run_host(const std::vector<std::string> &args, const fs::path &dir, int timeout_s = 60) {
    Child c(args, dir / "output.txt");
    return c.wait(timeout_s);
}

// ---- A small VCD reader: enough to check what the host writes ----------

struct Signal {
    std::string type;
    int width = 0;
    // Values are kept as text in file order, without their type letter: "1!" is stored as "1",
    // "b0101 !" as "0101" and "r0.02 !" as "0.02".
    std::vector<std::pair<uint64_t, std::string>> changes;  // (time, value)
};

struct Vcd {
    std::string timescale;
    // Looking up a missing name with [] adds an empty Signal, so a check of the number of signals
    // has to come before such lookups.
    std::map<std::string, Signal> by_name;  // full dotted name
    // The last time stamp in the file, even when no change follows it. It can therefore lie after
    // the last entry of every signal, as with the stamp that closes a recording.
    uint64_t last_time = 0;
    bool complete = false;  // every line parsed, no trailing fragment
};

// Reads the text as tokens separated by white space, first the declarations and then the changes.
// "$var wire 1 ! PULSE $end" inside the scopes RES0 and INSTANCE0 becomes the signal
// RES0.INSTANCE0.PULSE, and later changes find it through the id "!".
Vcd parse_vcd(const std::string &text) {
    Vcd v;
    std::map<std::string, std::string> id_to_name;
    std::vector<std::string> scope;
    std::istringstream in(text);
    std::string tok;
    uint64_t now = 0;
    bool defs = true;
    // The time is captured by reference, so a change gets the latest stamp read so far, or 0
    // before the first one. Changes of an id that was not declared are dropped.
    auto record = [&](const std::string &id, const std::string &value) {
        auto it = id_to_name.find(id);
        if (it != id_to_name.end()) v.by_name[it->second].changes.emplace_back(now, value);
    };
    while (in >> tok) {
        if (defs) {
            if (tok == "$scope") {
                std::string kind, name;
                in >> kind >> name >> tok;
                // The read above has also consumed the closing $end, here and in the other
                // declarations, so the loop goes on with the next keyword.
                scope.push_back(name);
            } else if (tok == "$upscope") {
                in >> tok;
                scope.pop_back();
            } else if (tok == "$var") {
                Signal s;
                std::string id, name;
                in >> s.type >> s.width >> id >> name >> tok;
                std::string full;
                // The enclosing scopes are put in front, outermost first, because the same leaf
                // name can occur in several scopes: ENO, for example, belongs to both the timer
                // and the edge detector.
                for (auto &p : scope) full += p + ".";
                full += name;
                id_to_name[id] = full;
                v.by_name[full] = s;
            } else if (tok == "$timescale") {
                in >> v.timescale >> tok;
            } else if (tok == "$enddefinitions") {
                in >> tok;
                defs = false;
            }
            // Header words that match no case, such as the text of a date or version section, are
            // skipped here one token at a time.
            continue;
        }
        // The values between $dumpvars and $end are ordinary changes at the current time, so the
        // brackets are skipped and the values are recorded.
        if (tok == "$dumpvars" || tok == "$end") continue;
        if (tok[0] == '#') {
            now = std::stoull(tok.substr(1));
            v.last_time = now;
        } else if (tok[0] == '0' || tok[0] == '1') {
            // A one-bit change has no space between value and id, so "1!" is split after its first
            // character.
            record(tok.substr(1), tok.substr(0, 1));
        } else if (tok[0] == 'b' || tok[0] == 'r' || tok[0] == 's') {
            // Vectors, reals and strings have a space before the id, which makes it a token of its
            // own that must be read here. Left in the stream, it would be taken for the next
            // change.
            std::string id;
            in >> id;
            record(id, tok.substr(1));
        } else {
            return v;  // unknown token: incomplete or corrupt
        }
    }
    // A file cut off inside a line lacks the final newline, and one cut off in the header never
    // leaves the declarations. Both count as incomplete, as does an empty text.
    v.complete = !text.empty() && text.back() == '\n' && !defs;
    return v;
}

// Splits at commas without any quoting. An empty field in the middle is kept, but one at the end
// of a line is dropped, so "a,b," gives two fields. A last line without a newline is still
// returned, so callers check the ending of the text themselves.
std::vector<std::vector<std::string>> parse_csv(const std::string &text) {
    std::vector<std::vector<std::string>> rows;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> f;
        std::stringstream ls(line);
        std::string cell;
        while (std::getline(ls, cell, ',')) f.push_back(cell);
        rows.push_back(f);
    }
    return rows;
}

// Its presence in the output is taken as proof that the retained data was not used, its absence as
// proof that it was. It has to match the library's log text exactly.
const char *kRetainWarning = "RETAIN memory invalid - defaults used";

TEST(HostRun, VcdShowsPulsesOfOneCycleAbout540msApartAndBlinkTogglingOnEach) {
    fs::path dir = scratch();
    Result r = run_host({"--duration", "3.5", "--state-dir", (dir / "state").string(), "--trace", "PULSE,BLINK",
                         "--vcd", (dir / "run.vcd").string()},
                        dir);
    ASSERT_TRUE(r.exited && r.code == 0) << r.output;
    EXPECT_NE(r.output.find("wrote " + (dir / "run.vcd").string()), std::string::npos) << r.output;
    Vcd v = parse_vcd(read_text(dir / "run.vcd"));
    ASSERT_TRUE(v.complete);
    EXPECT_EQ(v.timescale, "1ns");
    const Signal &pulse = v.by_name["RES0.INSTANCE0.PULSE"];
    const Signal &blink = v.by_name["RES0.INSTANCE0.BLINK"];
    EXPECT_EQ(pulse.type, "wire");
    EXPECT_EQ(pulse.width, 1);
    const uint64_t cycle = 20000000;
    std::vector<uint64_t> rises;
    for (size_t i = 0; i < pulse.changes.size(); ++i) {
        if (pulse.changes[i].second != "1") continue;
        rises.push_back(pulse.changes[i].first);
        ASSERT_LT(i + 1, pulse.changes.size()) << "PULSE stays TRUE at the end";
        // One cycle: times are the cycles' own millisecond stamps, so the
        // 20 ms show with the timer's jitter (on a loaded machine a cycle
        // that woke late and the next one on time are a few ms apart, and a
        // stalled process shows the stall); TRUE for 25 cycles is the fault.
        uint64_t width = pulse.changes[i + 1].first - pulse.changes[i].first;
        EXPECT_GE(width, 1000000u) << "PULSE TRUE for one cycle";
        EXPECT_LE(width, 10 * cycle) << "PULSE TRUE for one cycle";
    }
    ASSERT_GE(rises.size(), 4u) << r.output;
    for (size_t i = 1; i < rises.size(); ++i) {
        double ms = double(rises[i] - rises[i - 1]) / 1e6;
        EXPECT_GE(ms, 500.0);
        EXPECT_LE(ms, 600.0);
    }
    // BLINK starts FALSE and changes exactly in the pulse cycles.
    ASSERT_FALSE(blink.changes.empty());
    EXPECT_EQ(blink.changes[0].second, "0");
    std::vector<uint64_t> toggles;
    for (size_t i = 1; i < blink.changes.size(); ++i) toggles.push_back(blink.changes[i].first);
    EXPECT_EQ(toggles, rises);
}

TEST(HostRun, VcdIsAcceptedByAnIndependentReader) {
    if (std::string(MALVIK_VCD2FST).empty() || std::string(MALVIK_FST2VCD).empty())
        GTEST_SKIP() << "vcd2fst/fst2vcd not installed (Debian package gtkwave)";
    fs::path dir = scratch();
    Result r = run_host({"--duration", "1.5", "--state-dir", (dir / "state").string(), "--vcd",
                         (dir / "run.vcd").string()},
                        dir);
    ASSERT_TRUE(r.exited && r.code == 0) << r.output;
    // Convert to FST and back: the reader must have understood every
    // variable and every change.
    Result conv = Child(MALVIK_VCD2FST, {(dir / "run.vcd").string(), (dir / "run.fst").string()},
                        dir / "vcd2fst.txt", dir / "vcd2fst.txt")
                      .wait(60);
    ASSERT_TRUE(conv.exited && conv.code == 0) << conv.output;
    // The second converter writes its VCD to standard output, so its messages go to a separate
    // file. Mixed into back.vcd, they would upset the parser.
    Result back_conv =
        Child(MALVIK_FST2VCD, {(dir / "run.fst").string()}, dir / "back.vcd", dir / "fst2vcd.txt").wait(60);
    ASSERT_TRUE(back_conv.exited && back_conv.code == 0) << read_text(dir / "fst2vcd.txt");
    Vcd ours = parse_vcd(read_text(dir / "run.vcd"));
    Vcd back = parse_vcd(read_text(dir / "back.vcd"));
    // Without --trace the host records the whole variable table, which has 40 rows.
    ASSERT_EQ(ours.by_name.size(), 40u);
    ASSERT_EQ(back.by_name.size(), ours.by_name.size());
    for (const auto &[name, sig] : ours.by_name) {
        ASSERT_TRUE(back.by_name.count(name)) << name;
        const Signal &b = back.by_name[name];
        // The number of changes and the time of the last one must survive the round trip. The
        // values themselves are not compared.
        EXPECT_EQ(b.changes.size(), sig.changes.size()) << name;
        if (!sig.changes.empty() && !b.changes.empty()) {
            EXPECT_EQ(b.changes.back().first, sig.changes.back().first) << name;
        }
    }
    const Signal &et = back.by_name["RES0.INSTANCE0.PULSE_TIMER.ET"];
    EXPECT_EQ(et.type, "real");
    // ET counts from the cycles' millisecond stamps, so a late cycle gives
    // 0.021 instead of 0.02: in seconds, all below the 500 ms preset.
    bool seconds = !et.changes.empty();
    // ET stops at the preset of 0.5, so 0.6 is a generous limit, while a value written in
    // milliseconds would exceed it after one cycle, with 20. One bad value makes the result false
    // for good.
    for (const auto &c : et.changes) seconds &= std::stod(c.second) >= 0 && std::stod(c.second) <= 0.6;
    EXPECT_TRUE(seconds) << "ET in seconds";
    EXPECT_GT(et.changes.size(), 10u);
}

// Each forced input is checked twice: in its own column, and in the output that the program copies
// it to within the same cycle.
TEST(HostRun, ForcedInputReachesItsOutput) {
    fs::path dir = scratch();
    Result r = run_host({"--duration", "1", "--state-dir", (dir / "state").string(), "--trace", "OUT_1",
                         "--force", "IN_1=TRUE", "--force", "VALUE_IN_2=16#BEEF", "--trace", "VALUE_OUT_2",
                         "--csv", (dir / "run.csv").string()},
                        dir);
    ASSERT_TRUE(r.exited && r.code == 0) << r.output;
    auto rows = parse_csv(read_text(dir / "run.csv"));
    ASSERT_GE(rows.size(), 20u);
    // A forced variable is recorded as well, and the columns follow the order in which the command
    // line first names them, with --trace and --force mixed.
    const std::vector<std::string> header = {"tick",
                                             "time_s",
                                             "RES0.INSTANCE0.OUT_1",
                                             "RES0.INSTANCE0.IN_1",
                                             "RES0.INSTANCE0.VALUE_IN_2",
                                             "RES0.INSTANCE0.VALUE_OUT_2"};
    ASSERT_EQ(rows[0], header);
    // The first sample may come from a cycle that ran before the force.
    uint64_t gaps = 0;
    // Row 0 is the header and row 1 the first sample, so the checks start at row 2, which also
    // gives every checked row a previous sample.
    for (size_t i = 2; i < rows.size(); ++i) {
        ASSERT_EQ(rows[i].size(), header.size());
        EXPECT_EQ(rows[i][2], "1") << "OUT_1 in row " << i;
        EXPECT_EQ(rows[i][3], "1") << "IN_1 in row " << i;
        // 16#BEEF is 48879 in decimal; the CSV gives a WORD as a decimal number.
        EXPECT_EQ(rows[i][5], "48879") << "VALUE_OUT_2 in row " << i;
        uint64_t tick = std::stoull(rows[i][0]), prev = std::stoull(rows[i - 1][0]);
        // This has to come before the subtraction below. With equal ticks, tick - prev - 1 would
        // wrap round to a huge unsigned number.
        ASSERT_GT(tick, prev) << "rows in cycle order";
        // Ticks 7 and 10 in neighbouring rows mean that cycles 8 and 9 have no row, which adds 2.
        gaps += tick - prev - 1;
    }
    // One row per cycle; a loaded machine may delay the debug thread now and then.
    EXPECT_LE(gaps, rows.size() / 10) << "cycles without a row";
}

TEST(HostRun, RetainedStateSurvivesRunsAndIsRejectedForAnotherIdentity) {
    fs::path dir = scratch();
    std::string state = (dir / "state").string();
    auto run = [&](const char *id, const char *vcd) {
        return run_host({"--duration", "1.5", "--state-dir", state, "--id", id, "--trace", "FIRST_CYCLE",
                         "--vcd", (dir / vcd).string()},
                        dir);
    };
    Result first = run("A5A5", "1.vcd");
    ASSERT_TRUE(first.exited && first.code == 0) << first.output;
    EXPECT_NE(first.output.find(kRetainWarning), std::string::npos) << "no retain file yet:\n" << first.output;
    EXPECT_NE(first.output.find("log L1 #0 tick 0"), std::string::npos) << first.output;
    EXPECT_TRUE(fs::exists(dir / "state" / "retain_buffer_file"));

    // Same identity: CLK_LAST comes back TRUE, so FIRST_CYCLE never rises.
    Result second = run("A5A5", "2.vcd");
    ASSERT_TRUE(second.exited && second.code == 0) << second.output;
    EXPECT_EQ(second.output.find(kRetainWarning), std::string::npos) << second.output;
    Vcd v = parse_vcd(read_text(dir / "2.vcd"));
    ASSERT_TRUE(v.complete);
    for (const auto &c : v.by_name["RES0.INSTANCE0.FIRST_CYCLE"].changes) EXPECT_EQ(c.second, "0");

    // A mistyped identity: both files are refused and moved aside whole,
    // so a run with the right one can bring them back.
    const std::string saved = read_text(dir / "state" / "retain_buffer_file");
    const std::string saved_bak = read_text(dir / "state" / "retain_buffer_file.bak");
    Result third = run("5A5A", "3.vcd");
    ASSERT_TRUE(third.exited && third.code == 0) << third.output;
    EXPECT_NE(third.output.find(kRetainWarning), std::string::npos) << "other identity:\n" << third.output;
    EXPECT_NE(third.output.find("moved aside to retain_buffer_file.refused; retain_buffer_file.bak: identity differs"),
              std::string::npos)
        << third.output;
    EXPECT_EQ(read_text(dir / "state" / "retain_buffer_file.refused"), saved);
    EXPECT_EQ(read_text(dir / "state" / "retain_buffer_file.bak.refused"), saved_bak);
}

// What may sit under the retain file's name is checked the way the library
// opens it: never read through a link, never blocking, never beyond what a
// valid file holds; each is refused at once, named and moved aside. A lock
// file with a second name is never written through either.
TEST(HostRun, ForeignRetainEntriesAreRefusedAtOnceAndMovedAside) {
    const struct {
        const char *name;
        void (*plant)(const fs::path &main);
        const char *reason;
    } cases[] = {
        {"FIFO", [](const fs::path &m) { ASSERT_EQ(mkfifo(m.c_str(), 0600), 0); }, "not a regular file"},
        {"directory", [](const fs::path &m) { fs::create_directory(m); }, "not a regular file"},
        {"symlink to /dev/zero", [](const fs::path &m) { fs::create_symlink("/dev/zero", m); },
         "a symlink (links are not followed)"},
        {"3 GiB file", [](const fs::path &m) {
             std::ofstream(m, std::ios::binary) << "x";
             fs::resize_file(m, uint64_t{3} << 30);
         }, "too large (3221225472 bytes)"},
        {"hard link", [](const fs::path &m) {
             std::ofstream(m.parent_path() / "other", std::ios::binary) << "x";
             fs::create_hard_link(m.parent_path() / "other", m);
         }, "a file with a second name (hard link)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fs::path dir = scratch();
        fs::create_directories(dir / "state");
        c.plant(dir / "state" / "retain_buffer_file");
        auto t0 = std::chrono::steady_clock::now();
        Result r = run_host({"--duration", "0.3", "--state-dir", (dir / "state").string(), "--id", "A5"}, dir, 20);
        ASSERT_TRUE(r.exited && r.code == 0) << r.output;
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
        EXPECT_NE(r.output.find(std::string("retained data refused, defaults used: retain_buffer_file: ") + c.reason +
                                "; moved aside to retain_buffer_file.refused"),
                  std::string::npos)
            << r.output;
        EXPECT_EQ(r.output.find("internal error"), std::string::npos) << r.output;
        struct stat st;
        ASSERT_EQ(lstat((dir / "state" / "retain_buffer_file").c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode) && st.st_nlink == 1) << "a new file of its own took the name";
        EXPECT_TRUE(fs::exists(fs::symlink_status(dir / "state" / "retain_buffer_file.refused")));
        fs::remove_all(dir);
    }
    // The lock file with a second name: the PID goes into a new file.
    fs::path dir = scratch();
    fs::create_directories(dir / "state");
    std::ofstream(dir / "precious", std::ios::binary) << "keep";
    fs::create_hard_link(dir / "precious", dir / "state" / "malvik-host.lock");
    Result r = run_host({"--duration", "0.3", "--state-dir", (dir / "state").string()}, dir, 20);
    ASSERT_TRUE(r.exited && r.code == 0) << r.output;
    EXPECT_EQ(read_text(dir / "precious"), "keep");
    EXPECT_EQ(fs::hard_link_count(dir / "state" / "malvik-host.lock"), 1u);
}

// Computes the checksum bit by bit. When the bit shifted out is 1, 0u - 1 gives a mask of all ones
// and the polynomial is applied; when it is 0, the mask is 0 and only the shift remains.
uint32_t crc32(const std::string &bytes) {
    uint32_t c = 0xFFFFFFFF;
    // The bytes must be taken as unsigned: where char is signed, 0xA5 would widen to 0xFFFFFFA5
    // and spoil the upper bits of the sum.
    for (unsigned char b : bytes) {
        c ^= b;
        for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
    }
    return ~c;
}

// Lowest byte first, as the retain file stores its numbers: le32(2) is the bytes 02 00 00 00.
std::string le32(uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; }

// The default identity is the digest of the retained layout: a rebuilt
// library (other bytes, the same retained rows) keeps the retained data, a
// list with other retained rows has another identity and is refused with
// the reason; so are a damaged file and one whose sizes differ.
TEST(HostRun, RetainedDataSurvivesARebuildAndIsRefusedWithItsReasonOtherwise) {
    fs::path dir = scratch();
    const fs::path build = fs::path(MALVIK_HOST_BINARY).parent_path();
    const std::string list = read_text(build / "malvik-vars.txt");
    // Three "builds": the library, the same rebuilt (trailing bytes change
    // its digest, not its code), and one more row retained.
    auto make_build = [&](const char *name, const std::string &extra, const std::string &vars) {
        fs::create_directories(dir / name);
        fs::copy_file(build / "libmalvik.so", dir / name / "libmalvik.so");
        std::ofstream(dir / name / "libmalvik.so", std::ios::app | std::ios::binary) << extra;
        std::ofstream(dir / name / "malvik-vars.txt") << vars;
        return (dir / name / "libmalvik.so").string();
    };
    std::string other_layout = list;
    const std::string row35 = "RES0.INSTANCE0.START_EDGE.Q\t15\t1\tBOOL\tinternal\t0";
    ASSERT_NE(other_layout.find(row35), std::string::npos);
    other_layout.replace(other_layout.find(row35), row35.size(), row35.substr(0, row35.size() - 1) + "1");
    const std::string a = make_build("a", "", list), rebuilt = make_build("rebuilt", "rebuilt", list),
                      other = make_build("other", "", other_layout);
    const std::string state = (dir / "state").string();
    auto run = [&](const std::string &lib, std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {"--lib", lib, "--duration", "1.2", "--state-dir", state, "--trace",
                                         "FIRST_CYCLE", "--vcd", (dir / "run.vcd").string(), "--view", "lines"};
        args.insert(args.end(), extra.begin(), extra.end());
        return run_host(args, dir);
    };
    auto identity_of = [](const std::string &out) {
        size_t at = out.find(", identity ");
        return at == std::string::npos ? std::string() : out.substr(at + 11, 16);
    };

    Result first = run(a);
    ASSERT_TRUE(first.exited && first.code == 0) << first.output;
    EXPECT_NE(first.output.find("(retained layout)"), std::string::npos) << first.output;
    Result second = run(rebuilt);
    ASSERT_TRUE(second.exited && second.code == 0) << second.output;
    EXPECT_EQ(identity_of(second.output), identity_of(first.output));
    EXPECT_EQ(second.output.find(kRetainWarning), std::string::npos) << "the rebuild kept the data\n" << second.output;
    Vcd v = parse_vcd(read_text(dir / "run.vcd"));
    for (const auto &c : v.by_name["RES0.INSTANCE0.FIRST_CYCLE"].changes) EXPECT_EQ(c.second, "0") << "CLK_LAST came back TRUE";

    Result third = run(other);
    ASSERT_TRUE(third.exited && third.code == 0) << third.output;
    std::string id_a = identity_of(first.output).substr(0, 8), id_other = identity_of(third.output).substr(0, 8);
    EXPECT_NE(id_other, id_a);
    EXPECT_NE(third.output.find("retained data refused, defaults used: retain_buffer_file: identity differs (file " +
                                id_a + "..., this build " + id_other + "...); moved aside to retain_buffer_file.refused"),
              std::string::npos)
        << third.output;
    EXPECT_NE(third.output.find(kRetainWarning), std::string::npos) << third.output;

    // Damaged: a flipped bit in both files.
    for (const char *name : {"retain_buffer_file", "retain_buffer_file.bak"}) {
        std::string bytes = read_text(dir / "state" / name);
        ASSERT_FALSE(bytes.empty());
        bytes[bytes.size() / 2] ^= 0x10;
        std::ofstream(dir / "state" / name, std::ios::binary | std::ios::trunc) << bytes;
    }
    Result damaged = run(other);
    // Each refused file goes aside under the next free number, never over
    // an earlier refused copy.
    EXPECT_NE(damaged.output.find("retain_buffer_file: damaged (CRC); moved aside to retain_buffer_file.refused.1; "
                                  "retain_buffer_file.bak: damaged (CRC); moved aside to "
                                  "retain_buffer_file.bak.refused.1"),
              std::string::npos)
        << damaged.output;

    // Sizes differ: the right identity (--id) and CRC but 2 retained bytes
    // where this build retains 1. The library would read it at the wrong
    // places; the host moves it aside.
    fs::remove(dir / "state" / "retain_buffer_file.bak");
    std::string file = le32(2) + le32(2) + "\xA5\xA5" + std::string("\x01\x01", 2);
    file += le32(crc32(file));
    std::ofstream(dir / "state" / "retain_buffer_file", std::ios::binary | std::ios::trunc) << file;
    Result sizes = run(a, {"--id", "A5A5"});
    EXPECT_NE(sizes.output.find("retain_buffer_file: sizes differ (file 2 bytes of retained data, this build 1); "
                                "moved aside to retain_buffer_file.refused.2"),
              std::string::npos)
        << sizes.output;
    EXPECT_NE(sizes.output.find(kRetainWarning), std::string::npos) << sizes.output;
    EXPECT_EQ(read_text(dir / "state" / "retain_buffer_file.refused.2"), file);
}

// No --duration is given, so the signal is what ends the run. The 1.5 s before it allow for about
// 75 cycles, far more than the rows asked for below.
TEST(HostRun, SigintStopsCleanlyWithCompleteFiles) {
    fs::path dir = scratch();
    Child c({"--state-dir", (dir / "state").string(), "--vcd", (dir / "run.vcd").string(), "--csv",
             (dir / "run.csv").string()},
            dir / "output.txt");
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    c.signal(SIGINT);
    Result r = c.wait(20);
    ASSERT_TRUE(r.exited) << r.output;
    EXPECT_EQ(r.code, 0) << r.output;
    EXPECT_NE(r.output.find("interrupted"), std::string::npos) << r.output;
    Vcd v = parse_vcd(read_text(dir / "run.vcd"));
    EXPECT_TRUE(v.complete);
    EXPECT_EQ(v.by_name.size(), 40u);
    EXPECT_GT(v.last_time, 0u);
    std::string csv = read_text(dir / "run.csv");
    ASSERT_FALSE(csv.empty());
    EXPECT_EQ(csv.back(), '\n');
    auto rows = parse_csv(csv);
    ASSERT_GT(rows.size(), 10u);
    // Tick and time plus the 40 variables make 42 fields. The header row is checked too.
    for (const auto &row : rows) EXPECT_EQ(row.size(), 42u);
    EXPECT_TRUE(fs::exists(dir / "state" / "retain_buffer_file"));
}

TEST(HostRun, SyncEventsLockTheCycleToTheirPeriod) {
    // A 30 ms sync period holds one 20 ms cycle: the cycle is stretched
    // to 30 ms, about 33 cycles a second instead of 50.
    fs::path dir = scratch();
    Result r = run_host({"--duration", "4", "--state-dir", (dir / "state").string(), "--sync-period", "30",
                         "--calibration", "10", "--trace", "PULSE", "--csv", (dir / "run.csv").string()},
                        dir);
    ASSERT_TRUE(r.exited && r.code == 0) << r.output;
    EXPECT_NE(r.output.find("sync events"), std::string::npos) << r.output;
    auto rows = parse_csv(read_text(dir / "run.csv"));
    ASSERT_GT(rows.size(), 2u);
    // The tick in the last row serves as the number of cycles. 4 s at 30 ms give about 133, and
    // the limits of 100 and 175 keep that clearly apart from the 200 cycles of an unsynchronised
    // run.
    uint64_t cycles = std::stoull(rows.back()[0]);
    EXPECT_GT(cycles, 100u) << r.output;
    EXPECT_LT(cycles, 175u) << "without sync 4 s give 200 cycles\n" << r.output;
}

// The fields of a thread's stat file, numbered from 1 (pid); the name
// (field 2, which may hold spaces) is left empty. Empty for a thread gone.
std::vector<std::string> task_stat_fields(const fs::path &task) {
    std::string stat = read_text(task / "stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos) return {};
    std::vector<std::string> fields{"", "", ""};
    std::istringstream rest(stat.substr(close + 2));
    for (std::string f; rest >> f;) fields.push_back(f);
    return fields;
}

// The scheduling policy of a thread (stat field 41), -1 if unknown.
int task_policy(const std::vector<std::string> &fields) { return fields.size() > 41 ? std::stoi(fields[41]) : -1; }

// Scheduling of each thread of a running process: (policy, allowed CPUs).
std::vector<std::pair<int, std::string>> thread_scheduling(pid_t pid) {
    std::vector<std::pair<int, std::string>> threads;
    std::error_code ec;
    for (const auto &task : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task", ec)) {
        auto fields = task_stat_fields(task.path());
        if (fields.empty()) continue;
        int policy = task_policy(fields);
        std::string status = read_text(task.path() / "status"), cpus;
        size_t at = status.find("Cpus_allowed_list:");
        if (at != std::string::npos) {
            std::istringstream line(status.substr(at + 18));
            line >> cpus;
        }
        threads.emplace_back(policy, cpus);
    }
    return threads;
}

// --realtime and --cpu reach the PLC thread alone; --stats leaves a final
// JSON document with the cycle statistics. Where real-time scheduling is
// not permitted, the host refuses with its message instead.
TEST(HostRun, RealtimeAndCpuGoToThePlcThreadOnlyAndStatsAreWritten) {
    if (std::thread::hardware_concurrency() < 2) GTEST_SKIP() << "needs two CPUs to tell threads apart";
    fs::path dir = scratch();
    fs::path stats = dir / "stats.json";
    std::vector<std::string> args = {"--duration", "2.5", "--state-dir", (dir / "state").string(), "--view", "none",
                                     "--no-python", "--stats", stats.string(), "--realtime=10", "--cpu", "1"};
    // The host is started as a Child and not through run_host because its threads have to be
    // looked at while it is running, before wait().
    Child c(args, dir / "output.txt");
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    auto threads = thread_scheduling(c.pid());
    Result r = c.wait(30);
    // Exit code 1 with this text is an accepted outcome on a machine that forbids real-time
    // scheduling, but the message must then name the capability that is needed. Any other failure
    // goes on to the assertion below.
    if (r.exited && r.code == 1 && r.output.find("not permitted") != std::string::npos) {
        EXPECT_NE(r.output.find("CAP_SYS_NICE"), std::string::npos) << r.output;
        GTEST_SKIP() << "real-time scheduling not permitted here: " << r.output;
    }
    ASSERT_TRUE(r.exited && r.code == 0) << r.output;
    EXPECT_NE(r.output.find("PLC thread SCHED_FIFO priority 10, memory locked, on CPU 1"), std::string::npos)
        << r.output;
    int fifo_on_1 = 0, other_fifo = 0, other_on_1 = 0;
    for (const auto &[policy, cpus] : threads) {
        // Policy 1 is SCHED_FIFO on Linux. A thread that may use two CPUs shows a list such as
        // "0-1", so comparing with exactly "1" finds the threads tied to that CPU.
        if (policy == 1 && cpus == "1") ++fifo_on_1;
        else if (policy == 1) ++other_fifo;
        else if (cpus == "1") ++other_on_1;
    }
#if defined(__SANITIZE_THREAD__)
    // The sanitizer's runtime starts a thread of its own with the first
    // thread creation, which is the PLC thread's: it inherits the same.
    EXPECT_GE(fifo_on_1, 1) << "the PLC thread";
#else
    EXPECT_EQ(fifo_on_1, 1) << "the PLC thread";
#endif
    EXPECT_EQ(other_fifo, 0);
    EXPECT_EQ(other_on_1, 0) << "the host's own threads keep every CPU";
    EXPECT_GE(threads.size(), 3u);

    nlohmann::json j = nlohmann::json::parse(read_text(stats));
    EXPECT_EQ(j["final"], true);
    EXPECT_EQ(j["statistics"], true);
    EXPECT_EQ(j["period_ns"], 20000000);
    uint64_t cycles = j["cycles"];
    // 2.5 s at 20 ms give about 125 cycles; the limits leave room for a slow start and a loaded
    // machine.
    EXPECT_GT(cycles, 80u);
    EXPECT_LT(cycles, 200u);
    EXPECT_EQ(j["wake_latency_ns"]["count"].get<uint64_t>(), cycles - 1) << "the stop's cycle has no latency";
    EXPECT_EQ(j["exec_time_ns"]["count"].get<uint64_t>(), cycles);
    // The percentiles must rise in order: the median may not exceed the 99th percentile, nor that
    // one the maximum.
    EXPECT_LE(j["wake_latency_ns"]["p50"].get<uint64_t>(), j["wake_latency_ns"]["p99"].get<uint64_t>());
    EXPECT_LE(j["wake_latency_ns"]["p99"].get<uint64_t>(), j["wake_latency_ns"]["max"].get<uint64_t>());
    EXPECT_TRUE(j["cycles_lost"].is_number() && j["overruns"].is_number());
    EXPECT_EQ(j["tick"].get<uint64_t>() % 1000, cycles % 1000) << "each cycle advanced the tick once";
    EXPECT_NE(r.output.find("malvik-host: cycles " + std::to_string(cycles) + ", lost "), std::string::npos)
        << "the final summary gives the same figures\n" << r.output;
}

// Under normal scheduling the host's own threads (debug, log, Python,
// Modbus and its clients) run as SCHED_BATCH at nice 10 and yield to the PLC
// thread, which keeps the normal policy and nice 0.
TEST(HostRun, HostThreadsRunBelowThePlcThread) {
    fs::path dir = scratch();
    Child c({"--duration", "3", "--state-dir", (dir / "state").string(), "--view", "none", "--modbus", "127.0.0.1:0"},
            dir / "output.txt");
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    // Relative to the host's own niceness: the test command may itself run
    // niced, and the host's threads are lowered from where it started.
    int base = getpriority(PRIO_PROCESS, 0);
    int lowered = 0, normal = 0;
    std::error_code ec;
    for (const auto &task : fs::directory_iterator(fs::path("/proc") / std::to_string(c.pid()) / "task", ec)) {
        std::string stat = read_text(task.path() / "stat");
        size_t close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(stat.substr(close + 2));
        std::string f;
        int nice = 99, policy = -1;
        // Fields after the name start at 3 (state); nice is 19, policy 41.
        for (int i = 3; i <= 41 && fields >> f; ++i) {
            if (i == 19) nice = std::stoi(f);
            if (i == 41) policy = std::stoi(f);
        }
        if (policy == 3 && nice == std::min(base + 10, 19)) ++lowered;
        if (policy == 0 && nice == base) ++normal;
    }
    Result r = c.wait(30);
    ASSERT_TRUE(r.exited && r.code == 0) << r.output;
    // The Python thread runs in builds with Python (its server creates it).
    bool python = r.output.find("Python thread serves") != std::string::npos;
    EXPECT_GE(lowered, python ? 5 : 4) << "debug, forcer, log and Modbus acceptor threads"
                                       << (python ? " and the Python thread" : "");
    EXPECT_GE(normal, 2) << "the main thread and the PLC thread";
}

// The kB of the process's mappings of the files whose name starts with
// `file`, locked and not locked, from /proc/PID/smaps.
std::pair<long, long> locked_mapping_kb(pid_t pid, const std::string &file) {
    std::istringstream in(read_text(fs::path("/proc") / std::to_string(pid) / "smaps"));
    std::string line;
    long locked = 0, unlocked = 0, size = 0;
    bool mine = false;
    while (std::getline(in, line)) {
        if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') < 17) {
            size_t slash = line.rfind('/');
            mine = slash != std::string::npos && line.compare(slash + 1, file.size(), file) == 0;
        } else if (line.rfind("Size:", 0) == 0) {
            size = std::atol(line.c_str() + 5);
        } else if (mine && line.rfind("VmFlags:", 0) == 0) {
            (line.find(" lo") != std::string::npos ? locked : unlocked) += size;
        }
    }
    return {locked, unlocked};
}

// The minor and major page faults of the process's SCHED_FIFO thread; -1
// when there is none.
long fifo_thread_faults(pid_t pid) {
    std::error_code ec;
    for (const auto &task : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task", ec)) {
        auto fields = task_stat_fields(task.path());
        // minflt is field 10, majflt 12.
        if (task_policy(fields) == 1) return std::atol(fields[10].c_str()) + std::atol(fields[12].c_str());
    }
    return -1;
}

// --realtime locks what the PLC thread needs, not the process: the PLC
// library and the libraries it needs, and what its start maps (the PLC
// thread's stack among them), but not the host's own code nor its threads,
// so a Modbus client locks nothing. The PLC thread never page-faults in its
// cycles, quiet or with clients busy.
TEST(HostRun, RealtimeLocksNoFullStackPerModbusClient) {
    fs::path dir = scratch();
    Child c({"--duration", "20", "--state-dir", (dir / "state").string(), "--view", "none", "--no-python",
             "--realtime=10", "--modbus", "127.0.0.1:0"},
            dir / "output.txt");
    int port = -1;
    for (int t = 0; t < 10000 && port < 0; t += 20) {
        std::string out = read_text(dir / "output.txt");
        size_t at = out.find("Modbus TCP server on 127.0.0.1:");
        if (at != std::string::npos) port = std::atoi(out.c_str() + at + 31);
        if (out.find("not permitted") != std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (port < 0) {
        Result r = c.wait(30);
        if (r.output.find("not permitted") != std::string::npos) GTEST_SKIP() << "real-time scheduling not permitted";
        FAIL() << r.output;
    }
    auto locked_kb = [&] {
        std::string status = read_text(fs::path("/proc") / std::to_string(c.pid()) / "status");
        size_t at = status.find("VmLck:");
        return at == std::string::npos ? -1L : std::atol(status.c_str() + at + 6);
    };
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    long idle_kb = locked_kb();
    if (idle_kb == 0) GTEST_SKIP() << "nothing locked: the sanitizers' runtimes ignore mlockall";
    std::vector<int> clients;
    for (int k = 0; k < 24; ++k) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        clients.push_back(fd);
    }
    long faults_before = fifo_thread_faults(c.pid());
    // Each client reads once and keeps its connection, so every client
    // thread has run.
    for (int fd : clients) {
        const uint8_t read_request[] = {0, 1, 0, 0, 0, 6, 1, 3, 0, 0, 0, 4};
        ASSERT_EQ(send(fd, read_request, sizeof read_request, 0), ssize_t(sizeof read_request));
    }
    for (int fd : clients) {
        uint8_t answer[64];
        EXPECT_GT(recv(fd, answer, sizeof answer, 0), 0);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    long kb = locked_kb();
    long faults_after = fifo_thread_faults(c.pid());
    auto library = locked_mapping_kb(c.pid(), "libmalvik.so");
    auto host = locked_mapping_kb(c.pid(), "malvik-host");
    for (int fd : clients) close(fd);
    // A program swap's PLC thread runs as locked as the first one.
    c.signal(SIGUSR1);
    for (int t = 0; t < 10000 && read_text(dir / "output.txt").find("swap 1 done") == std::string::npos; t += 20)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    long swapped_before = fifo_thread_faults(c.pid());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    long swapped_after = fifo_thread_faults(c.pid());
    auto swapped_library = locked_mapping_kb(c.pid(), "malvik-swap-");  // the host loads a copy
    c.signal(SIGINT);
    Result r = c.wait(30);
    ASSERT_TRUE(r.exited && r.code == 0) << r.output;
    ASSERT_NE(r.output.find("swap 1 done"), std::string::npos) << r.output;
    EXPECT_GT(swapped_library.first, 0);
    EXPECT_EQ(swapped_library.second, 0) << "the swapped-in library is locked whole";
    ASSERT_GE(swapped_before, 0);
    EXPECT_EQ(swapped_after, swapped_before) << "the new PLC thread page-faulted in its cycles";
    EXPECT_LT(kb - idle_kb, 24L * 64) << "locked kB: " << idle_kb << " idle, " << kb << " with 24 clients";
    EXPECT_GT(library.first, 0) << "the PLC library is locked";
    EXPECT_EQ(library.second, 0) << "all of it";
    EXPECT_EQ(host.first, 0) << "the host's own code is not: " << host.second << " kB unlocked";
    EXPECT_GT(host.second, 0);
    ASSERT_GE(faults_before, 0) << "no SCHED_FIFO thread";
    EXPECT_EQ(faults_after, faults_before) << "the PLC thread page-faulted in its cycles";
}

// A PLC stopped for a second (SIGSTOP) misses its cycles: the summary
// counts them as lost from the timer's schedule, whatever the samples say.
TEST(HostRun, CyclesLostWhileTheProcessIsStoppedAreCounted) {
    fs::path dir = scratch();
    fs::path stats = dir / "stats.json";
    Child c({"--duration", "3", "--state-dir", (dir / "state").string(), "--view", "none", "--no-python", "--stats",
             stats.string()},
            dir / "output.txt");
    // Gives the host time to start, so that the freeze hits a PLC that is already cycling.
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    c.signal(SIGSTOP);
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    c.signal(SIGCONT);
    Result r = c.wait(30);
    ASSERT_TRUE(r.exited && r.code == 0) << r.output;
    nlohmann::json j = nlohmann::json::parse(read_text(stats));
    uint64_t lost = j["cycles_lost"];
    // One second divided by the 20 ms period is 50 missed expiries; ten either way cover the
    // inexact moments of stopping and continuing.
    EXPECT_GE(lost, 40u) << "about 50 expiries fell in the stopped second\n" << r.output;
    EXPECT_LE(lost, 60u) << r.output;
    // At least one is enough here: the whole freeze can be a single late cycle, however many
    // expiries it swallowed.
    EXPECT_GE(j["overruns"].get<uint64_t>(), 1u);
    EXPECT_NE(r.output.find(", lost " + std::to_string(lost) + ","), std::string::npos) << r.output;
}

TEST(HostCommand, VarsListsTheVariableTable) {
    fs::path dir = scratch();
    Result r = run_host({"vars"}, dir);
    ASSERT_TRUE(r.exited && r.code == 0) << r.output;
    // The searched text includes the padding, so the right-aligned row number is tested along with
    // the name. Rows 0 and 39 are the two ends of the table.
    EXPECT_NE(r.output.find("   0  RES0.INSTANCE0.OUT_1"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("  27  RES0.INSTANCE0.PULSE_TIMER.ET"), std::string::npos);
    EXPECT_NE(r.output.find("  39  RES0.INSTANCE0.COPY_TMP_3"), std::string::npos);
    Result help = run_host({"--help"}, dir);
    ASSERT_TRUE(help.exited && help.code == 0);
    for (const char *opt : {"--lib", "--id", "--state-dir", "--trace", "--force", "--sync-period", "--phase", "--vcd",
                            "--csv", "--duration", "vars"})
        EXPECT_NE(help.output.find(opt), std::string::npos) << opt;
}

TEST(HostCommand, VersionIsTheProjectVersion) {
    Result r = run_host({"--version"}, scratch());
    ASSERT_TRUE(r.exited && r.code == 0) << r.output;
    // The whole output is compared, so an additional line would fail the test as well.
    EXPECT_EQ(r.output, "malvik-host " MALVIK_VERSION_STRING "\n");
    char expected[32];
    std::snprintf(expected, sizeof expected, "%d.%d.%d", MALVIK_VERSION_MAJOR, MALVIK_VERSION_MINOR,
                  MALVIK_VERSION_PATCH);
    // The version string and the three version numbers are separate macros; this makes sure that
    // they agree.
    EXPECT_STREQ(MALVIK_VERSION_STRING, expected);
}

TEST(HostCommand, BadInputGivesAMessageAndExitCode2) {
    fs::path dir = scratch();
    std::ofstream(dir / "plain-file") << "x";
    // Variable lists of another build: a row's type changed, a row missing.
    {
        std::string list = read_text(fs::path(MALVIK_HOST_BINARY).parent_path() / "malvik-vars.txt");
        std::string changed = list, fewer = list;
        const std::string row13 = "13\tRES0.INSTANCE0.VALUE_IN_1\t12\t2\tWORD";
        size_t at = changed.find(row13);
        ASSERT_NE(at, std::string::npos);
        changed.replace(at, row13.size(), "13\tRES0.INSTANCE0.VALUE_IN_1\t3\t2\tINT");
        fewer.erase(fewer.rfind("39\t"));
        std::ofstream(dir / "changed-vars.txt") << changed;
        std::ofstream(dir / "fewer-vars.txt") << fewer;
    }
    // Other names of the inputs (a hard link of the variable list, a link
    // to the library), and paths that hold no regular file.
    const fs::path built = fs::path(MALVIK_HOST_BINARY).parent_path();
    fs::create_hard_link(built / "malvik-vars.txt", dir / "vars-link.txt");
    fs::create_symlink(fs::canonical(built / "libmalvik.so"), dir / "lib-link.so");
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    const std::string state = (dir / "state").string();
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const Case cases[] = {
        {{"--lib", "/nonexistent/libmalvik.so"}, "not found"},
        {{"--lib", (dir / "plain-file").string()}, "cannot load the library"},
        {{"--lib", dir.string()}, "is not a file"},
        {{"--lib", MALVIK_NOT_RUNTIME, "--vars", (dir / "plain-file").string()}, "lacks the export 'startPLC'"},
        {{"--trace", "IN_9"}, "unknown variable 'IN_9'; did you mean IN_1"},
        {{"--trace", "ENO"}, "is ambiguous"},
        {{"--force", "VALUE_IN_1=70000"}, "does not fit the type (range 0..65535)"},
        {{"--force", "IN_1=MAYBE"}, "a BOOL is TRUE or FALSE"},
        {{"--force", "PULSE_TIMER.PT=500"}, "not a TIME literal"},
        {{"--force", "IN_1"}, "expected NAME=VALUE"},
        {{"--id", "XYZ"}, "expected hexadecimal digits"},
        {{"--state-dir", (dir / "plain-file" / "sub").string(), "--vcd", (dir / "left.vcd").string()},
         "cannot be created"},
        {{"--vcd", "/nonexistent/dir/run.vcd"}, "cannot create the VCD file /nonexistent/dir/run.vcd: No such file"},
        {{"--vcd", (dir / "left.vcd").string(), "--csv", (dir / "sub" / ".." / "left.vcd").string()},
         "--vcd and --csv name the same file"},
        // No output overwrites another output or a file of the state directory.
        {{"--csv", (dir / "left.csv").string(), "--stats", (dir / "left.csv").string()},
         "--csv and --stats name the same file"},
        {{"--vcd", (dir / "left.json.tmp").string(), "--stats", (dir / "left.json").string()},
         "--vcd and --stats name the same file"},
        {{"--stats", state + "/retain_buffer_file"}, "is the host's file retain_buffer_file in the state directory"},
        {{"--vcd", state + "/./retain_buffer_file.bak"}, "is the host's file retain_buffer_file.bak"},
        {{"--csv", state + "/malvik-host.lock"}, "is the host's file malvik-host.lock"},
        {{"--csv", state + "/retain_buffer_file.bak.refused.3"}, "is the host's file retain_buffer_file.bak.refused.3"},
        {{"--stats", "/nonexistent/dir/stats.json"},
         "cannot write the statistics file /nonexistent/dir/stats.json (through /nonexistent/dir/stats.json.tmp): "
         "No such file"},
        // No output overwrites an input of the run, by any of its names,
        // nor anything that is not a regular file; a FIFO does not block.
        {{"--vcd", (built / "libmalvik.so").string()}, "is the library, an input of this run"},
        {{"--csv", (dir / "lib-link.so").string()}, "is the library, an input of this run"},
        {{"--csv", (dir / "vars-link.txt").string()}, "is the variable list, an input of this run"},
        {{"--stats", MALVIK_HOST_BINARY}, "is the host's program, an input of this run"},
        {{"--stats", "/dev/null"}, "/dev/null: not a regular file"},
        {{"--vcd", (dir / "fifo").string()}, "fifo: not a regular file"},
        {{"--csv", dir.string()}, ": not a regular file"},
        {{"--vars", "/nonexistent/vars.txt"}, "cannot read the variable list"},
        {{"--vars", (dir / "changed-vars.txt").string()},
         "changed-vars.txt does not fit the library: row 13 (RES0.INSTANCE0.VALUE_IN_1) is type code 3, 2 bytes in "
         "the list but type code 12, 2 bytes in the library"},
        {{"--vars", (dir / "fewer-vars.txt").string()}, "fewer-vars.txt does not fit the library: it has 39 rows, the library 40"},
        {{"--phase", "10"}, "--sync-period"},
        {{"--vcd-bool-only", "--csv", (dir / "left.csv").string()}, "--vcd-bool-only requires --vcd"},
        {{"--sync-period", "1e15"}, "expected a period from 1 to 3600000 ms"},
        {{"--no-such-option"}, "--no-such-option"},
    };
    for (const auto &c : cases) {
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--duration", "1"});
        if (std::find(args.begin(), args.end(), "--state-dir") == args.end()) args.insert(args.end(), {"--state-dir", state});
        Result r = run_host(args, dir);
        EXPECT_TRUE(r.exited) << c.args[0] << " ended by a signal:\n" << r.output;
        EXPECT_EQ(r.code, 2) << c.args[0] << "\n" << r.output;
        EXPECT_NE(r.output.find(c.message), std::string::npos) << c.args[0] << " " << c.args.back() << "\n" << r.output;
    }
    // A rejected start leaves no header-only recording behind.
    EXPECT_FALSE(fs::exists(dir / "left.vcd"));
    EXPECT_FALSE(fs::exists(dir / "left.csv"));
    EXPECT_FALSE(fs::exists(dir / "left.json.tmp"));
}

// malvik-host on a pseudo terminal: the live table with its keys, and the
// terminal settings it changes for them, which every way of stopping must
// put back (a second Ctrl-C is forceful but still restores them).
class PtyHost {
public:
    // columns, rows: the terminal's size (0: the pseudo terminal's default).
    explicit PtyHost(const std::vector<std::string> &args, unsigned short columns = 0, unsigned short rows = 0) {
        master_ = posix_openpt(O_RDWR | O_NOCTTY);
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
        std::string slave = ptsname(master_);
        slave_ = open(slave.c_str(), O_RDWR | O_NOCTTY);
        if (columns && rows) {
            winsize ws{};
            ws.ws_col = columns;
            ws.ws_row = rows;
            ioctl(slave_, TIOCSWINSZ, &ws);
        }
        std::vector<std::string> argv_s = command_line(MALVIK_HOST_BINARY, args);
        std::vector<char *> argv = argv_pointers(argv_s);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        for (int fd = 0; fd < 3; ++fd) posix_spawn_file_actions_addopen(&fa, fd, slave.c_str(), O_RDWR, 0);
        if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        reader_ = std::thread([this] {
            char buf[4096];
            while (!done_.load()) {
                pollfd p{master_, POLLIN, 0};
                if (poll(&p, 1, 20) <= 0) continue;
                ssize_t n = read(master_, buf, sizeof buf);
                if (n <= 0) continue;
                std::lock_guard<std::mutex> lock(mutex_);
                output_.append(buf, size_t(n));
            }
        });
    }
    ~PtyHost() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        done_.store(true);
        if (reader_.joinable()) reader_.join();
        if (slave_ >= 0) close(slave_);
        if (master_ >= 0) close(master_);
    }
    bool started() const { return pid_ > 0 && slave_ >= 0; }
    std::string output() {
        std::lock_guard<std::mutex> lock(mutex_);
        return output_;
    }
    bool wait_for(const std::string &text, int timeout_ms = 20000) {
        for (int t = 0; t < timeout_ms; t += 20) {
            if (output().find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    bool echo() const {
        termios t{};
        return tcgetattr(slave_, &t) == 0 && (t.c_lflag & ECHO) && (t.c_lflag & ICANON);
    }
    void key(char c) { ASSERT_EQ(write(master_, &c, 1), 1); }
    void resize(unsigned short columns, unsigned short rows) {
        winsize ws{};
        ws.ws_col = columns;
        ws.ws_row = rows;
        ioctl(slave_, TIOCSWINSZ, &ws);
    }
    void signal(int sig) { kill(pid_, sig); }
    // The exit code, or minus the signal that ended the host.
    int wait() {
        int status = 0;
        for (int t = 0; t < 30000; t += 20) {
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return 999;
    }

private:
    int master_ = -1, slave_ = -1;
    // -1 means that no host was started or that wait() has already collected it.
    pid_t pid_ = -1;
    std::thread reader_;
    std::atomic<bool> done_{false};
    // Guards output_, which the reader thread extends while the test copies it.
    std::mutex mutex_;
    std::string output_;
};

TEST(HostTerminal, LiveTableKeysAndEveryStopRestoreTheTerminal) {
    fs::path dir = scratch();
    const std::vector<std::string> args = {"--state-dir", (dir / "state").string(), "--trace", "IN_1,OUT_1",
                                           "--force", "IN_1=TRUE", "--duration", "60"};
    {
        // u lifts the forces, q stops cleanly.
        PtyHost h(args);
        ASSERT_TRUE(h.started());
        // The line with the keys shows that the table is up. A key sent earlier could arrive
        // before the host has switched the terminal to single keys.
        ASSERT_TRUE(h.wait_for("keys: u lift all forces")) << h.output();
        EXPECT_NE(h.output().find("IN_1"), std::string::npos);
        EXPECT_NE(h.output().find("(forced)"), std::string::npos);
        EXPECT_FALSE(h.echo()) << "keys are read without echo while the table runs";
        h.key('u');
        EXPECT_TRUE(h.wait_for("all forces lifted")) << h.output();
        h.key('q');
        EXPECT_EQ(h.wait(), 0) << h.output();
        // The host has already ended here, so these are the settings it left behind for the next
        // program.
        EXPECT_TRUE(h.echo());
    }
    {
        // Ctrl-C twice: the second one ends the host at once, the terminal
        // settings are put back all the same.
        PtyHost h(args);
        ASSERT_TRUE(h.started());
        ASSERT_TRUE(h.wait_for("keys: u lift all forces")) << h.output();
        h.signal(SIGINT);
        // The short pause keeps the two signals apart. Two equal signals sent while the first is
        // still pending would be delivered as one.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        h.signal(SIGINT);
        int rc = h.wait();
        // Both endings are right: the clean stop may be finished before the second signal takes
        // effect, or that signal ends the host. The restored echo is demanded in either case.
        EXPECT_TRUE(rc == 0 || rc == -SIGINT) << rc << "\n" << h.output();
        EXPECT_TRUE(h.echo());
    }
}

// ---- Recordings that survive, on a real time axis ----------------------

// Every CSV row has all its fields; returns the rows after the header.
std::vector<std::vector<std::string>> complete_csv_rows(const std::string &text, size_t fields) {
    EXPECT_FALSE(text.empty());
    if (!text.empty()) {
        EXPECT_EQ(text.back(), '\n') << "the CSV ends inside a row";
    }
    auto rows = parse_csv(text);
    // The header is checked together with the samples and removed afterwards, so an empty result
    // means that no cycle was recorded.
    for (const auto &row : rows) EXPECT_EQ(row.size(), fields);
    if (!rows.empty()) rows.erase(rows.begin());
    return rows;
}

// vcd2fst reads the file (when GTKWave's converters are installed).
void expect_vcd_reader_accepts(const fs::path &vcd) {
    if (std::string(MALVIK_VCD2FST).empty()) return;
    fs::path fst = vcd;
    fst.replace_extension(".fst");
    Result conv = Child(MALVIK_VCD2FST, {vcd.string(), fst.string()}, vcd.string() + ".log", vcd.string() + ".log")
                      .wait(60);
    EXPECT_TRUE(conv.exited && conv.code == 0) << conv.output;
}

TEST(HostRecording, KilledHostLeavesFilesThatOpenAndLackAtMostTheLastSecond) {
    fs::path dir = scratch();
    Child c({"--state-dir", (dir / "state").string(), "--trace", "PULSE,BLINK,PULSE_TIMER.NOW", "--vcd",
             (dir / "run.vcd").string(), "--csv", (dir / "run.csv").string(), "--view", "none"},
            dir / "output.txt");
    std::this_thread::sleep_for(std::chrono::milliseconds(3000));
    // SIGKILL cannot be caught, so the host gets no chance to finish its files. They hold just
    // what it had already passed on while running.
    c.signal(SIGKILL);
    Result r = c.wait(20);
    ASSERT_FALSE(r.exited);
    Vcd v = parse_vcd(read_text(dir / "run.vcd"));
    EXPECT_TRUE(v.complete) << "the VCD ends inside a line";
    EXPECT_EQ(v.by_name.size(), 3u);
    // Of the 3 s before the kill, one may be missing from the files and half a second is granted
    // for the start, which leaves 1.5 s in nanoseconds.
    EXPECT_GE(v.last_time, 1500000000u) << "more than a second lost";
    expect_vcd_reader_accepts(dir / "run.vcd");
    // Tick, time and the three traced variables make 5 fields.
    auto rows = complete_csv_rows(read_text(dir / "run.csv"), 5);
    ASSERT_FALSE(rows.empty());
    EXPECT_GE(std::stod(rows.back()[1]), 1.5) << "more than a second lost";
}

// A 1 s freeze of the whole process (SIGSTOP, SIGCONT) shows as 1 s: each
// sample sits at its cycle's own time stamp, which PULSE_TIMER.NOW also
// holds. SIGTERM then stops cleanly and the VCD ends at the stop.
TEST(HostRecording, TimeAxisIsEachCyclesTimeStampSoAStallShowsAsItsRealLength) {
    fs::path dir = scratch();
    Child c({"--state-dir", (dir / "state").string(), "--trace", "PULSE_TIMER.NOW", "--vcd",
             (dir / "run.vcd").string(), "--csv", (dir / "run.csv").string(), "--view", "none"},
            dir / "output.txt");
    auto started = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    c.signal(SIGSTOP);
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    c.signal(SIGCONT);
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    c.signal(SIGTERM);
    Result r = c.wait(20);
    double ran_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    ASSERT_TRUE(r.exited && r.code == 0) << r.output;
    EXPECT_NE(r.output.find("interrupted (SIGTERM)"), std::string::npos) << r.output;

    Vcd v = parse_vcd(read_text(dir / "run.vcd"));
    ASSERT_TRUE(v.complete);
    const auto &now = v.by_name["RES0.INSTANCE0.PULSE_TIMER.NOW"].changes;
    ASSERT_GT(now.size(), 50u);
    uint64_t longest = 0;
    // The time axis and the cycle's time stamp agree to the nanosecond. A
    // debug thread that falls a cycle behind (a loaded machine, the stall)
    // only has the newer cycle's stamp and counts back by the period: those
    // samples (a tenth at most, even on a loaded machine) may be off by up
    // to a period.
    size_t estimated = 0;
    for (size_t i = 1; i < now.size(); ++i) {
        double stamp_ns = std::round((std::stod(now[i].second) - std::stod(now[0].second)) * 1e3) * 1e6;
        double off = std::abs(double(now[i].first - now[0].first) - stamp_ns);
        estimated += off != 0;
        EXPECT_LE(off, 21e6) << "change " << i;
        longest = std::max(longest, now[i].first - now[i - 1].first);
    }
    EXPECT_LE(estimated * 10, now.size()) << "of " << now.size() << " changes";
    EXPECT_GE(longest, 950000000u) << "the stall";
    EXPECT_LE(longest, 1400000000u) << "the stall";
    // The closing time stamp: the stop, after the last sample.
    EXPECT_GT(v.last_time, now.back().first);
    EXPECT_GE(double(v.last_time) / 1e9, 2.8);
    EXPECT_LE(double(v.last_time) / 1e9, ran_s + 0.1);

    // The CSV: the same time axis; TIME values keep their milliseconds.
    auto rows = complete_csv_rows(read_text(dir / "run.csv"), 3);
    ASSERT_GT(rows.size(), 50u);
    bool saw_ms = false;
    estimated = 0;
    for (const auto &row : rows) {
        ASSERT_EQ(row[2].size(), row[2].find('.') + 10) << "nine decimals: " << row[2];
        saw_ms |= row[2].substr(row[2].size() - 9, 3) != "000";
        double t = std::stod(row[1]), stamp = std::stod(row[2]) - std::stod(rows[0][2]);
        double off = std::abs(t - std::stod(rows[0][1]) - stamp);
        estimated += off > 1e-6;
        EXPECT_LE(off, 0.021) << "tick " << row[0];
    }
    EXPECT_LE(estimated * 10, rows.size()) << "of " << rows.size() << " rows";
    EXPECT_TRUE(saw_ms) << "TIME values lost their milliseconds";
}

// Sync-locked cycles are stretched: a tick count times 20 ms would show
// 3 s of run as far less.
TEST(HostRecording, SyncLockedCyclesShowAtTheirRealTimes) {
    fs::path dir = scratch();
    Result r = run_host({"--duration", "3", "--state-dir", (dir / "state").string(), "--sync-period", "87",
                         "--calibration", "10", "--trace", "PULSE", "--csv", (dir / "run.csv").string()},
                        dir);
    ASSERT_TRUE(r.exited && r.code == 0) << r.output;
    auto rows = complete_csv_rows(read_text(dir / "run.csv"), 3);
    ASSERT_GT(rows.size(), 10u);
    // The time column must come within 10 percent of the 3 s run, although the number of cycles in
    // it does not match a 20 ms period.
    EXPECT_GE(std::stod(rows.back()[1]), 2.7) << r.output;
    EXPECT_LE(std::stod(rows.back()[1]), 3.3) << r.output;
}

TEST(HostRecording, WriteErrorsExitWith1AndOnlyCompleteFilesAreAnnounced) {
    // A file size limit stands in for a full disk: the CSV (a row per
    // cycle) outgrows it, the VCD of one slow signal does not; the limit
    // makes writes fail and must not kill the host (SIGXFSZ).
    fs::path dir = scratch();
    const fs::path csv = dir / "run.csv";
    if (!fs::exists("/usr/bin/prlimit")) GTEST_SKIP() << "prlimit (util-linux) is missing";
    Child c("/usr/bin/prlimit",
            {"--fsize=2048", MALVIK_HOST_BINARY, "--duration", "5", "--state-dir", (dir / "state").string(), "--trace",
             "PULSE", "--csv", csv.string(), "--vcd", (dir / "run.vcd").string(), "--view", "none", "--no-python"},
            dir / "output.txt", dir / "output.txt");
    Result r = c.wait(60);
    ASSERT_TRUE(r.exited) << r.output;
    EXPECT_EQ(r.code, 1) << r.output;
    EXPECT_NE(r.output.find("writing the CSV file " + csv.string() + " failed: File too large"), std::string::npos)
        << r.output;
    EXPECT_EQ(r.output.find("wrote " + csv.string()), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("wrote " + (dir / "run.vcd").string()), std::string::npos) << r.output;
}

// Closing the terminal or the ssh session (SIGHUP) stops as cleanly as
// Ctrl-C and SIGTERM; a standard output whose reader left (SIGPIPE) does not
// stop the run at all.
TEST(HostSignals, HangupStopsCleanlyAndAClosedStdoutDoesNotEndTheRun) {
    fs::path dir = scratch();
    {
        Child c({"--state-dir", (dir / "state").string(), "--trace", "PULSE,BLINK", "--vcd",
                 (dir / "hup.vcd").string(), "--csv", (dir / "hup.csv").string()},
                dir / "hup.txt");
        std::this_thread::sleep_for(std::chrono::milliseconds(1200));
        c.signal(SIGHUP);
        Result r = c.wait(20);
        // When a signal ended the process, r.code holds its number negated, so the message turns
        // the sign round again.
        ASSERT_TRUE(r.exited) << "signal " << -r.code << "\n" << r.output;
        EXPECT_EQ(r.code, 0) << r.output;
        EXPECT_NE(r.output.find("interrupted (SIGHUP)"), std::string::npos) << r.output;
        EXPECT_NE(r.output.find("wrote " + (dir / "hup.vcd").string()), std::string::npos) << r.output;
        EXPECT_TRUE(parse_vcd(read_text(dir / "hup.vcd")).complete);
        EXPECT_GT(complete_csv_rows(read_text(dir / "hup.csv"), 4).size(), 30u);
    }
    {
        // A second signal ends the host at once; the files still open.
        Child c({"--state-dir", (dir / "state").string(), "--trace", "PULSE,BLINK", "--vcd",
                 (dir / "twice.vcd").string(), "--csv", (dir / "twice.csv").string(), "--view", "none"},
                dir / "twice.txt");
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        c.signal(SIGTERM);
        c.signal(SIGTERM);
        Result r = c.wait(20);
        // The two signals are sent without a pause and may merge into one, which gives a clean
        // stop with code 0. Otherwise the second one ends the host. The files must be complete
        // either way.
        EXPECT_TRUE(!r.exited || r.code == 0) << r.output;
        Vcd v = parse_vcd(read_text(dir / "twice.vcd"));
        EXPECT_TRUE(v.complete);
        EXPECT_EQ(v.by_name.size(), 2u);
        // Called for the checks it makes; the rows themselves are not needed.
        complete_csv_rows(read_text(dir / "twice.csv"), 4);
    }
    // Both of these views write to standard output throughout the run, so they meet the missing
    // reader early. A CSV that reaches 1.8 of the 2 s shows that the host went on.
    for (const char *view : {"lines", "json"}) {
        SCOPED_TRACE(view);
        Child c(MALVIK_HOST_BINARY,
                {"--state-dir", (dir / "state").string(), "--duration", "2", "--view", view, "--trace", "PULSE",
                 "--csv", (dir / "pipe.csv").string()},
                dir / "pipe.txt", dir / "pipe.txt", true);
        Result r = c.wait(30);
        ASSERT_TRUE(r.exited) << "ended by signal " << -r.code << "\n" << r.output;
        EXPECT_EQ(r.code, 0) << r.output;
        auto rows = complete_csv_rows(read_text(dir / "pipe.csv"), 3);
        ASSERT_FALSE(rows.empty());
        EXPECT_GE(std::stod(rows.back()[1]), 1.8) << "the recording ran to the end";
    }
}

// Logic analyser software reads only 1-bit signals: --vcd-bool-only leaves
// the others out, and sigrok-cli (when installed) reads every change.
TEST(HostRecording, BoolOnlyVcdIsReadBySigrok) {
    fs::path dir = scratch();
    // Two EN and two ENO (of the timer and of the edge detector): each
    // channel gets a name of its own.
    Result r = run_host({"--duration", "2.5", "--state-dir", (dir / "state").string(), "--trace",
                         "PULSE,BLINK,VALUE_IN_1,PULSE_TIMER.ET,PULSE_TIMER.EN,START_EDGE.EN,PULSE_TIMER.ENO,"
                         "START_EDGE.ENO",
                         "--vcd", (dir / "run.vcd").string(), "--vcd-bool-only", "--view", "none"},
                        dir);
    ASSERT_TRUE(r.exited && r.code == 0) << r.output;
    EXPECT_NE(r.output.find("2 other traced variables left out"), std::string::npos) << r.output;
    Vcd ours = parse_vcd(read_text(dir / "run.vcd"));
    ASSERT_TRUE(ours.complete);
    EXPECT_EQ(ours.timescale, "1us");
    ASSERT_EQ(ours.by_name.size(), 6u);
    for (const char *name : {"PULSE", "BLINK", "PULSE_TIMER.EN", "START_EDGE.EN", "PULSE_TIMER.ENO", "START_EDGE.ENO"})
        EXPECT_EQ(ours.by_name.count(name), 1u) << name;
    const auto &pulse = ours.by_name["PULSE"].changes;
    size_t rises = std::count_if(pulse.begin(), pulse.end(), [](const auto &c) { return c.second == "1"; });
    ASSERT_GE(rises, 3u);
    if (std::string(MALVIK_SIGROK_CLI).empty()) GTEST_SKIP() << "sigrok-cli not installed";
    Result conv = Child(MALVIK_SIGROK_CLI, {"-I", "vcd", "-i", (dir / "run.vcd").string(), "-O", "vcd", "-o",
                                            (dir / "sigrok.vcd").string()},
                        dir / "sigrok.txt", dir / "sigrok.txt")
                      .wait(60);
    ASSERT_TRUE(conv.exited && conv.code == 0) << conv.output;
    // sigrok writes its own VCD: one 1-bit channel per signal, by our names.
    std::string back = read_text(dir / "sigrok.vcd");
    Vcd theirs = parse_vcd(back);
    EXPECT_EQ(theirs.by_name.size(), 6u) << back.substr(0, 800);
    for (const char *name : {"PULSE_TIMER.EN", "START_EDGE.EN", "PULSE_TIMER.ENO", "START_EDGE.ENO"})
        EXPECT_EQ(theirs.by_name.count(std::string("libsigrok.") + name), 1u) << name << "\n" << back.substr(0, 800);
    const Signal *sig = nullptr;
    for (const auto &[name, s] : theirs.by_name)
        if (name.size() >= 6 && name.compare(name.size() - 6, 6, ".PULSE") == 0) sig = &s;
    ASSERT_NE(sig, nullptr) << back.substr(0, 600);
    size_t their_rises = std::count_if(sig->changes.begin(), sig->changes.end(),
                                       [](const auto &c) { return c.second == "1"; });
    EXPECT_EQ(their_rises, rises) << back.substr(0, 600);
}

// JSON for scripts: every line of --view json is one object, in tick order,
// with the cycle's time and every traced value; vars --json is the table.
TEST(HostJson, ViewJsonLinesAndVarsJsonParse) {
    fs::path dir = scratch();
    // Standard output and standard error go to different files, so r.output holds nothing but the
    // JSON lines.
    Child c(MALVIK_HOST_BINARY,
            {"--duration", "1.5", "--state-dir", (dir / "state").string(), "--view", "json", "--trace",
             "PULSE,VALUE_IN_1,PULSE_TIMER.ET", "--force", "VALUE_IN_1=513"},
            dir / "out.jsonl", dir / "err.txt");
    Result r = c.wait(30);
    ASSERT_TRUE(r.exited && r.code == 0) << read_text(dir / "err.txt");
    EXPECT_NE(read_text(dir / "err.txt").find("malvik-host: stopped"), std::string::npos) << "messages on stderr";
    std::istringstream lines(r.output);
    std::string line;
    size_t n = 0;
    uint64_t last_tick = 0;
    double last_time = 0;
    while (std::getline(lines, line)) {
        // The last argument turns exceptions off: a broken line gives a discarded value, and the
        // assertion can then print the line.
        nlohmann::json o = nlohmann::json::parse(line, nullptr, false);
        ASSERT_FALSE(o.is_discarded()) << "line " << n << ": " << line;
        ASSERT_TRUE(o.is_object());
        uint64_t tick = o.at("tick").get<uint64_t>();
        double t = o.at("time").get<double>();
        // The cycle's stamp has 1 ms resolution: printed as such, not as
        // the neighbouring double (1798087510.6019998).
        size_t at = line.find("\"time\":") + 7, end = line.find(',', at), dot = line.find('.', at);
        // The printed text is checked because parsing would hide superfluous digits.
        // 1798087510.602 has 3 characters between point and comma and passes. A time without a
        // point passes as well, since the search then finds a later one or none.
        EXPECT_TRUE(dot > end || end - dot - 1 <= 3) << line;
        // Ticks must rise strictly but may skip cycles. As last_tick starts at 0, the first line
        // has to show tick 1 or later.
        EXPECT_GT(tick, last_tick);
        EXPECT_GE(t, last_time);
        EXPECT_GT(t, 1.6e9) << "seconds since 1970";
        const auto &v = o.at("values");
        ASSERT_EQ(v.size(), 3u) << line;
        EXPECT_TRUE(v.at("RES0.INSTANCE0.PULSE").is_boolean());
        EXPECT_TRUE(v.at("RES0.INSTANCE0.PULSE_TIMER.ET").is_number());
        // The first sample may come from a cycle that ran before the force took effect.
        if (n > 0) {
            EXPECT_EQ(v.at("RES0.INSTANCE0.VALUE_IN_1"), 513);
        }
        last_tick = tick;
        last_time = t;
        ++n;
    }
    EXPECT_GT(n, 40u) << "one line per sample";

    Result vars = run_host({"vars", "--json"}, dir);
    ASSERT_TRUE(vars.exited && vars.code == 0) << vars.output;
    nlohmann::json table = nlohmann::json::parse(vars.output, nullptr, false);
    ASSERT_TRUE(table.is_array()) << vars.output;
    ASSERT_EQ(table.size(), 40u);
    EXPECT_EQ(table[27].at("name"), "RES0.INSTANCE0.PULSE_TIMER.ET");
    EXPECT_EQ(table[27].at("type"), "TIME");
    EXPECT_EQ(table[27].at("size"), 8);
    EXPECT_EQ(table[27].at("row"), 27);
    // Row 36, the one right after START_EDGE.Q, must be marked as retained.
    EXPECT_EQ(table[36].at("retain"), true);
    EXPECT_EQ(table[8].at("direction"), "input");

    // A table that could not be written whole (standard output on a full
    // disk) is an error, not exit 0.
    for (const char *args : {"vars", "vars --json", "vars --modbus"}) {
        // The shell takes the argument after the script as $0, so the program's path needs no
        // escaping. With exec the host replaces the shell, and the exit code is the host's own.
        Result cut = Child("/bin/sh", {"-c", std::string("exec \"$0\" ") + args + " >/dev/full", MALVIK_HOST_BINARY},
                           dir / "cut.txt", dir / "cut.txt")
                         .wait(30);
        EXPECT_TRUE(cut.exited && cut.code == 1) << args << ": " << cut.code << " " << cut.output;
        EXPECT_NE(cut.output.find("writing the list to standard output failed: No space left on device"),
                  std::string::npos)
            << args << ": " << cut.output;
    }
}

// One host per state directory: a second one exits with code 1 naming the
// first one's PID and touches nothing; the lock goes with a killed host.
TEST(HostStateDir, SecondHostOnOneDirectoryIsRefusedUntilTheFirstEnds) {
    fs::path dir = scratch();
    const std::string state = (dir / "state").string();
    Child first({"--state-dir", state, "--view", "lines", "--trace", "PULSE"}, dir / "first.txt");
    // Waits up to 10 s for the first host to report its tracing, so that it holds the directory
    // before the second one tries.
    for (int i = 0; i < 500 && read_text(dir / "first.txt").find("tracing") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    Result second = run_host({"--state-dir", state, "--duration", "1", "--vcd", (dir / "second.vcd").string()}, dir);
    ASSERT_TRUE(second.exited);
    EXPECT_EQ(second.code, 1) << second.output;
    EXPECT_NE(second.output.find("state directory " + state + " is in use by malvik-host PID " +
                                 std::to_string(first.pid())),
              std::string::npos)
        << second.output;
    EXPECT_FALSE(fs::exists(dir / "second.vcd")) << "a refused host records nothing";
    // A killed process runs no clean-up code, so the lock has to be one that vanishes with the
    // process.
    first.signal(SIGKILL);
    // Collects the dead process first, so the third host does not start while the first is still
    // ending.
    first.wait(20);
    Result third = run_host({"--state-dir", state, "--duration", "0.5", "--view", "none"}, dir);
    EXPECT_TRUE(third.exited && third.code == 0) << "the lock went with the killed host\n" << third.output;
}

// Service mode, with a small listener in the place of the service manager
// (NOTIFY_SOCKET, an abstract socket): READY=1 once the PLC cycles,
// WATCHDOG=1 at half the asked interval, STOPPING=1 on SIGTERM, then exit
// code 0; messages on stderr as journal lines with priorities.
TEST(HostService, NotifiesReadyPetsTheWatchdogAndStopsOnSigterm) {
    if (std::string(MALVIK_HOST_SYSTEMD_NOTIFY) != "1") GTEST_SKIP() << "built without libsystemd";
    fs::path dir = scratch();
    int sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The process number makes the name unique, so test programs running side by side do not
    // receive each other's messages.
    std::string name = "malvik-host-test-notify-" + std::to_string(getpid());
    std::memcpy(addr.sun_path + 1, name.data(), name.size());  // abstract: leading NUL
    // For an abstract address every byte within the given length belongs to the name, zeros
    // included. The length must therefore end with the name; the full size of addr would bind a
    // different one.
    ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr *>(&addr), socklen_t(offsetof(sockaddr_un, sun_path) + 1 + name.size())),
              0);
    struct Message {
        double at_s;
        std::string text;
    };
    std::vector<Message> messages;
    std::mutex mutex;
    std::atomic<bool> done{false};
    auto t0 = std::chrono::steady_clock::now();
    // The socket is bound and the thread started before the host, so the first message cannot be
    // missed.
    std::thread listener([&] {
        char buf[4096];
        while (!done.load()) {
            pollfd p{sock, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0) continue;
            ssize_t n = recv(sock, buf, sizeof buf, 0);
            if (n <= 0) continue;
            std::lock_guard<std::mutex> lock(mutex);
            messages.push_back(
                {std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), std::string(buf, size_t(n))});
        }
    });
    // Counts the messages that contain the text and arrived at or after from_s, in seconds since
    // t0. The lock is needed because the listener may be adding one at the same time.
    auto count = [&](const std::string &what, double from_s = 0) {
        std::lock_guard<std::mutex> lock(mutex);
        return std::count_if(messages.begin(), messages.end(), [&](const Message &m) {
            return m.at_s >= from_s && m.text.find(what) != std::string::npos;
        });
    };
    {
        // The @ stands for the leading zero byte of the abstract name. 400000 microseconds are a
        // watchdog interval of 0.4 s, half of which is 0.2 s.
        Child c(MALVIK_HOST_BINARY, {"--service", "--state-dir", (dir / "state").string()}, dir / "out.txt",
                dir / "err.txt", false, {"NOTIFY_SOCKET=@" + name, "WATCHDOG_USEC=400000"});
        for (int i = 0; i < 500 && count("READY=1") == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(count("READY=1"), 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        double now_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        // The last 1.2 s hold about six messages at 0.2 s each; four are demanded, so a late one
        // does no harm.
        EXPECT_GE(count("WATCHDOG=1", now_s - 1.2), 4) << "a pet every 0.2 s";
        c.signal(SIGTERM);
        Result r = c.wait(20);
        EXPECT_TRUE(r.exited && r.code == 0) << read_text(dir / "err.txt");
    }
    done.store(true);
    // The thread still uses the socket, so it must have ended before the socket is closed.
    listener.join();
    close(sock);
    EXPECT_EQ(count("STOPPING=1"), 1);
    std::string err = read_text(dir / "err.txt");
    // The number in front is the syslog priority: 6 is information, 4 a warning.
    EXPECT_NE(err.find("<6>state directory "), std::string::npos) << err;
    EXPECT_NE(err.find("<4>log L1 #0"), std::string::npos) << "the retain warning as a warning\n" << err;
    EXPECT_NE(err.find("<6>interrupted (SIGTERM), stopped"), std::string::npos) << err;
    EXPECT_EQ(read_text(dir / "out.txt"), "") << "no live view in service mode";
}

// A narrow, low terminal: no line of the redrawn table may wrap and the
// table must fit the screen, or moving back to its top leaves stale lines.
// A terminal that shrinks and grows again rewraps the old frame: the next
// frame clears the screen and is drawn whole, not over a part of the old one.
TEST(HostTerminal, ASizeChangeRedrawsTheWholeFrame) {
    fs::path dir = scratch();
    PtyHost h({"--state-dir", (dir / "state").string(), "--duration", "60", "--no-python"}, 100, 40);
    ASSERT_TRUE(h.started());
    ASSERT_TRUE(h.wait_for("cycles/s")) << h.output();
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_EQ(h.output().find("\x1b[2J"), std::string::npos) << "no clearing while the size stays";
    h.resize(50, 20);
    ASSERT_TRUE(h.wait_for("\x1b[H\x1b[2J")) << "the shrink redraws the whole frame";
    size_t cleared = h.output().rfind("\x1b[2J");
    h.resize(100, 40);
    for (int t = 0; t < 5000 && h.output().rfind("\x1b[2J") == cleared; t += 20)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_NE(h.output().rfind("\x1b[2J"), cleared) << "and so does the growth";
    h.key('q');
    EXPECT_EQ(h.wait(), 0) << h.output();
}

// A narrow, low terminal: no line of the redrawn table may wrap and the
// table must fit the screen, or moving back to its top leaves stale lines.
TEST(HostTerminal, LiveTableFitsANarrowTerminal) {
    fs::path dir = scratch();
    const unsigned short columns = 30, rows = 12;
    // Nothing is chosen with --trace, so all 40 variables would be shown, far more than the 12
    // rows of this terminal can hold.
    PtyHost h({"--state-dir", (dir / "state").string(), "--duration", "1.5"}, columns, rows);
    ASSERT_TRUE(h.started());
    EXPECT_EQ(h.wait(), 0) << h.output();
    // The host's last output may still be in the terminal. The reader looks for it at least every
    // 20 ms, so this pause lets it catch up.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const std::string out = h.output();
    // Frame lines end with erase-to-end-of-line; a frame starts with a move
    // up over the previous one, and any other line ends it.
    size_t frame_lines = 0, frames = 0, max_frame = 0;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        // The terminal turns each newline into carriage return and newline, which leaves the
        // return at the end of the line.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        size_t move = line.find('F');
        // Moving up is written as escape, bracket, a number and F. The limit of 8 accepts an F
        // within that short sequence at the start, not one in later text such as FALSE.
        if (line.rfind("\x1b[", 0) == 0 && move != std::string::npos && move < 8) {
            max_frame = std::max(max_frame, frame_lines);
            frame_lines = 0;
            ++frames;
            line = line.substr(move + 1);
            // Erasing down to the end of the screen is a sequence of three characters that takes
            // no room, so it is removed before the width is counted.
            if (line.rfind("\x1b[J", 0) == 0) line = line.substr(3);
        }
        // A line without the closing erase sequence does not belong to the table. It ends the
        // current frame, and its own width is not checked.
        if (line.size() < 3 || line.compare(line.size() - 3, 3, "\x1b[K") != 0) {
            max_frame = std::max(max_frame, frame_lines);
            frame_lines = 0;
            continue;
        }
        line.resize(line.size() - 3);
        size_t visible = 0;
        // Counts characters and not bytes: in UTF-8 the continuation bytes have 10 as their top
        // bits and are left out, so a character of two bytes counts once.
        for (unsigned char c : line) visible += (c & 0xC0) != 0x80;
        EXPECT_LT(visible, columns) << "a frame line wraps: '" << line << "'";
        ++frame_lines;
    }
    // No further move follows the last frame, so its height has not been compared yet.
    max_frame = std::max(max_frame, frame_lines);
    EXPECT_GE(frames, 3u) << out;
    // The cursor rests on the line below the table, so a 12-row terminal can take at most 11
    // lines. One more would scroll the screen, and the move up would miss the top.
    EXPECT_LT(max_frame, size_t(rows)) << "the frame is higher than the terminal";
    EXPECT_NE(out.find(" more"), std::string::npos) << "40 variables do not fit: the rest is counted";
}

// Started as a background job of an interactive shell (a process group of
// its own beside the terminal's foreground one, TOSTOP set, as `stty tostop`
// does), the host runs to its end: it takes no keyboard, draws no frame and
// is never stopped by the terminal's job control, nor by Ctrl-Z's SIGTSTP.
TEST(HostTerminal, BackgroundJobIsNeverStoppedByTheTerminal) {
    fs::path dir = scratch();
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const std::string slave = ptsname(master);
    std::vector<std::string> argv_s = command_line(
        MALVIK_HOST_BINARY, {"--state-dir", (dir / "state").string(), "--duration", "2", "--no-python"});
    std::vector<char *> argv = argv_pointers(argv_s);
    pid_t shell = fork();
    ASSERT_GE(shell, 0);
    if (shell == 0) {
        // The "shell": a session of its own whose controlling terminal is
        // the pseudo terminal, itself in the foreground.
        setsid();
        int fd = open(slave.c_str(), O_RDWR);
        if (fd < 0 || ioctl(fd, TIOCSCTTY, 0) != 0) _exit(90);
        termios t{};
        tcgetattr(fd, &t);
        t.c_lflag |= TOSTOP;
        tcsetattr(fd, TCSANOW, &t);
        pid_t job = fork();
        if (job == 0) {
            setpgid(0, 0);
            dup2(fd, 0);
            dup2(fd, 1);
            dup2(fd, 2);
            execv(argv[0], argv.data());
            _exit(91);
        }
        setpgid(job, job);
        usleep(500000);
        kill(job, SIGTSTP);  // Ctrl-Z as it reaches a job
        int status = 0;
        while (waitpid(job, &status, WUNTRACED) < 0) {
        }
        if (WIFSTOPPED(status)) {
            kill(job, SIGKILL);
            waitpid(job, nullptr, 0);
            _exit(100 + WSTOPSIG(status));
        }
        _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 99);
    }
    std::string out;
    int status = 0;
    bool ended = false;
    for (int t = 0; t < 30000 && !ended; t += 20) {
        pollfd p{master, POLLIN, 0};
        char buf[4096];
        while (poll(&p, 1, 0) > 0 && (p.revents & POLLIN)) {
            ssize_t n = read(master, buf, sizeof buf);
            if (n <= 0) break;
            out.append(buf, size_t(n));
        }
        ended = waitpid(shell, &status, WNOHANG) == shell;
        if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!ended) {
        kill(shell, SIGKILL);
        waitpid(shell, &status, 0);
    }
    close(master);
    ASSERT_TRUE(ended && WIFEXITED(status)) << out;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "exit 100 + N: stopped by signal N\n" << out;
    EXPECT_NE(out.find("stopped after 2."), std::string::npos) << out;
    EXPECT_EQ(out.find("keys:"), std::string::npos) << "a background job takes no keys\n" << out;
    EXPECT_EQ(out.find("\x1b["), std::string::npos) << "a background job draws no frame\n" << out;
}

// An application without Python blocks never starts the interpreter, so a
// sitecustomize.py on a PYTHONPATH the host inherits never runs.
TEST(HostRun, WithoutPythonRequestsTheInterpreterNeverStarts) {
    fs::path dir = scratch();
    fs::create_directories(dir / "py");
    const fs::path marker = dir / "planted-code-ran";
    std::ofstream(dir / "py" / "sitecustomize.py") << "open(" << marker << ", 'w').close()\n";
    Child c(MALVIK_HOST_BINARY, {"--state-dir", (dir / "state").string(), "--duration", "1", "--view", "none"},
            dir / "output.txt", dir / "output.txt", false, {"PYTHONPATH=" + (dir / "py").string()});
    Result r = c.wait(30);
    ASSERT_TRUE(r.exited && r.code == 0) << r.output;
    EXPECT_NE(r.output.find("Python thread serves"), std::string::npos) << r.output;
    EXPECT_FALSE(fs::exists(marker)) << r.output;
}

}  // namespace
