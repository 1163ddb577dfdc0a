// The Modbus map of malvik-host: the default map from the direction column,
// map files and their errors, value conversion and the endpoint syntax.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "malvik.h"
#include "plc/cycle_stats.h"
#include "modbus/modbus_map.h"
#include "modbus/modbus_server.h"
#include "plc/varlist.h"

namespace {

using host::ModbusTable;

// Fixture for the tests that need variables with names. Each test gets its own freshly parsed
// list_ and an emptied directory, since gtest builds a new fixture object and runs SetUp and
// TearDown around every TEST_F. The value, endpoint and statistics tests further down use plain
// TEST because they touch neither files nor a variable list.
class ModbusMapTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes running at the same time out of each other's
        // directory, which matters because TearDown deletes it with everything inside.
        dir_ = std::filesystem::temp_directory_path() / ("malvik-modbus-map-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
        // The tests refer to these rows by number: var 1 is IN_1, var 4 is IN_2, var 6 is T.ET.
        // Inserting or reordering rows therefore breaks expectations elsewhere. The tab-separated
        // columns hold the number, name, type code, size in bytes, type name and direction, then a
        // 0. SINT, STRING and the internal rows are there so that the default map has something to
        // leave out and the map file tests have wider types to place.
        std::string vars = write("vars.txt",
                                 "0\tRES0.INSTANCE0.OUT_1\t15\t1\tBOOL\toutput\t0\n"
                                 "1\tRES0.INSTANCE0.IN_1\t15\t1\tBOOL\tinput\t0\n"
                                 "2\tRES0.INSTANCE0.VALUE_IN_1\t12\t2\tWORD\tinput\t0\n"
                                 "3\tRES0.INSTANCE0.MODE\t2\t1\tSINT\tinput\t0\n"
                                 "4\tRES0.INSTANCE0.IN_2\t15\t1\tBOOL\tinput\t0\n"
                                 "5\tRES0.INSTANCE0.VALUE_OUT_1\t12\t2\tWORD\toutput\t0\n"
                                 "6\tRES0.INSTANCE0.T.ET\t10\t8\tTIME\tinternal\t0\n"
                                 "7\tRES0.INSTANCE0.T.Q\t15\t1\tBOOL\tinternal\t0\n"
                                 "8\tRES0.INSTANCE0.NAME\t16\t127\tSTRING\tinput\t0\n"
                                 "9\tRES0.INSTANCE0.COUNT\t4\t4\tDINT\tinternal\t0\n"
                                 "10\tRES0.INSTANCE0.TEMP\t0\t4\tREAL\tinternal\t0\n");
        std::string error;
        // A fatal failure in SetUp makes gtest skip the test body, so no test runs on a list that
        // was only partly loaded.
        ASSERT_TRUE(host::load_varlist(vars, &list_, &error)) << error;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    // Returns the full path so that a call can be nested inside a loader call. The unnamed stream
    // is destroyed at the end of its statement, which flushes and closes the file before the
    // loader opens it. Writing the same name again replaces the old content.
    std::string write(const std::string &name, const std::string &text) {
        auto path = dir_ / name;
        std::ofstream(path) << text;
        return path.string();
    }
    std::filesystem::path dir_;
    host::VarList list_;
};

TEST_F(ModbusMapTest, DefaultMapTakesBoolAnd16BitInputsAndOutputsInRowOrder) {
    host::ModbusMap map = host::default_modbus_map(list_);
    // Inputs of the program land in the tables a Modbus client can write (coils, holding
    // registers), outputs in the read-only ones. Addresses count up from 0 separately in each
    // table: IN_1 (row 1) and IN_2 (row 4) become coils 0 and 1 although other rows lie between
    // them. MODE is an input too, but as a one-byte SINT it gets no entry, and neither do the
    // STRING and the internal rows.
    struct {
        ModbusTable table;
        uint16_t address;
        int var;
    } const want[] = {{ModbusTable::Coil, 0, 1},
                      {ModbusTable::Coil, 1, 4},
                      {ModbusTable::DiscreteInput, 0, 0},
                      {ModbusTable::HoldingRegister, 0, 2},
                      {ModbusTable::InputRegister, 0, 5}};
    // This has to be an ASSERT: the loop below indexes map.entries by the positions of want and
    // would read past the end of a shorter map.
    ASSERT_EQ(map.entries.size(), std::size(want)) << host::format_modbus_map(map, list_);
    for (size_t i = 0; i < std::size(want); ++i) {
        EXPECT_EQ(map.entries[i].table, want[i].table) << i;
        EXPECT_EQ(map.entries[i].address, want[i].address) << i;
        EXPECT_EQ(map.entries[i].var, want[i].var) << i;
        // find gives the index into entries, not the variable number, hence the comparison with i.
        EXPECT_EQ(map.find(want[i].table, want[i].address), int(i));
    }
    // Two coils are mapped, so 2 is the first free address; -1 is the answer for an address
    // without an entry.
    EXPECT_EQ(map.find(ModbusTable::Coil, 2), -1);
    // An older list without directions maps nothing by default.
    host::VarList old;
    std::string error;
    // The row stops after the type name. The list must still load, and the missing direction must
    // not be taken for an input.
    ASSERT_TRUE(host::load_varlist(write("old.txt", "0\tRES0.INSTANCE0.IN_1\t15\t1\tBOOL\n"), &old, &error));
    EXPECT_TRUE(host::default_modbus_map(old).entries.empty());
}

// Located variables take the addresses of their locations; unlocated inputs
// and outputs follow the located ones of their table.
TEST_F(ModbusMapTest, LocatedVariablesFollowTheirLocations) {
    // Beyond plain locations the list holds the awkward cases: internal variables that get mapped
    // because they have a location, "-" for no location, a second variable at %IW3 and a STRING at
    // %IW9. The last two must yield no entry, which leaves 9 entries from 11 rows.
    host::VarList list;
    std::string error;
    ASSERT_TRUE(host::load_varlist(write("located.txt",
                                         "0\tP.START\t15\t1\tBOOL\tinput\t0\t%IX1.2\n"
                                         "1\tP.LAMP\t15\t1\tBOOL\toutput\t0\t%QX0.7\n"
                                         "2\tP.SPEED\t3\t2\tINT\tinput\t0\t%IW3\n"
                                         "3\tP.COUNT\t4\t4\tDINT\toutput\t0\t%QD2\n"
                                         "4\tP.FLOW\t0\t4\tREAL\tinternal\t0\t%MD1\n"
                                         "5\tP.TOTAL\t9\t8\tULINT\toutput\t0\t%QL3\n"
                                         "6\tP.FLAG\t15\t1\tBOOL\tinternal\t0\t%MX2.0\n"
                                         "7\tP.STOP\t15\t1\tBOOL\tinput\t0\t-\n"
                                         "8\tP.SET\t12\t2\tWORD\tinput\t0\t-\n"
                                         "9\tP.CLASH\t3\t2\tINT\tinput\t0\t%IW3\n"
                                         "10\tP.NAME\t16\t127\tSTRING\tinput\t0\t%IW9\n"),
                                   &list, &error))
        << error;
    host::ModbusMap map = host::default_modbus_map(list);
    struct {
        ModbusTable table;
        uint16_t address;
        int var;
        host::Encoding encoding;
    } const want[] = {
        {ModbusTable::Coil, 10, 0, host::Encoding::UInt16},                  // %IX1.2
        {ModbusTable::Coil, 11, 7, host::Encoding::UInt16},                  // STOP after it (not after %M)
        {ModbusTable::Coil, 32768 + 16, 6, host::Encoding::UInt16},          // %MX2.0
        {ModbusTable::DiscreteInput, 7, 1, host::Encoding::UInt16},          // %QX0.7
        {ModbusTable::HoldingRegister, 3, 2, host::Encoding::Int16},         // %IW3
        {ModbusTable::HoldingRegister, 4, 8, host::Encoding::UInt16},        // SET after it
        {ModbusTable::HoldingRegister, 32768 + 2, 4, host::Encoding::Float32},  // %MD1
        {ModbusTable::InputRegister, 4, 3, host::Encoding::Int32},           // %QD2
        {ModbusTable::InputRegister, 12, 5, host::Encoding::UInt64},         // %QL3
    };
    // Together with the lookups below this proves an exact match: the wanted addresses are all
    // different, so equal counts leave no room for an extra entry such as CLASH.
    ASSERT_EQ(map.entries.size(), std::size(want)) << host::format_modbus_map(map, list);
    for (const auto &w : want) {
        int at = map.find(w.table, w.address);
        // The index must be checked before use; a -1 cast to size_t would index far outside
        // entries.
        ASSERT_GE(at, 0) << host::table_name(w.table) << " " << w.address << "\n" << host::format_modbus_map(map, list);
        EXPECT_EQ(map.entries[size_t(at)].var, w.var) << w.address;
        EXPECT_EQ(map.entries[size_t(at)].encoding, w.encoding) << w.address;
    }
}

TEST_F(ModbusMapTest, MapFileLayoutScaleAndReadonly) {
    // The lines mix what the format accepts: short and long table names, upper and lower case,
    // names without their RES0.INSTANCE0 prefix, blank lines and comments after an entry. The
    // input registers are packed without gaps: COUNT takes 10 and 11, TEMP 12 and 13, the scaled
    // TEMP 14, and the int64 starts at 15. An entry that took one register too many would be
    // refused as an overlap.
    std::string path = write("plant.map",
                             "# plant layout\n"
                             "\n"
                             "holding_register 40  T.ET  1000   # milliseconds\n"
                             "COIL 7 in_1 readonly\n"
                             "input 3 MODE -0.5\n"
                             "discrete 9 T.Q\n"
                             "input 10 COUNT\n"
                             "input 12 TEMP low-first\n"
                             "input 14 TEMP 10\n"
                             "input 15 COUNT int64 2\n");
    host::ModbusMap map;
    std::string error;
    ASSERT_TRUE(host::load_modbus_map(path, list_, &map, &error)) << error;
    // Ten lines less the comment and the blank one. The fixed indexes 0, 2 and 3 used below rely
    // on this count.
    ASSERT_EQ(map.entries.size(), 8u);
    // Each type takes the registers it needs unless the file says more.
    struct {
        // A scale without a named encoding selects a single int16: TEMP alone is a float32 in two
        // registers, while "TEMP 10" is one register holding ten times the value. COUNT with int64
        // shows that an encoding wider than the type is accepted.
        uint16_t address;
        host::Encoding encoding;
        bool low_word_first;
    } const wide[] = {{10, host::Encoding::Int32, false},
                      {12, host::Encoding::Float32, true},
                      {14, host::Encoding::Int16, false},
                      {15, host::Encoding::Int64, false}};
    for (const auto &w : wide) {
        int at = map.find(ModbusTable::InputRegister, w.address);
        ASSERT_GE(at, 0) << w.address;
        EXPECT_EQ(map.entries[size_t(at)].encoding, w.encoding) << w.address;
        EXPECT_EQ(map.entries[size_t(at)].low_word_first, w.low_word_first) << w.address;
    }
    EXPECT_EQ(map.find(ModbusTable::InputRegister, 11), -1) << "inside COUNT, not the start of an entry";
    // Sorted by table, then address.
    EXPECT_EQ(map.entries[0].table, ModbusTable::Coil);
    EXPECT_TRUE(map.entries[0].readonly);
    // The order is coil 7, discrete 9, holding 40 and then the inputs, so index 2 is T.ET and
    // index 3 is MODE, although T.ET comes first in the file.
    EXPECT_EQ(map.entries[2].table, ModbusTable::HoldingRegister);
    EXPECT_EQ(map.entries[2].address, 40);
    EXPECT_EQ(map.entries[2].var, 6);
    // The register holds the value times the scale. A TIME counts in seconds here, so 1000 gives
    // milliseconds.
    EXPECT_DOUBLE_EQ(map.entries[2].scale, 1000.0);
    EXPECT_DOUBLE_EQ(map.entries[3].scale, -0.5);
    std::string text = host::format_modbus_map(map, list_);
    EXPECT_NE(text.find("T.ET"), std::string::npos) << text;
    EXPECT_NE(text.find("scale 1000"), std::string::npos) << text;
}

TEST_F(ModbusMapTest, MapFileErrorsNameTheLine) {
    // Each message is matched as a part of the error, so the file path in front of it does not
    // matter. Line numbers count blank and comment lines too, as the cases with ":2:" and ":3:"
    // show. Overlaps are found in either order: T.ET as int32 at 0 covers 0 and 1 before MODE asks
    // for 1, and COUNT at 0 runs into a MODE already at 1. A float64 at 65534 would need registers
    // up to 65537. A WORD scaled by 2 can reach 131070, more than a uint16 holds.
    const std::pair<const char *, const char *> cases[] = {
        {"coil 0\n", ":1: expected TABLE ADDRESS NAME"},
        {"\ncoils 0 IN_1\n", ":2: unknown table 'coils'"},
        {"coil 65536 IN_1\n", ":1: address '65536' is not a number from 0 to 65535"},
        {"coil -1 IN_1\n", ":1: address '-1'"},
        {"coil 0 IN_9\n", ":1: unknown variable 'IN_9'"},
        {"coil 0 VALUE_IN_1\n", ":1: VALUE_IN_1 is WORD; a coil holds a BOOL"},
        {"holding 0 NAME\n", ":1: NAME is STRING"},
        {"coil 0 IN_1 2\n", ":1: a coil is a bit and takes no scale"},
        {"holding 0 VALUE_IN_1 0\n", ":1: '0' is neither a scale"},
        {"holding 0 VALUE_IN_1 readonly 2\n", ":1: 'readonly' is neither"},
        {"discrete 0 OUT_1 readonly\n", ":1: a discrete is read-only anyway"},
        {"coil 3 IN_1\n# x\ncoil 3 IN_2\n", ":3: coil 3 is already mapped on line 1"},
        {"# nothing\n", "maps nothing"},
        // A type that cannot fit its encoding is refused at load.
        {"holding 0 COUNT int16\n", ":1: COUNT: DINT does not fit int16 (give int32)"},
        {"holding 0 VALUE_IN_1 int16\n", ":1: VALUE_IN_1: WORD does not fit int16 (give uint16)"},
        {"holding 0 MODE uint32\n", ":1: MODE: SINT does not fit uint32"},
        {"holding 0 VALUE_IN_1 2\n", ":1: VALUE_IN_1: WORD with this scale does not fit uint16"},
        {"holding 0 T.ET int32\nholding 1 MODE\n", ":2: holding 1 overlaps the mapping on line 1"},
        {"holding 1 MODE\nholding 0 COUNT\n", ":2: holding 0 overlaps the mapping on line 1"},
        {"holding 0 MODE low-first\n", ":1: a word order needs a value of two or four registers"},
        {"input 65534 TEMP float64\n", ":1: float64 at 65534 runs past register 65535"},
        {"holding 0 COUNT int32 uint32\n", ":1: 'uint32' is neither"},
        {"coil 0 IN_1 int16\n", ":1: a coil is a bit and takes no scale"},
    };
    for (const auto &[text, message] : cases) {
        // A new map and error for every case, so that a message left over from the case before
        // cannot satisfy the check.
        host::ModbusMap map;
        std::string error;
        EXPECT_FALSE(host::load_modbus_map(write("bad.map", text), list_, &map, &error)) << text;
        EXPECT_NE(error.find(message), std::string::npos) << text << " -> " << error;
    }
    host::ModbusMap map;
    std::string error;
    // A file that cannot be opened has no line to name, so its message is checked apart from the
    // table above.
    EXPECT_FALSE(host::load_modbus_map((dir_ / "missing.map").string(), list_, &map, &error));
    EXPECT_NE(error.find("cannot read the Modbus map"), std::string::npos);
}

// Builds an entry for the conversion tests. Address and variable stay at their defaults because
// those tests pass the type and the value or registers themselves.
host::ModbusEntry holding(host::Encoding encoding, double scale = 1, bool low_word_first = false) {
    host::ModbusEntry e;
    e.table = ModbusTable::HoldingRegister;
    e.encoding = encoding;
    e.scale = scale;
    e.low_word_first = low_word_first;
    return e;
}

// Values to registers: exact for 64-bit integers, word order as asked, and
// a value that does not fit (too large, negative for unsigned, NaN) is
// refused, never clamped or wrapped.
TEST(ModbusValues, ValuesToRegistersFitOrAreRefused) {
    using host::Encoding;
    // A TypeInfo is the kind and the size in bytes. The size matters as much as the kind, since it
    // sets the range that the conversions check.
    const host::TypeInfo word{host::Kind::UInt, 2}, sint{host::Kind::Int, 1}, time{host::Kind::Time, 8},
        real{host::Kind::Real, 4}, lreal{host::Kind::Real, 8}, dint{host::Kind::Int, 4}, lint{host::Kind::Int, 8},
        ulint{host::Kind::UInt, 8};
    // Each helper fills the one member of Value that belongs to the kind under test: i for signed
    // integers and for dates and times of day in nanoseconds, u for unsigned integers, r for
    // reals. A TIME uses seconds and nanoseconds instead, as half_second does.
    auto i = [](int64_t x) { host::Value v; v.i = x; return v; };
    auto u = [](uint64_t x) { host::Value v; v.u = x; return v; };
    auto r = [](double x) { host::Value v; v.r = x; return v; };
    host::Value half_second;
    half_second.nsec = 500000000;
    // Worked numbers: 100000 is 0x000186A0, so the high word 0x0001 comes first unless low word
    // first is asked for. INT64_MIN + 1 and UINT64_MAX - 1 would lose their last digit on a detour
    // through double. 2.25 * 10 = 22.5 must give 23, so halves round away from zero, not to the
    // even 22. 4000 * 10 = 40000 exceeds 32767 and is refused. Dates and times of day are
    // nanoseconds inside but seconds on the wire: one hour with scale 1000 is 3600000, or
    // 0x0036EE80.
    struct Case {
        const char *what;
        host::TypeInfo type;
        host::Value value;
        host::ModbusEntry entry;
        std::vector<uint16_t> regs;  // empty: refused
    } const cases[] = {
        {"WORD", word, u(65535), holding(Encoding::UInt16), {0xFFFF}},
        {"SINT two's complement", sint, i(-1), holding(Encoding::Int16), {0xFFFF}},
        {"DINT too large for int16", dint, i(100000), holding(Encoding::Int16), {}},
        {"DINT high word first", dint, i(100000), holding(Encoding::Int32), {0x0001, 0x86A0}},
        {"DINT low word first", dint, i(-2), holding(Encoding::Int32, 1, true), {0xFFFE, 0xFFFF}},
        {"LINT exact in int64", lint, i(INT64_MIN + 1), holding(Encoding::Int64), {0x8000, 0, 0, 1}},
        {"ULINT exact in uint64", ulint, u(UINT64_MAX - 1), holding(Encoding::UInt64), {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFE}},
        {"ULINT beyond int64", ulint, u(UINT64_MAX), holding(Encoding::Int64), {}},
        {"negative into uint16", sint, i(-1), holding(Encoding::UInt16), {}},
        {"TIME in milliseconds", time, half_second, holding(Encoding::Int16, 1000), {500}},
        {"REAL scaled, rounded", real, r(2.25), holding(Encoding::Int16, 10), {23}},
        {"REAL scaled too large", real, r(4000.0), holding(Encoding::Int16, 10), {}},
        {"REAL NaN scaled", real, r(std::nan("")), holding(Encoding::Int16, 10), {}},
        {"REAL as float32", real, r(1.5), holding(Encoding::Float32), {0x3FC0, 0x0000}},
        {"LREAL beyond float32", lreal, r(1e300), holding(Encoding::Float32), {}},
        {"LREAL as float64 low first", lreal, r(1.0), holding(Encoding::Float64, 1, true), {0, 0, 0, 0x3FF0}},
        {"DT in seconds", host::type_from_code(MALVIK_TYPE_BASE_DATE_AND_TIME), i(1700000000LL * 1000000000),
         holding(Encoding::Int64), {0, 0, 0x6553, 0xF100}},
        {"TOD in ms", host::type_from_code(MALVIK_TYPE_BASE_TIME_OF_DAY), i(3600LL * 1000000000),
         holding(Encoding::Int32, 1000), {0x0036, 0xEE80}},
    };
    for (const auto &c : cases) {
        // Four registers are enough for the widest encodings, the 64-bit ones.
        uint16_t regs[4] = {};
        bool ok = host::registers_of(c.entry, c.type, c.value, regs);
        EXPECT_EQ(ok, !c.regs.empty()) << c.what;
        if (ok && !c.regs.empty()) {
            // Compares just the registers the encoding fills; the rest of the array is not part of
            // the result.
            EXPECT_EQ(std::vector<uint16_t>(regs, regs + c.regs.size()), c.regs) << c.what;
        }
    }
}

// Registers to variable bytes: checked both ways. Before, a TIME with a
// small scale stored a garbage TIME (an undefined conversion).
TEST(ModbusValues, RegistersToValuesFitOrAreRefused) {
    using host::Encoding;
    const host::TypeInfo word{host::Kind::UInt, 2}, sint{host::Kind::Int, 1}, time{host::Kind::Time, 8},
        real{host::Kind::Real, 4}, boolean{host::Kind::Bool, 1}, dint{host::Kind::Int, 4}, lint{host::Kind::Int, 8};
    // Spells out the expected bytes of an integer with the lowest byte first: le(100000, 4) is A0
    // 86 01 00. This is the byte order of the variable and is independent of the word order on the
    // wire.
    auto le = [](uint64_t v, size_t n) {
        std::vector<uint8_t> b(n);
        for (size_t k = 0; k < n; ++k) b[k] = uint8_t(v >> (8 * k));
        return b;
    };
    // A TIME is two 32-bit integers, seconds and then nanoseconds. In a negative time both parts
    // carry the sign, so -1.5 s is -1 and -500000000.
    auto time_bytes = [](int32_t sec, int32_t nsec) {
        std::vector<uint8_t> b(8);
        std::memcpy(b.data(), &sec, 4);
        std::memcpy(b.data() + 4, &nsec, 4);
        return b;
    };
    auto float_bytes = [](float f) {
        std::vector<uint8_t> b(4);
        std::memcpy(b.data(), &f, 4);
        return b;
    };
    // Here the register is divided by the scale: 1500 / 1000 is 1.5 s, and 30000 / 1e-6 is 3e10 s,
    // more than 32-bit seconds can hold. 0x00015180 is 86400, one day in seconds: a valid DATE,
    // but already too late for a time of day, which must stay below it. A DATE of 1 s is refused
    // because it is no whole day. The DT case is 2^36 s, about 6.9e19 ns, beyond the 9.2e18 of a
    // signed 64-bit integer. NaN and infinity are refused even where the float32 could be copied
    // bit for bit.
    struct Case {
        const char *what;
        host::TypeInfo type;
        std::vector<uint16_t> regs;
        host::ModbusEntry entry;
        std::vector<uint8_t> bytes;  // empty: refused
    } const cases[] = {
        {"WORD", word, {0xBEEF}, holding(Encoding::UInt16), {0xEF, 0xBE}},
        {"SINT -128", sint, {0xFF80}, holding(Encoding::Int16), {0x80}},
        {"SINT 128", sint, {128}, holding(Encoding::Int16), {}},
        {"BOOL 2", boolean, {2}, holding(Encoding::UInt16), {}},
        {"DINT high first", dint, {0xFFFE, 0x7960}, holding(Encoding::Int32), le(uint32_t(-100000), 4)},
        {"DINT low first", dint, {0x86A0, 0x0001}, holding(Encoding::Int32, 1, true), le(100000, 4)},
        {"LINT exact", lint, {0x7FFF, 0xFFFF, 0xFFFF, 0xFFFF}, holding(Encoding::Int64), le(INT64_MAX, 8)},
        {"TIME 1.5 s in ms", time, {1500}, holding(Encoding::Int16, 1000), time_bytes(1, 500000000)},
        {"TIME -1.5 s in ms", time, {uint16_t(-1500)}, holding(Encoding::Int16, 1000), time_bytes(-1, -500000000)},
        {"TIME beyond its seconds", time, {30000}, holding(Encoding::Int16, 1e-6), {}},
        {"REAL scaled", real, {25}, holding(Encoding::Int16, 10), float_bytes(2.5f)},
        {"REAL float32 NaN", real, {0x7FC0, 0}, holding(Encoding::Float32), {}},
        {"REAL float32 infinity", real, {0x7F80, 0}, holding(Encoding::Float32), {}},
        {"REAL from float64 beyond float", real, {0x7FEF, 0xFFFF, 0xFFFF, 0xFFFF}, holding(Encoding::Float64), {}},
        {"SINT from float32 1.0", sint, {0x3F80, 0}, holding(Encoding::Float32), {0x01}},
        {"DATE of whole days", host::type_from_code(MALVIK_TYPE_BASE_DATE), {0x0001, 0x5180},
         holding(Encoding::Int32), le(86400ULL * 1000000000, 8)},
        {"DATE with a fraction of a day", host::type_from_code(MALVIK_TYPE_BASE_DATE), {0, 1},
         holding(Encoding::Int32), {}},
        {"TOD past its day", host::type_from_code(MALVIK_TYPE_BASE_TIME_OF_DAY), {0x0001, 0x5180},
         holding(Encoding::Int32), {}},
        {"TOD negative", host::type_from_code(MALVIK_TYPE_BASE_TIME_OF_DAY), {0xFFFF, 0xFFFF},
         holding(Encoding::Int32), {}},
        {"DT beyond 64-bit nanoseconds", host::type_from_code(MALVIK_TYPE_BASE_DATE_AND_TIME),
         {0x0000, 0x0010, 0, 0}, holding(Encoding::Int64), {}},
    };
    for (const auto &c : cases) {
        std::vector<uint8_t> b;
        // The registers are passed as a bare pointer without a length, so a new case must list as
        // many as its encoding takes: one, two or four.
        bool ok = host::bytes_of_registers(c.entry, c.type, c.regs.data(), &b);
        EXPECT_EQ(ok, !c.bytes.empty()) << c.what;
        if (ok && !c.bytes.empty()) {
            EXPECT_EQ(b, c.bytes) << c.what;
        }
    }
    std::vector<uint8_t> b;
    // Coils take this separate path, which needs no entry because a bit has neither encoding nor
    // scale. A set bit is stored as one byte of value 1.
    ASSERT_TRUE(host::bytes_of_bit(boolean, true, &b));
    EXPECT_EQ(b, std::vector<uint8_t>{1});
}

TEST(ModbusEndpoint, AddressAndPort) {
    // A port on its own means the loopback address, so listening on other interfaces has to be
    // asked for by name. An IPv6 address needs brackets to tell its colons from the one before the
    // port, and they are stripped from the result. Port 0 is accepted, 65536 is not, and a colon
    // with nothing before or after it is an error.
    struct {
        const char *text;
        bool ok;
        const char *address;
        uint16_t port;
    } const cases[] = {{"1502", true, "127.0.0.1", 1502},   {"0", true, "127.0.0.1", 0},
                       {"0.0.0.0:502", true, "0.0.0.0", 502}, {"[::1]:1502", true, "::1", 1502},
                       {"localhost:65535", true, "localhost", 65535},
                       {"65536", false, "", 0},             {":1502", false, "", 0},
                       {"127.0.0.1:", false, "", 0},        {"port", false, "", 0},
                       {"", false, "", 0}};
    for (const auto &c : cases) {
        std::string address, error;
        uint16_t port = 0;
        EXPECT_EQ(host::parse_modbus_endpoint(c.text, &address, &port, &error), c.ok) << c.text;
        // Address and port are compared on success alone; for a refused text the test promises
        // nothing about them.
        if (c.ok) {
            EXPECT_EQ(address, c.address) << c.text;
            EXPECT_EQ(port, c.port) << c.text;
        } else {
            // The message must name the command line option, so that the user can tell which
            // argument was wrong.
            EXPECT_NE(error.find("--modbus"), std::string::npos) << c.text;
        }
    }
}

TEST(ModbusStatsFile, CountsGoIntoTheStatsDocumentWhenTheServerRuns) {
    host::StatsContext c;
    // With the modbus flag unset the document must not mention modbus at all, not even with zero
    // counts.
    EXPECT_EQ(host::stats_json(host::CycleFigures{}, c).find("modbus"), std::string::npos);
    c.modbus = true;
    // The values are given by position: clients, accepted, refused, requests, exceptions, dropped.
    // All six differ, so two swapped fields would show up in the checks below.
    c.modbus_stats = {3, 40, 2, 1234, 5, 1};
    std::string json = host::stats_json(host::CycleFigures{}, c);
    for (const char *part : {"\"clients\": 3", "\"accepted\": 40", "\"refused\": 2", "\"requests\": 1234",
                             "\"exceptions\": 5", "\"dropped\": 1"})
        EXPECT_NE(json.find(part), std::string::npos) << part << "\n" << json;
    // The text line uses another order and wording than the document: accepted appears as
    // "served", and dropped comes before the requests.
    EXPECT_EQ(host::format_modbus_stats(c.modbus_stats),
              "Modbus 3 clients (40 served, 2 refused, 1 dropped), 1234 requests (5 exceptions)");
}

}  // namespace
