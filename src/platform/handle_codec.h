// Handle encoding shared by the POSIX and test backends: a handle carries a
// slot index and the slot's generation, so a handle that was closed stays
// recognisably stale even after its slot has been reused.
#pragma once

#include <cstdint>

#include "platform.h"

namespace handle_codec {

constexpr uint32_t INDEX_BITS = 8;
constexpr uint32_t INDEX_MASK = (1u << INDEX_BITS) - 1;

inline MalvikHandle encode(uint32_t index, uint32_t generation) {
    uintptr_t v = (static_cast<uintptr_t>(generation) << INDEX_BITS) | (index + 1);
    return reinterpret_cast<MalvikHandle>(v);
}

// Splits a handle; false for null or an index outside [0, slots).
inline bool decode(MalvikHandle h, uint32_t slots, uint32_t *index, uint32_t *generation) {
    uintptr_t v = reinterpret_cast<uintptr_t>(h);
    uint32_t i = static_cast<uint32_t>(v & INDEX_MASK);
    if (i == 0 || i > slots) return false;
    *index = i - 1;
    *generation = static_cast<uint32_t>(v >> INDEX_BITS);
    return true;
}

}  // namespace handle_codec
