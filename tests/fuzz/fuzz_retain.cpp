// libFuzzer target of the retain store: arbitrary bytes as retain_buffer_file
// and retain_buffer_file.bak go through the start-up check and the restore,
// then one save. Aborts when a file that fails an independent check is
// restored, when the wrong file is chosen, when a refused file is not
// moved aside intact, or when after the save the restored values are not
// kept in the backup. Runs on the deterministic platform backend.
//
// Input: byte 0 flags (bits 0-2 identity length, 3 main missing, 4 backup
// missing, 5 and 6 fix the CRC of main / backup), byte 1 retained size - 1
// (mod 16), then the identity bytes, a 16-bit little-endian main file
// length, the main file, and the rest as the backup.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include "malvik.h"
#include "platform/platform_test.h"
#include "plc_retain.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Bitwise CRC-32, independent of the library's table.
uint32_t ref_crc(const uint8_t *p, size_t n) {
    uint32_t r = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; ++i) {
        r ^= p[i];
        for (int b = 0; b < 8; ++b) r = (r >> 1) ^ (0xEDB88320u & (0u - (r & 1u)));
    }
    return ~r;
}

uint32_t le32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

void fix_crc(Bytes &f) {
    if (f.size() < 4) return;
    uint32_t c = ref_crc(f.data(), f.size() - 4);
    for (int i = 0; i < 4; ++i) f[f.size() - 4 + i] = static_cast<uint8_t>(c >> (8 * i));
}

// The retained data a start may restore from this file, or nothing.
std::optional<Bytes> restorable(const std::optional<Bytes> &file, const Bytes &id, size_t retained) {
    if (!file || file->size() < 8) return std::nullopt;
    const Bytes &f = *file;
    size_t data = 8 + id.size();
    // It holds every value the table restores, and at most 1 MiB more.
    if (f.size() < data + retained + 4 || f.size() > data + retained + 4 + (1u << 20)) return std::nullopt;
    if (le32(f.data() + f.size() - 4) != ref_crc(f.data(), f.size() - 4)) return std::nullopt;
    if (le32(f.data() + 4) != id.size() || !std::equal(id.begin(), id.end(), f.begin() + 8)) return std::nullopt;
    return Bytes(f.begin() + static_cast<std::ptrdiff_t>(data),
                 f.begin() + static_cast<std::ptrdiff_t>(data + retained));
}

std::optional<Bytes> read_file(const char *path) {
    FILE *f = std::fopen(path, "rb");
    if (!f) return std::nullopt;
    Bytes out;
    int c;
    while ((c = std::fgetc(f)) != EOF) out.push_back(static_cast<uint8_t>(c));
    std::fclose(f);
    return out;
}

void put_file(const char *path, const std::optional<Bytes> &data) {
    std::remove(path);
    if (!data) return;
    FILE *f = std::fopen(path, "wb");
    if (!f) std::abort();
    if (!data->empty()) std::fwrite(data->data(), 1, data->size(), f);
    std::fclose(f);
}

void check(bool ok, const char *what) {
    if (ok) return;
    std::fprintf(stderr, "retain fuzz: %s\n", what);
    std::abort();
}

int64_t clock_ms = 0;
char id_text[2 * 7 + 1];
char scratch_dir[] = "/tmp/malvik_fuzz_retain_XXXXXX";

// Every file the store may leave in the scratch directory.
void remove_files() {
    for (const std::string name : {rb_file, rb_file_bckp}) {
        std::remove(name.c_str());
        std::remove((name + ".refused").c_str());
    }
}

// Leaves nothing behind in /tmp when the run ends.
void remove_scratch() {
    remove_files();
    if (chdir("/") == 0) rmdir(scratch_dir);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    if (!mkdtemp(scratch_dir) || chdir(scratch_dir) != 0) std::abort();
    std::atexit(remove_scratch);
    config_init__();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 4) return 0;
    const uint8_t flags = data[0];
    const size_t retained = 1 + data[1] % 16;
    size_t at = 2;
    const size_t id_len = flags & 7u;
    if (size < at + id_len + 2) return 0;
    Bytes id(data + at, data + at + id_len);
    at += id_len;
    size_t main_len = static_cast<size_t>(data[at]) | static_cast<size_t>(data[at + 1]) << 8;
    at += 2;
    if (main_len > size - at) main_len = size - at;
    std::optional<Bytes> main_file = Bytes(data + at, data + at + main_len);
    std::optional<Bytes> bak_file = Bytes(data + at + main_len, data + size);
    if (flags & 0x20u) fix_crc(*main_file);
    if (flags & 0x40u) fix_crc(*bak_file);
    if (flags & 0x08u) main_file.reset();
    if (flags & 0x10u) bak_file.reset();
    remove_files();
    put_file(rb_file, main_file);
    put_file(rb_file_bckp, bak_file);

    for (size_t i = 0; i < id_len; ++i) std::snprintf(id_text + 2 * i, 3, "%02X", id[i]);
    id_text[2 * id_len] = '\0';
    PLC_ID = id_text;
    InitRetain();
    // Any retained size: the header CRC follows it, as a table with that
    // many retained bytes would give.
    retain_info.retained_size = static_cast<uint32_t>(retained);
    uint8_t head[8];
    for (int i = 0; i < 4; ++i) {
        head[i] = static_cast<uint8_t>(retained >> (8 * i));
        head[4 + i] = static_cast<uint8_t>(id_len >> (8 * i));
    }
    retain_info.head_crc = GenerateCRC32Sum(retain_info.identity, retain_info.identity_size,
                                            GenerateCRC32Sum(head, 8, 0));

    auto from_main = restorable(main_file, id, retained);
    auto from_bak = restorable(bak_file, id, retained);
    auto expect = from_main ? from_main : from_bak;
    int valid = CheckRetainBuffer();
    check(valid == (expect ? 1 : 0), "check result differs from the independent check");
    Bytes got(retained, 0xA5);
    if (valid) {
        check(retain_buffer != nullptr, "valid without an open file");
        for (size_t pos = 0; pos < retained; ++pos) Remind(static_cast<uint32_t>(pos), 1, &got[pos]);
        check(got == *expect, "restored bytes are not those of the newest valid file");
    } else {
        check(retain_buffer == nullptr, "a file stays open after a failed check");
    }
    // A refused file was moved aside intact before any save.
    if (main_file && !from_main) {
        check(read_file((std::string(rb_file) + ".refused").c_str()) == main_file, "refused main not moved aside");
    }
    if (bak_file && !expect) {
        check(read_file((std::string(rb_file_bckp) + ".refused").c_str()) == bak_file, "refused backup not moved aside");
    }

    // One save of the restored (or fresh) values, clock 1.1 s on.
    clock_ms += 1100;
    testplat::set_clock(1000000 + static_cast<int32_t>(clock_ms / 1000), static_cast<int32_t>(clock_ms % 1000));
    InValidateRetainBuffer();
    check(retain_buffer == nullptr, "the restore stream stays open in the save");
    for (size_t pos = 0; pos < retained; ++pos) Retain(static_cast<uint32_t>(pos), 1, &got[pos]);
    ValidateRetainBuffer();
    retain_drain();
    auto saved = restorable(read_file(rb_file), id, retained);
    check(saved && *saved == got, "the completed save is not valid");
    if (expect) {
        // The values just restored stay in the backup.
        auto b = restorable(read_file(rb_file_bckp), id, retained);
        check(b && *b == *expect, "the save leaves no valid copy of the restored values");
    }
    CleanupRetain();
    return 0;
}
