// Who waits for a save: the PLC thread hands its image to the worker and
// goes on, never waiting on the worker whatever it is doing; any other
// thread that completes a save (a host running the save steps itself while
// a PLC thread exists) finds the file on disk when its call returns.
#include <gtest/gtest.h>

#include "app/app.h"
#include "malvik.h"
#include "platform/platform_test.h"
#include "plc_retain.h"
#include "retain_test_util.h"

namespace {

using namespace retain_test;

const Bytes ID = {0xA5};

class RetainHandOver : public ScratchDir {
protected:
    void SetUp() override {
        ScratchDir::SetUp();
        static char id[] = "A5";
        PLC_ID = id;
        testplat::set_clock(5000000, 0);
    }
    void TearDown() override {
        testplat::hold_worker(false);
        testplat::freeze_worker(false);
        stopPLC();
        ScratchDir::TearDown();
    }
    static std::optional<Bytes> saved() { return valid_values(read_file(rb_file), ID, 1); }
};

TEST_F(RetainHandOver, TheCallingThreadDecidesWhoWaitsForTheSave) {
    ASSERT_EQ(startPLC(0, nullptr), 0);
    ASSERT_TRUE(testplat::wait_for_timer_waiter());  // the PLC thread's loop runs
    // The worker stores only what somebody waits for.
    testplat::hold_worker(true);
    testplat::advance_clock_ms(1500);
    const uint8_t zero = 0;
    InValidateRetainBuffer();
    Retain(0, 1, &zero);
    ValidateRetainBuffer();
    EXPECT_EQ(saved(), Bytes{0}) << "a host thread's save is on disk when its call returns";
    // The worker that stored it back in its wait, where the hold keeps it:
    // one still in its loop would take the next image at once.
    ASSERT_TRUE(testplat::worker_waiting());

    // The PLC thread's own save is handed over and not waited for.
    testplat::advance_clock_ms(1500);
    ASSERT_TRUE(testplat::step_cycle());
    EXPECT_EQ(saved(), Bytes{0}) << "stored in the background, later";
    testplat::hold_worker(false);
    ASSERT_TRUE(testplat::step());
    EXPECT_EQ(saved(), Bytes{1});
}

// The worker stopped in the middle of its bookkeeping after a run (where a
// loop guarded by a lock would hold it): the PLC thread's cycles with their
// saves still go on, and the last image handed over is stored once the
// worker moves again.
TEST_F(RetainHandOver, ThePlcThreadNeverWaitsOnTheWorker) {
    testplat::freeze_worker(true);
    ASSERT_EQ(startPLC(0, nullptr), 0);
    ASSERT_TRUE(testplat::step_cycle());  // the first cycle saves
    ASSERT_TRUE(testplat::wait_worker_frozen());
    for (int cycle = 0; cycle < 3; ++cycle) {
        testplat::advance_clock_ms(1100);
        ASSERT_TRUE(testplat::step_cycle()) << "cycle " << cycle << " waited on the worker";
    }
    testplat::freeze_worker(false);
    ASSERT_TRUE(testplat::step());
    EXPECT_EQ(saved(), Bytes{1});
}

}  // namespace
