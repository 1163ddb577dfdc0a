// The Modbus map of malvik-host: the default map from the direction column,
// map files and their errors, value conversion and the endpoint syntax.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "plc/cycle_stats.h"
#include "modbus/modbus_map.h"
#include "modbus/modbus_server.h"
#include "plc/varlist.h"

namespace {

using host::ModbusTable;

class ModbusMapTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() / ("malvik-modbus-map-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
        std::string vars = write("vars.txt",
                                 "0\tRES0.INSTANCE0.OUT_1\t15\t1\tBOOL\toutput\t0\n"
                                 "1\tRES0.INSTANCE0.IN_1\t15\t1\tBOOL\tinput\t0\n"
                                 "2\tRES0.INSTANCE0.VALUE_IN_1\t12\t2\tWORD\tinput\t0\n"
                                 "3\tRES0.INSTANCE0.MODE\t2\t1\tSINT\tinput\t0\n"
                                 "4\tRES0.INSTANCE0.IN_2\t15\t1\tBOOL\tinput\t0\n"
                                 "5\tRES0.INSTANCE0.VALUE_OUT_1\t12\t2\tWORD\toutput\t0\n"
                                 "6\tRES0.INSTANCE0.T.ET\t10\t8\tTIME\tinternal\t0\n"
                                 "7\tRES0.INSTANCE0.T.Q\t15\t1\tBOOL\tinternal\t0\n"
                                 "8\tRES0.INSTANCE0.NAME\t16\t127\tSTRING\tinput\t0\n");
        std::string error;
        ASSERT_TRUE(host::load_varlist(vars, &list_, &error)) << error;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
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
    struct {
        ModbusTable table;
        uint16_t address;
        int var;
    } const want[] = {{ModbusTable::Coil, 0, 1},
                      {ModbusTable::Coil, 1, 4},
                      {ModbusTable::DiscreteInput, 0, 0},
                      {ModbusTable::HoldingRegister, 0, 2},
                      {ModbusTable::InputRegister, 0, 5}};
    ASSERT_EQ(map.entries.size(), std::size(want)) << host::format_modbus_map(map, list_);
    for (size_t i = 0; i < std::size(want); ++i) {
        EXPECT_EQ(map.entries[i].table, want[i].table) << i;
        EXPECT_EQ(map.entries[i].address, want[i].address) << i;
        EXPECT_EQ(map.entries[i].var, want[i].var) << i;
        EXPECT_EQ(map.find(want[i].table, want[i].address), int(i));
    }
    EXPECT_EQ(map.find(ModbusTable::Coil, 2), -1);
    // An older list without directions maps nothing by default.
    host::VarList old;
    std::string error;
    ASSERT_TRUE(host::load_varlist(write("old.txt", "0\tRES0.INSTANCE0.IN_1\t15\t1\tBOOL\n"), &old, &error));
    EXPECT_TRUE(host::default_modbus_map(old).entries.empty());
}

TEST_F(ModbusMapTest, MapFileLayoutScaleAndReadonly) {
    std::string path = write("plant.map",
                             "# plant layout\n"
                             "\n"
                             "holding_register 40  T.ET  1000   # milliseconds\n"
                             "COIL 7 in_1 readonly\n"
                             "input 3 MODE -0.5\n"
                             "discrete 9 T.Q\n");
    host::ModbusMap map;
    std::string error;
    ASSERT_TRUE(host::load_modbus_map(path, list_, &map, &error)) << error;
    ASSERT_EQ(map.entries.size(), 4u);
    // Sorted by table, then address.
    EXPECT_EQ(map.entries[0].table, ModbusTable::Coil);
    EXPECT_TRUE(map.entries[0].readonly);
    EXPECT_EQ(map.entries[2].table, ModbusTable::HoldingRegister);
    EXPECT_EQ(map.entries[2].address, 40);
    EXPECT_EQ(map.entries[2].var, 6);
    EXPECT_DOUBLE_EQ(map.entries[2].scale, 1000.0);
    EXPECT_DOUBLE_EQ(map.entries[3].scale, -0.5);
    std::string text = host::format_modbus_map(map, list_);
    EXPECT_NE(text.find("T.ET"), std::string::npos) << text;
    EXPECT_NE(text.find("scale 1000"), std::string::npos) << text;
}

TEST_F(ModbusMapTest, MapFileErrorsNameTheLine) {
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
    };
    for (const auto &[text, message] : cases) {
        host::ModbusMap map;
        std::string error;
        EXPECT_FALSE(host::load_modbus_map(write("bad.map", text), list_, &map, &error)) << text;
        EXPECT_NE(error.find(message), std::string::npos) << text << " -> " << error;
    }
    host::ModbusMap map;
    std::string error;
    EXPECT_FALSE(host::load_modbus_map((dir_ / "missing.map").string(), list_, &map, &error));
    EXPECT_NE(error.find("cannot read the Modbus map"), std::string::npos);
}

TEST(ModbusValues, RegistersBothWays) {
    const host::TypeInfo word{host::Kind::UInt, 2}, sint{host::Kind::Int, 1}, time{host::Kind::Time, 8},
        real{host::Kind::Real, 4}, boolean{host::Kind::Bool, 1}, dint{host::Kind::Int, 4};
    host::Value v;
    v.u = 65535;
    EXPECT_EQ(host::register_of(word, v, 1), 65535);
    v.u = 70000;
    EXPECT_EQ(host::register_of(word, v, 1), 65535) << "clamped to the register";
    v.i = -1;
    EXPECT_EQ(host::register_of(sint, v, 1), 0xFFFF) << "two's complement";
    v.i = 100000;
    EXPECT_EQ(host::register_of(dint, v, 1), 32767);
    v.sec = 0;
    v.nsec = 500000000;
    EXPECT_EQ(host::register_of(time, v, 1000), 500) << "T#500ms in milliseconds";
    v.r = 2.25;
    EXPECT_EQ(host::register_of(real, v, 10), 23) << "rounded";

    std::vector<uint8_t> b;
    ASSERT_TRUE(host::bytes_of_register(word, 0xBEEF, 1, &b));
    EXPECT_EQ(b, (std::vector<uint8_t>{0xEF, 0xBE}));
    ASSERT_TRUE(host::bytes_of_register(sint, 0xFF80, 1, &b));
    EXPECT_EQ(b, (std::vector<uint8_t>{0x80}));
    EXPECT_FALSE(host::bytes_of_register(sint, 128, 1, &b)) << "does not fit a SINT";
    EXPECT_FALSE(host::bytes_of_register(boolean, 2, 1, &b));
    ASSERT_TRUE(host::bytes_of_register(time, 1500, 1000, &b));
    int32_t sec, nsec;
    std::memcpy(&sec, b.data(), 4);
    std::memcpy(&nsec, b.data() + 4, 4);
    EXPECT_EQ(sec, 1);
    EXPECT_EQ(nsec, 500000000);
    ASSERT_TRUE(host::bytes_of_register(time, uint16_t(-1500), 1000, &b));
    std::memcpy(&sec, b.data(), 4);
    std::memcpy(&nsec, b.data() + 4, 4);
    EXPECT_EQ(sec, -1);
    EXPECT_EQ(nsec, -500000000);
    ASSERT_TRUE(host::bytes_of_register(real, 25, 10, &b));
    float f;
    std::memcpy(&f, b.data(), 4);
    EXPECT_FLOAT_EQ(f, 2.5f);
    ASSERT_TRUE(host::bytes_of_bit(boolean, true, &b));
    EXPECT_EQ(b, std::vector<uint8_t>{1});
}

TEST(ModbusEndpoint, AddressAndPort) {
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
        if (c.ok) {
            EXPECT_EQ(address, c.address) << c.text;
            EXPECT_EQ(port, c.port) << c.text;
        } else {
            EXPECT_NE(error.find("--modbus"), std::string::npos) << c.text;
        }
    }
}

TEST(ModbusStatsFile, CountsGoIntoTheStatsDocumentWhenTheServerRuns) {
    host::StatsContext c;
    EXPECT_EQ(host::stats_json(host::CycleFigures{}, c).find("modbus"), std::string::npos);
    c.modbus = true;
    c.modbus_stats = {3, 40, 2, 1234, 5, 1};
    std::string json = host::stats_json(host::CycleFigures{}, c);
    for (const char *part : {"\"clients\": 3", "\"accepted\": 40", "\"refused\": 2", "\"requests\": 1234",
                             "\"exceptions\": 5", "\"dropped\": 1"})
        EXPECT_NE(json.find(part), std::string::npos) << part << "\n" << json;
    EXPECT_EQ(host::format_modbus_stats(c.modbus_stats),
              "Modbus 3 clients (40 served, 2 refused, 1 dropped), 1234 requests (5 exceptions)");
}

}  // namespace
