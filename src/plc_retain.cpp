// Retain store: the retain file with its identity header and CRC-32, the
// once-a-second save and the check and restore at start (thread that calls
// startPLC).
//
// A save is split in two. On the PLC thread the publication copies every
// retained value once into an image of the file in memory, computing the
// CRC over that copy, and hands the finished image over without waiting.
// A background worker then writes the image and makes it durable (file,
// then directory), so the PLC thread never waits on the device. Images are
// triple-buffered: the PLC thread fills one, one is ready, the worker
// stores one; a newer image replaces a ready one the worker has not taken.
// Without a worker (it could not be started) the image is stored on the
// calling thread.
//
// On disk at every instant one file holds a complete, durable save: only a
// main file known durable is rotated to the backup; when the rotation is
// impossible the new save goes in place into whichever file is not that
// copy. Files are opened only when regular, never through a symlink, read
// at most to the size the current table needs, and created owner-only.
#include "plc_retain.h"

#include <array>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bytes.h"
#include "cell_access.h"
#include "malvik.h"
#include "platform/platform.h"

// ---- Module state ----
// Exported: the identity text set by the host, the parsed identity record,
// the file the restore reads and the running CRC of a save.
char *PLC_ID = nullptr;
RetainInfo retain_info = {0, 0, nullptr, 0, 0};
FILE *retain_buffer = nullptr;
uint32_t retain_crc = 0;
const char rb_file[] = "retain_buffer_file";
const char rb_file_bckp[] = "retain_buffer_file.bak";

namespace {

// At most this many characters of PLC_ID are parsed (512 identity bytes),
// so an endless text can neither stall the start nor bloat every save.
constexpr size_t MAX_ID_CHARS = 1024;

// The CRC-32 register of whole files ends at this residue.
constexpr uint32_t CRC32_RESIDUE = 0x2144DF1Cu;

// ---- Save timing (PLC thread) ----
// Time of the last save decision, and whether one was made since load (the
// first decision after load always saves).
TimeSpec last_save = {0, 0};
bool have_reference = false;

// ---- Restore (thread that calls startPLC, then the first publication) ----
// The stream the start-up check left open for the restore, or null. It is
// never written and is closed at the first publication.
FILE *read_handle = nullptr;

// ---- Images ----
// Three buffers of image_size bytes each. The PLC thread owns fill_index,
// the worker owns work_index; ready_word holds the third index, with
// READY_DIRTY set while it is a finished image not yet taken.
uint8_t *images = nullptr;
uint32_t image_size = 0;
int fill_index = 0;
int work_index = 2;
uint32_t ready_word = 1;
constexpr uint32_t READY_DIRTY = 4;

// The save being built on the PLC thread: whether one is open, whether
// every value so far came in order and fitted, and where the next belongs.
bool saving = false;
bool save_ok = false;
uint32_t save_end = 0;

// ---- Files on disk (worker; at start before any save) ----
// Valid: the file holds a complete save, not known to be on the device.
// Durable: a complete save that is on the device.
enum class FileState : uint8_t { Unknown, Valid, Durable };
FileState main_state = FileState::Unknown;
FileState bak_state = FileState::Unknown;
// Whether the backup holds the newest complete save (the main file then an
// older one or none).
bool newest_in_bak = false;

// Failure kinds reported since saving last worked: each is printed and
// logged once, and a save without failure says that saving works again.
enum Failure : uint32_t { FAIL_CREATE = 1, FAIL_RENAME = 2, FAIL_WRITE = 4, FAIL_SYNC = 8, FAIL_DIR_SYNC = 16 };
uint32_t reported = 0;

MalvikHandle worker = nullptr;
// Whether a PLC thread's loop runs, so saves are stored in the background
// (atomic accesses).
bool background_saves = false;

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

// Bytes a valid file of the current table holds: header, values, CRC.
uint64_t needed_size() {
    return static_cast<uint64_t>(retain_info.data_offset) + retain_info.retained_size + 4;
}

// A file with the right identity and CRC is accepted whatever its retained
// size (a build with more retained rows wrote it), but a start never reads
// more than this beyond what the current table needs: a huge file in the
// state directory is refused at once instead of delaying the start.
constexpr uint64_t LONGER_FILE_SLACK = 1u << 20;
uint64_t readable_size() { return needed_size() + LONGER_FILE_SLACK; }

// Seeks to a position of the retained data; false if it cannot be reached.
bool seek_data(FILE *file, uint32_t position) {
    uint64_t offset = static_cast<uint64_t>(retain_info.data_offset) + position;
    if (offset > static_cast<uint64_t>(LONG_MAX)) return false;
    return std::fseek(file, static_cast<long>(offset), SEEK_SET) == 0;
}

// Closes the stream left open by the start-up check.
void close_read_handle() {
    if (!read_handle) return;
    if (retain_buffer == read_handle) retain_buffer = nullptr;
    std::fclose(read_handle);
    read_handle = nullptr;
}

// Reads the file from its start, at most limit + 1 bytes; false on a read
// error or when it is longer than limit. Gives the CRC-32 register over
// the bytes and their number.
bool file_crc(FILE *file, uint64_t limit, uint32_t *crc, uint64_t *length) {
    std::rewind(file);
    uint8_t chunk[256];
    *crc = 0;
    *length = 0;
    for (;;) {
        size_t got = std::fread(chunk, 1, sizeof chunk, file);
        *crc = GenerateCRC32Sum(chunk, static_cast<uint32_t>(got), *crc);
        *length += got;
        if (*length > limit) return false;
        if (got < sizeof chunk) break;
    }
    return std::ferror(file) == 0;
}

uint8_t *image_at(int index) { return images + static_cast<size_t>(index) * image_size; }

// ---- Reporting ----

// Prints a failure on standard error and appends it to log level 1, once
// per kind until saving works again.
void report(Failure kind, const char *path) {
    if (reported & kind) return;
    reported |= kind;
    uint32_t code = plat_last_error();
    char text[160];
    switch (kind) {
    case FAIL_CREATE: std::snprintf(text, sizeof text, "Failed to create retain file : %s", path); break;
    case FAIL_RENAME:
        std::snprintf(text, sizeof text, "Failed to rename retain file : %s (error %u)", path, code);
        break;
    case FAIL_WRITE: std::snprintf(text, sizeof text, "Failed to write retain file : %s (error %u)", path, code); break;
    case FAIL_SYNC: std::snprintf(text, sizeof text, "Failed to flush retain file : %s (error %u)", path, code); break;
    case FAIL_DIR_SYNC: std::snprintf(text, sizeof text, "Failed to flush retain directory (error %u)", code); break;
    }
    std::fprintf(stderr, "%s\n", text);
    LogMessage(1, text, static_cast<uint32_t>(std::strlen(text) + 1));
}

void report_recovery(const char *path) {
    if (reported == 0) return;
    reported = 0;
    char text[96];
    std::snprintf(text, sizeof text, "Retain file saved again : %s", path);
    std::fprintf(stderr, "%s\n", text);
    LogMessage(1, text, static_cast<uint32_t>(std::strlen(text) + 1));
}

// ---- Storing an image (worker) ----

// Makes a complete file found at start durable before a save relies on it.
void make_durable(const char *path, FileState *state) {
    if (*state != FileState::Valid) return;
    PlatFile f = plat_file_open_write(path);
    if (!f) return;
    if (plat_file_sync(f)) *state = FileState::Durable;
    plat_file_close(f);
}

// Writes the image into path in place; the file's state on the way. A
// symlink, FIFO or other non-regular entry at path is removed (the link
// itself, never its target) and a regular file takes its place.
uint32_t write_image(const char *path, const uint8_t *image, FileState *state) {
    PlatFile f = plat_file_open_write(path);
    if (!f && plat_file_remove_irregular(path)) {
        *state = FileState::Unknown;
        f = plat_file_open_write(path);
    }
    if (!f) {
        report(FAIL_CREATE, path);
        return FAIL_CREATE;
    }
    *state = FileState::Unknown;  // from here on it is being overwritten
    uint32_t failed = 0;
    if (!plat_file_write_at(f, 0, image, image_size) || !plat_file_truncate(f, image_size)) {
        report(FAIL_WRITE, path);
        failed = FAIL_WRITE;
    } else if (!plat_file_sync(f)) {
        report(FAIL_SYNC, path);
        failed = FAIL_SYNC;
        *state = FileState::Valid;
    } else {
        *state = FileState::Durable;
    }
    plat_file_close(f);
    return failed;
}

void store(const uint8_t *image) {
    make_durable(rb_file, &main_state);
    make_durable(rb_file_bckp, &bak_state);
    uint32_t failed = 0;
    const char *target = rb_file;
    if (main_state == FileState::Durable) {
        // Keep the durable main file as the backup. When the rename is
        // impossible, the save goes in place into the file that does not
        // hold the newest save, so the other keeps it.
        if (plat_rename_replace(rb_file, rb_file_bckp)) {
            bak_state = FileState::Durable;
            main_state = FileState::Unknown;
            newest_in_bak = true;
        } else if (FILE *still = plat_file_open_stream(rb_file, readable_size())) {
            std::fclose(still);
            report(FAIL_RENAME, rb_file);
            failed |= FAIL_RENAME;
            if (!newest_in_bak || bak_state != FileState::Durable) target = rb_file_bckp;
        } else {
            main_state = FileState::Unknown;  // gone: nothing to keep
        }
    }
    bool into_bak = target == rb_file_bckp;
    uint32_t written = write_image(target, image, into_bak ? &bak_state : &main_state);
    if (written == FAIL_CREATE && (into_bak ? bak_state : main_state) == FileState::Durable) {
        // The target cannot be opened (an immutable file, say) and still
        // holds its durable save: the other file may take this one.
        failed |= written;
        into_bak = !into_bak;
        target = into_bak ? rb_file_bckp : rb_file;
        written = write_image(target, image, into_bak ? &bak_state : &main_state);
    }
    failed |= written;
    if (written == 0 || written == FAIL_SYNC) newest_in_bak = into_bak;  // the target holds this save
    if (!plat_dir_sync()) {
        report(FAIL_DIR_SYNC, nullptr);
        failed |= FAIL_DIR_SYNC;
    }
    if (failed == 0) report_recovery(target);
}

// One run of the worker: stores the ready image if there is a new one.
void store_ready(void *) {
    uint32_t old = __atomic_exchange_n(&ready_word, static_cast<uint32_t>(work_index), __ATOMIC_ACQ_REL);
    work_index = static_cast<int>(old & 3u);
    if (old & READY_DIRTY) store(image_at(work_index));
}

void stop_worker() {
    if (!worker) return;
    plat_worker_stop(worker);
    worker = nullptr;
}

void release_images() {
    std::free(images);
    images = nullptr;
    image_size = 0;
    saving = false;
}

// Sizes the images for the current record (at start, never in a cycle);
// none when nothing is retained or the identity is missing.
void size_images() {
    uint64_t size = needed_size();
    if (images && size == image_size) return;
    release_images();
    if (retain_info.retained_size == 0 || !retain_info.identity || size > UINT32_MAX / 3) return;
    images = static_cast<uint8_t *>(std::malloc(static_cast<size_t>(size) * 3));
    if (!images) return;
    image_size = static_cast<uint32_t>(size);
    fill_index = 0;
    work_index = 2;
    __atomic_store_n(&ready_word, 1u, __ATOMIC_RELEASE);
}

}  // namespace

void retain_drain() {
    if (worker) plat_worker_drain(worker);
}

void retain_background_saves(bool on) { __atomic_store_n(&background_saves, on, __ATOMIC_RELEASE); }

uint32_t GenerateCRC32Sum(const void *data, uint32_t length, uint32_t previous) {
    if (!data) return previous;
    const auto *bytes = static_cast<const uint8_t *>(data);
    uint32_t r = ~previous;
    for (uint32_t i = 0; i < length; ++i) r = crc32_table[(r ^ bytes[i]) & 0xFFu] ^ (r >> 8);
    return ~r;
}

void InitRetain() {
    // A start without a cleanup of the previous one: finish its saves.
    stop_worker();
    release_images();
    std::free(retain_info.identity);
    retain_info.identity = nullptr;
    retain_info.retained_size = GetRetainSize();
    size_t length = 0;
    while (PLC_ID && length < MAX_ID_CHARS && PLC_ID[length] != '\0') ++length;
    size_t pairs = length / 2;
    retain_info.identity_size = static_cast<uint32_t>(pairs);
    // At least one byte, so a null identity always means the allocation
    // failed: the check then fails and no save is made.
    retain_info.identity = static_cast<uint8_t *>(std::malloc(pairs ? pairs : 1));
    if (retain_info.identity) {
        for (size_t i = 0; i < pairs; ++i) retain_info.identity[i] = parse_pair(PLC_ID + 2 * i);
    }
    retain_info.data_offset = retain_info.identity_size + 8;
    uint8_t head[8];
    put_le32(head, retain_info.retained_size);
    put_le32(head + 4, retain_info.identity_size);
    uint32_t crc = GenerateCRC32Sum(head, 8, 0);
    if (retain_info.identity) crc = GenerateCRC32Sum(retain_info.identity, retain_info.identity_size, crc);
    retain_info.head_crc = crc;

    main_state = bak_state = FileState::Unknown;
    newest_in_bak = false;
    reported = 0;
    size_images();
    if (images) worker = plat_worker_start(store_ready, nullptr);
}

int CheckRetainBuffer() {
    retain_drain();
    close_read_handle();
    retain_buffer = nullptr;
    main_state = bak_state = FileState::Unknown;
    newest_in_bak = false;
    // The record may have changed since InitRetain; saves follow it.
    size_images();
    if (retain_info.retained_size == 0) return 1;
    if (CheckRetainFile(rb_file)) {
        main_state = FileState::Valid;
        return 1;
    }
    if (CheckRetainFile(rb_file_bckp)) {
        bak_state = FileState::Valid;
        newest_in_bak = true;
        return 1;
    }
    return 0;
}

// Only a regular file that holds every value the current table restores
// (the restore never reads the CRC or beyond the end as a value), and is at
// most readable_size() long, is read; anything else counts as invalid, like
// a bad CRC.
int CheckRetainFile(const char *path) {
    close_read_handle();
    if (!path) return 0;
    uint64_t limit = readable_size();
    retain_buffer = plat_file_open_stream(path, limit);
    if (!retain_buffer) return 0;
    uint32_t crc = 0;
    uint64_t length = 0;
    bool valid = file_crc(retain_buffer, limit, &crc, &length) && length >= needed_size() &&
                 crc == CRC32_RESIDUE && CheckFilehash() == 1;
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
    if (!file_crc(file, UINT64_MAX - 1, &crc, &length)) return 0;
    return length >= 8 && crc == CRC32_RESIDUE ? 1 : 0;
}

int CheckFilehash() {
    FILE *file = retain_buffer;
    if (!file) return 0;
    std::rewind(file);
    uint8_t size_bytes[4];
    if (std::fseek(file, 4, SEEK_SET) != 0 || std::fread(size_bytes, 1, 4, file) != 4) return 0;
    uint32_t file_size = get_le32(size_bytes);
    if (file_size != retain_info.identity_size) return 0;
    if (file_size == 0) return 1;
    if (!retain_info.identity) return 0;
    for (uint32_t i = 0; i < file_size; ++i) {
        int c = std::fgetc(file);
        if (c == EOF || static_cast<uint8_t>(c) != retain_info.identity[i]) return 0;
    }
    return 1;
}

// The seconds differ in 32-bit wrap-around arithmetic, so the wrap of the
// 32-bit clock in 2038 is a step of one second like any other. A negative
// difference means the clock moved back: the current time becomes the
// reference, so the next save is due one second later.
int RetainSaveNeeded() {
    if (retain_info.retained_size == 0) return 0;
    TimeSpec now;
    PLC_GetTime(&now);
    if (!have_reference || plc_load_shutdown() != 0) {
        have_reference = true;
        last_save = now;
        return 1;
    }
    int64_t s = static_cast<int32_t>(static_cast<uint32_t>(now.tv_sec) - static_cast<uint32_t>(last_save.tv_sec));
    int64_t n = static_cast<int64_t>(now.tv_nsec) - last_save.tv_nsec;
    if (n < -1000000000 || (s > 0 && n < 0)) {
        s -= 1;
        n += 1000000000;
    }
    if (n > 1000000000 || (s < 0 && n > 0)) {
        s += 1;
        n -= 1000000000;
    }
    double elapsed = static_cast<double>(s) + static_cast<double>(n) * 1e-9;
    if (elapsed < 0.0) {
        last_save = now;
        return 0;
    }
    if (elapsed > 1.0) {
        last_save = now;
        return 1;
    }
    return 0;
}

void InValidateRetainBuffer() {
    // The restore is over once the PLC thread publishes: drop the read
    // handle whether or not this cycle saves.
    close_read_handle();
    saving = false;
    if (!RetainSaveNeeded() || !images || needed_size() != image_size) return;
    uint8_t *image = image_at(fill_index);
    put_le32(image, retain_info.retained_size);
    put_le32(image + 4, retain_info.identity_size);
    if (retain_info.identity_size != 0) std::memcpy(image + 8, retain_info.identity, retain_info.identity_size);
    retain_crc = retain_info.head_crc;
    saving = true;
    save_ok = true;
    save_end = 0;
}

// The value is read once, with the cell atomics of the debugger (a host may
// force the cell meanwhile), into the image; the CRC is computed over that
// copy, so the file holds exactly what its CRC covers.
void Retain(uint32_t position, uint32_t nbytes, const void *source) {
    if (!saving) return;
    if ((!source && nbytes != 0) || position != save_end || nbytes > retain_info.retained_size - position) {
        save_ok = false;  // not the next value in order: this save is dropped
        return;
    }
    const auto *src = static_cast<const uint8_t *>(source);
    uint8_t *dst = image_at(fill_index) + retain_info.data_offset + position;
    cell_read(dst, src, nbytes);
    retain_crc = GenerateCRC32Sum(dst, nbytes, retain_crc);
    save_end += nbytes;
}

void Remind(uint32_t position, uint32_t nbytes, void *target) {
    if (!retain_buffer || !target || nbytes == 0) return;
    if (!seek_data(retain_buffer, position)) return;
    size_t got = std::fread(target, 1, nbytes, retain_buffer);
    (void)got;  // The check guaranteed the bytes; a read error leaves the rest as it was.
}

// Completes the image with its CRC and hands it to the worker. An image
// that lacks a value never reaches the disk.
void ValidateRetainBuffer() {
    close_read_handle();
    if (!saving) return;
    saving = false;
    if (!save_ok || save_end != retain_info.retained_size) return;
    put_le32(image_at(fill_index) + image_size - 4, retain_crc);
    uint32_t handed = static_cast<uint32_t>(fill_index) | READY_DIRTY;
    uint32_t old = __atomic_exchange_n(&ready_word, handed, __ATOMIC_ACQ_REL);
    fill_index = static_cast<int>(old & 3u);
    if (worker) plat_worker_wake(worker);
    else store_ready(nullptr);
    if (!__atomic_load_n(&background_saves, __ATOMIC_ACQUIRE)) retain_drain();
}

// Stores the last save, frees the identity and the images (safe to call
// twice) and closes a stream the check may have left open.
void CleanupRetain() {
    stop_worker();
    close_read_handle();
    release_images();
    std::free(retain_info.identity);
    retain_info.identity = nullptr;
}

int32_t ForceSaveRetainReq() { return plc_load_shutdown(); }
