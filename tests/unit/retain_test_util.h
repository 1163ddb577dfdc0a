// Scratch working directory for the retain store's unit tests, where the
// retain files live; releases the store's resources after each test.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <string>

#include "malvik.h"
#include "platform/platform_test.h"
#include "plc_retain.h"
#include "retain_image.h"

namespace retain_test {

// Runs each test in a fresh scratch directory as the working directory,
// where the retain files live; releases the store's resources afterwards.
class ScratchDir : public ::testing::Test {
protected:
    void SetUp() override {
        config_init__();  // sets RETAINED_BIT on the one retained row
        std::random_device rd;
        const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir_ = std::filesystem::temp_directory_path() /
               ("malvik_retain_" + std::string(info->name()) + "_" + std::to_string(rd()));
        std::filesystem::create_directories(dir_);
        old_ = std::filesystem::current_path();
        std::filesystem::current_path(dir_);
    }
    void TearDown() override {
        CleanupRetain();  // closes a handle left by the check
        if (retain_buffer) {  // a save the test left unfinished
            std::fclose(retain_buffer);
            retain_buffer = nullptr;
        }
        PLC_ID = nullptr;
        std::filesystem::current_path(old_);
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    std::filesystem::path dir_, old_;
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
