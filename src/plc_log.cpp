// The log: four levels, each a 16384-byte ring of records (message bytes then
// a 20-byte trailer) and a 64-bit cursor. Any thread appends with LogMessage
// (PLC thread, start-up code, host); host threads read back without a lock.
//
// Beside the rings, lock-free bookkeeping lets a reader prove that the bytes
// it copied are the ones their writer stored:
//  - LogInfo: per message number, the record's length, whether its writer
//    has finished, and whether a late writer may have overwritten it. Tagged
//    with the epoch (one per ResetLogCount) and the number.
//  - LogSlot: the ring span of every writer between its reservation and the
//    end of its copy (published before the exchange that wins it).
//  - LogMaxLen: the longest record reserved in the current epoch, to bound
//    how far the records reserved during a read can reach.
//  - LogFloor: records refused wholesale when a late writer could not name
//    the records it overwrote.
// A writer that finds, after its copy, that newer records (or records after
// a reset) were reserved over its span marks those records before it leaves
// its slot. A reader walks from the newest record to the one asked for by
// these lengths, copies it, and then accepts it only if no writer in flight
// touches its span, the records reserved meanwhile cannot reach it, no late
// writer marked it, and no reset came in between.
#include <cstdint>
#include <cstring>
#include <thread>

#include "bytes.h"
#include "malvik.h"
#include "cell_access.h"

namespace {

constexpr uint32_t LOG_LEVEL_COUNT = 4;
constexpr uint32_t LOG_RING_BYTES = 16384;
constexpr uint32_t LOG_RING_MASK = LOG_RING_BYTES - 1;
constexpr uint32_t LOG_TRAILER_BYTES = 20;
constexpr uint32_t LOG_MAX_MESSAGE = LOG_RING_BYTES - LOG_TRAILER_BYTES - 1;  // 16363
constexpr uint32_t LOG_MAX_RECORD = LOG_MAX_MESSAGE + LOG_TRAILER_BYTES;     // 16383
// No more records than this fit in a ring together, so no older one is whole.
constexpr uint32_t LOG_MAX_BACK = LOG_RING_BYTES / LOG_TRAILER_BYTES;  // 819
constexpr uint32_t LOG_INFO_ENTRIES = 1024;                            // > LOG_MAX_BACK
constexpr uint32_t LOG_SLOTS = 64;  // writers in flight per level with a published span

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
// LogBuff: the rings. Readers may copy bytes while a writer stores them, so
// every access is atomic: release stores, acquire loads.
alignas(64) uint8_t LogBuff[LOG_LEVEL_COUNT][LOG_RING_BYTES];
// LogEpoch: even while the cursors are stable, odd while ResetLogCount
// stores them; +2 per reset.
alignas(64) uint64_t LogEpoch;
// LogInfo entries: bits 0-13 record length (message + trailer, 20..16383),
// bit 14 the writer has finished, bit 15 a late writer may have overwritten
// the record, bits 16-37 number >> 10, bits 38-63 epoch >> 1. Zero: unused.
alignas(64) uint64_t LogInfo[LOG_LEVEL_COUNT][LOG_INFO_ENTRIES];
// LogSlot words: 0 free; else bit 63 set, bit 62 once the writer may store
// ring bytes, bits 28-59 the message number, 14-27 the ring offset and 0-13
// the length the writer reserves or tries to.
alignas(64) uint64_t LogSlot[LOG_LEVEL_COUNT][LOG_SLOTS];
// Writers in flight that found no free slot: their span is unknown.
alignas(64) uint32_t LogOverflow[LOG_LEVEL_COUNT];
// High 32 bits epoch, low 32 bits the longest record reserved in it.
uint64_t LogMaxLen[LOG_LEVEL_COUNT];
// High 32 bits epoch, low 32 bits a number: records of older epochs, and of
// this epoch below the number, are never handed out.
uint64_t LogFloor[LOG_LEVEL_COUNT];

constexpr uint64_t INFO_LEN = 0x3FFF;
constexpr uint64_t INFO_DONE = uint64_t{1} << 14;
constexpr uint64_t INFO_POISON = uint64_t{1} << 15;
constexpr uint64_t INFO_TAG = ~uint64_t{0xFFFF};
constexpr uint64_t SLOT_USED = uint64_t{1} << 63;
constexpr uint64_t SLOT_STORING = uint64_t{1} << 62;

struct LogTrailer {
    uint32_t index;
    uint32_t size;
    uint32_t at_tick;
    int32_t tv_sec;
    int32_t tv_nsec;
};

// ---- Atomics ----
// Control words are sequentially consistent; the ordering arguments in the
// comments below rely on one total order of these operations and fences.

template <typename T>
T load(const T *p) {
    return __atomic_load_n(p, __ATOMIC_SEQ_CST);
}
template <typename T>
void store(T *p, T v) {
    __atomic_store_n(p, v, __ATOMIC_SEQ_CST);
}
template <typename T>
void store_release(T *p, T v) {
    __atomic_store_n(p, v, __ATOMIC_RELEASE);
}
template <typename T>
bool cas(T *p, T *expected, T desired) {
    return __atomic_compare_exchange_n(p, expected, desired, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}
#if defined(__SANITIZE_THREAD__)
// The thread sanitizer does not model fences; a sequentially consistent
// read-modify-write of one shared word orders at least as strongly.
uint32_t LogFenceWord;
void fence() { __atomic_fetch_add(&LogFenceWord, 0u, __ATOMIC_SEQ_CST); }
#else
void fence() { __atomic_thread_fence(__ATOMIC_SEQ_CST); }
#endif

// ---- Cursor ----

uint32_t cursor_offset(int64_t c) { return static_cast<uint32_t>(static_cast<uint64_t>(c)); }
uint32_t cursor_count(int64_t c) { return static_cast<uint32_t>(static_cast<uint64_t>(c) >> 32); }
int64_t make_cursor(uint32_t offset, uint32_t count) {
    return static_cast<int64_t>((static_cast<uint64_t>(count) << 32) | offset);
}

// Whether ring spans [a, a + la) and [b, b + lb) share a byte; both lengths
// are below the ring size.
bool overlaps(uint32_t a, uint32_t la, uint32_t b, uint32_t lb) {
    return ((b - a) & LOG_RING_MASK) < la || ((a - b) & LOG_RING_MASK) < lb;
}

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

// Trailer fields are little-endian 32-bit words (bytes.h).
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

// ---- Record information ----

uint64_t info_tag(uint64_t epoch, uint32_t number) {
    return ((epoch >> 1) << 22 | number >> 10) << 16;
}
bool info_matches(uint64_t entry, uint64_t tag) {
    return (entry & INFO_TAG) == tag && (entry & INFO_LEN) >= LOG_TRAILER_BYTES;
}
// Consecutive numbers land 8 entries (one cache line) apart, so writers of
// neighbouring records do not contend for one line.
uint64_t *info_entry(uint8_t level, uint32_t number) {
    return &LogInfo[level][(number & 127) << 3 | ((number >> 7) & 7)];
}

// Publishes a record's length, unless a later record already owns the entry
// (a writer that reserved before a reset must not hide a newer record).
void publish_info(uint8_t level, uint64_t epoch, uint32_t number, uint32_t len) {
    uint64_t *p = info_entry(level, number);
    uint64_t mine = info_tag(epoch, number) | len;
    uint64_t cur = load(p);
    for (;;) {
        uint64_t ahead = ((cur >> 16) - (mine >> 16)) & ((uint64_t{1} << 48) - 1);
        if ((cur & INFO_LEN) != 0 && ahead != 0 && ahead < (uint64_t{1} << 47)) return;
        if (cas(p, &cur, mine)) return;
    }
}

// Sets flag bits of a record's entry if the entry still describes it.
void flag_info(uint8_t level, uint64_t epoch, uint32_t number, uint64_t bits) {
    uint64_t *p = info_entry(level, number);
    uint64_t tag = info_tag(epoch, number);
    uint64_t cur = load(p);
    while (info_matches(cur, tag) && (cur & bits) != bits)
        if (cas(p, &cur, cur | bits)) return;
}

uint64_t slot_word(uint32_t number, uint32_t offset, uint32_t len) {
    return SLOT_USED | uint64_t{number} << 28 | uint64_t{offset} << 14 | len;
}
uint32_t slot_number(uint64_t w) { return static_cast<uint32_t>(w >> 28); }  // 32 bits
uint32_t slot_offset(uint64_t w) { return static_cast<uint32_t>(w >> 14) & LOG_RING_MASK; }
uint32_t slot_len(uint64_t w) { return static_cast<uint32_t>(w) & 0x3FFF; }

// Length and flags of record `number` of `epoch`, which ends at ring position
// `end`. False when nothing tells it for sure.
//
// A writer publishes its entry only after its exchange. In between, its slot
// holds the span it reserved: it was stored before the winning exchange and
// is cleared only after the entry is published. So if the entry is still
// missing when read again after the slot scan, the winner was among the
// scanned slots; every slot naming this number and end must then agree.
bool record_info(uint8_t level, uint64_t epoch, uint32_t number, uint32_t end, uint32_t *len, uint64_t *flags) {
    uint64_t tag = info_tag(epoch, number);
    uint64_t e = load(info_entry(level, number));
    if (!info_matches(e, tag)) {
        if (load(&LogOverflow[level]) != 0) return false;
        uint32_t found = 0;
        for (uint32_t s = 0; s < LOG_SLOTS; ++s) {
            uint64_t w = load(&LogSlot[level][s]);
            if (w == 0 || slot_number(w) != number || ((slot_offset(w) + slot_len(w)) & LOG_RING_MASK) != end)
                continue;
            if (found != 0 && found != slot_len(w)) return false;
            found = slot_len(w);
        }
        e = load(info_entry(level, number));
        if (!info_matches(e, tag)) {
            if (found == 0) return false;
            *len = found;
            *flags = 0;  // still being stored
            return true;
        }
    }
    *len = static_cast<uint32_t>(e & INFO_LEN);
    *flags = e & (INFO_DONE | INFO_POISON);
    return true;
}

// ---- Epoch-tagged bounds ----

bool epoch_newer(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) > 0; }

// Raises an epoch-tagged word (high 32 bits epoch, low 32 bits a value) to
// {epoch, value} unless it already holds a later epoch or a larger value.
void raise_tagged(uint64_t *word, uint64_t epoch, uint32_t value) {
    uint32_t e = static_cast<uint32_t>(epoch);
    uint64_t mine = uint64_t{e} << 32 | value;
    uint64_t cur = load(word);
    for (;;) {
        uint32_t ce = static_cast<uint32_t>(cur >> 32);
        if (ce == e ? static_cast<uint32_t>(cur) >= value : epoch_newer(ce, e)) return;
        if (cas(word, &cur, mine)) return;
    }
}

void raise_maxlen(uint8_t level, uint64_t epoch, uint32_t len) { raise_tagged(&LogMaxLen[level], epoch, len); }

uint32_t maxlen_of(uint8_t level, uint64_t epoch) {
    uint64_t cur = load(&LogMaxLen[level]);
    return static_cast<uint32_t>(cur >> 32) == static_cast<uint32_t>(epoch) ? static_cast<uint32_t>(cur)
                                                                            : LOG_MAX_RECORD;
}

void raise_floor(uint8_t level, uint64_t epoch, uint32_t number) { raise_tagged(&LogFloor[level], epoch, number); }

bool below_floor(uint8_t level, uint64_t epoch, uint32_t number) {
    uint64_t cur = load(&LogFloor[level]);
    uint32_t ce = static_cast<uint32_t>(cur >> 32), e = static_cast<uint32_t>(epoch);
    return ce == e ? number < static_cast<uint32_t>(cur) : epoch_newer(ce, e);
}

// Whether the records reserved between cursors `from` and `to` of one epoch
// take at most `room` bytes. Their total is congruent to the offset change
// modulo the ring; the longest record of the epoch bounds it from above.
bool reserved_at_most(uint8_t level, uint64_t epoch, int64_t from, int64_t to, uint32_t room) {
    uint32_t k = cursor_count(to) - cursor_count(from);
    if (k == 0) return cursor_offset(to) == cursor_offset(from);
    if (k > LOG_MAX_BACK * 64) return false;  // also a count that went back
    uint64_t bound = uint64_t{k} * maxlen_of(level, epoch);
    uint32_t moved = (cursor_offset(to) - cursor_offset(from)) & LOG_RING_MASK;
    if (bound <= room) return true;
    if (bound < uint64_t{moved} + LOG_RING_BYTES) return moved <= room;  // exactly `moved` bytes
    return false;
}

// ---- Appending ----

// Marks every record of `epoch` at or above `lowest`, reserved before
// `cursor` and still wholly in the ring, whose span overlaps [offset,
// offset + len). Records reserved after `cursor` was read store their bytes
// after ours (both sides fence between reading the other's word and storing
// ring bytes), and so does a record whose entry was not yet published.
void poison_overlapping(uint8_t level, uint64_t epoch, int64_t cursor, uint32_t lowest, uint32_t offset,
                        uint32_t len) {
    uint32_t count = cursor_count(cursor), pos = cursor_offset(cursor), distance = 0;
    uint32_t records = count - lowest;
    if (records > LOG_MAX_BACK + 1) records = LOG_MAX_BACK + 1;
    for (uint32_t number = count - 1; records-- > 0; --number) {
        uint32_t mlen;
        uint64_t flags;
        if (!record_info(level, epoch, number, pos, &mlen, &flags)) {
            // Older records cannot be located: refuse them all.
            raise_floor(level, epoch, number + 1);
            return;
        }
        if (distance + mlen > LOG_RING_BYTES) return;  // older ones are not whole any more
        distance += mlen;
        pos = (pos - mlen) & LOG_RING_MASK;
        if (overlaps(pos, mlen, offset, len)) flag_info(level, epoch, number, INFO_POISON);
    }
}

// After the copy, before leaving the slot: a writer whose span newer records
// (or records after a reset) were reserved over may have stored its bytes
// over theirs. It marks them while readers still see it in flight.
void settle(uint8_t level, uint64_t epoch, bool certain, uint32_t number, uint32_t offset, uint32_t len) {
    uint64_t before = load(&LogEpoch);
    int64_t cursor = load(&LogCursor[level]);
    uint64_t after = load(&LogEpoch);
    if (certain && before == epoch && after == epoch) {
        int64_t mine = make_cursor((offset + len) & LOG_RING_MASK, number + 1);
        if (reserved_at_most(level, epoch, mine, cursor, LOG_RING_BYTES - len)) return;  // not lapped
        poison_overlapping(level, epoch, cursor, number + 1, offset, len);
        return;
    }
    // A reset came between the reservation and now. The cursor tells which
    // records to mark once it was read within one epoch; a reset takes only
    // a few stores, so a bounded number of reads nearly always gets there.
    for (int attempt = 0; attempt < 4096 && (before != after || (after & 1) != 0); ++attempt) {
        before = load(&LogEpoch);
        cursor = load(&LogCursor[level]);
        after = load(&LogEpoch);
    }
    if (before == after && (after & 1) == 0) {
        raise_floor(level, after, 0);  // records of every older epoch
        poison_overlapping(level, after, cursor, 0, offset, len);
    } else {
        // The resetting thread stalled between its stores. Whether the cursor
        // was read before or after it zeroed this level is unknown, so its
        // count may be the old epoch's: the first records of the new epoch up
        // to that count are refused, more than needed.
        raise_floor(level, (after + 1) & ~uint64_t{1}, cursor_count(cursor));
    }
}

// A free slot, taken with the first span tried; -1 and counted in
// LogOverflow when all are taken. The search starts at a place that depends
// on the calling thread's stack, so threads mostly keep to their own slots.
int claim_slot(uint8_t level, uint64_t word) {
    uint8_t probe;
    uint32_t start = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&probe) >> 12);
    for (uint32_t i = 0; i < LOG_SLOTS; ++i) {
        uint32_t s = (start + i) % LOG_SLOTS;
        uint64_t *w = &LogSlot[level][s], expected = 0;
        if (load(w) == 0 && cas(w, &expected, word)) return static_cast<int>(s);
    }
    __atomic_fetch_add(&LogOverflow[level], 1u, __ATOMIC_SEQ_CST);
    return -1;
}

// Stores one record of at most LOG_MAX_MESSAGE bytes. The trailer is filled
// once; a lost exchange only repeats the read and the exchange (and the
// update of the writer's slot). Nothing here waits for another thread.
void append(uint8_t level, const void *message, uint32_t size) {
    TimeSpec now;
    PLC_GetTime(&now);
    LogTrailer t{0, size, plc_load_tick(), now.tv_sec, now.tv_nsec};
    uint32_t len = size + LOG_TRAILER_BYTES;

    uint64_t epoch = load(&LogEpoch);
    raise_maxlen(level, epoch, len);
    int64_t seen = load(&LogCursor[level]);
    int slot = claim_slot(level, slot_word(cursor_count(seen), cursor_offset(seen), len));
    uint64_t *slot_word_at = slot >= 0 ? &LogSlot[level][slot] : nullptr;
    for (;;) {
        t.index = cursor_count(seen);
        int64_t next = make_cursor((cursor_offset(seen) + len) & LOG_RING_MASK, t.index + 1);
        int64_t old = AtomicCompareExchange64(&LogCursor[level], seen, next);
        if (old == seen) break;
        seen = old;
        if (slot_word_at) store_release(slot_word_at, slot_word(cursor_count(seen), cursor_offset(seen), len));
    }
    fence();
    // The record belongs to `epoch` only if no reset began around the
    // exchange; otherwise it is never published and never handed out.
    bool certain = (epoch & 1) == 0 && load(&LogEpoch) == epoch;
    if (certain) publish_info(level, epoch, t.index, len);
    fence();
    // Readers ignore a slot's span until this bit is set: a copy that saw
    // none of our bytes is not disturbed by us.
    if (slot_word_at) store_release(slot_word_at, slot_word(t.index, cursor_offset(seen), len) | SLOT_STORING);

    uint32_t offset = cursor_offset(seen);
    ring_store(level, offset, message, size);
    uint8_t raw[LOG_TRAILER_BYTES];
    encode_trailer(t, raw);
    ring_store(level, offset + size, raw, sizeof raw);
    fence();

    settle(level, epoch, certain, t.index, offset, len);
    if (slot_word_at)
        store_release(slot_word_at, uint64_t{0});
    else
        __atomic_fetch_sub(&LogOverflow[level], 1u, __ATOMIC_SEQ_CST);
    if (certain) flag_info(level, epoch, t.index, INFO_DONE);
}

// ---- Looking up ----

enum class Lookup { Found, Missing, Raced };

// After the copy of record `index` (ring span [start, start + len), `distance`
// bytes from its start to the end of the newest record at `cursor`): the
// bytes are the writer's if no writer in flight has a span over them, the
// records reserved since `cursor` do not reach them, no late writer marked
// the record, and no reset came in between. A writer whose bytes the copy
// saw is either still in its slot or has left it, and then its marks are
// visible (it marks before it leaves).
Lookup settle_read(uint8_t level, uint64_t epoch, int64_t cursor, uint32_t index, uint32_t start, uint32_t len,
                   uint32_t distance) {
    if (load(&LogOverflow[level]) != 0) return Lookup::Raced;
    for (uint32_t s = 0; s < LOG_SLOTS; ++s) {
        uint64_t w = load(&LogSlot[level][s]);
        if ((w & SLOT_STORING) != 0 && overlaps(slot_offset(w), slot_len(w), start, len)) return Lookup::Raced;
    }
    int64_t now = load(&LogCursor[level]);
    if (!reserved_at_most(level, epoch, cursor, now, LOG_RING_BYTES - distance)) return Lookup::Raced;
    uint64_t e = load(info_entry(level, index));
    if (!info_matches(e, info_tag(epoch, index))) return Lookup::Raced;
    if ((e & INFO_POISON) != 0 || below_floor(level, epoch, index)) return Lookup::Missing;
    if (load(&LogEpoch) != epoch) return Lookup::Raced;
    return Lookup::Found;
}

// One attempt. A record is found only while it and all newer records of its
// level fit in the ring together (an older one has lost its first bytes to
// the newest), and only when its writer has finished.
Lookup lookup(uint8_t level, uint32_t index, char *buffer, uint32_t capacity, LogTrailer *found) {
    uint64_t epoch = load(&LogEpoch);
    if ((epoch & 1) != 0) return Lookup::Raced;
    int64_t cursor = load(&LogCursor[level]);
    if (cursor == 0) return Lookup::Missing;
    uint32_t count = cursor_count(cursor);
    if (index >= count || count - 1 - index >= LOG_MAX_BACK) return Lookup::Missing;

    uint32_t pos = cursor_offset(cursor), distance = 0, len = 0;
    uint64_t flags = 0;
    for (uint32_t number = count - 1;; --number) {
        if (!record_info(level, epoch, number, pos, &len, &flags)) return Lookup::Raced;
        if (distance + len > LOG_RING_BYTES) return Lookup::Missing;
        distance += len;
        pos = (pos - len) & LOG_RING_MASK;
        if (number == index) break;
    }
    if ((flags & INFO_DONE) == 0) return Lookup::Raced;
    if ((flags & INFO_POISON) != 0) return Lookup::Missing;

    LogTrailer t = read_trailer(level, pos + len - LOG_TRAILER_BYTES);
    if (t.index != index || t.size != len - LOG_TRAILER_BYTES) return Lookup::Raced;
    uint32_t n = capacity < t.size ? capacity : t.size;
    if (n) ring_load(level, pos, buffer, n);
    fence();
    Lookup r = settle_read(level, epoch, cursor, index, pos, len, distance);
    if (r == Lookup::Found) *found = t;
    return r;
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
    return cursor_count(load(&LogCursor[level]));
}

// Gives 0 and writes nothing to the outputs when the record is not found,
// when the level is above 3, or when writers kept overlapping the read. The
// bytes are copied straight into `buffer` (a few hundred bytes of stack in
// all) and checked afterwards: a read that writers kept overlapping until
// the attempts ran out may leave bytes there although the result is 0. A
// null buffer takes no bytes; null outputs are not written.
uint32_t GetLogMessage(uint8_t level, uint32_t index, char *buffer, uint32_t capacity, uint32_t *tick_out,
                       int32_t *tv_sec_out, int32_t *tv_nsec_out) {
    if (level >= LOG_LEVEL_COUNT) return 0;
    if (buffer == nullptr) capacity = 0;
    LogTrailer t;
    for (int attempt = 0; attempt < LOG_READ_ATTEMPTS; ++attempt) {
        Lookup r = lookup(level, index, buffer, capacity, &t);
        if (r == Lookup::Missing) return 0;
        if (r == Lookup::Raced) {
            std::this_thread::yield();
            continue;
        }
        if (tick_out) *tick_out = t.at_tick;
        if (tv_sec_out) *tv_sec_out = t.tv_sec;
        if (tv_nsec_out) *tv_nsec_out = t.tv_nsec;
        return t.size;
    }
    return 0;
}

// The cursors are stored directly, not exchanged. The epoch is odd while
// they are stored, so readers and writers tell records of the old numbering
// from the new; a writer that reserved before the reset marks what it
// overwrote (see settle). Resets run one at a time.
void ResetLogCount() {
    uint64_t epoch = load(&LogEpoch);
    for (;;) {
        if ((epoch & 1) != 0) {
            std::this_thread::yield();
            epoch = load(&LogEpoch);
            continue;
        }
        if (cas(&LogEpoch, &epoch, epoch + 1)) break;
    }
    for (uint32_t level = 0; level < LOG_LEVEL_COUNT; ++level) store(&LogCursor[level], int64_t{0});
    store(&LogEpoch, epoch + 2);
}
