// Retain store: the retain file with its identity header and CRC-32, the
// once-a-second save (PLC thread, from the debugger's publication) and the
// check and restore at start (thread that calls startPLC).
#include <array>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "malvik.h"
#include "platform/platform.h"
#include "plc_main.h"

// ---- Module state ----
// Exported: the identity text set by the host, the parsed identity record,
// the file being read or written and the running CRC of a save.
char *PLC_ID = nullptr;
RetainInfo retain_info = {0, 0, nullptr, 0, 0};
FILE *retain_buffer = nullptr;
uint32_t retain_crc = 0;
const char rb_file[] = "retain_buffer_file";
const char rb_file_bckp[] = "retain_buffer_file.bak";

namespace {
// Time of the last save decision; {0, 0} at load so the first cycle saves.
// Touched by the PLC thread only.
TimeSpec last_save = {0, 0};
// The handle the start-up check left open for the restore, or null. It is
// never written and is closed before the first save of the run.
FILE *read_handle = nullptr;
// The handle opened by the save in progress, whether every write of that
// save succeeded so far, and the end of the retained data it wrote.
FILE *save_handle = nullptr;
bool save_ok = false;
uint64_t save_data_end = 0;
// Whether retain_buffer_file on disk is known valid: it passed the start-up
// check, or a save of this run completed it. Only such a file is rotated to
// the backup; otherwise a save overwrites it and keeps the backup, which
// may be the only valid copy. Written at start (before the PLC thread
// exists) and on the PLC thread; thread creation and join order the two.
bool main_file_valid = false;

// The CRC-32 register of whole files ends at this residue.
constexpr uint32_t CRC32_RESIDUE = 0x2144DF1Cu;

constexpr std::array<uint32_t, 256> make_crc32_table() {
    std::array<uint32_t, 256> table{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t r = i;
        for (int bit = 0; bit < 8; ++bit) r = (r & 1u) ? (r >> 1) ^ 0xEDB88320u : r >> 1;
        table[i] = r;
    }
    return table;
}
constexpr std::array<uint32_t, 256> crc32_table = make_crc32_table();

void put_u32le(uint8_t *out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t get_u32le(const uint8_t *in) {
    return static_cast<uint32_t>(in[0]) | static_cast<uint32_t>(in[1]) << 8 | static_cast<uint32_t>(in[2]) << 16 |
           static_cast<uint32_t>(in[3]) << 24;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// One identity byte from the pair at text: one or two hex digits as "%02X"
// reads them. Unlike sscanf, no blank is skipped and no sign or digit is
// taken from beyond the pair, so a pair that does not begin with a hex
// digit gives 0.
uint8_t parse_pair(const char *text) {
    int high = hex_digit(text[0]);
    if (high < 0) return 0;
    int low = hex_digit(text[1]);
    return static_cast<uint8_t>(low < 0 ? high : high * 16 + low);
}

// Seeks to a position of the retained data; false if it cannot be reached.
bool seek_data(FILE *file, uint32_t position) {
    uint64_t offset = static_cast<uint64_t>(retain_info.data_offset) + position;
    if (offset > static_cast<uint64_t>(LONG_MAX)) return false;
    return std::fseek(file, static_cast<long>(offset), SEEK_SET) == 0;
}

// Closes the handle left open by the start-up check, so it never leaks and
// is never written.
void close_read_handle() {
    if (!read_handle) return;
    if (retain_buffer == read_handle) retain_buffer = nullptr;
    std::fclose(read_handle);
    read_handle = nullptr;
}

// Reads the file from its start to the end; false on a read error. Gives
// the CRC-32 register over all bytes and the number of bytes.
bool file_crc(FILE *file, uint32_t *crc, uint64_t *length) {
    std::rewind(file);
    uint8_t chunk[256];
    *crc = 0;
    *length = 0;
    for (;;) {
        size_t got = std::fread(chunk, 1, sizeof chunk, file);
        *crc = GenerateCRC32Sum(chunk, static_cast<uint32_t>(got), *crc);
        *length += got;
        if (got < sizeof chunk) break;
    }
    return std::ferror(file) == 0;
}
}  // namespace

uint32_t GenerateCRC32Sum(const void *data, uint32_t length, uint32_t previous) {
    if (!data) return previous;
    const auto *bytes = static_cast<const uint8_t *>(data);
    uint32_t r = ~previous;
    for (uint32_t i = 0; i < length; ++i) r = crc32_table[(r ^ bytes[i]) & 0xFFu] ^ (r >> 8);
    return ~r;
}

void InitRetain() {
    std::free(retain_info.identity);
    retain_info.identity = nullptr;
    retain_info.retained_size = GetRetainSize();
    size_t length = PLC_ID ? std::strlen(PLC_ID) : 0;
    // Bounded so that data_offset and the file positions stay in 32 bits.
    size_t pairs = length / 2;
    if (pairs > UINT32_MAX / 2) pairs = UINT32_MAX / 2;
    retain_info.identity_size = static_cast<uint32_t>(pairs);
    // At least one byte, so a null identity always means the allocation
    // failed: the check then fails and no save is made.
    retain_info.identity = static_cast<uint8_t *>(std::malloc(pairs ? pairs : 1));
    if (retain_info.identity) {
        for (size_t i = 0; i < pairs; ++i) retain_info.identity[i] = parse_pair(PLC_ID + 2 * i);
    }
    retain_info.data_offset = retain_info.identity_size + 8;
    uint8_t head[8];
    put_u32le(head, retain_info.retained_size);
    put_u32le(head + 4, retain_info.identity_size);
    uint32_t crc = GenerateCRC32Sum(head, 8, 0);
    if (retain_info.identity) crc = GenerateCRC32Sum(retain_info.identity, retain_info.identity_size, crc);
    retain_info.head_crc = crc;
}

int CheckRetainBuffer() {
    close_read_handle();
    retain_buffer = nullptr;
    save_handle = nullptr;
    main_file_valid = false;
    if (retain_info.retained_size == 0) return 1;
    if (CheckRetainFile(rb_file)) {
        main_file_valid = true;
        return 1;
    }
    return CheckRetainFile(rb_file_bckp);
}

int CheckRetainFile(const char *path) {
    close_read_handle();
    if (!path) return 0;
    retain_buffer = std::fopen(path, "rb");
    if (!retain_buffer) return 0;
    uint32_t crc = 0;
    uint64_t length = 0;
    // A valid file also holds every value the current table restores: the
    // restore never reads the CRC or beyond the end as a value.
    uint64_t needed = static_cast<uint64_t>(retain_info.data_offset) + retain_info.retained_size + 4;
    bool valid = file_crc(retain_buffer, &crc, &length) && length >= 8 && crc == CRC32_RESIDUE &&
                 length >= needed && CheckFilehash() == 1;
    if (valid) {
        read_handle = retain_buffer;
        return 1;
    }
    std::fclose(retain_buffer);
    retain_buffer = nullptr;
    return 0;
}

// Ends on a read error as well as at the end of the file; such a file is
// invalid. A file shorter than 8 bytes cannot hold a header and is invalid
// too, even if its CRC happens to fit (four zero bytes do).
int CheckFileCRC(FILE *file) {
    if (!file) return 0;
    uint32_t crc = 0;
    uint64_t length = 0;
    if (!file_crc(file, &crc, &length)) return 0;
    return length >= 8 && crc == CRC32_RESIDUE ? 1 : 0;
}

int CheckFilehash() {
    FILE *file = retain_buffer;
    if (!file) return 0;
    std::rewind(file);
    uint8_t size_bytes[4];
    if (std::fseek(file, 4, SEEK_SET) != 0 || std::fread(size_bytes, 1, 4, file) != 4) return 0;
    uint32_t file_size = get_u32le(size_bytes);
    if (file_size != retain_info.identity_size) return 0;
    if (file_size == 0) return 1;
    if (!retain_info.identity) return 0;
    for (uint32_t i = 0; i < file_size; ++i) {
        int c = std::fgetc(file);
        if (c == EOF || static_cast<uint8_t>(c) != retain_info.identity[i]) return 0;
    }
    return 1;
}

int RetainSaveNeeded() {
    if (retain_info.retained_size == 0) return 0;
    TimeSpec now;
    PLC_GetTime(&now);
    // 64-bit so that no clock value can overflow the differences.
    int64_t s = static_cast<int64_t>(now.tv_sec) - last_save.tv_sec;
    int64_t n = static_cast<int64_t>(now.tv_nsec) - last_save.tv_nsec;
    if (n < -1000000000 || (s > 0 && n < 0)) {
        s -= 1;
        n += 1000000000;
    }
    if (n > 1000000000 || (s < 0 && n > 0)) {
        s += 1;
        n -= 1000000000;
    }
    if (static_cast<double>(s) + static_cast<double>(n) * 1e-9 > 1.0 || plc_load_shutdown() != 0) {
        last_save = now;
        return 1;
    }
    return 0;
}

void InValidateRetainBuffer() {
    // The restore is over once the PLC thread publishes: drop the read
    // handle whether or not this cycle saves.
    close_read_handle();
    if (!RetainSaveNeeded()) return;
    if (!retain_info.identity && retain_info.identity_size != 0) return;
    if (main_file_valid) {
        // Keep the valid main file as the backup. If that fails while the
        // main file is still there, it is the one known valid copy: skip
        // this save rather than overwrite it. If it has gone, there is
        // nothing to keep and the save goes ahead.
        if (!plat_rename_replace(rb_file, rb_file_bckp)) {
            if (FILE *still = std::fopen(rb_file, "rb")) {
                std::fclose(still);
                return;
            }
        }
        main_file_valid = false;
    }
    retain_crc = retain_info.head_crc;
    retain_buffer = std::fopen(rb_file, "wb+");
    if (!retain_buffer) {
        std::fprintf(stderr, "Failed to create retain file : %s\n", rb_file);
        return;
    }
    save_handle = retain_buffer;
    save_data_end = 0;
    uint8_t head[8];
    put_u32le(head, retain_info.retained_size);
    put_u32le(head + 4, retain_info.identity_size);
    save_ok = std::fwrite(head, 1, 8, retain_buffer) == 8;
    if (retain_info.identity_size != 0) {
        save_ok = save_ok && std::fwrite(retain_info.identity, 1, retain_info.identity_size, retain_buffer) ==
                                 retain_info.identity_size;
    }
}

void Retain(uint32_t position, uint32_t nbytes, const void *source) {
    if (!retain_buffer || retain_buffer == read_handle) return;
    if (!source && nbytes != 0) return;
    retain_crc = GenerateCRC32Sum(source, nbytes, retain_crc);
    bool ok = seek_data(retain_buffer, position) && std::fwrite(source, 1, nbytes, retain_buffer) == nbytes;
    if (retain_buffer == save_handle) {
        save_ok = save_ok && ok;
        uint64_t end = static_cast<uint64_t>(position) + nbytes;
        if (end > save_data_end) save_data_end = end;
    }
}

void Remind(uint32_t position, uint32_t nbytes, void *target) {
    if (!retain_buffer || !target || nbytes == 0) return;
    if (!seek_data(retain_buffer, position)) return;
    size_t got = std::fread(target, 1, nbytes, retain_buffer);
    (void)got;  // The check guaranteed the bytes; a read error leaves the rest as it was.
}

void ValidateRetainBuffer() {
    if (!retain_buffer) return;
    if (retain_buffer == read_handle) {
        close_read_handle();
        return;
    }
    FILE *file = retain_buffer;
    uint8_t crc_bytes[4];
    put_u32le(crc_bytes, retain_crc);
    bool ok = std::fseek(file, 0, SEEK_END) == 0 && std::fwrite(crc_bytes, 1, 4, file) == 4;
    ok = std::fflush(file) == 0 && ok;
    ok = std::fclose(file) == 0 && ok;
    retain_buffer = nullptr;
    if (file == save_handle) {
        // Only a save whose every write succeeded and that covered all the
        // retained data makes the main file one that may become the backup.
        main_file_valid = ok && save_ok && save_data_end == retain_info.retained_size;
        save_handle = nullptr;
    }
}

// Frees the identity (safe to call twice) and closes a handle the check may
// have left open when no cycle ran after the start.
void CleanupRetain() {
    close_read_handle();
    std::free(retain_info.identity);
    retain_info.identity = nullptr;
}

int32_t ForceSaveRetainReq() { return plc_load_shutdown(); }
