// The build driver: finds the runtime SDK (the static runtime and the
// headers generated code includes) and runs the C++ compiler over the
// generated sources to link DIR/libmalvik.so or DIR/malvik.dll.
#pragma once

#include <filesystem>
#include <string>

#include "codegen.h"

namespace stc {

struct BuildOptions {
    std::string target = "linux";  // or windows
    std::string sdk;               // empty: look for it
    std::string argv0;
    bool sim = false;  // the deterministic backend: libmalvik-sim.so for malvik-sim and tests
};

// 0 on success, 2 when the SDK or the compiler fails.
int compile_library(const BuildOptions &opts, const std::filesystem::path &src, const Generated &g,
                    const std::filesystem::path &out);

}  // namespace stc
