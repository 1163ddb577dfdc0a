// Retain file images for the tests, built and checked independently of the
// library: a reference CRC-32, whole-file I/O, an image builder and a
// validity check. Uses nothing of the library, so any test may include it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#if defined(MALVIK_HAVE_ZLIB)
#include <zlib.h>
#endif

namespace retain_test {

using Bytes = std::vector<uint8_t>;

// CRC-32 by zlib where available, else bit by bit without a table; either
// way independent of the library's implementation.
inline uint32_t ref_crc32(const Bytes &data) {
#if defined(MALVIK_HAVE_ZLIB)
    return static_cast<uint32_t>(crc32(0L, data.data(), static_cast<uInt>(data.size())));
#else
    uint32_t r = 0xFFFFFFFFu;
    for (uint8_t b : data) {
        r ^= b;
        for (int i = 0; i < 8; ++i) r = (r >> 1) ^ (0xEDB88320u & (0u - (r & 1u)));
    }
    return ~r;
#endif
}

inline void append_u32le(Bytes &out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// A complete retain file: header, values, CRC of all bytes before it.
inline Bytes image(const Bytes &identity, const Bytes &values, std::optional<uint32_t> size_field = {}) {
    Bytes out;
    append_u32le(out, size_field.value_or(static_cast<uint32_t>(values.size())));
    append_u32le(out, static_cast<uint32_t>(identity.size()));
    out.insert(out.end(), identity.begin(), identity.end());
    out.insert(out.end(), values.begin(), values.end());
    append_u32le(out, ref_crc32(out));
    return out;
}

inline std::optional<Bytes> read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_file(const std::string &path, const Bytes &data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(data.data()), static_cast<std::streamsize>(data.size()));
}

// The values of a file if it is a complete save for this identity and
// retained size, else nothing.
inline std::optional<Bytes> valid_values(const std::optional<Bytes> &file, const Bytes &identity, size_t retained) {
    if (!file) return std::nullopt;
    const Bytes &f = *file;
    size_t header = 8 + identity.size();
    if (f.size() != header + retained + 4) return std::nullopt;
    Bytes body(f.begin(), f.end() - 4);
    uint32_t stored = static_cast<uint32_t>(f[f.size() - 4]) | static_cast<uint32_t>(f[f.size() - 3]) << 8 |
                      static_cast<uint32_t>(f[f.size() - 2]) << 16 | static_cast<uint32_t>(f[f.size() - 1]) << 24;
    if (ref_crc32(body) != stored) return std::nullopt;
    if (!std::equal(identity.begin(), identity.end(), f.begin() + 8)) return std::nullopt;
    if (f[4] != identity.size() || f[5] || f[6] || f[7]) return std::nullopt;
    return Bytes(f.begin() + static_cast<std::ptrdiff_t>(header), f.end() - 4);
}

}  // namespace retain_test
