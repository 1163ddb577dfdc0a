// Scratch working directory for the retain store's unit tests, where the
// retain files live; releases the store's resources after each test.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <random>
#include <string>

#include "malvik.h"
#include "platform/platform_test.h"
#include "plc_retain.h"
#include "../support/retain_image.h"
#include "../support/scratch_dir.h"

namespace retain_test {

// Runs each test in a fresh scratch directory as the working directory,
// where the retain files live; releases the store's resources afterwards.
class ScratchDir : public ::testing::Test {
protected:
    void SetUp() override {
        config_init__();  // sets RETAINED_BIT on the one retained row
        const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir_.emplace(("malvik_retain_" + std::string(info->name())).c_str());
    }
    void TearDown() override {
        CleanupRetain();  // closes a handle left by the check
        if (retain_buffer) {  // a save the test left unfinished
            std::fclose(retain_buffer);
            retain_buffer = nullptr;
        }
        PLC_ID = nullptr;
        dir_.reset();
    }
    std::optional<test_support::ScratchDir> dir_;
};

// Saves one retained byte as the cycle does, 1.1 s of the test clock after
// the previous save (*now_ms counts from base_sec), until it is on disk.
inline void save_byte(uint8_t value, int64_t *now_ms, int32_t base_sec) {
    *now_ms += 1100;
    testplat::set_clock(base_sec + static_cast<int32_t>(*now_ms / 1000), static_cast<int32_t>(*now_ms % 1000));
    InValidateRetainBuffer();
    Retain(0, 1, &value);
    ValidateRetainBuffer();
    retain_drain();
}

}  // namespace retain_test
