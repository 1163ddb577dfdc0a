// The value codec over every elementary type by type code: the literal a
// user forces, the cell bytes it gives, and the text shown for those bytes
// again; literals out of a type's range are refused, never cut to fit. And
// the variable list's location column.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include <unistd.h>

#include "malvik.h"
#include "plc/codec.h"
#include "plc/varlist.h"
#include "record/json_lines.h"

namespace {

using host::Kind;
using host::TypeInfo;

// The bytes come out in the order of the machine that runs the test, so the little-endian cell
// layout expected here holds only on a little-endian host. le64(-1) gives eight 0xFF bytes, which
// the table also uses as the largest ULINT and LWORD.
std::vector<uint8_t> le64(int64_t v) {
    std::vector<uint8_t> b(8);
    std::memcpy(b.data(), &v, 8);
    return b;
}
// Bytes are listed lowest address first: {0x00, 0x80} is the cell of 0x8000, which is -32768 as an
// INT.
std::vector<uint8_t> bytes_of(std::initializer_list<int> b) { return std::vector<uint8_t>(b.begin(), b.end()); }
// The parameter is a float, so 0.1 is rounded to the nearest single-precision value before its
// bytes are taken. Taking the bytes of the double 0.1 would give another pattern and another
// length.
std::vector<uint8_t> real_bytes(float f) {
    std::vector<uint8_t> b(4);
    std::memcpy(b.data(), &f, 4);
    return b;
}
std::vector<uint8_t> lreal_bytes(double d) {
    std::vector<uint8_t> b(8);
    std::memcpy(b.data(), &d, 8);
    return b;
}

// Nanoseconds in a day, 86,400,000,000,000, the unit of the DATE, TIME_OF_DAY and DATE_AND_TIME
// cells. The LL factors keep the product in 64 bits, and 19782 * kDay is 2024-02-29 counted from
// 1970-01-01.
constexpr int64_t kDay = 86400LL * 1000000000LL;

// literal -> cell bytes -> text shown for them.
TEST(CodecTypes, EveryBaseParsesToItsBytesAndShowsItsLiteral) {
    // shown is the one form the codec prints, which may differ from the literal typed: a WORD
    // forced as 10 reads back as 16#000A.
    struct Case {
        uint32_t base;
        const char *literal;
        std::vector<uint8_t> bytes;
        const char *shown;
    };
    // Integer rows sit mostly at the ends of their ranges. The clock rows cover times before 1970,
    // which are negative counts (D#1969-12-31 is -kDay), and the year 2200, which has no leap day:
    // 84006 days to its January 1st plus 59 give 84065 for March 1st. TOD#12:30:05.25 is 45005 s
    // and 250 ms.
    const Case cases[] = {
        {MALVIK_TYPE_BASE_REAL, "1.5", real_bytes(1.5f), "1.5"},
        {MALVIK_TYPE_BASE_REAL, "REAL#-2", real_bytes(-2.0f), "-2.0"},
        {MALVIK_TYPE_BASE_REAL, "0.1", real_bytes(0.1f), "0.1"},
        {MALVIK_TYPE_BASE_REAL, "1.0E10", real_bytes(1e10f), "1.0e+10"},
        {MALVIK_TYPE_BASE_LREAL, "0.1", lreal_bytes(0.1), "0.1"},
        {MALVIK_TYPE_BASE_LREAL, "1_000.25", lreal_bytes(1000.25), "1000.25"},
        {MALVIK_TYPE_BASE_SINT, "-128", bytes_of({0x80}), "-128"},
        {MALVIK_TYPE_BASE_INT, "INT#-32768", bytes_of({0x00, 0x80}), "-32768"},
        {MALVIK_TYPE_BASE_DINT, "16#7FFFFFFF", bytes_of({0xFF, 0xFF, 0xFF, 0x7F}), "2147483647"},
        {MALVIK_TYPE_BASE_LINT, "-9223372036854775808", le64(INT64_MIN), "-9223372036854775808"},
        {MALVIK_TYPE_BASE_USINT, "255", bytes_of({0xFF}), "255"},
        {MALVIK_TYPE_BASE_WORD, "16#BEEF", bytes_of({0xEF, 0xBE}), "16#BEEF"},
        {MALVIK_TYPE_BASE_WORD, "10", bytes_of({0x0A, 0x00}), "16#000A"},
        {MALVIK_TYPE_BASE_UDINT, "4294967295", bytes_of({0xFF, 0xFF, 0xFF, 0xFF}), "4294967295"},
        {MALVIK_TYPE_BASE_ULINT, "18446744073709551615", le64(-1), "18446744073709551615"},
        {MALVIK_TYPE_BASE_BYTE, "2#1010_0101", bytes_of({0xA5}), "16#A5"},
        {MALVIK_TYPE_BASE_UINT, "65535", bytes_of({0xFF, 0xFF}), "65535"},
        {MALVIK_TYPE_BASE_DWORD, "DWORD#16#1", bytes_of({1, 0, 0, 0}), "16#00000001"},
        {MALVIK_TYPE_BASE_LWORD, "16#FFFFFFFFFFFFFFFF", le64(-1), "16#FFFFFFFFFFFFFFFF"},
        {MALVIK_TYPE_BASE_BOOL, "TRUE", bytes_of({1}), "TRUE"},
        {MALVIK_TYPE_BASE_DATE, "D#1970-01-01", le64(0), "D#1970-01-01"},
        {MALVIK_TYPE_BASE_DATE, "DATE#2024-02-29", le64(19782 * kDay), "D#2024-02-29"},
        {MALVIK_TYPE_BASE_DATE, "D#1969-12-31", le64(-kDay), "D#1969-12-31"},
        {MALVIK_TYPE_BASE_DATE, "D#2200-03-01", le64(84065 * kDay), "D#2200-03-01"},
        {MALVIK_TYPE_BASE_TIME_OF_DAY, "TOD#00:00:00", le64(0), "TOD#00:00:00"},
        {MALVIK_TYPE_BASE_TIME_OF_DAY, "TIME_OF_DAY#23:59:59.999999999", le64(kDay - 1),
         "TOD#23:59:59.999999999"},
        {MALVIK_TYPE_BASE_TIME_OF_DAY, "tod#12:30:05.25", le64((45005LL * 1000 + 250) * 1000000),
         "TOD#12:30:05.25"},
        {MALVIK_TYPE_BASE_DATE_AND_TIME, "DT#2038-01-19-03:14:08", le64(2147483648LL * 1000000000),
         "DT#2038-01-19-03:14:08"},
        {MALVIK_TYPE_BASE_DATE_AND_TIME, "DATE_AND_TIME#1969-12-31-23:59:59.5", le64(-500000000),
         "DT#1969-12-31-23:59:59.5"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(malvik_type_name(c.base)) + " " + c.literal);
        // Every group of a base has the value type of its base.
        for (uint32_t code : {c.base, c.base + MALVIK_TYPE_POINTER, c.base + MALVIK_TYPE_OUTPUT_POINTER}) {
            TypeInfo t = host::type_from_code(code);
            // The later steps compare whole cells, so a wrong size ends the test here instead of
            // causing a string of follow-up failures.
            ASSERT_EQ(t.size, malvik_value_size(code));
            std::vector<uint8_t> bytes;
            std::string error;
            ASSERT_TRUE(host::parse_literal(t, c.literal, &bytes, &error)) << error;
            EXPECT_EQ(bytes, c.bytes);
            host::Value v;
            // The return value is the number of bytes consumed, which must be the entire cell.
            ASSERT_EQ(host::decode_value(t, bytes.data(), bytes.size(), &v), bytes.size());
            EXPECT_EQ(host::format_value(t, v), c.shown);
            std::vector<uint8_t> again;
            host::encode_value(t, v, &again);
            EXPECT_EQ(again, bytes) << "encode_value is decode_value's inverse";
            // again still holds the bytes from encode_value, so the comparison that follows also
            // requires parse_literal to replace the vector's content rather than append to it.
            ASSERT_TRUE(host::parse_literal(t, host::format_value(t, v), &again, &error)) << "shown text reads back";
            EXPECT_EQ(again, bytes);
        }
    }
}

TEST(CodecTypes, OutOfRangeAndMalformedLiteralsAreRefused) {
    // Many integer rows are one step outside the range: 16#1_0000_0000 is 4294967296, one above
    // the largest UDINT. 3.5E38 exceeds the largest float, about 3.4028E38. Signed 64-bit
    // nanoseconds around 1970 run from September 1677 to 2262-04-11, so the years 1600 and 2263
    // and even DT#2262-04-12 do not fit. 0x1p3 and inf are forms C's strtod accepts, but they are
    // not literals here. Ten fraction digits are finer than a nanosecond.
    const std::pair<uint32_t, const char *> cases[] = {
        {MALVIK_TYPE_BASE_SINT, "128"},
        {MALVIK_TYPE_BASE_INT, "-32769"},
        {MALVIK_TYPE_BASE_DINT, "2147483648"},
        {MALVIK_TYPE_BASE_LINT, "9223372036854775808"},
        {MALVIK_TYPE_BASE_USINT, "256"},
        {MALVIK_TYPE_BASE_UINT, "-1"},
        {MALVIK_TYPE_BASE_UDINT, "16#1_0000_0000"},
        {MALVIK_TYPE_BASE_ULINT, "18446744073709551616"},
        {MALVIK_TYPE_BASE_BYTE, "16#100"},
        {MALVIK_TYPE_BASE_WORD, "-1"},
        {MALVIK_TYPE_BASE_DWORD, "4294967296"},
        {MALVIK_TYPE_BASE_REAL, "3.5E38"},
        {MALVIK_TYPE_BASE_LREAL, "1.0E309"},
        {MALVIK_TYPE_BASE_REAL, "1.5.2"},
        {MALVIK_TYPE_BASE_REAL, "0x1p3"},
        {MALVIK_TYPE_BASE_REAL, "inf"},
        {MALVIK_TYPE_BASE_REAL, "1."},
        {MALVIK_TYPE_BASE_DATE, "D#2023-02-29"},
        {MALVIK_TYPE_BASE_DATE, "D#2024-13-01"},
        {MALVIK_TYPE_BASE_DATE, "D#2024-01-01-00:00:00"},
        {MALVIK_TYPE_BASE_DATE, "2024-01-01"},
        {MALVIK_TYPE_BASE_DATE, "D#2263-01-01"},
        {MALVIK_TYPE_BASE_DATE, "D#1600-01-01"},
        {MALVIK_TYPE_BASE_TIME_OF_DAY, "TOD#24:00:00"},
        {MALVIK_TYPE_BASE_TIME_OF_DAY, "TOD#12:60:00"},
        {MALVIK_TYPE_BASE_TIME_OF_DAY, "TOD#12:00"},
        {MALVIK_TYPE_BASE_TIME_OF_DAY, "TOD#12:00:00.1234567891"},
        {MALVIK_TYPE_BASE_DATE_AND_TIME, "DT#2024-01-01"},
        {MALVIK_TYPE_BASE_DATE_AND_TIME, "DT#2262-04-12-00:00:00"},
        {MALVIK_TYPE_BASE_BOOL, "2"},
    };
    for (const auto &[base, literal] : cases) {
        std::vector<uint8_t> bytes;
        // Declared inside the loop so that a message from an earlier literal cannot satisfy the
        // check that this one gave a reason.
        std::string error;
        EXPECT_FALSE(host::parse_literal(host::type_from_code(base), literal, &bytes, &error))
            << malvik_type_name(base) << " " << literal;
        EXPECT_FALSE(error.empty()) << literal;
    }
}

TEST(CodecTypes, RecordedNumbersOfTheClockTypesAreSeconds) {
    host::Value v;
    // The cell counts nanoseconds: midnight of day 19782 plus 1,500,000,000 ns must become that
    // day's seconds plus 1.5.
    v.i = 19782 * kDay + 1500000000;
    EXPECT_DOUBLE_EQ(host::value_as_number(host::type_from_code(MALVIK_TYPE_BASE_DATE_AND_TIME), v),
                     19782 * 86400.0 + 1.5);
    v.i = 3600LL * 1000000000;
    EXPECT_DOUBLE_EQ(host::value_as_number(host::type_from_code(MALVIK_TYPE_BASE_TIME_OF_DAY), v), 3600.0);
    EXPECT_EQ(host::type_from_code(MALVIK_TYPE_SKIPPED).kind, Kind::Raw);
}

// Each test gets a fresh fixture, but list_ and error_ persist between the load calls within one
// test. A later load therefore has to overwrite what an earlier one left.
class VarListLocation : public ::testing::Test {
protected:
    // Runs even when an ASSERT has ended the test early, so no list stays behind in the temporary
    // directory.
    void TearDown() override { std::filesystem::remove(path_); }
    bool load(const std::string &text) {
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before load_varlist opens it. Opening it also truncates the text of the
        // previous load.
        std::ofstream(path_) << text;
        return host::load_varlist(path_.string(), &list_, &error_);
    }
    // The process ID keeps test processes running at the same time from overwriting each other's
    // list.
    std::filesystem::path path_ =
        std::filesystem::temp_directory_path() / ("malvik-host-loc-" + std::to_string(::getpid()) + ".txt");
    host::VarList list_;
    std::string error_;
};

TEST_F(VarListLocation, LocatedRowsNoneAndLaterColumns) {
    // The eighth column is the location. Lower-case %qw4 is stored in upper case, and a dash means
    // no location and is stored as an empty string.
    ASSERT_TRUE(load("0\tP.START\t15\t1\tBOOL\tinput\t0\t%IX0.0\n"
                     "1\tP.SPEED\t3\t2\tINT\toutput\t0\t%qw4\n"
                     "2\tP.N\t7\t2\tWORD\tinternal\t0\t-\n"))
        << error_;
    EXPECT_TRUE(list_.has_location);
    EXPECT_EQ(list_.vars[0].location, "%IX0.0");
    EXPECT_EQ(list_.vars[1].location, "%QW4");
    EXPECT_EQ(list_.vars[2].location, "");
    EXPECT_TRUE(list_.vars[2].type.bits) << "code 7 is a WORD";
    // In JSON a variable without a location has null, not an empty string.
    std::string json = host::varlist_json(list_);
    EXPECT_NE(json.find("\"location\": \"%QW4\""), std::string::npos) << json;
    EXPECT_NE(json.find("\"location\": null"), std::string::npos) << json;
    // The constant's name does not decide this: MALVIK_TYPE_WORD is code 12, an unsigned number,
    // whereas the row with code 7 above is a bit string.
    EXPECT_FALSE(host::type_from_code(MALVIK_TYPE_WORD).bits) << "code 12 is UINT";

    // A ninth column is tolerated and must not leak into the location.
    ASSERT_TRUE(load("0\tP.A\t15\t1\tBOOL\tinput\t0\t%IX0.1\tsomething later\n")) << error_;
    EXPECT_EQ(list_.vars[0].location, "%IX0.1");
    ASSERT_TRUE(load("0\tP.A\t15\t1\tBOOL\tinput\t0\n")) << error_;
    // The load before this one set the flag, so a list of seven columns has to clear it again.
    EXPECT_FALSE(list_.has_location);
}

TEST_F(VarListLocation, BadLocationsAndSizesNameTheLine) {
    const std::pair<const char *, const char *> cases[] = {
        {"0\tA\t15\t1\tBOOL\tinput\t0\tIX0.0\n", ":1: location 'IX0.0'"},
        {"0\tA\t15\t1\tBOOL\tinput\t0\t%ZX0\n", ":1: location '%ZX0'"},
        {"0\tA\t15\t1\tBOOL\tinput\t0\t%IX0.\n", ":1: location '%IX0.'"},
        {"0\tA\t15\t1\tBOOL\tinput\t0\t%IX\n", ":1: location '%IX'"},
        {"0\tA\t15\t2\tBOOL\tinput\t0\t-\n", ":1: value size 2 does not match type code 15"},
        {"0\tA\t15\t1\tBOOL\tinput\t0\t-\n1\tB\t15\t1\tBOOL\tinput\t0\n", ":2: 7 columns where the rows before have 8"},
    };
    for (const auto &[text, message] : cases) {
        EXPECT_FALSE(load(text)) << text;
        // error_ is not cleared between cases, but each expected text is different, so a message
        // left from the previous load would not match.
        EXPECT_NE(error_.find(message), std::string::npos) << error_;
    }
}

}  // namespace
