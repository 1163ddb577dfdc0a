// Unit tests of the host's own logic: IEC literal parsing and value text,
// sample decoding, name resolution against a variable list, the SHA-256
// identity, the VCD writer's output, the command line and the sync
// thread's calibration count.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>
#include <fstream>
#include <sstream>

#include <unistd.h>

#include "cli.h"
#include "plc/codec.h"
#include "plc/cycle_stats.h"
#include "service/digest.h"
#include "record/recorder.h"
#include "service/service.h"
#include "plc/sync_thread.h"
#include "plc/varlist.h"

namespace {

using host::Kind;
using host::TypeInfo;

// The second member is the cell size in bytes that parse_literal fills, as the 2-byte WORD and
// 8-byte TIME cases below show.
const TypeInfo kBool{Kind::Bool, 1};
const TypeInfo kSint{Kind::Int, 1};
const TypeInfo kWord{Kind::UInt, 2};
const TypeInfo kTime{Kind::Time, 8};
// A cell of 127 bytes is one length byte and up to 126 characters.
const TypeInfo kString{Kind::String, 127};

// Uses EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value.
// After a failed parse the caller still gets whatever bytes were written, so its own comparison
// may fail as well.
std::vector<uint8_t> parse_ok(const TypeInfo &t, const std::string &text) {
    std::vector<uint8_t> bytes;
    std::string error;
    EXPECT_TRUE(host::parse_literal(t, text, &bytes, &error)) << text << ": " << error;
    return bytes;
}

// Does not swap anything: the caller lists the bytes as they lie in memory, low byte first. The
// ints are narrowed to one byte each, which lets the tables write 0x80 without casts.
std::vector<uint8_t> le(std::initializer_list<int> b) { return std::vector<uint8_t>(b.begin(), b.end()); }

// Builds a TIME cell, seconds in the first four bytes and nanoseconds in the next four, both
// signed. The memcpy takes the machine's own byte order.
std::vector<uint8_t> time_bytes(int32_t sec, int32_t nsec) {
    std::vector<uint8_t> b(8);
    std::memcpy(b.data(), &sec, 4);
    std::memcpy(b.data() + 4, &nsec, 4);
    return b;
}

TEST(Literal, AcceptedFormsGiveTheCellBytes) {
    struct Case {
        TypeInfo type;
        const char *text;
        std::vector<uint8_t> bytes;
    };
    // Worked values: 16#1234 is stored as 34 12; 8#777 is 511, or 0x01FF, so FF 01; 1_000 is
    // 0x03E8, so E8 03. 1m30s250ms folds into 90 s and 250000000 ns. In T#-2s500ms the sign covers
    // the whole literal, so both halves are negative and the value is -2.5 s.
    const Case cases[] = {
        {kBool, "TRUE", le({1})},
        {kBool, "false", le({0})},
        {kBool, "BOOL#1", le({1})},
        {kSint, "-128", le({0x80})},
        {kSint, "127", le({0x7F})},
        {kSint, "SINT#-1", le({0xFF})},
        {kWord, "65535", le({0xFF, 0xFF})},
        {kWord, "16#1234", le({0x34, 0x12})},
        {kWord, "2#1010_1010", le({0xAA, 0x00})},
        {kWord, "WORD#8#777", le({0xFF, 0x01})},
        {kWord, "1_000", le({0xE8, 0x03})},
        {kTime, "T#500ms", time_bytes(0, 500000000)},
        {kTime, "TIME#1m30s250ms", time_bytes(90, 250000000)},
        {kTime, "t#1.5s", time_bytes(1, 500000000)},
        {kTime, "T#-2s500ms", time_bytes(-2, -500000000)},
        {kTime, "T#0s", time_bytes(0, 0)},
    };
    for (const auto &c : cases) EXPECT_EQ(parse_ok(c.type, c.text), c.bytes) << c.text;
}

// Each message is a fragment that must occur somewhere in the error, so the wording around it may
// change without breaking the test.
TEST(Literal, RejectsMalformedAndOutOfRangeValues) {
    struct Case {
        TypeInfo type;
        std::string text;
        const char *message;
    };
    // The numeric limits are tried one step outside the range: 128 and -129 for SINT, 65536 and -1
    // for WORD. The 127-character string is one more than the cell can hold beside its length
    // byte. A single underscore between digits is accepted above, a double one is not.
    const Case cases[] = {
        {kBool, "MAYBE", "TRUE or FALSE"},
        {kBool, "2", "TRUE or FALSE"},
        {kSint, "128", "range -128..127"},
        {kSint, "-129", "range -128..127"},
        {kWord, "65536", "range 0..65535"},
        {kWord, "-1", "range 0..65535"},
        {kWord, "12abc", "not an integer"},
        {kWord, "16#", "not an integer"},
        {kWord, "1__0", "not an integer"},
        {kWord, "3#12", "not an integer"},
        {kWord, "99999999999999999999999", "not an integer"},
        {kTime, "500ms", "TIME literal"},
        {kTime, "T#5xs", "TIME literal"},
        {kTime, "T#", "TIME literal"},
        {kTime, "T#99999999999s", "TIME literal"},
        {kString, "text", "quotes"},
        {kString, "'" + std::string(127, 'x') + "'", "at most 126"},
        {kString, "'bad $Q escape'", "unknown escape"},
        {TypeInfo{Kind::Raw, 4}, "1", "cannot be forced"},
    };
    for (const auto &c : cases) {
        // Fresh outputs for each case, so a message left by an earlier row cannot satisfy the
        // search below.
        std::vector<uint8_t> bytes;
        std::string error;
        EXPECT_FALSE(host::parse_literal(c.type, c.text, &bytes, &error)) << c.text;
        EXPECT_NE(error.find(c.message), std::string::npos) << c.text << " gave: " << error;
    }
}

// A parsed string covers the whole 127-byte cell however short the text is. The length byte counts
// characters after the escapes are resolved: $' and $N become one character each, which makes 9
// here.
TEST(Literal, StringTakesTheFullCellWithLengthByte) {
    auto b = parse_ok(kString, "'it$'s $N ok'");
    ASSERT_EQ(b.size(), 127u);
    EXPECT_EQ(b[0], 9);
    // Compares ten characters, one past the text, to see that a zero follows it. The explicit
    // length is needed because a std::string built from the bare literal would stop at that zero.
    EXPECT_EQ(std::string(reinterpret_cast<char *>(b.data() + 1), 10), std::string("it's \n ok\0", 10));
    // 126 characters is the longest text that fits, the counterpart of the rejected 127 above.
    EXPECT_EQ(parse_ok(kString, "'" + std::string(126, 'y') + "'")[0], 126);
    // Between double quotes the dollar sign is an ordinary character, so the length is 5 + 1 + 1 +
    // 1 + 4 = 12.
    EXPECT_EQ(parse_ok(kString, "\"plain $ text\"")[0], 12);
}

TEST(Sample, DecodesPackedValuesInRowOrderWithShortStrings) {
    // BOOL, WORD, TIME, STRING of length 3, SINT: 1 + 2 + 8 + 4 + 1 bytes.
    std::vector<uint8_t> s = time_bytes(1, 20000000);
    const uint8_t head[] = {1, 0x34, 0x12};
    const uint8_t tail[] = {3, 'a', 'b', 'c', 0xFE};
    // The TIME bytes were made first, so the BOOL and the WORD are put in front of them and the
    // rest is appended. The finished sample is 16 bytes.
    s.insert(s.begin(), std::begin(head), std::end(head));
    for (uint8_t b : tail) s.push_back(b);
    const TypeInfo types[] = {kBool, kWord, kTime, kString, kSint};
    const char *texts[] = {"TRUE", "4660", "T#1s20ms", "'abc'", "-2"};
    // Values lie back to back without padding, so the start of each one is the sum of the sizes
    // returned before it: 0, 1, 3, 11 and 15.
    size_t at = 0;
    for (size_t i = 0; i < 5; ++i) {
        host::Value v;
        // Returns the number of bytes used, or 0 when the value does not fit in what is left. The
        // STRING uses 4 bytes here, not the 127 of its type, because a sample carries just the
        // length byte and the characters.
        size_t n = host::decode_value(types[i], s.data() + at, s.size() - at, &v);
        // Stops the test on 0, since every later value would be read from the wrong offset.
        ASSERT_GT(n, 0u) << i;
        EXPECT_EQ(host::format_value(types[i], v), texts[i]);
        at += n;
    }
    EXPECT_EQ(at, s.size());
    host::Value v;
    // A TIME needs 8 bytes and is offered 7.
    EXPECT_EQ(host::decode_value(kTime, s.data(), 7, &v), 0u) << "short sample";
    const uint8_t long_len[] = {10, 'x'};
    // The length byte announces 10 characters but one byte follows, so the decoder must refuse it
    // and not read past the end.
    EXPECT_EQ(host::decode_value(kString, long_len, 2, &v), 0u) << "length byte beyond the sample";
}

// 3723 s is 1h 2m 3s, and 4000500 ns is 4 ms and 500 ns. The microsecond part is zero and is left
// out of the text. A negative time has both fields negative but is printed with one minus sign in
// front.
TEST(Sample, TimeTextAndSeconds) {
    host::Value v;
    v.sec = 3723;
    v.nsec = 4000500;
    EXPECT_EQ(host::format_value(kTime, v), "T#1h2m3s4ms500ns");
    EXPECT_DOUBLE_EQ(host::value_as_number(kTime, v), 3723.0040005);
    v.sec = -1;
    v.nsec = -500000000;
    EXPECT_EQ(host::format_value(kTime, v), "T#-1s500ms");
}

// Loads a small variable list from a real file before each test. The rows are chosen to collide:
// IN_1 is the tail of VALUE_IN_1, and ENO occurs under two different blocks.
class Names : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes that run at the same time from sharing the file.
        path_ = std::filesystem::temp_directory_path() / ("malvik-host-vars-" + std::to_string(::getpid()) + ".txt");
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before load_varlist opens it.
        std::ofstream(path_) << "# comment\n"
                                "0\tRES0.INSTANCE0.OUT_1\t15\t1\tBOOL\n"
                                "1\tRES0.INSTANCE0.IN_1\t15\t1\tBOOL\n"
                                "2\tRES0.INSTANCE0.VALUE_IN_1\t12\t2\tWORD\n"
                                "3\tRES0.INSTANCE0.PULSE_TIMER.ENO\t15\t1\tBOOL\n"
                                "4\tRES0.INSTANCE0.PULSE_TIMER.ET\t10\t8\tTIME\n"
                                "5\tRES0.INSTANCE0.START_EDGE.ENO\t15\t1\tBOOL\n";
        std::string error;
        // A fatal failure in SetUp makes gtest skip the test body, so no test runs on a list that
        // failed to load.
        ASSERT_TRUE(host::load_varlist(path_.string(), &list_, &error)) << error;
    }
    void TearDown() override { std::filesystem::remove(path_); }
    std::filesystem::path path_;
    host::VarList list_;
};

// The result is the row number of the variable. A name may be the full path or any trailing part
// of it that begins right after a dot, and case does not matter.
TEST_F(Names, FullNamesAndDottedSuffixesInAnyCase) {
    std::string error;
    EXPECT_EQ(host::resolve_name(list_, "RES0.INSTANCE0.OUT_1", &error), 0);
    // IN_1 is also a raw suffix of VALUE_IN_1; only the part after a dot counts.
    EXPECT_EQ(host::resolve_name(list_, "IN_1", &error), 1) << error;
    EXPECT_EQ(host::resolve_name(list_, "value_in_1", &error), 2);
    EXPECT_EQ(host::resolve_name(list_, "PULSE_TIMER.ET", &error), 4);
    // One more path component is enough to tell this ENO from the one under START_EDGE.
    EXPECT_EQ(host::resolve_name(list_, "INSTANCE0.PULSE_TIMER.ENO", &error), 3);
    EXPECT_EQ(list_.vars[4].type.kind, Kind::Time);
}

// A name that cannot be resolved gives -1, and the error must help the user: it lists the
// candidates when there are several and proposes a close name when there are none.
TEST_F(Names, AmbiguousAndUnknownNamesExplainThemselves) {
    std::string error;
    EXPECT_EQ(host::resolve_name(list_, "ENO", &error), -1);
    EXPECT_NE(error.find("ambiguous"), std::string::npos);
    EXPECT_NE(error.find("PULSE_TIMER.ENO"), std::string::npos);
    EXPECT_NE(error.find("START_EDGE.ENO"), std::string::npos);

    // IN_2 differs from IN_1 by one character, near enough for a suggestion.
    EXPECT_EQ(host::resolve_name(list_, "IN_2", &error), -1);
    EXPECT_NE(error.find("did you mean IN_1"), std::string::npos) << error;
    EXPECT_EQ(host::resolve_name(list_, "PULSE_TIMER.EX", &error), -1);
    EXPECT_NE(error.find("PULSE_TIMER.ET"), std::string::npos) << error;
    EXPECT_EQ(host::resolve_name(list_, "UT_1", &error), -1) << "a suffix must start after a dot";
    // The same error string is used throughout, so the check below also needs each call to replace
    // the old text; the earlier "did you mean" would otherwise still be there.
    EXPECT_EQ(host::resolve_name(list_, "QQQQQQQQQQQQQQQQQQQQ", &error), -1);
    EXPECT_EQ(error.find("did you mean"), std::string::npos) << "no far-fetched suggestions: " << error;
    // A huge name (a map file's 2 MiB word) is answered at once and shown cut.
    EXPECT_EQ(host::resolve_name(list_, std::string(2 << 20, 'Q'), &error), -1);
    // The name is 2097152 characters long, so the message can stay under 200 only if it shows a
    // shortened form.
    EXPECT_LT(error.size(), 200u);
}

// Seven columns carry direction and retain, five columns are the older form without them. Both
// must load.
TEST(VarListFile, DirectionAndRetainColumnsAndTheOlderForm) {
    auto path = std::filesystem::temp_directory_path() / ("malvik-host-dir-" + std::to_string(::getpid()) + ".txt");
    // The last row ends in CR LF on purpose: its retain column must still be read as 1, without
    // the carriage return.
    std::ofstream(path) << "# row\tname\ttype_code\tvalue_size\ttype_name\tdirection\tretain\n"
                           "0\tRES0.INSTANCE0.OUT_1\t15\t1\tBOOL\toutput\t0\n"
                           "1\tRES0.INSTANCE0.IN_1\t15\t1\tBOOL\tinput\t0\n"
                           "2\tRES0.INSTANCE0.START_EDGE.CLK_LAST\t15\t1\tBOOL\tinternal\t1\r\n";
    host::VarList list;
    std::string error;
    ASSERT_TRUE(host::load_varlist(path.string(), &list, &error)) << error;
    EXPECT_TRUE(list.has_direction);
    ASSERT_EQ(list.vars.size(), 3u);
    EXPECT_EQ(list.vars[0].direction, host::Direction::Output);
    EXPECT_EQ(list.vars[1].direction, host::Direction::Input);
    EXPECT_EQ(list.vars[2].direction, host::Direction::Internal);
    EXPECT_EQ(list.vars[2].type_name, "BOOL");
    EXPECT_FALSE(list.vars[0].retained);
    EXPECT_TRUE(list.vars[2].retained);

    // Opening the stream again truncates the file. The same list object is loaded a second time,
    // so the loader has to clear what the first load left, above all has_direction and the
    // retained flags.
    std::ofstream(path) << "0\tRES0.INSTANCE0.IN_1\t15\t1\tBOOL\n";
    ASSERT_TRUE(host::load_varlist(path.string(), &list, &error)) << error;
    EXPECT_FALSE(list.has_direction);
    // Without the column a variable counts as Internal and not retained.
    EXPECT_EQ(list.vars[0].direction, host::Direction::Internal);
    EXPECT_FALSE(list.vars[0].retained);
    std::filesystem::remove(path);
}

TEST(VarListFile, MalformedFilesNameTheLine) {
    auto path = std::filesystem::temp_directory_path() / ("malvik-host-bad-" + std::to_string(::getpid()) + ".txt");
    const std::pair<const char *, const char *> cases[] = {
        {"0\tA\t15\t1\n", ":1: expected"},
        {"#\n1\tA\t15\t1\tBOOL\n", ":2: row 1 out of order"},
        {"0\tA\tx\t1\tBOOL\n", ":1: expected"},
        {"# only comments\n", "has no rows"},
        {"0\tA\t15\t1\tBOOL\tinput\n", ":1: expected"},
        {"0\tA\t15\t1\tBOOL\tsideways\t0\n", ":1: direction 'sideways' is not input, output or internal"},
        {"0\tA\t15\t1\tBOOL\tinput\t2\n", ":1: retain '2' is not 0 or 1"},
        {"0\tA\t15\t1\tBOOL\tinput\t0\n1\tB\t15\t1\tBOOL\n", ":2: 5 columns where the rows before have 7"},
        // Type names are those of the codes.
        {"0\tA\t15\t1\tINT\n", ":1: type name INT does not match type code 15 (BOOL)"},
        {"0\tA\t3\t2\tWORD\n", ":1: type name WORD does not match type code 3 (INT)"},
    };
    for (const auto &[text, message] : cases) {
        std::ofstream(path) << text;
        host::VarList list;
        std::string error;
        EXPECT_FALSE(host::load_varlist(path.string(), &list, &error)) << text;
        EXPECT_NE(error.find(message), std::string::npos) << error;
    }
    std::filesystem::remove(path);
    // The file was removed just above, so this load covers a path that does not exist.
    host::VarList list;
    std::string error;
    EXPECT_FALSE(host::load_varlist(path.string(), &list, &error));
    EXPECT_NE(error.find("cannot read"), std::string::npos);
}

// The digest is upper-case hex, so a comparison with lower-case text would fail.
TEST(Identity, Sha256KnownAnswers) {
    EXPECT_EQ(host::sha256_hex(""), "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855");
    EXPECT_EQ(host::sha256_hex("abc"), "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD");
    // Two blocks, the padding spilling into the second.
    EXPECT_EQ(host::sha256_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
              "248D6A61D20638B8E5C026930C3E6039A33CE45964FF2167F6ECEDD419DB06C1");
    // One million bytes are exactly 15625 blocks of 64, so the padding needs a block of its own.
    EXPECT_EQ(host::sha256_hex(std::string(1000000, 'a')),
              "CDC76E5C9914FB9281A1C7E284D73E67F1809A48A497200E046D39CCC7112CD0");
    // An unreadable file gives an empty string, which cannot be confused with the digest of an
    // empty file.
    EXPECT_EQ(host::sha256_file_hex("/nonexistent/file"), "");
}

// Writes four samples and compares the file text from $timescale on. The variables are passed in
// an order that jumps between scopes, so the writer has to group them to open each scope once.
TEST(Vcd, ScopesOnceWithTypedVariablesAndOnlyChanges) {
    host::Variable a{0, "RES0.INSTANCE0.PULSE", 15, 1, "BOOL", kBool};
    host::Variable b{1, "RES0.INSTANCE0.T.ET", 10, 8, "TIME", kTime};
    host::Variable c{2, "RES0.INSTANCE0.VALUE", 12, 2, "WORD", kWord};
    host::Variable d{3, "RES0.INSTANCE0.T.Q", 15, 1, "BOOL", kBool};
    auto path = std::filesystem::temp_directory_path() / ("malvik-host-" + std::to_string(::getpid()) + ".vcd");
    std::string error;
    auto w = host::open_vcd(path.string(), {&a, &b, &c, &d}, false, &error);
    ASSERT_TRUE(w) << error;
    std::vector<host::Value> v(4);
    // The WORD value 5 appears as b101 in the first dump, without leading zeros.
    v[2].u = 5;
    // The last field is the one that shows up as the time stamps in the file; the middle one is
    // the same offset added to a large base.
    auto at = [](uint64_t tick, int64_t ns) { return host::SampleTime{tick, 1700000000000000000 + ns, ns}; };
    w->sample(at(1, 20000000), v);
    w->sample(at(2, 41000000), v);  // nothing changed: no time stamp
    v[0].b = true;
    // Half a second, written as r0.5 because a TIME is recorded as a real number of seconds.
    v[1].nsec = 500000000;
    w->sample(at(3, 60000000), v);
    v[0].b = false;
    w->sample(at(4, 60000000), v);  // a clock that stood still: times still grow
    // Closing writes a last stamp, #70000000, with no value after it, so the recording extends to
    // the end time and not just to the last change.
    ASSERT_TRUE(w->close(70000000, &error)) << error;
    std::stringstream text;
    text << std::ifstream(path).rdbuf();
    std::filesystem::remove(path);
    const std::string s = text.str();
    // Identifiers follow the order of the variable list: ! for a, " for b, # for c and $ for d.
    // PULSE and VALUE share a scope and come first, so # is declared before ". The second sample
    // leaves no trace, and the repeated 60000000 becomes 60000001.
    const std::string expected_defs =
        "$timescale 1ns $end\n"
        "$scope module RES0 $end\n"
        "$scope module INSTANCE0 $end\n"
        "$var wire 1 ! PULSE $end\n"
        "$var wire 16 # VALUE $end\n"
        "$scope module T $end\n"
        "$var real 64 \" ET $end\n"
        "$var wire 1 $ Q $end\n"
        "$upscope $end\n"
        "$upscope $end\n"
        "$upscope $end\n"
        "$enddefinitions $end\n"
        "#20000000\n$dumpvars\n0!\nr0 \"\nb101 #\n0$\n$end\n"
        "#60000000\n1!\nr0.5 \"\n"
        "#60000001\n0!\n"
        "#70000000\n";
    // Needed before the next line, because substr throws when find has returned npos. Whatever the
    // writer puts before $timescale is not compared.
    ASSERT_NE(s.find("$timescale"), std::string::npos);
    EXPECT_EQ(s.substr(s.find("$timescale")), expected_defs);
}

// Wrappers such as scripts/run.sh give defaults that the user's own options
// must override; out-of-range numbers get a message a person can read.
TEST(CommandLine, LastValueWinsAndBadNumbersExplainThemselves) {
    // Runs the parser on a list of words as main would, and hands back its return code and what it
    // printed to stderr. A return of -1 means the options were accepted, 2 that they were refused.
    auto parse = [](std::vector<std::string> args, host::Options *o, std::string *err) {
        args.insert(args.begin(), "malvik-host");
        std::vector<char *> argv;
        // The pointers are taken after the program name is inserted, since the insertion may move
        // the strings. They stay valid through the call because args is a local copy.
        for (auto &a : args) argv.push_back(a.data());
        testing::internal::CaptureStderr();
        int rc = host::parse_command_line(int(argv.size()), argv.data(), o);
        *err = testing::internal::GetCapturedStderr();
        return rc;
    };
    host::Options o;
    std::string err;
    // Options with a single value keep the last one given, while --trace and --force collect. A
    // --trace value is also split at commas, so two options give three names.
    ASSERT_EQ(parse({"--duration", "10", "--vcd", "a.vcd", "--duration", "30", "--vcd", "b.vcd", "--trace", "IN_1",
                     "--trace", "IN_2,OUT_1", "--force", "IN_1=TRUE", "--force", "IN_2=FALSE"},
                    &o, &err),
              -1)
        << err;
    EXPECT_EQ(o.duration_s, 30);
    EXPECT_EQ(o.vcd, "b.vcd");
    EXPECT_EQ(o.trace, (std::vector<std::string>{"IN_1", "IN_2", "OUT_1"}));
    EXPECT_EQ(o.force, (std::vector<std::string>{"IN_1=TRUE", "IN_2=FALSE"}));
    EXPECT_EQ(o.realtime_priority, 0) << "normal scheduling unless asked";
    EXPECT_EQ(o.cpu, -1);
    // The priority is optional: a bare --realtime means 50, and it can follow after an equals sign
    // or as the next word. A next word that is itself an option, such as --cpu, is not taken as
    // the priority.
    for (const auto &[args, priority] : std::vector<std::pair<std::vector<std::string>, int>>{
             {{"--realtime"}, 50},
             {{"--realtime=70"}, 70},
             {{"--realtime", "70"}, 70},
             {{"--realtime", "--cpu", "2"}, 50},
             {{"--realtime=70", "--realtime=20"}, 20}}) {
        host::Options r;
        ASSERT_EQ(parse(args, &r, &err), -1) << err;
        EXPECT_EQ(r.realtime_priority, priority) << args[0];
    }
    host::Options placed;
    ASSERT_EQ(parse({"--cpu", "3", "--stats", "s.json"}, &placed, &err), -1) << err;
    EXPECT_EQ(placed.cpu, 3);
    EXPECT_EQ(placed.stats, "s.json");

    // The --phase and --calibration rows also pass a valid period, so the second option is the one
    // at fault.
    const struct {
        std::vector<std::string> args;
        const char *message;
    } bad[] = {
        {{"--duration", "-1"}, "--duration: expected a number of seconds, 0 or more, got '-1'"},
        {{"--duration", "abc"}, "got 'abc'"},
        {{"--sync-period", "0"}, "--sync-period: expected a period from 1 to 3600000 ms, got '0'"},
        {{"--sync-period", "1e15"}, "got '1e15'"},
        {{"--sync-period", "20", "--phase", "-5"}, "--phase: expected a whole percentage, 0 or more"},
        {{"--sync-period", "20", "--calibration", "0"}, "--calibration: expected a whole number of events"},
        {{"--realtime=0"}, "expected a priority from 1 to 99, got '0'"},
        {{"--realtime=100"}, "got '100'"},
        {{"--cpu", "-1"}, "--cpu: expected a CPU number from 0 to 1023, got '-1'"},
        // Decimal numbers only, and no empty values.
        {{"--duration", "0x10"}, "--duration: expected a number of seconds, 0 or more, got '0x10'"},
        {{"--duration", "inf"}, "got 'inf'"},
        {{"--realtime=0x10"}, "expected a priority from 1 to 99, got '0x10'"},
        {{"--realtime", "12.5"}, "got '12.5'"},
        {{"--modbus", ""}, "--modbus: an empty value"},
        {{"--vcd", ""}, "--vcd: an empty value"},
        {{"--trace", ""}, "--trace: an empty value"},
        {{"--stats", ""}, "--stats: an empty value"},
    };
    for (const auto &c : bad) {
        // Each row starts from default options, so nothing set by a refused command line reaches
        // the next.
        host::Options b;
        EXPECT_EQ(parse(c.args, &b, &err), 2) << c.args[0];
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
        EXPECT_EQ(err.find("179769"), std::string::npos) << err;
    }
}

TEST(CycleStats, StatusLineAndJsonOfTheFigures) {
    // Three significant digits in the largest unit that fits: 12345 ns becomes 12.3 us, and
    // 4560000 ns becomes 4.56 ms.
    for (const auto &[ns, text] : std::vector<std::pair<uint64_t, std::string>>{
             {850, "850 ns"}, {12345, "12.3 us"}, {4560000, "4.56 ms"}, {1200000000, "1.20 s"}}) {
        EXPECT_EQ(host::duration_text(ns), text);
    }
    // Figures not marked available give an empty status line and no cycles entry in the JSON,
    // rather than zeros that look like measurements.
    host::CycleFigures none;
    EXPECT_EQ(host::cycle_status(none), "") << "a library without statistics shows none";
    EXPECT_EQ(host::stats_json(none, {}).find("\"cycles\""), std::string::npos);
    host::CycleFigures f;
    f.available = true;
    f.cycles = 500;
    f.lost = 49;
    f.overruns = 1;
    // Distinct numbers show which field is printed where: the fourth is the maximum (980.00 ms),
    // the fifth the p50 (1.5 us) and the sixth the p99 (40.0 us).
    f.wake = {499, 1000, 2000, 980000000, 1500, 40000, 900000};
    f.exec = {500, 800, 900, 3100, 850, 2000, 3000};
    EXPECT_EQ(host::cycle_status(f),
              "cycles 500, lost 49, overruns 1, wake p50 1.5 us p99 40.0 us max 980.00 ms, exec max 3.1 us");
    std::string json = host::stats_json(f, {2.5, true, 500, 490, 10});
    for (const char *part : {"\"cycles\": 500", "\"cycles_lost\": 49", "\"final\": true", "\"p99\": 40000",
                             "\"samples_missed\": 10"})
        EXPECT_NE(json.find(part), std::string::npos) << part << "\n" << json;
    // Early wake-ups are shown beside the latency, which counts them as 0.
    f.early = {120, 50000, 300000, 900000, 250000, 800000, 900000};
    // The early part appears only when there is something to report; the line above, without early
    // wake-ups, has no trace of it.
    EXPECT_EQ(host::cycle_status(f), "cycles 500, lost 49, overruns 1, wake p50 1.5 us p99 40.0 us max 980.00 ms, "
                                     "120 early (up to 900.0 us), exec max 3.1 us");
    json = host::stats_json(f, {2.5, true, 500, 490, 10});
    EXPECT_NE(json.find("\"wake_early_ns\""), std::string::npos) << json;
    EXPECT_NE(json.find("\"count\": 120"), std::string::npos) << json;
}

// The library takes (time of the ending call - time of the first) / (number
// of calibration calls) as the sync period, so an event skipped after a
// stall must still be counted. Real clock, wide tolerance: a stall of 3.5
// periods on a 100 ms period would shift the count by 3.
struct AlignLog {
    std::mutex mutex;
    std::vector<std::pair<int32_t, std::chrono::steady_clock::time_point>> calls;
};
// Global because the callback captures nothing and has no other way to reach the log.
AlignLog g_align;

TEST(SyncThread, EventsSkippedWhileCalibratingAreStillCounted) {
    host::PlcApi api;
    api.align_tick = [](int32_t phase) {
        size_t n;
        {
            std::lock_guard<std::mutex> lock(g_align.mutex);
            g_align.calls.emplace_back(phase, std::chrono::steady_clock::now());
            // The count is copied while the lock is held, so the sleep below can run without it.
            n = g_align.calls.size();
        }
        // Stalls the second call for 3.5 periods, so that events fall due while calibration is
        // still running.
        if (n == 2) std::this_thread::sleep_for(std::chrono::milliseconds(350));
    };
    const double period_ms = 100;
    host::SyncThread sync(api, period_ms, 25, 5);
    sync.start();
    // Waits up to 3 seconds, far more than five events at 100 ms and the stall need, but ends as
    // soon as calibration is done.
    for (int i = 0; i < 300 && !sync.calibrated(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    sync.request_stop();
    // The thread is joined before the log is examined, so no further calls can be added.
    sync.join();
    ASSERT_TRUE(sync.calibrated());
    std::lock_guard<std::mutex> lock(g_align.mutex);
    // Calibration calls carry a negative phase. The first call that is not negative ends the
    // calibration and brings the real phase, 25.
    size_t calibration_calls = 0;
    while (calibration_calls < g_align.calls.size() && g_align.calls[calibration_calls].first < 0) ++calibration_calls;
    ASSERT_LT(calibration_calls, g_align.calls.size());
    EXPECT_EQ(g_align.calls[calibration_calls].first, 25);
    // The same division the library makes. If five calls were spread over eight periods because
    // three events went uncounted, it would give 800 / 5 = 160 ms.
    double measured_ms = std::chrono::duration<double, std::milli>(g_align.calls[calibration_calls].second -
                                                                   g_align.calls[0].second)
                             .count() /
                         double(calibration_calls);
    // With five calls even one uncounted event would shift the result by 20 ms, so a tolerance of
    // 15 ms still catches it.
    EXPECT_NEAR(measured_ms, period_ms, 15) << calibration_calls << " calibration calls";
}

}  // namespace

namespace {

// The watchdog is petted at half its interval and only while the cycle
// counter moves: a stalled PLC thread must let the service manager act.
TEST(Watchdog, PetsAtHalfTheIntervalOnlyWhileCyclesProgress) {
    using namespace std::chrono;
    host::WatchdogPacer pacer(milliseconds(1000));
    auto t0 = steady_clock::now();
    // The rows run in order on one pacer, each depending on the last pet. At 1200 ms, 600 ms have
    // passed since the pet at 600 ms, but the tick is still 35. At 5020 ms the tick has moved to
    // 36, so a pet is due at once, and 80 ms later it is too early again.
    const struct {
        int at_ms;
        uint32_t tick;
        bool due;
    } steps[] = {
        {0, 5, true},       // the first at once
        {400, 25, false},   // not yet half the interval
        {600, 35, true},    // half passed, cycles ran
        {1200, 35, false},  // stalled: no pet however long
        {5000, 35, false},
        {5020, 36, true},   // cycling again
        {5100, 40, false},
    };
    // Times are offsets added to t0 and passed in, so the test covers five seconds without
    // waiting.
    for (const auto &s : steps) EXPECT_EQ(pacer.due(t0 + milliseconds(s.at_ms), s.tick), s.due) << "at " << s.at_ms << " ms";
    // A zero interval turns the pacer off: even the first call, which is otherwise due at once,
    // returns false.
    host::WatchdogPacer off(microseconds(0));
    EXPECT_FALSE(off.due(t0, 1));
}

}  // namespace
