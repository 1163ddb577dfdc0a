// The real shared library, loaded by name as a host does.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "plc/dynlib.h"
#include "malvik.h"
#include "../support/real_lib.h"

namespace {

using test_support::Lib;

TEST(RealTimer, CyclesAtAbout50HzAndStopsCleanly) {
    Lib lib;
    ASSERT_NE(lib.h, nullptr);
    auto start = MALVIK_EXPORT(lib.h, startPLC);
    auto stop = MALVIK_EXPORT(lib.h, stopPLC);
    auto *tick = static_cast<volatile uint32_t *>(dynlib::symbol(lib.h, "__tick"));
    ASSERT_TRUE(start && stop && tick);
    ASSERT_EQ(start(0, nullptr), 0);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    stop();
    uint32_t n = *tick;
    // About 100 cycles expected; shared machines are noisy.
    EXPECT_GT(n, 50u);
    EXPECT_LT(n, 140u);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(*tick, n) << "no cycle after stopPLC returned";
}

}  // namespace
