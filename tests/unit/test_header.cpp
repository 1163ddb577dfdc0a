// The public header's type-code helpers against the library's own table:
// a C host decoding samples with them reads what the debugger wrote.
#include <gtest/gtest.h>

#include <cstdint>

#include "malvik.h"
#include "plc_vartable.h"

// The range goes past the codes in use, so unassigned codes must agree with the table as well, and
// UINT32_MAX must give 0 rather than index anything.
TEST(PublicHeader, ValueSizesAreTheLibrarysForEveryCode) {
    for (uint32_t code = 0; code < 300; ++code)
        EXPECT_EQ(malvik_value_size(code), vartable_value_size(code)) << "code " << code;
    EXPECT_EQ(malvik_value_size(UINT32_MAX), 0u);
}

// A string sample takes 1 + length bytes, so 5 characters give 6. For other codes the length
// argument, here 200, has no effect.
TEST(PublicHeader, SampleSizeOfAStringIsItsLengthByteAndText) {
    for (uint32_t code : {16u, 36u, 56u}) {
        ASSERT_TRUE(vartable_is_string(code));
        EXPECT_EQ(malvik_sample_size(code, 0), 1u);
        EXPECT_EQ(malvik_sample_size(code, 5), 6u);
        EXPECT_EQ(malvik_sample_size(code, 126), 127u);
    }
    for (uint32_t code : {2u, 10u, 12u, 15u, 35u, 57u, 60u, 76u})
        EXPECT_EQ(malvik_sample_size(code, 200), vartable_value_size(code)) << "code " << code;
}

// The literal numbers pin the public constants; the last three must also follow the library's own.
TEST(PublicHeader, NamedCodesAreThoseOfTheVariableList) {
    EXPECT_EQ(MALVIK_TYPE_BOOL, 15);
    EXPECT_EQ(MALVIK_TYPE_WORD, 12);
    EXPECT_EQ(MALVIK_TYPE_TIME, 10);
    EXPECT_EQ(MALVIK_TYPE_SINT, 2);
    EXPECT_EQ(MALVIK_TYPE_STRING, static_cast<int>(VARTABLE_STRING_BASE));
    EXPECT_EQ(MALVIK_TYPE_CODES, static_cast<int>(VARTABLE_CODES));
    EXPECT_EQ(MALVIK_TYPE_SKIPPED, static_cast<int>(VARTABLE_SKIP_CODE));
}
