// Rules for touching data that two threads share: the application's cells
// (value and flags byte), the per-cycle tick and time stamp, and the
// shutdown flag. Every module that reads or writes a cell goes through the
// functions here: the application code, the library blocks, the Python
// bridge, the debugger and the variable table.
//
// - Flags bytes: single-byte atomics; bits are set and cleared with atomic
//   read-modify-write, so a host setting FORCED_BIT never loses the
//   application's view of it, nor the other way round.
// - Values: one atomic access of the value's natural width where the
//   address is aligned to it (1, 2, 4 and 8 bytes), so such a value is never
//   seen half old and half new. An 8-byte value at a 4-aligned address (a
//   TIME inside a record) is two 4-byte atomics, one per field; anything
//   else (a STRING, an unaligned value) is copied byte by byte with
//   single-byte atomics. The same cell is always touched with the same
//   widths, whoever touches it.
// - The tick and the cycle time stamp are published by the PLC thread with
//   release stores and read with acquire loads; the time stamp is one 64-bit
//   word, so a reader gets both fields of the same cycle.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "malvik.h"

using cell_u16_alias = uint16_t __attribute__((may_alias));
using cell_u32_alias = uint32_t __attribute__((may_alias));
using cell_u64_alias = uint64_t __attribute__((may_alias));

// ---- Flags bytes ----

inline uint8_t flags_load(const uint8_t *flags) { return __atomic_load_n(flags, __ATOMIC_ACQUIRE); }
inline void flags_set(uint8_t *flags, uint8_t bits) { __atomic_fetch_or(flags, bits, __ATOMIC_ACQ_REL); }
inline void flags_clear(uint8_t *flags, uint8_t bits) {
    __atomic_fetch_and(flags, static_cast<uint8_t>(~bits), __ATOMIC_ACQ_REL);
}
inline bool flags_forced(const uint8_t *flags) { return (flags_load(flags) & MALVIK_FORCED_BIT) != 0; }

// ---- Values ----

// The byte copy: n single-byte atomic loads and stores. For values that
// have no atomic access of their own width (STRINGs, unaligned values).
inline void cell_copy_bytes(void *dst, const void *src, size_t n) {
    auto *d = static_cast<uint8_t *>(dst);
    auto *s = static_cast<const uint8_t *>(src);
    for (size_t i = 0; i < n; ++i) __atomic_store_n(d + i, __atomic_load_n(s + i, __ATOMIC_RELAXED), __ATOMIC_RELAXED);
}

namespace cell_detail {
inline bool aligned(const void *p, size_t a) { return (reinterpret_cast<uintptr_t>(p) & (a - 1)) == 0; }
}  // namespace cell_detail

// Whether one atomic access reads or writes the value: no reader can see a
// write of it half done.
inline bool cell_single_access(const void *p, size_t size) {
    using cell_detail::aligned;
    return size == 1 || ((size == 2 || size == 4 || size == 8) && aligned(p, size));
}

// Reads a shared value of size bytes at src into private memory at dst.
inline void cell_read(void *dst, const void *src, size_t size) {
    using cell_detail::aligned;
    if (size == 1) {
        uint8_t v = __atomic_load_n(static_cast<const uint8_t *>(src), __ATOMIC_RELAXED);
        std::memcpy(dst, &v, 1);
    } else if (size == 2 && aligned(src, 2)) {
        uint16_t v = __atomic_load_n(static_cast<const cell_u16_alias *>(src), __ATOMIC_RELAXED);
        std::memcpy(dst, &v, 2);
    } else if (size == 4 && aligned(src, 4)) {
        uint32_t v = __atomic_load_n(static_cast<const cell_u32_alias *>(src), __ATOMIC_RELAXED);
        std::memcpy(dst, &v, 4);
    } else if (size == 8 && aligned(src, 8)) {
        uint64_t v = __atomic_load_n(static_cast<const cell_u64_alias *>(src), __ATOMIC_RELAXED);
        std::memcpy(dst, &v, 8);
    } else if (size == 8 && aligned(src, 4)) {
        auto *w = static_cast<const cell_u32_alias *>(src);
        uint32_t v[2] = {__atomic_load_n(w, __ATOMIC_RELAXED), __atomic_load_n(w + 1, __ATOMIC_RELAXED)};
        std::memcpy(dst, v, 8);
    } else {
        cell_copy_bytes(dst, src, size);
    }
}

// Writes size bytes from private memory at src into the shared value at dst.
inline void cell_write(void *dst, const void *src, size_t size) {
    using cell_detail::aligned;
    if (size == 1) {
        uint8_t v;
        std::memcpy(&v, src, 1);
        __atomic_store_n(static_cast<uint8_t *>(dst), v, __ATOMIC_RELAXED);
    } else if (size == 2 && aligned(dst, 2)) {
        uint16_t v;
        std::memcpy(&v, src, 2);
        __atomic_store_n(static_cast<cell_u16_alias *>(dst), v, __ATOMIC_RELAXED);
    } else if (size == 4 && aligned(dst, 4)) {
        uint32_t v;
        std::memcpy(&v, src, 4);
        __atomic_store_n(static_cast<cell_u32_alias *>(dst), v, __ATOMIC_RELAXED);
    } else if (size == 8 && aligned(dst, 8)) {
        uint64_t v;
        std::memcpy(&v, src, 8);
        __atomic_store_n(static_cast<cell_u64_alias *>(dst), v, __ATOMIC_RELAXED);
    } else if (size == 8 && aligned(dst, 4)) {
        uint32_t v[2];
        std::memcpy(v, src, 8);
        auto *w = static_cast<cell_u32_alias *>(dst);
        __atomic_store_n(w, v[0], __ATOMIC_RELAXED);
        __atomic_store_n(w + 1, v[1], __ATOMIC_RELAXED);
    } else {
        cell_copy_bytes(dst, src, size);
    }
}

// Copies a shared value to another shared value of the same size.
inline void cell_copy(void *dst, const void *src, size_t size) {
    uint8_t tmp[128];
    if (size > sizeof tmp) {
        cell_copy_bytes(dst, src, size);
        return;
    }
    cell_read(tmp, src, size);
    cell_write(dst, tmp, size);
}

// ---- What the PLC thread publishes every cycle ----

inline TimeSpec plc_load_current_time() {
    uint64_t bits = __atomic_load_n(reinterpret_cast<cell_u64_alias *>(&__CURRENT_TIME), __ATOMIC_ACQUIRE);
    TimeSpec t;
    std::memcpy(&t, &bits, sizeof t);
    return t;
}

inline void plc_store_current_time(const TimeSpec &t) {
    uint64_t bits;
    std::memcpy(&bits, &t, sizeof bits);
    __atomic_store_n(reinterpret_cast<cell_u64_alias *>(&__CURRENT_TIME), bits, __ATOMIC_RELEASE);
}

inline uint32_t plc_load_tick() { return __atomic_load_n(&__tick, __ATOMIC_ACQUIRE); }

inline int32_t plc_load_shutdown() { return __atomic_load_n(&PLC_shutdown, __ATOMIC_ACQUIRE); }

// The handles of the semaphores, the timer and the thread: startPLC writes
// them while host threads that go on calling across a restart read them.
inline MalvikHandle plc_load_handle(const MalvikHandle &h) { return __atomic_load_n(&h, __ATOMIC_ACQUIRE); }
inline void plc_store_handle(MalvikHandle &h, MalvikHandle v) { __atomic_store_n(&h, v, __ATOMIC_RELEASE); }
