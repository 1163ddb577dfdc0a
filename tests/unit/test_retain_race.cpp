// A host thread forces the retained CLK_LAST back and forth, as fast as it
// can, while the PLC thread saves in every cycle: each save on disk must be
// a valid file whose value is one the host forced. Run under TSan too.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "app/app.h"
#include "malvik.h"
#include "platform/platform_test.h"
#include "retain_test_util.h"

namespace {

using namespace retain_test;

constexpr int32_t CLK_LAST_ROW = 36;

using RetainRace = ScratchDir;

TEST_F(RetainRace, ForcingDuringEverySaveNeverLeavesABadFile) {
    static char id[] = "C1C2";
    PLC_ID = id;
    testplat::set_clock(1000000, 0);
    ASSERT_EQ(startPLC(0, nullptr), 0);
    std::atomic<bool> stop{false};
    std::thread host([&] {
        const uint8_t values[2] = {0, 1};
        for (unsigned i = 0; !stop.load(std::memory_order_relaxed); ++i)
            RegisterDebugVariable(CLK_LAST_ROW, &values[i & 1]);
    });
    int bad = 0, seen[2] = {0, 0};
    for (int cycle = 0; cycle < 400; ++cycle) {
        testplat::advance_clock_ms(1001);  // every cycle saves
        ASSERT_TRUE(testplat::step());
        auto file = read_file(rb_file);
        auto values = valid_values(file, {0xC1, 0xC2}, 1);
        if (!values || (*values)[0] > 1) {
            ++bad;
            continue;
        }
        ++seen[(*values)[0]];
    }
    stop = true;
    host.join();
    stopPLC();
    EXPECT_EQ(bad, 0) << "saves whose bytes differ from what their CRC covers";
    EXPECT_GT(seen[0] + seen[1], 0);
}

}  // namespace
