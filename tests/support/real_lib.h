// The built shared library, opened by path as a host opens it, for the
// integration tests; symbols are resolved by name.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "plc/dynlib.h"

namespace test_support {

struct Lib {
    void *h = nullptr;
    Lib() {
        std::string err;
        h = dynlib::open(std::string(MALVIK_BUILD_DIR) + "/" + MALVIK_LIBRARY_PATH, &err);
        EXPECT_NE(h, nullptr) << err;
    }
    ~Lib() { dynlib::close(h); }
    Lib(const Lib &) = delete;
    Lib &operator=(const Lib &) = delete;
    template <typename T>
    T fn(const char *name) {
        return dynlib::fn<T>(h, name);
    }
};

}  // namespace test_support
