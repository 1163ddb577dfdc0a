// Tests for the test runner's own test (check_runner.cmake), not run by
// ctest: two that pass only each in a fresh process, one that fails, one
// that never ends.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

int touched = 0;  // state a test leaves behind in its process

TEST(Leak, First) {
    EXPECT_EQ(touched, 0);
    touched = 1;
}

TEST(Leak, Second) {
    EXPECT_EQ(touched, 0);
    touched = 2;
}

TEST(Fail, Reports) { ADD_FAILURE() << "the message of a failing test"; }

TEST(Hang, Forever) {
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

}  // namespace
