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
// A save made by any other thread (a host running the cycle or the save
// steps itself) is on disk when its call returns. Without a worker (it
// could not be started) the image is stored on the calling thread.
//
// The files on disk keep these rules:
// (1) The newest completed save is the one a start restores: the start
//     prefers the main file, so a save that cannot go into the main file
//     as usual is put there by a new file renamed into place, or written
//     into the backup first and then into the main file.
// (2) Only a main file known durable is rotated into the backup.
// (3) A file the start refuses (identity, CRC, size, not a regular file,
//     more than one name) is moved aside to NAME.refused (then
//     NAME.refused.1 ...) before any save; when it cannot be moved, no
//     save writes it.
// Files are opened only when regular with one name, never through a
// symlink, read at most to the size the current table needs plus a
// margin, and created owner-only. Links are refused rather than followed:
// following one safely would need the target and every directory on the
// way to it checked for sole ownership at each open, and still race with a
// change of the link. A second name (hard link) would receive every save,
// so such a file is refused at the start and replaced by a new file when
// a save finds one.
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
#include "plc_worker.h"
#include "plc_cycle.h"
#include "plc_hot.h"

// ---- Module state ----
// Exported: the identity text set by the host, the parsed identity record,
// the file the restore reads and the running CRC of a save.
char *PLC_ID = nullptr;
RetainInfo retain_info MALVIK_CYCLE_DATA = {0, 0, nullptr, 0, 0};
FILE *retain_buffer = nullptr;
uint32_t retain_crc = 0;
const char rb_file[] = "retain_buffer_file";
const char rb_file_bckp[] = "retain_buffer_file.bak";

namespace {

// At most this many characters of PLC_ID are parsed (512 identity bytes),
// so an endless text can neither stall the start nor bloat every save.
constexpr size_t RETAIN_MAX_ID_CHARS = 1024;

// The CRC-32 register of whole files ends at this residue.
constexpr uint32_t RETAIN_CRC32_RESIDUE = 0x2144DF1Cu;

// The new image of a save that replaces a file by a rename.
constexpr char RETAIN_TMP_FILE[] = "retain_buffer_file.tmp";

// Refused files are moved aside to NAME.refused, NAME.refused.1 ... up to
// this many names; with all of them taken the file stays where it is.
constexpr int RETAIN_REFUSED_NAMES = 100;

// ---- Save timing (PLC thread) ----
// Time of the last save decision, and whether one was made since load (the
// first decision after load always saves).
TimeSpec last_save MALVIK_CYCLE_DATA = {0, 0};
bool retain_have_reference MALVIK_CYCLE_DATA = false;

// ---- Restore (thread that calls startPLC, then the first publication) ----
// The stream the start-up check left open for the restore, or null. It is
// never written and is closed at the first publication.
FILE *retain_read_handle MALVIK_CYCLE_DATA = nullptr;

// ---- Images ----
// Three buffers of retain_image_size bytes each. The PLC thread owns
// retain_fill_index, the worker owns retain_work_index; retain_ready_word
// holds the third index, with RETAIN_READY_DIRTY set while it is a finished
// image not yet taken.
uint8_t *retain_images MALVIK_CYCLE_DATA = nullptr;
uint32_t retain_image_size MALVIK_CYCLE_DATA = 0;
int retain_fill_index MALVIK_CYCLE_DATA = 0;
int retain_work_index = 2;
uint32_t retain_ready_word = 1;
constexpr uint32_t RETAIN_READY_DIRTY = 4;

// The save being built on the PLC thread: whether one is open, whether
// every value so far came in order and fitted, and where the next belongs.
bool retain_saving MALVIK_CYCLE_DATA = false;
bool retain_save_ok = false;
uint32_t retain_save_end = 0;

// ---- Files on disk (worker; at start before any save) ----
// Valid: the file holds a complete save, not known to be on the device.
// Durable: a complete save that is on the device.
enum class FileState : uint8_t { Unknown, Valid, Durable };
FileState retain_main_state = FileState::Unknown;
FileState retain_bak_state = FileState::Unknown;
// Which file holds the newest complete save.
enum class Newest : uint8_t { None, Main, Bak };
Newest retain_newest = Newest::None;
// A refused file that could not be moved aside: no save writes it.
bool retain_main_kept = false;
bool retain_bak_kept = false;

// Failure kinds reported since saving last worked: each is printed and
// logged once, and a save without failure says that saving works again.
enum Failure : uint32_t { FAIL_CREATE = 1, FAIL_RENAME = 2, FAIL_WRITE = 4, FAIL_SYNC = 8, FAIL_DIR_SYNC = 16 };
uint32_t retain_reported = 0;

MalvikHandle retain_worker = nullptr;
// The PLC thread while its loop runs (atomic accesses): its saves are
// stored in the background, everybody else's before their call returns.
bool retain_cycle_active = false;
uint64_t retain_cycle_thread = 0;

constexpr std::array<uint32_t, 256> retain_make_crc32_table() {
    std::array<uint32_t, 256> table{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t r = i;
        for (int bit = 0; bit < 8; ++bit) r = (r & 1u) ? (r >> 1) ^ 0xEDB88320u : r >> 1;
        table[i] = r;
    }
    return table;
}
constexpr std::array<uint32_t, 256> crc32_table = retain_make_crc32_table();

int retain_hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// One identity byte from the pair at text: one or two hex digits as "%02X"
// reads them. Unlike sscanf, no blank is skipped and no sign or digit is
// taken from beyond the pair, so a pair that does not begin with a hex
// digit gives 0.
uint8_t retain_parse_pair(const char *text) {
    int high = retain_hex_digit(text[0]);
    if (high < 0) return 0;
    int low = retain_hex_digit(text[1]);
    return static_cast<uint8_t>(low < 0 ? high : high * 16 + low);
}

// Bytes a valid file of the current table holds: header, values, CRC.
uint64_t retain_needed_size() {
    return static_cast<uint64_t>(retain_info.data_offset) + retain_info.retained_size + 4;
}

// A file with the right identity and CRC is accepted whatever its retained
// size (a build with more retained rows wrote it), but a start never reads
// more than this beyond what the current table needs: a huge file in the
// state directory is refused at once instead of delaying the start.
constexpr uint64_t RETAIN_LONGER_FILE_SLACK = 1u << 20;
uint64_t retain_readable_size() { return retain_needed_size() + RETAIN_LONGER_FILE_SLACK; }

// Seeks to a position of the retained data; false if it cannot be reached.
bool retain_seek_data(FILE *file, uint32_t position) {
    uint64_t offset = static_cast<uint64_t>(retain_info.data_offset) + position;
    if (offset > static_cast<uint64_t>(LONG_MAX)) return false;
    return std::fseek(file, static_cast<long>(offset), SEEK_SET) == 0;
}

// Closes the stream left open by the start-up check.
void retain_close_read_handle() {
    if (!retain_read_handle) return;
    if (retain_buffer == retain_read_handle) retain_buffer = nullptr;
    std::fclose(retain_read_handle);
    retain_read_handle = nullptr;
}

// Reads the file from its start, at most limit + 1 bytes; false on a read
// error or when it is longer than limit. Gives the CRC-32 register over
// the bytes and their number.
bool retain_file_crc(FILE *file, uint64_t limit, uint32_t *crc, uint64_t *length) {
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

uint8_t *retain_image_at(int index) { return retain_images + static_cast<size_t>(index) * retain_image_size; }

// ---- Reporting ----

void retain_say(const char *text) {
    std::fprintf(stderr, "%s\n", text);
    LogMessage(1, text, static_cast<uint32_t>(std::strlen(text) + 1));
}

// Prints a failure on standard error and appends it to log level 1, once
// per kind until saving works again. code: the platform's error code.
void retain_report(Failure kind, const char *path, uint32_t code) {
    if (retain_reported & kind) return;
    retain_reported |= kind;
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
    retain_say(text);
}

void retain_report_recovery(const char *path) {
    if (retain_reported == 0) return;
    retain_reported = 0;
    char text[96];
    std::snprintf(text, sizeof text, "Retain file saved again : %s", path);
    retain_say(text);
}

// ---- Refused files (start) ----

// Copies a refused regular file at path to the new file aside (where a
// rename is impossible: a bind-mounted file); false when it cannot be read
// whole within the readable size or the copy not written and synced.
bool retain_copy_aside(const char *path, const char *aside) {
    FILE *in = plat_file_open_stream(path, retain_readable_size());
    if (!in) return false;
    PlatFile out = plat_file_open_write(aside);
    bool ok = out != nullptr;
    uint8_t chunk[4096];
    uint64_t at = 0;
    while (ok) {
        size_t got = std::fread(chunk, 1, sizeof chunk, in);
        if (got > 0 && !plat_file_write_at(out, at, chunk, static_cast<uint32_t>(got))) ok = false;
        at += got;
        if (got < sizeof chunk) break;
    }
    ok = ok && std::ferror(in) == 0 && plat_file_sync(out);
    std::fclose(in);
    if (out) plat_file_close(out);
    if (!ok && out) plat_file_remove(aside);
    return ok;
}

// Moves a refused entry at path aside to the first free NAME.refused,
// NAME.refused.1 ..., never replacing one, or, where it cannot be renamed,
// copies it there; says where on standard error. True when path no longer
// holds anything that must be kept.
bool retain_move_aside(const char *path) {
    if (!plat_path_exists(path)) return true;
    char aside[64];
    bool copy = false;
    for (int n = 0; n < RETAIN_REFUSED_NAMES; ++n) {
        if (n == 0) std::snprintf(aside, sizeof aside, "%s.refused", path);
        else std::snprintf(aside, sizeof aside, "%s.refused.%d", path, n);
        if (copy) {
            if (plat_path_exists(aside)) continue;
            if (!retain_copy_aside(path, aside)) break;
        } else {
            int moved = plat_rename_noreplace(path, aside);
            if (moved < 0) continue;  // taken by an earlier refused file
            if (moved == 0) {
                copy = true;
                --n;  // the same name, by a copy
                continue;
            }
        }
        plat_dir_sync();
        std::fprintf(stderr, "Retain file refused, %s aside : %s to %s\n", copy ? "copied" : "moved", path, aside);
        return true;
    }
    std::fprintf(stderr, "Retain file refused and kept, not overwritten : %s (error %u)\n", path, plat_last_error());
    return false;
}

// ---- Storing an image (worker) ----

// What went wrong in one save: per kind of failure, the file and the
// platform's error code.
struct StoreFailure {
    uint32_t kinds = 0;
    const char *path[5] = {};
    uint32_t code[5] = {};
    static int slot(Failure kind) {
        int i = 0;
        while ((1u << i) != kind) ++i;
        return i;
    }
    void add(Failure kind, const char *at, uint32_t error) {
        kinds |= kind;
        path[slot(kind)] = at;
        code[slot(kind)] = error;
    }
    void add(Failure kind, const char *at) { add(kind, at, plat_last_error()); }
    void merge(const StoreFailure &other) {
        for (int i = 0; i < 5; ++i) {
            if (!(other.kinds & (1u << i))) continue;
            kinds |= 1u << i;
            path[i] = other.path[i];
            code[i] = other.code[i];
        }
    }
};

// Makes a complete file found at start durable before a save relies on it;
// a file this process may only read is synced all the same.
void retain_make_durable(const char *path, FileState *state) {
    if (*state == FileState::Valid && plat_file_sync_path(path)) *state = FileState::Durable;
}

// Writes the image into the file open at f, then syncs it: the resulting
// state, the failure (if any) recorded in fail under path.
FileState retain_write_open(PlatFile f, const char *path, const uint8_t *image, StoreFailure *fail) {
    FileState state = FileState::Durable;
    if (!plat_file_write_at(f, 0, image, retain_image_size) || !plat_file_truncate(f, retain_image_size)) {
        fail->add(FAIL_WRITE, path);
        state = FileState::Unknown;
    } else if (!plat_file_sync(f)) {
        fail->add(FAIL_SYNC, path);
        state = FileState::Valid;
    }
    plat_file_close(f);
    return state;
}

// Writes the image into path in place (the file is invalid while it is
// overwritten). An entry that cannot be opened for writing (a symlink,
// FIFO, a file with a second name or mode 0444) is removed, the link or
// name itself, never what it points to or the other name's data, and a new
// file takes its place. False when no file could be opened (nothing
// changed) or the write failed.
bool retain_write_in_place(const char *path, const uint8_t *image, FileState *state, StoreFailure *fail) {
    PlatFile f = plat_file_open_write(path);
    if (!f && plat_path_exists(path) && plat_file_remove(path)) {
        *state = FileState::Unknown;
        f = plat_file_open_write(path);
    }
    if (!f) {
        fail->add(FAIL_CREATE, path);
        return false;
    }
    *state = retain_write_open(f, path, image, fail);
    return *state != FileState::Unknown;
}

// Replaces path by a new file holding the image: written whole under the
// temporary name, then renamed onto path, so path holds either its old
// content or the image at every instant. Works where path itself cannot be
// opened for writing (mode 0444, a second name). False when path is
// unchanged.
bool retain_replace(const char *path, const uint8_t *image, FileState *state, StoreFailure *fail) {
    plat_file_remove(RETAIN_TMP_FILE);  // a leftover of an interrupted save
    PlatFile f = plat_file_open_write(RETAIN_TMP_FILE);
    if (!f) {
        fail->add(FAIL_CREATE, path);
        return false;
    }
    FileState written = retain_write_open(f, path, image, fail);
    if (written == FileState::Unknown || !plat_rename_replace(RETAIN_TMP_FILE, path)) {
        if (written != FileState::Unknown) fail->add(FAIL_RENAME, path);
        plat_file_remove(RETAIN_TMP_FILE);
        return false;
    }
    *state = written;
    return true;
}

// Puts the image at path, which holds nothing that must be kept: in place,
// or as a new file when path cannot be opened for writing.
bool retain_put(const char *path, const uint8_t *image, FileState *state, StoreFailure *fail) {
    StoreFailure first;
    bool put = retain_write_in_place(path, image, state, &first);
    if (put || first.kinds != FAIL_CREATE) {
        fail->merge(first);
        return put;
    }
    return retain_replace(path, image, state, fail);
}

// The main file holds the newest save and the rotation into the backup is
// impossible (a bind-mounted main file gives EBUSY): the image replaces
// the main file by a rename, or, where renames onto it fail too, goes in
// place into the backup first and then into the main file, so the newest
// save stays in one of them at every instant (rule 1).
void retain_store_without_rotation(const uint8_t *image, StoreFailure *fail) {
    if (retain_replace(rb_file, image, &retain_main_state, fail)) {
        retain_newest = Newest::Main;
        return;
    }
    StoreFailure bak;
    if (!retain_bak_kept) {
        if (retain_write_in_place(rb_file_bckp, image, &retain_bak_state, &bak)) {
            retain_newest = Newest::Bak;
            // A backup created just now is durable only with its entry.
            if (!plat_dir_sync()) fail->add(FAIL_DIR_SYNC, nullptr);
        } else if (bak.kinds != FAIL_CREATE) {
            // A backup written half: the main file keeps the newest save.
            fail->merge(bak);
            return;
        }
    }
    // With a backup that can be neither renamed onto nor opened, the main
    // file is overwritten in place all the same: without a copy for the
    // moment of the write, but saves still reach the disk.
    if (retain_write_in_place(rb_file, image, &retain_main_state, fail)) retain_newest = Newest::Main;
}

void retain_store_image(const uint8_t *image) {
    retain_make_durable(rb_file, &retain_main_state);
    retain_make_durable(rb_file_bckp, &retain_bak_state);
    StoreFailure fail;
    const char *target = rb_file;
    if (retain_main_kept) {
        // The main file is a refused one that stays: the backup takes every
        // save, and the start, refusing the main file again, restores it.
        target = rb_file_bckp;
        StoreFailure replaced;
        if (retain_bak_kept) fail.add(FAIL_CREATE, rb_file);
        else if (retain_replace(rb_file_bckp, image, &retain_bak_state, &replaced) ||
                 retain_put(rb_file_bckp, image, &retain_bak_state, &fail))
            retain_newest = Newest::Bak;
    } else if (retain_newest == Newest::Main) {
        // Keep the newest save as the backup (rule 2: only when durable).
        bool rotate = retain_main_state == FileState::Durable && !retain_bak_kept;
        bool rotated = rotate && plat_rename_replace(rb_file, rb_file_bckp);
        uint32_t rename_error = plat_last_error();
        if (rotated) {
            retain_bak_state = FileState::Durable;
            retain_main_state = FileState::Unknown;
            retain_newest = Newest::Bak;
            if (retain_put(rb_file, image, &retain_main_state, &fail)) retain_newest = Newest::Main;
        } else if (!plat_path_exists(rb_file)) {
            // Removed behind the store's back: nothing left to keep.
            retain_main_state = FileState::Unknown;
            if (retain_put(rb_file, image, &retain_main_state, &fail)) retain_newest = Newest::Main;
        } else {
            if (rotate) fail.add(FAIL_RENAME, rb_file, rename_error);
            retain_store_without_rotation(image, &fail);
        }
    } else {
        // The main file holds no save to keep: missing, invalid, or older
        // than the backup.
        if (retain_put(rb_file, image, &retain_main_state, &fail)) retain_newest = Newest::Main;
    }
    if (!plat_dir_sync()) fail.add(FAIL_DIR_SYNC, nullptr);
    for (int i = 0; i < 5; ++i)
        if (fail.kinds & (1u << i)) retain_report(static_cast<Failure>(1u << i), fail.path[i], fail.code[i]);
    if (fail.kinds == 0) retain_report_recovery(target);
}

// One run of the worker: stores the ready image if there is a new one.
void retain_store_ready(void *) {
    uint32_t old = __atomic_exchange_n(&retain_ready_word, static_cast<uint32_t>(retain_work_index), __ATOMIC_ACQ_REL);
    retain_work_index = static_cast<int>(old & 3u);
    if (old & RETAIN_READY_DIRTY) retain_store_image(retain_image_at(retain_work_index));
}

void retain_stop_worker() {
    if (!retain_worker) return;
    worker_stop(retain_worker);
    retain_worker = nullptr;
}

void retain_release_images() {
    std::free(retain_images);
    retain_images = nullptr;
    retain_image_size = 0;
    retain_saving = false;
}

// Sizes the images for the current record (at start, never in a cycle);
// none when nothing is retained or the identity is missing.
void retain_size_images() {
    uint64_t size = retain_needed_size();
    if (retain_images && size == retain_image_size) return;
    retain_release_images();
    if (retain_info.retained_size == 0 || !retain_info.identity || size > UINT32_MAX / 3) return;
    retain_images = static_cast<uint8_t *>(std::malloc(static_cast<size_t>(size) * 3));
    if (!retain_images) return;
    retain_image_size = static_cast<uint32_t>(size);
    retain_fill_index = 0;
    retain_work_index = 2;
    __atomic_store_n(&retain_ready_word, 1u, __ATOMIC_RELEASE);
}

// Whether the calling thread is the PLC thread inside its loop.
bool retain_on_cycle_thread() {
    return __atomic_load_n(&retain_cycle_active, __ATOMIC_ACQUIRE) &&
           __atomic_load_n(&retain_cycle_thread, __ATOMIC_ACQUIRE) == plat_thread_self();
}

void retain_forget_files() {
    retain_main_state = retain_bak_state = FileState::Unknown;
    retain_newest = Newest::None;
    retain_main_kept = retain_bak_kept = false;
}

}  // namespace

void retain_drain() {
    if (retain_worker) worker_drain(retain_worker);
}

void retain_background_saves(bool on) {
    if (on) __atomic_store_n(&retain_cycle_thread, plat_thread_self(), __ATOMIC_RELEASE);
    __atomic_store_n(&retain_cycle_active, on, __ATOMIC_RELEASE);
}

uint32_t GenerateCRC32Sum(const void *data, uint32_t length, uint32_t previous) {
    if (!data) return previous;
    const auto *bytes = static_cast<const uint8_t *>(data);
    uint32_t r = ~previous;
    for (uint32_t i = 0; i < length; ++i) r = crc32_table[(r ^ bytes[i]) & 0xFFu] ^ (r >> 8);
    return ~r;
}

void InitRetain() {
    // A start without a cleanup of the previous one: finish its saves.
    retain_stop_worker();
    retain_release_images();
    std::free(retain_info.identity);
    retain_info.identity = nullptr;
    retain_info.retained_size = GetRetainSize();
    size_t length = 0;
    while (PLC_ID && length < RETAIN_MAX_ID_CHARS && PLC_ID[length] != '\0') ++length;
    size_t pairs = length / 2;
    retain_info.identity_size = static_cast<uint32_t>(pairs);
    // At least one byte, so a null identity always means the allocation
    // failed: the check then fails and no save is made.
    retain_info.identity = static_cast<uint8_t *>(std::malloc(pairs ? pairs : 1));
    if (retain_info.identity) {
        for (size_t i = 0; i < pairs; ++i) retain_info.identity[i] = retain_parse_pair(PLC_ID + 2 * i);
    }
    retain_info.data_offset = retain_info.identity_size + 8;
    uint8_t head[8];
    put_le32(head, retain_info.retained_size);
    put_le32(head + 4, retain_info.identity_size);
    uint32_t crc = GenerateCRC32Sum(head, 8, 0);
    if (retain_info.identity) crc = GenerateCRC32Sum(retain_info.identity, retain_info.identity_size, crc);
    retain_info.head_crc = crc;

    retain_forget_files();
    retain_reported = 0;
    retain_size_images();
    if (retain_images) retain_worker = worker_start(retain_store_ready, nullptr);
}

// A file refused here is moved aside before any save can touch it (rule
// 3); the backup is tried next, as for any refusal.
int CheckRetainBuffer() {
    retain_drain();
    retain_close_read_handle();
    retain_buffer = nullptr;
    retain_forget_files();
    // The record may have changed since InitRetain; saves follow it.
    retain_size_images();
    if (retain_info.retained_size == 0) return 1;
    // Without the identity (its allocation failed) nothing can be judged,
    // so nothing is moved; no save is made either.
    if (!retain_info.identity) return 0;
    if (CheckRetainFile(rb_file)) {
        retain_main_state = FileState::Valid;
        retain_newest = Newest::Main;
        return 1;
    }
    retain_main_kept = !retain_move_aside(rb_file);
    if (CheckRetainFile(rb_file_bckp)) {
        retain_bak_state = FileState::Valid;
        retain_newest = Newest::Bak;
        return 1;
    }
    retain_bak_kept = !retain_move_aside(rb_file_bckp);
    return 0;
}

// Only a regular file that holds every value the current table restores
// (the restore never reads the CRC or beyond the end as a value), and is at
// most retain_readable_size() long, is read; anything else counts as invalid, like
// a bad CRC.
int CheckRetainFile(const char *path) {
    retain_close_read_handle();
    if (!path) return 0;
    uint64_t limit = retain_readable_size();
    retain_buffer = plat_file_open_stream(path, limit);
    if (!retain_buffer) return 0;
    uint32_t crc = 0;
    uint64_t length = 0;
    bool valid = retain_file_crc(retain_buffer, limit, &crc, &length) && length >= retain_needed_size() &&
                 crc == RETAIN_CRC32_RESIDUE && CheckFilehash() == 1;
    if (valid) {
        retain_read_handle = retain_buffer;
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
    if (!retain_file_crc(file, UINT64_MAX - 1, &crc, &length)) return 0;
    return length >= 8 && crc == RETAIN_CRC32_RESIDUE ? 1 : 0;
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

namespace {
// The seconds differ in 32-bit wrap-around arithmetic, so the wrap of the
// 32-bit clock in 2038 is a step of one second like any other. A negative
// difference means the clock moved back: the current time becomes the
// reference, so the next save is due one second later.
MALVIK_CYCLE_CODE int retain_save_due(const TimeSpec &now) {
    if (!retain_have_reference || plc_load_shutdown() != 0) {
        retain_have_reference = true;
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
}  // namespace

int RetainSaveNeeded() {
    if (retain_info.retained_size == 0) return 0;
    TimeSpec now;
    PLC_GetTime(&now);
    return retain_save_due(now);
}

MALVIK_CYCLE_CODE void InValidateRetainBuffer() {
    // The restore is over once the PLC thread publishes: drop the read
    // handle whether or not this cycle saves.
    retain_close_read_handle();
    retain_saving = false;
    if (retain_info.retained_size == 0) return;
    // The cycle's own time stamp when PLC_timer_notify runs this cycle: the
    // same clock, read a few microseconds earlier, without a second read.
    TimeSpec now;
    if (!plc_cycle_time(&now)) PLC_GetTime(&now);
    if (!retain_save_due(now) || !retain_images || retain_needed_size() != retain_image_size) return;
    uint8_t *image = retain_image_at(retain_fill_index);
    put_le32(image, retain_info.retained_size);
    put_le32(image + 4, retain_info.identity_size);
    if (retain_info.identity_size != 0) std::memcpy(image + 8, retain_info.identity, retain_info.identity_size);
    retain_crc = retain_info.head_crc;
    retain_saving = true;
    retain_save_ok = true;
    retain_save_end = 0;
}

// The value is read once, with the cell atomics of the debugger (a host may
// force the cell meanwhile), into the image; the CRC is computed over that
// copy, so the file holds exactly what its CRC covers.
MALVIK_CYCLE_CODE void Retain(uint32_t position, uint32_t nbytes, const void *source) {
    if (!retain_saving) return;
    if ((!source && nbytes != 0) || position != retain_save_end || nbytes > retain_info.retained_size - position) {
        retain_save_ok = false;  // not the next value in order: this save is dropped
        return;
    }
    const auto *src = static_cast<const uint8_t *>(source);
    uint8_t *dst = retain_image_at(retain_fill_index) + retain_info.data_offset + position;
    cell_read(dst, src, nbytes);
    retain_crc = GenerateCRC32Sum(dst, nbytes, retain_crc);
    retain_save_end += nbytes;
}

void Remind(uint32_t position, uint32_t nbytes, void *target) {
    if (!retain_buffer || !target || nbytes == 0) return;
    if (!retain_seek_data(retain_buffer, position)) return;
    size_t got = std::fread(target, 1, nbytes, retain_buffer);
    (void)got;  // The check guaranteed the bytes; a read error leaves the rest as it was.
}

// Completes the image with its CRC and hands it to the worker: two atomic
// steps, lock-free, so the PLC thread never waits on the worker. Any other
// thread then waits until the save is on disk. An image that lacks a value
// never reaches the disk.
MALVIK_CYCLE_CODE void ValidateRetainBuffer() {
    retain_close_read_handle();
    if (!retain_saving) return;
    retain_saving = false;
    if (!retain_save_ok || retain_save_end != retain_info.retained_size) return;
    put_le32(retain_image_at(retain_fill_index) + retain_image_size - 4, retain_crc);
    uint32_t handed = static_cast<uint32_t>(retain_fill_index) | RETAIN_READY_DIRTY;
    uint32_t old = __atomic_exchange_n(&retain_ready_word, handed, __ATOMIC_ACQ_REL);
    retain_fill_index = static_cast<int>(old & 3u);
    if (!retain_worker) {
        retain_store_ready(nullptr);
        return;
    }
    worker_wake(retain_worker);
    if (!retain_on_cycle_thread()) retain_drain();
}

// Stores the last save, frees the identity and the images (safe to call
// twice) and closes a stream the check may have left open.
void CleanupRetain() {
    retain_stop_worker();
    retain_close_read_handle();
    retain_release_images();
    std::free(retain_info.identity);
    retain_info.identity = nullptr;
}

int32_t ForceSaveRetainReq() { return plc_load_shutdown(); }
