// Layout identity and the retain files' check.
#include "service/identity.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "service/digest.h"

namespace host {

namespace {

void put_u32(std::string *s, uint32_t v) {
    for (int i = 0; i < 4; ++i) s->push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

uint32_t get_u32(const std::vector<uint8_t> &b, size_t at) {
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

// The identity bytes the library makes of the text: two hexadecimal digits
// a byte, an odd last digit ignored.
std::vector<uint8_t> identity_bytes(const std::string &hex) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        unsigned v = 0;
        std::sscanf(hex.substr(i, 2).c_str(), "%02X", &v);
        out.push_back(static_cast<uint8_t>(v));
    }
    return out;
}

// The first four bytes in hexadecimal and an ellipsis when there are more.
std::string short_hex(const uint8_t *b, size_t n) {
    std::string s;
    char buf[3];
    for (size_t i = 0; i < n && i < 4; ++i) {
        std::snprintf(buf, sizeof buf, "%02X", b[i]);
        s += buf;
    }
    if (n == 0) return "empty";
    return n > 4 ? s + "..." : s;
}

enum class Verdict { Missing, Accepted, Refused, SizeDiffers };

// The file as the library judges it: CRC over the whole file, then the
// identity; and the retained size, which the library does not compare.
Verdict judge(const PlcApi &api, const char *name, const std::vector<uint8_t> &id, uint32_t size,
              std::string *why) {
    std::ifstream in(name, std::ios::binary);
    if (!in) return Verdict::Missing;
    std::vector<uint8_t> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string file = name;
    constexpr uint32_t kResidue = 0x2144DF1C;  // the CRC-32 of data followed by its own CRC
    if (b.empty() || api.GenerateCRC32Sum(b.data(), uint32_t(b.size()), 0) != kResidue) {
        *why = file + ": damaged (CRC)";
        return Verdict::Refused;
    }
    uint32_t file_id_size = b.size() >= 8 ? get_u32(b, 4) : 0;
    if (b.size() < 12 || file_id_size > b.size() - 12) {
        *why = file + ": damaged (too short for its header)";
        return Verdict::Refused;
    }
    if (file_id_size != id.size() || !std::equal(id.begin(), id.end(), b.begin() + 8)) {
        *why = file + ": identity differs (file " + short_hex(b.data() + 8, file_id_size) + ", this build " +
               short_hex(id.data(), id.size()) + ")";
        return Verdict::Refused;
    }
    uint32_t file_size = get_u32(b, 0);
    if (file_size != size || b.size() != 12 + file_id_size + size) {
        *why = file + ": sizes differ (file " + std::to_string(file_size) + " bytes of retained data, this build " +
               std::to_string(size) + ")";
        return Verdict::SizeDiffers;
    }
    return Verdict::Accepted;
}

}  // namespace

std::string layout_identity(const VarList &list) {
    if (!list.has_direction) return std::string();
    std::string layout = "malvik retained layout 1\n";
    for (const Variable &v : list.vars) {
        if (!v.retained) continue;
        layout += v.name;
        layout.push_back('\0');
        put_u32(&layout, v.code);
        put_u32(&layout, v.size);
    }
    return sha256_hex(layout);
}

uint32_t retained_size(const VarList &list) {
    uint32_t n = 0;
    for (const Variable &v : list.vars) n += v.retained ? v.size : 0;
    return n;
}

RetainCheck check_retain_files(const PlcApi &api, const std::string &identity, uint32_t size) {
    RetainCheck r;
    std::vector<uint8_t> id = identity_bytes(identity);
    for (const char *name : {"retain_buffer_file", "retain_buffer_file.bak"}) {
        std::string why;
        Verdict v = judge(api, name, id, size, &why);
        if (v == Verdict::Missing) continue;
        r.any_file = true;
        if (v == Verdict::Accepted) {
            r.restored = true;
            return r;
        }
        if (v == Verdict::SizeDiffers) {
            std::error_code ec;
            std::filesystem::rename(name, std::string(name) + ".refused", ec);
            why += ec ? "; cannot move it aside: " + ec.message() : "; moved aside to " + std::string(name) + ".refused";
        }
        r.reasons += (r.reasons.empty() ? "" : "; ") + why;
    }
    return r;
}

}  // namespace host
