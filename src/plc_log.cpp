// The log: four levels, each a 16384-byte ring of records (message bytes then
// a 20-byte trailer) and a 64-bit cursor. Any thread appends with LogMessage
// (PLC thread, start-up code, host); host threads read back without a lock.
#include <cstdint>
#include <cstring>
#include <thread>

#include "malvik.h"
#include "plc_main.h"

namespace {

constexpr uint32_t LOG_LEVEL_COUNT = 4;
constexpr uint32_t LOG_RING_BYTES = 16384;
constexpr uint32_t LOG_RING_MASK = LOG_RING_BYTES - 1;
constexpr uint32_t LOG_TRAILER_BYTES = 20;
constexpr uint32_t LOG_MAX_MESSAGE = LOG_RING_BYTES - LOG_TRAILER_BYTES - 1;  // 16363

// A reader gives up after this many attempts that each overlapped a writer;
// it yields between attempts so a writer mid-copy can finish.
constexpr int LOG_READ_ATTEMPTS = 64;

constexpr char TOO_BIG[] = "Logging error : message too big";
static_assert(sizeof TOO_BIG == 32);

// ---- Module state ----
// LogCursor: per level, low 32 bits the ring offset of the next record, high
// 32 bits the number of messages appended since load or the last reset.
// Writers change it only through AtomicCompareExchange64.
alignas(64) int64_t LogCursor[LOG_LEVEL_COUNT];
// LogWriters: per level, writers that have begun to reserve and not yet
// finished copying. Readers accept a result only when it was 0 at the start
// of their read and the cursor did not move during it.
uint32_t LogWriters[LOG_LEVEL_COUNT];
// LogBuff: the rings. Readers may copy bytes while a writer stores them, so
// every access is atomic: release stores after the writer's reservation,
// acquire loads, so a reader that saw a new byte also sees the moved cursor.
alignas(64) uint8_t LogBuff[LOG_LEVEL_COUNT][LOG_RING_BYTES];

struct LogTrailer {
    uint32_t index;
    uint32_t size;
    uint32_t at_tick;
    int32_t tv_sec;
    int32_t tv_nsec;
};

// ---- Cursor ----

uint32_t cursor_offset(int64_t c) { return static_cast<uint32_t>(static_cast<uint64_t>(c)); }
uint32_t cursor_count(int64_t c) { return static_cast<uint32_t>(static_cast<uint64_t>(c) >> 32); }
int64_t make_cursor(uint32_t offset, uint32_t count) {
    return static_cast<int64_t>((static_cast<uint64_t>(count) << 32) | offset);
}
int64_t load_cursor(uint8_t level, int order) { return __atomic_load_n(&LogCursor[level], order); }

// ---- Ring copies ----
// Each ring access is split in at most two block copies: up to the ring end,
// then the rest from position 0.

// Whole 8-byte words where the ring is aligned, bytes at the edges. Writers
// and readers use the same word grid of the ring, and every access stays
// inside the span being copied, so a writer never touches a neighbour's bytes.
using ring_word = uint64_t __attribute__((may_alias));

bool word_aligned(const uint8_t *p) { return (reinterpret_cast<uintptr_t>(p) & 7) == 0; }

void store_block(uint8_t *to, const uint8_t *from, uint32_t n) {
    uint32_t i = 0;
    for (; i < n && !word_aligned(to + i); ++i) __atomic_store_n(&to[i], from[i], __ATOMIC_RELEASE);
    for (; i + 8 <= n; i += 8) {
        uint64_t w;
        std::memcpy(&w, from + i, 8);
        __atomic_store_n(reinterpret_cast<ring_word *>(to + i), w, __ATOMIC_RELEASE);
    }
    for (; i < n; ++i) __atomic_store_n(&to[i], from[i], __ATOMIC_RELEASE);
}

void load_block(uint8_t *to, const uint8_t *from, uint32_t n) {
    uint32_t i = 0;
    for (; i < n && !word_aligned(from + i); ++i) to[i] = __atomic_load_n(&from[i], __ATOMIC_ACQUIRE);
    for (; i + 8 <= n; i += 8) {
        uint64_t w = __atomic_load_n(reinterpret_cast<const ring_word *>(from + i), __ATOMIC_ACQUIRE);
        std::memcpy(to + i, &w, 8);
    }
    for (; i < n; ++i) to[i] = __atomic_load_n(&from[i], __ATOMIC_ACQUIRE);
}

void ring_store(uint8_t level, uint32_t pos, const void *from, uint32_t n) {
    const uint8_t *src = static_cast<const uint8_t *>(from);
    pos &= LOG_RING_MASK;
    uint32_t first = n < LOG_RING_BYTES - pos ? n : LOG_RING_BYTES - pos;
    store_block(&LogBuff[level][pos], src, first);
    store_block(&LogBuff[level][0], src + first, n - first);
}

void ring_load(uint8_t level, uint32_t pos, void *to, uint32_t n) {
    uint8_t *dst = static_cast<uint8_t *>(to);
    pos &= LOG_RING_MASK;
    uint32_t first = n < LOG_RING_BYTES - pos ? n : LOG_RING_BYTES - pos;
    load_block(dst, &LogBuff[level][pos], first);
    load_block(dst + first, &LogBuff[level][0], n - first);
}

// Trailer fields as little-endian 32-bit words, whatever the host order.
void put_le32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t get_le32(const uint8_t *p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

void encode_trailer(const LogTrailer &t, uint8_t out[LOG_TRAILER_BYTES]) {
    put_le32(out + 0, t.index);
    put_le32(out + 4, t.size);
    put_le32(out + 8, t.at_tick);
    put_le32(out + 12, static_cast<uint32_t>(t.tv_sec));
    put_le32(out + 16, static_cast<uint32_t>(t.tv_nsec));
}

LogTrailer read_trailer(uint8_t level, uint32_t pos) {
    uint8_t raw[LOG_TRAILER_BYTES];
    ring_load(level, pos, raw, sizeof raw);
    return {get_le32(raw + 0), get_le32(raw + 4), get_le32(raw + 8), static_cast<int32_t>(get_le32(raw + 12)),
            static_cast<int32_t>(get_le32(raw + 16))};
}

// ---- Appending ----

// Stores one record of at most LOG_MAX_MESSAGE bytes. The trailer is filled
// once; a lost exchange only repeats the read and the exchange.
// Known limit: the span is unique only modulo the ring. A writer stalled in
// its copy while others append more than a ring to the same level stores its
// bytes over newer records; readers then may hand out such a record with
// wrong message bytes (the chain itself is still checked).
void append(uint8_t level, const void *message, uint32_t size) {
    TimeSpec now;
    PLC_GetTime(&now);
    LogTrailer t{0, size, plc_load_tick(), now.tv_sec, now.tv_nsec};

    __atomic_fetch_add(&LogWriters[level], 1, __ATOMIC_SEQ_CST);
    int64_t seen = load_cursor(level, __ATOMIC_ACQUIRE);
    for (;;) {
        t.index = cursor_count(seen);
        int64_t next = make_cursor((cursor_offset(seen) + size + LOG_TRAILER_BYTES) & LOG_RING_MASK, t.index + 1);
        int64_t old = AtomicCompareExchange64(&LogCursor[level], seen, next);
        if (old == seen) break;
        seen = old;
    }

    uint32_t offset = cursor_offset(seen);
    ring_store(level, offset, message, size);
    uint8_t raw[LOG_TRAILER_BYTES];
    encode_trailer(t, raw);
    ring_store(level, offset + size, raw, sizeof raw);
    __atomic_fetch_sub(&LogWriters[level], 1, __ATOMIC_RELEASE);
}

// ---- Looking up ----

enum class Lookup { Found, Missing, Raced };

// One attempt over a stable-looking cursor. A record is found only while the
// trailer indexes run down by one from the newest record to it, and only
// while it and all newer records together fit in the ring: an older record
// has lost its first bytes to the newest one and is not handed out.
Lookup lookup(uint8_t level, uint32_t index, uint8_t *copy, uint32_t capacity, LogTrailer *found) {
    int64_t cursor = load_cursor(level, __ATOMIC_ACQUIRE);
    uint32_t count = cursor_count(cursor);
    uint32_t pos = cursor_offset(cursor);
    if (count == 0 && pos == 0) return Lookup::Missing;
    // Writers that reserved before our cursor read have finished copying.
    if (__atomic_load_n(&LogWriters[level], __ATOMIC_ACQUIRE) != 0) return Lookup::Raced;

    uint32_t expected = count;
    uint32_t previous_size = 0;
    uint32_t newer_bytes = 0;  // bytes of the records newer than the one read
    LogTrailer t;
    bool whole;
    for (;;) {
        pos = (pos - LOG_TRAILER_BYTES - previous_size) & LOG_RING_MASK;
        --expected;
        t = read_trailer(level, pos);
        // A size over the limit only comes from torn or foreign bytes; the
        // bound also keeps the sum from overflowing.
        whole = t.size <= LOG_MAX_MESSAGE && newer_bytes + t.size + LOG_TRAILER_BYTES <= LOG_RING_BYTES;
        if (!whole || t.index != expected || t.index <= index) break;
        newer_bytes += t.size + LOG_TRAILER_BYTES;
        previous_size = t.size;
    }
    bool hit = whole && t.index == index;
    uint32_t n = 0;
    if (hit) {
        n = capacity < t.size ? capacity : t.size;
        ring_load(level, pos - t.size, copy, n);
    }
    // Nothing read above was overwritten if the cursor has not moved since:
    // every writer that could store into these bytes moves it first.
    if (load_cursor(level, __ATOMIC_RELAXED) != cursor) return Lookup::Raced;
    if (!hit) return Lookup::Missing;
    *found = t;
    return Lookup::Found;
}

}  // namespace

// A level above 3 is refused (0, nothing stored), as is a null message with a
// non-zero size; neither produces the error record.
int LogMessage(uint8_t level, const char *message, uint32_t size) {
    if (level >= LOG_LEVEL_COUNT) return 0;
    if (size > LOG_MAX_MESSAGE) {
        char text[sizeof TOO_BIG];
        std::memcpy(text, TOO_BIG, sizeof text);
        append(0, text, sizeof text);
        return 0;
    }
    if (message == nullptr && size != 0) return 0;
    append(level, message, size);
    return 1;
}

uint32_t GetLogCount(uint8_t level) {
    if (level >= LOG_LEVEL_COUNT) return 0;
    return cursor_count(load_cursor(level, __ATOMIC_ACQUIRE));
}

// Gives 0 and writes nothing when the record is not found, when the level is
// above 3, or when writers kept overlapping the read. A null buffer takes no
// bytes; null outputs are not written.
uint32_t GetLogMessage(uint8_t level, uint32_t index, char *buffer, uint32_t capacity, uint32_t *tick_out,
                       int32_t *tv_sec_out, int32_t *tv_nsec_out) {
    if (level >= LOG_LEVEL_COUNT) return 0;
    if (buffer == nullptr) capacity = 0;
    // The bytes are validated before they reach the caller's buffer.
    uint8_t copy[LOG_MAX_MESSAGE];
    LogTrailer t;
    for (int attempt = 0; attempt < LOG_READ_ATTEMPTS; ++attempt) {
        Lookup r = lookup(level, index, copy, capacity, &t);
        if (r == Lookup::Missing) return 0;
        if (r == Lookup::Raced) {
            std::this_thread::yield();
            continue;
        }
        if (tick_out) *tick_out = t.at_tick;
        if (tv_sec_out) *tv_sec_out = t.tv_sec;
        if (tv_nsec_out) *tv_nsec_out = t.tv_nsec;
        uint32_t n = capacity < t.size ? capacity : t.size;
        if (n) std::memcpy(buffer, copy, n);
        return t.size;
    }
    return 0;
}

// Stored directly, not exchanged: a writer that reserved just before keeps
// its span and stores its record where no lookup reaches it.
void ResetLogCount() {
    for (uint32_t level = 0; level < LOG_LEVEL_COUNT; ++level)
        __atomic_store_n(&LogCursor[level], int64_t{0}, __ATOMIC_RELEASE);
}
