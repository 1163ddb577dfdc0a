// Handle encoding shared by the POSIX and test backends: a handle carries a
// slot index and the slot's generation, so a handle that was closed stays
// recognisably stale even after its slot has been reused.
#pragma once

#include <cstdint>

#include "platform.h"

namespace handle_codec {

constexpr uint32_t kIndexBits = 8;
constexpr uint32_t kIndexMask = (1u << kIndexBits) - 1;

inline PlatHandle encode(uint32_t index, uint32_t generation) {
    uintptr_t v = (static_cast<uintptr_t>(generation) << kIndexBits) | (index + 1);
    return reinterpret_cast<PlatHandle>(v);
}

// Splits a handle; false for null or an index outside [0, slots).
inline bool decode(PlatHandle h, uint32_t slots, uint32_t *index, uint32_t *generation) {
    uintptr_t v = reinterpret_cast<uintptr_t>(h);
    uint32_t i = static_cast<uint32_t>(v & kIndexMask);
    if (i == 0 || i > slots) return false;
    *index = i - 1;
    *generation = static_cast<uint32_t>(v >> kIndexBits);
    return true;
}

}  // namespace handle_codec
