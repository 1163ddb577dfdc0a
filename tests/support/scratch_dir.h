// A scratch working directory for tests, where the retain files go.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

#if defined(_WIN32)
#include <io.h>
#endif

namespace test_support {

// Makes a fresh directory the working directory for the fixture's lifetime.
struct ScratchDir {
    std::filesystem::path old = std::filesystem::current_path();
    std::filesystem::path dir;
    explicit ScratchDir(const char *prefix = "malvik-test") {
        std::string tmpl = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
#if defined(_WIN32)
        // No mkdtemp on Windows: a unique name, then the directory.
        if (_mktemp_s(tmpl.data(), tmpl.size() + 1) == 0) std::filesystem::create_directory(tmpl);
        dir = tmpl;
#else
        dir = mkdtemp(tmpl.data());
#endif
        std::filesystem::current_path(dir);
    }
    ~ScratchDir() {
        std::filesystem::current_path(old);
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

}  // namespace test_support
