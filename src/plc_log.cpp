// The log: four levels, each a ring of records (message bytes then a 20-byte
// trailer) and a 64-bit cursor. Any thread appends with LogMessage (PLC
// thread, start-up code, host); host threads read back without a lock.
//
// Beside the rings, lock-free bookkeeping lets a reader prove that the bytes
// it copied are the ones their writer stored:
//  - LogSlot: per level, the span of every writer in flight, from before its
//    exchange until it has marked what it overwrote.
//  - LogInfo: per message number, the record's length and whether a late
//    writer may have overwritten it, tagged with the epoch (one per
//    ResetLogCount) and the number.
//  - LogMaxLen: the longest record reserved in an epoch, to bound how far the
//    records reserved during a read can reach.
//  - LogFloor: records refused wholesale when a late writer could not name
//    the records it overwrote.
//  - LogLaps: per level, a count of the records that reached the ring's end
//    or began an epoch, so that a writer can tell cheaply that nothing was
//    reserved over its span while it stored.
//
// The argument, as rules the code cites by number:
//  (1) A record's number and span come from one successful exchange of its
//      level's cursor. The cursor carries the tag of its epoch, so an
//      exchange succeeds only in the epoch of the cursor value it expected.
//  (2) A reset that completes a tag period waits, before and after it
//      stores the cursors, until every writer that held a slot has left it,
//      and clears the info entries and bounds in between. So a writer sees
//      fewer than a period of epochs while it holds its slot, and knows the
//      epoch of every cursor value it reads; and no entry outlives a period
//      to be mistaken for a newer one.
//  (3) From before its winning exchange until it leaves, a writer's slot
//      names its number, ring offset and length; it publishes its entry
//      after its last ring store, before it leaves, by an exchange that
//      never hides a later record's entry. So every counted record's length
//      is told by its entry or by a slot.
//  (4) A writer stores ring bytes only after its slot shows it storing.
//      Readers heed a slot's span only then: a copy that saw none of its
//      bytes is not disturbed by it.
//  (5) A writer raises the bound of the epoch of the cursor value it
//      exchanges with before the exchange. The records reserved between two
//      cursor reads of one epoch take at most their count times that bound.
//  (6) After its copy, a writer whose span newer records (or records after a
//      reset) were reserved over marks every record of the cursor's epoch
//      that its bytes overlap, before it leaves its slot: a published entry
//      gets a flag, an entry not yet published a flagged stand-in that its
//      writer keeps.
//  (7) A record is handed out only once its entry is published and no slot
//      names it before the copy: by (3) its writer has then left its slot,
//      which it does after its last ring store.
//  (8) A reader accepts a copy only if, after it: no storing slot overlaps
//      it, the cursor has its tag still and the records reserved since its
//      cursor read cannot reach the copy (5), and its entry still names it
//      unmarked (6).
//  (9) A writer holds a slot for its whole append; when every slot of its
//      level is taken it waits, yielding, for one. So (3) and (4) hold for
//      any number of writers; past LOG_SLOTS at once they take turns.
// (10) Resets run one at a time: the epoch is odd while one stores.
// (11) Before each exchange whose span would reach the ring's end, or that
//      would reserve an epoch's first record, a writer counts a lap of its
//      level; other writers read the count before the exchange. A record
//      that overlaps a span not reaching the end lies a ring further on, or
//      after a reset, so it or one between reached the end or began an
//      epoch, and counted after reading a cursor value newer than the
//      reservation of that span: a writer that reads the same count after
//      its copy (a fence between) was not lapped, and has nothing to mark (6).
//
// Debug builds assert the rules that one place can check. A test build
// compiles this file into tests/support/log_probe.cpp with LOG_STEP naming
// the points where a test may pause a thread, smaller sizes
// (MALVIK_LOG_SMALL), and LOG_MUTATION naming one check LOG_KEEP guards to
// leave out (each makes a test of tests/unit/test_log_race.cpp fail).
#include <cassert>
#include <cstdint>
#include <cstring>
#include <thread>

#include "bytes.h"
#include "malvik.h"
#include "cell_access.h"

#ifndef LOG_STEP
#define LOG_STEP(step) ((void)0)
#endif
#ifndef LOG_MUTATION
#define LOG_MUTATION 0
#endif
// False only in the test build that leaves check `n` out.
#define LOG_KEEP(n) (LOG_MUTATION != (n))
// Benchmark builds only (bench/CMakeLists.txt), to weigh what the ordering
// points cost; unsound with more than one writer, never in the library:
// 1 leaves out the slot claim's exchange (every writer takes slot 0 with a
// plain store), 2 also the publication's exchange and the lap check.
#ifndef LOG_ABLATE
#define LOG_ABLATE 0
#endif

namespace {

constexpr uint32_t LOG_LEVEL_COUNT = 4;
#ifdef MALVIK_LOG_SMALL
constexpr uint32_t LOG_RING_BYTES = 1024;
constexpr uint32_t LOG_INFO_ENTRIES = 64;
constexpr uint32_t LOG_SLOTS = 2;
constexpr uint32_t LOG_TAG_BITS = 3;
#else
constexpr uint32_t LOG_RING_BYTES = 16384;
constexpr uint32_t LOG_INFO_ENTRIES = 1024;
constexpr uint32_t LOG_SLOTS = 64;  // writers in flight per level
constexpr uint32_t LOG_TAG_BITS = 18;  // the cursor's unused offset bits
#endif
constexpr uint32_t LOG_RING_MASK = LOG_RING_BYTES - 1;
constexpr uint32_t LOG_SLOT_STRIDE = 8;  // words: one cache line per span slot
constexpr uint32_t LOG_TRAILER_BYTES = 20;
constexpr uint32_t LOG_MAX_MESSAGE = LOG_RING_BYTES - LOG_TRAILER_BYTES - 1;  // 16363
constexpr uint32_t LOG_MAX_RECORD = LOG_MAX_MESSAGE + LOG_TRAILER_BYTES;     // 16383
// Messages up to this size are stored together with their trailer.
constexpr uint32_t LOG_SHORT_MESSAGE = 108;
// No more records than this fit in a ring together, so no older one is whole.
constexpr uint32_t LOG_MAX_BACK = LOG_RING_BYTES / LOG_TRAILER_BYTES;  // 819
static_assert(LOG_INFO_ENTRIES > LOG_MAX_BACK && LOG_INFO_ENTRIES % 8 == 0);
constexpr uint32_t LOG_INFO_SHIFT = __builtin_ctz(LOG_INFO_ENTRIES);
static_assert(LOG_RING_BYTES <= 16384 && (LOG_RING_BYTES & LOG_RING_MASK) == 0);
// Resets per tag period (2).
constexpr uint64_t LOG_TAG_PERIOD = uint64_t{1} << LOG_TAG_BITS;

// A reader gives up after this many attempts that each overlapped a writer;
// it yields between attempts so a writer mid-copy can finish.
constexpr int LOG_READ_ATTEMPTS = 64;

constexpr char TOO_BIG[] = "Logging error : message too big";
static_assert(sizeof TOO_BIG == 32);

// ---- Module state ----
// LogCursor: per level, bits 0-13 the ring offset of the next record, bits
// 14-31 the epoch's tag, bits 32-63 the number of messages appended since
// load or the last reset. Changed only by compare-exchange (writers) and by
// ResetLogCount's stores.
alignas(64) int64_t LogCursor[LOG_LEVEL_COUNT];
// LogBuff: the rings. Readers may copy bytes while a writer stores them, so
// every access is atomic: release stores, acquire loads.
alignas(64) uint8_t LogBuff[LOG_LEVEL_COUNT][LOG_RING_BYTES];
// LogEpoch: twice the number of resets since load, plus one while
// ResetLogCount stores the cursors. 64 bits: it does not wrap.
alignas(64) uint64_t LogEpoch;
// LogInfo entries: bits 0-13 record length (message + trailer, 20..16383),
// bit 15 a late writer may have overwritten the record, bits 16-37 the
// number >> 10, bits 38-63 the epoch (resets mod 2^26). Zero: unused.
alignas(64) uint64_t LogInfo[LOG_LEVEL_COUNT][LOG_INFO_ENTRIES];
// LogSlot words: 0 free; else bit 63 set, bit 62 once the writer may store
// ring bytes, bits 60-61 the epoch modulo 4, bits 28-59 the message number,
// 14-27 the ring offset and 0-13 the length the writer reserves or tries to
// (0 while the slot is just taken).
// Each slot has a cache line of its own, so writers do not contend for one.
alignas(64) uint64_t LogSlot[LOG_LEVEL_COUNT][LOG_SLOTS][LOG_SLOT_STRIDE];
// High 32 bits epoch, low 32 bits the longest record reserved in it.
uint64_t LogMaxLen[LOG_LEVEL_COUNT];
// High 32 bits epoch, low 32 bits a number: records of older epochs, and of
// this epoch below the number, are never handed out.
uint64_t LogFloor[LOG_LEVEL_COUNT];
// Laps counted per level (11). Written once a ring's length of records, read
// by every writer: a line of its own.
alignas(64) uint64_t LogLaps[LOG_LEVEL_COUNT];

constexpr uint64_t INFO_LEN = 0x3FFF;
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
// Control words are sequentially consistent; the ordering arguments below
// rely on one total order of these operations and fences.

template <typename T>
T log_load(const T *p) {
    return __atomic_load_n(p, __ATOMIC_SEQ_CST);
}
template <typename T>
void log_store(T *p, T v) {
    __atomic_store_n(p, v, __ATOMIC_SEQ_CST);
}
template <typename T>
void log_store_release(T *p, T v) {
    __atomic_store_n(p, v, __ATOMIC_RELEASE);
}
template <typename T>
bool log_cas(T *p, T *expected, T desired) {
    return __atomic_compare_exchange_n(p, expected, desired, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}
#if defined(__SANITIZE_THREAD__)
// The thread sanitizer does not model fences; a sequentially consistent
// read-modify-write of one shared word orders at least as strongly.
uint32_t LogFenceWord;
void log_fence() { __atomic_fetch_add(&LogFenceWord, 0u, __ATOMIC_SEQ_CST); }
#else
void log_fence() { __atomic_thread_fence(__ATOMIC_SEQ_CST); }
#endif
// A fence that follows a sequentially consistent read-modify-write of this
// thread with no fence between, ordering it and everything before it before
// the stores that come after the fence. On x86 a locked instruction already
// orders every earlier access before every later one, and stores are not
// reordered with each other, so there it only has to stop the compiler.
void log_fence_after_rmw() {
#if (defined(__x86_64__) || defined(__i386__)) && !defined(__SANITIZE_THREAD__)
    __atomic_signal_fence(__ATOMIC_SEQ_CST);
#else
    log_fence();
#endif
}

// ---- Cursor and epochs ----

uint32_t log_cursor_offset(int64_t c) { return static_cast<uint32_t>(c) & 0x3FFF; }
uint32_t log_cursor_tag(int64_t c) { return (static_cast<uint32_t>(c) >> 14) & (LOG_TAG_PERIOD - 1); }
uint32_t log_cursor_count(int64_t c) { return static_cast<uint32_t>(static_cast<uint64_t>(c) >> 32); }
int64_t log_make_cursor(uint32_t offset, uint32_t count, uint32_t tag) {
    return static_cast<int64_t>((static_cast<uint64_t>(count) << 32) | tag << 14 | offset);
}
uint32_t log_tag_of(uint64_t epoch) { return static_cast<uint32_t>(epoch & (LOG_TAG_PERIOD - 1)); }

// The epoch (number of resets) of cursor value `c`, read by a writer that
// holds a slot (2): the latest epoch with c's tag that has begun storing.
uint64_t log_epoch_of(int64_t c) {
    uint64_t e = log_load(&LogEpoch);
    uint64_t newest = (e >> 1) + (e & 1);
    return newest - ((newest - log_cursor_tag(c)) & (LOG_TAG_PERIOD - 1));
}

// Whether ring spans [a, a + la) and [b, b + lb) share a byte; both lengths
// are below the ring size.
bool log_overlaps(uint32_t a, uint32_t la, uint32_t b, uint32_t lb) {
    return ((b - a) & LOG_RING_MASK) < la || ((a - b) & LOG_RING_MASK) < lb;
}

// ---- Ring copies ----
// Each ring access is split in at most two block copies: up to the ring end,
// then the rest from position 0.

// Whole 8-byte words where the ring is aligned, aligned pieces of 1, 2 or 4
// bytes at the edges. Every access stays inside the span being copied, so a
// writer never touches a neighbour's bytes.
using ring_word = uint64_t __attribute__((may_alias));
using ring_half = uint32_t __attribute__((may_alias));
using ring_quarter = uint16_t __attribute__((may_alias));

// Calls f(i, size) for the pieces [i, i + size) of a span of n bytes at
// address a, in order: aligned pieces of 1, 2 and 4 bytes up to the first
// 8-byte boundary, whole words, then 4, 2 and 1 bytes. (Each step either
// aligns the rest further or leaves fewer bytes than its piece, so every
// piece is aligned to its size.)
template <typename F>
inline __attribute__((always_inline)) void log_pieces(uintptr_t a, uint32_t n, F f) {
    uint32_t i = 0;
    if ((a & 1) != 0 && n >= 1) f(i++, 1u);
    if (((a + i) & 2) != 0 && n - i >= 2) f(i, 2u), i += 2;
    if (((a + i) & 4) != 0 && n - i >= 4) f(i, 4u), i += 4;
    for (; i + 8 <= n; i += 8) f(i, 8u);
    if (n - i >= 4) f(i, 4u), i += 4;
    if (n - i >= 2) f(i, 2u), i += 2;
    if (n - i >= 1) f(i, 1u);
}

template <typename W, typename A>
inline void log_put_piece(uint8_t *to, const uint8_t *from) {
    W w;
    std::memcpy(&w, from, sizeof w);
    __atomic_store_n(reinterpret_cast<A *>(to), w, __ATOMIC_RELEASE);
}
template <typename W, typename A>
inline void log_get_piece(uint8_t *to, const uint8_t *from) {
    W w = __atomic_load_n(reinterpret_cast<const A *>(from), __ATOMIC_ACQUIRE);
    std::memcpy(to, &w, sizeof w);
}

void log_store_block(uint8_t *to, const uint8_t *from, uint32_t n) {
    log_pieces(reinterpret_cast<uintptr_t>(to), n, [&](uint32_t i, uint32_t size) {
        if (size == 8) log_put_piece<uint64_t, ring_word>(to + i, from + i);
        else if (size == 4) log_put_piece<uint32_t, ring_half>(to + i, from + i);
        else if (size == 2) log_put_piece<uint16_t, ring_quarter>(to + i, from + i);
        else __atomic_store_n(&to[i], from[i], __ATOMIC_RELEASE);
    });
}

void log_load_block(uint8_t *to, const uint8_t *from, uint32_t n) {
    log_pieces(reinterpret_cast<uintptr_t>(from), n, [&](uint32_t i, uint32_t size) {
        if (size == 8) log_get_piece<uint64_t, ring_word>(to + i, from + i);
        else if (size == 4) log_get_piece<uint32_t, ring_half>(to + i, from + i);
        else if (size == 2) log_get_piece<uint16_t, ring_quarter>(to + i, from + i);
        else to[i] = __atomic_load_n(&from[i], __ATOMIC_ACQUIRE);
    });
}

void log_ring_store(uint8_t level, uint32_t pos, const void *from, uint32_t n) {
    const uint8_t *src = static_cast<const uint8_t *>(from);
    pos &= LOG_RING_MASK;
    uint32_t first = n < LOG_RING_BYTES - pos ? n : LOG_RING_BYTES - pos;
    log_store_block(&LogBuff[level][pos], src, first);
    log_store_block(&LogBuff[level][0], src + first, n - first);
}

void log_ring_load(uint8_t level, uint32_t pos, void *to, uint32_t n) {
    uint8_t *dst = static_cast<uint8_t *>(to);
    pos &= LOG_RING_MASK;
    uint32_t first = n < LOG_RING_BYTES - pos ? n : LOG_RING_BYTES - pos;
    log_load_block(dst, &LogBuff[level][pos], first);
    log_load_block(dst + first, &LogBuff[level][0], n - first);
}

// A copy of at most LOG_SHORT_MESSAGE bytes, in words, not a string
// instruction (which costs more to start than such a copy takes).
void log_copy_short(uint8_t *to, const uint8_t *from, uint32_t n) {
    uint32_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t w;
        std::memcpy(&w, from + i, 8);
        std::memcpy(to + i, &w, 8);
        __asm__("" ::: "memory");  // keeps the loop from becoming a call to memcpy
    }
    if (n - i >= 4) {
        std::memcpy(to + i, from + i, 4);
        i += 4;
    }
    if (n - i >= 2) {
        std::memcpy(to + i, from + i, 2);
        i += 2;
    }
    if (n - i >= 1) to[i] = from[i];
}

// Trailer fields are little-endian 32-bit words (bytes.h).
void log_encode_trailer(const LogTrailer &t, uint8_t out[LOG_TRAILER_BYTES]) {
    put_le32(out + 0, t.index);
    put_le32(out + 4, t.size);
    put_le32(out + 8, t.at_tick);
    put_le32(out + 12, static_cast<uint32_t>(t.tv_sec));
    put_le32(out + 16, static_cast<uint32_t>(t.tv_nsec));
}

LogTrailer log_read_trailer(uint8_t level, uint32_t pos) {
    uint8_t raw[LOG_TRAILER_BYTES];
    log_ring_load(level, pos, raw, sizeof raw);
    return {get_le32(raw + 0), get_le32(raw + 4), get_le32(raw + 8), static_cast<int32_t>(get_le32(raw + 12)),
            static_cast<int32_t>(get_le32(raw + 16))};
}

// ---- Record information ----

uint64_t log_info_tag(uint64_t epoch, uint32_t number) {
    return ((epoch & ((uint64_t{1} << 26) - 1)) << 22 | ((number >> LOG_INFO_SHIFT) & ((1u << 22) - 1))) << 16;
}
bool log_info_matches(uint64_t entry, uint64_t tag) {
    return (entry & INFO_TAG) == tag && (entry & INFO_LEN) >= LOG_TRAILER_BYTES;
}
// Consecutive numbers land 8 entries (one cache line) apart, so writers of
// neighbouring records do not contend for one line.
uint64_t *log_info_entry(uint8_t level, uint32_t number) {
    constexpr uint32_t lines = LOG_INFO_ENTRIES / 8;
    return &LogInfo[level][(number % lines) * 8 + (number / lines) % 8];
}

// Whether entry `cur` belongs to a later record than tag `mine` names.
bool log_info_ahead(uint64_t cur, uint64_t mine) {
    uint64_t ahead = ((cur >> 16) - (mine >> 16)) & ((uint64_t{1} << 48) - 1);
    return (cur & INFO_LEN) != 0 && ahead != 0 && ahead < (uint64_t{1} << 47);
}

// Publishes a record's length once its bytes are stored (3), unless a later
// record already owns the entry (a writer that reserved before a reset must
// not hide a newer record) or a mark came first and left the entry flagged,
// with this length (6). Ends with an exchange or a fence either way: the
// writer's ring stores come before the reads of log_settle (6), (11).
void log_publish_info(uint8_t level, uint64_t epoch, uint32_t number, uint32_t len) {
    assert(len >= LOG_TRAILER_BYTES && len <= LOG_MAX_RECORD);
    uint64_t *p = log_info_entry(level, number);
    uint64_t mine = log_info_tag(epoch, number) | len;
    if (LOG_ABLATE >= 2) return log_store_release(p, mine);
    uint64_t cur = log_load(p);
    for (;;) {
        if (log_info_matches(cur, mine & INFO_TAG) || log_info_ahead(cur, mine)) {
            log_fence();
            return;
        }
        if (log_cas(p, &cur, mine)) return;
    }
}

// Flags record `number` of `epoch`, `len` bytes long, as possibly overwritten
// (6): its entry if published; else a flagged stand-in with its length,
// which its writer keeps when it publishes. An entry of a later record is
// left alone.
void log_poison_info(uint8_t level, uint64_t epoch, uint32_t number, uint32_t len) {
    uint64_t *p = log_info_entry(level, number);
    uint64_t tag = log_info_tag(epoch, number);
    uint64_t cur = log_load(p);
    for (;;) {
        uint64_t want = cur | INFO_POISON;
        if (!log_info_matches(cur, tag)) {
            if (!LOG_KEEP(14) || log_info_ahead(cur, tag | len)) return;
            want = tag | len | INFO_POISON;
        } else if ((cur & INFO_POISON) != 0) {
            return;
        }
        if (log_cas(p, &cur, want)) return;
    }
}

uint32_t log_slot_number(uint64_t w) { return static_cast<uint32_t>(w >> 28); }  // 32 bits
uint32_t log_slot_offset(uint64_t w) { return static_cast<uint32_t>(w >> 14) & LOG_RING_MASK; }
uint32_t log_slot_len(uint64_t w) { return static_cast<uint32_t>(w) & 0x3FFF; }

uint64_t log_slot_word(uint64_t epoch, uint32_t number, uint32_t offset, uint32_t len) {
    return SLOT_USED | (epoch & 3) << 60 | uint64_t{number} << 28 | uint64_t{offset} << 14 | len;
}
uint64_t log_slot_word(uint64_t epoch, int64_t seen, uint32_t len) {
    return log_slot_word(epoch, log_cursor_count(seen), log_cursor_offset(seen), len);
}
// Whether slot word `w` names record `number` of an epoch congruent to
// `epoch` modulo 4. A slot just taken (length 0) names none.
bool log_slot_names(uint64_t w, uint64_t epoch, uint32_t number) {
    return log_slot_len(w) != 0 && ((w >> 60) & 3) == (epoch & 3) && log_slot_number(w) == number;
}

// Length and flags of record `number` of `epoch`, which ends at ring position
// `end`. False when nothing tells it for sure.
//
// By (3), if the entry is still missing when read again after the slot
// scan, the winner was among the scanned slots; every slot naming this
// number and end must then agree (a writer still trying with a cursor value
// of another epoch may name the same).
bool log_record_info(uint8_t level, uint64_t epoch, uint32_t number, uint32_t end, uint32_t *len, uint64_t *flags) {
    uint64_t tag = log_info_tag(epoch, number);
    uint64_t e = log_load(log_info_entry(level, number));
    if (!log_info_matches(e, tag)) {
        uint32_t found = 0;
        for (uint32_t s = 0; s < LOG_SLOTS; ++s) {
            uint64_t w = log_load(&LogSlot[level][s][0]);
            if (!log_slot_names(w, epoch, number) || ((log_slot_offset(w) + log_slot_len(w)) & LOG_RING_MASK) != end)
                continue;
            if (LOG_KEEP(1) && found != 0 && found != log_slot_len(w)) return false;
            found = log_slot_len(w);
        }
        e = log_load(log_info_entry(level, number));
        if (!log_info_matches(e, tag)) {
            if (found == 0) return false;
            *len = found;
            *flags = 0;  // its writer is in flight
            return true;
        }
    }
    *len = static_cast<uint32_t>(e & INFO_LEN);
    *flags = e & INFO_POISON;
    return true;
}

// ---- Epoch-tagged bounds ----

bool log_epoch_newer(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) > 0; }

// Raises an epoch-tagged word (high 32 bits epoch, low 32 bits a value) to
// {epoch, value} unless it already holds a later epoch or a larger value.
void log_raise_tagged(uint64_t *word, uint64_t epoch, uint32_t value) {
    uint32_t e = static_cast<uint32_t>(epoch);
    uint64_t mine = uint64_t{e} << 32 | value;
    uint64_t cur = log_load(word);
    for (;;) {
        uint32_t ce = static_cast<uint32_t>(cur >> 32);
        if (ce == e ? static_cast<uint32_t>(cur) >= value : log_epoch_newer(ce, e)) return;
        if (log_cas(word, &cur, mine)) return;
    }
}

uint32_t log_maxlen_of(uint8_t level, uint64_t epoch) {
    uint64_t cur = log_load(&LogMaxLen[level]);
    return static_cast<uint32_t>(cur >> 32) == static_cast<uint32_t>(epoch) ? static_cast<uint32_t>(cur)
                                                                            : LOG_MAX_RECORD;
}

bool log_below_floor(uint8_t level, uint64_t epoch, uint32_t number) {
    uint64_t cur = log_load(&LogFloor[level]);
    uint32_t ce = static_cast<uint32_t>(cur >> 32), e = static_cast<uint32_t>(epoch);
    return ce == e ? number < static_cast<uint32_t>(cur) : log_epoch_newer(ce, e);
}

// Whether the records reserved between cursors `from` and `to` of one epoch
// take at most `room` bytes. Their total is congruent to the offset change
// modulo the ring; the longest record of the epoch bounds it from above (5).
bool log_reserved_at_most(uint8_t level, uint64_t epoch, int64_t from, int64_t to, uint32_t room) {
    if (LOG_KEEP(9) && log_cursor_tag(from) != log_cursor_tag(to)) return false;  // a reset came between
    uint32_t k = log_cursor_count(to) - log_cursor_count(from);
    if (k == 0) return log_cursor_offset(to) == log_cursor_offset(from);
    if (k > LOG_MAX_BACK * 64) return false;  // also a count that went back
    uint64_t bound = uint64_t{k} * log_maxlen_of(level, epoch);
    uint32_t moved = (log_cursor_offset(to) - log_cursor_offset(from)) & LOG_RING_MASK;
    if (bound <= room) return true;
    if (bound < uint64_t{moved} + LOG_RING_BYTES) return moved <= room;  // exactly `moved` bytes
    return false;
}

// ---- Appending ----

// Marks every record of `epoch` at or above `lowest`, reserved before
// `cursor` and still wholly in the ring, whose span overlaps [offset,
// offset + len). Records reserved after `cursor` was read store their bytes
// after ours (both sides fence between reading the other's word and storing
// ring bytes); a record whose entry is not yet published gets a flagged
// stand-in.
void log_mark_overlapping(uint8_t level, uint64_t epoch, int64_t cursor, uint32_t lowest, uint32_t offset,
                          uint32_t len) {
    uint32_t count = log_cursor_count(cursor), pos = log_cursor_offset(cursor), distance = 0;
    uint32_t records = count - lowest;
    if (records > LOG_MAX_BACK + 1) records = LOG_MAX_BACK + 1;
    for (uint32_t number = count - 1; records-- > 0; --number) {
        uint32_t mlen;
        uint64_t flags;
        if (!log_record_info(level, epoch, number, pos, &mlen, &flags)) {
            // Older records cannot be located: refuse them all.
            log_raise_tagged(&LogFloor[level], epoch, number + 1);
            return;
        }
        if (distance + mlen > LOG_RING_BYTES) return;  // older ones are not whole any more
        distance += mlen;
        pos = (pos - mlen) & LOG_RING_MASK;
        if (log_overlaps(pos, mlen, offset, len)) log_poison_info(level, epoch, number, mlen);
    }
}

// After the copy, before leaving the slot (6): a writer whose span newer
// records, or records after a reset, were reserved over may have stored its
// bytes over theirs. An unchanged lap count shows at once that none were
// (11); otherwise the cursor tells. The cursor value read here belongs to an
// epoch this writer can name (2).
void log_settle(uint8_t level, uint64_t epoch, uint32_t number, uint32_t offset, uint32_t len, uint64_t laps) {
    if (LOG_ABLATE >= 2 || log_load(&LogLaps[level]) == laps) return;  // (11)
    int64_t cursor = log_load(&LogCursor[level]);
    uint64_t now = log_epoch_of(cursor);
    assert(now >= epoch && now - epoch < LOG_TAG_PERIOD);  // (2)
    if (now == epoch) {
        int64_t mine = log_make_cursor((offset + len) & LOG_RING_MASK, number + 1, log_tag_of(epoch));
        if (log_reserved_at_most(level, epoch, mine, cursor, LOG_RING_BYTES - len)) return;  // not lapped
        if (LOG_KEEP(2)) log_mark_overlapping(level, epoch, cursor, number + 1, offset, len);
        return;
    }
    // A reset came after the reservation: the ring restarted under our span.
    if (LOG_KEEP(3)) log_mark_overlapping(level, now, cursor, 0, offset, len);
}

// Before an exchange that expects cursor value `seen` (11): counts a lap if
// the span would reach the ring's end or begin an epoch, and then gives a
// count that no later read matches; else gives the count read.
uint64_t log_note_laps(uint8_t level, int64_t seen, uint32_t len) {
    bool reaches_end = log_cursor_offset(seen) + len >= LOG_RING_BYTES;
    bool first = log_cursor_count(seen) == 0;
    if ((LOG_KEEP(12) && reaches_end) || (LOG_KEEP(13) && first)) {
        __atomic_fetch_add(&LogLaps[level], uint64_t{1}, __ATOMIC_SEQ_CST);
        return ~uint64_t{0};
    }
    return log_load(&LogLaps[level]);
}

// A free slot of `level`, taken with the span of cursor value `seen`; while
// every slot is taken, waits for one (9). The search starts at a place that
// depends on the calling thread's stack (a hash of its page: thread stacks
// lie megabytes apart), so threads mostly keep to their own slots.
uint64_t *log_claim_slot(uint8_t level, uint64_t word) {
    if (LOG_ABLATE >= 1) {
        log_store_release(&LogSlot[level][0][0], word);
        return &LogSlot[level][0][0];
    }
    uint8_t probe;
    uint64_t page = reinterpret_cast<uintptr_t>(&probe) >> 12;
    uint32_t start = static_cast<uint32_t>((page * 0x9E3779B97F4A7C15u) >> 40);
    for (;;) {
        for (uint32_t i = 0; i < LOG_SLOTS; ++i) {
            uint64_t *w = &LogSlot[level][(start + i) % LOG_SLOTS][0], expected = 0;
            if (log_load(w) == 0 && log_cas(w, &expected, word)) return w;
        }
        if (!LOG_KEEP(4)) return nullptr;
        LOG_STEP(LogStep::WaitsForSlot);
        std::this_thread::yield();
    }
}

// Release stores suffice: a reader that sees the exchange (or a ring byte)
// that follows a slot update sees the update.
void log_put_slot(uint64_t *slot, uint64_t word) {
    if (slot) log_store_release(slot, word);
}

// Stores one record of at most LOG_MAX_MESSAGE bytes. The trailer is filled
// once; a lost exchange only repeats the exchange (and the update of the
// writer's slot and bound).
void log_append(uint8_t level, const void *message, uint32_t size) {
    TimeSpec now;
    PLC_GetTime(&now);
    LogTrailer t{0, size, plc_load_tick(), now.tv_sec, now.tv_nsec};
    uint32_t len = size + LOG_TRAILER_BYTES;

    uint64_t *slot = log_claim_slot(level, SLOT_USED);
    LOG_STEP(LogStep::Claimed);
    // The value to exchange, and its epoch, are read while the slot is held
    // (2). The line is fetched for writing: the exchange follows at once.
    __builtin_prefetch(&LogCursor[level], 1);
    int64_t seen = log_load(&LogCursor[level]);
    uint64_t epoch = log_epoch_of(seen);
    log_put_slot(slot, log_slot_word(epoch, seen, len));
    log_raise_tagged(&LogMaxLen[level], epoch, len);  // (5)
    LOG_STEP(LogStep::BeforeExchange);
    uint64_t laps;
    for (;;) {
        laps = log_note_laps(level, seen, len);  // (11)
        t.index = log_cursor_count(seen);
        int64_t next = log_make_cursor((log_cursor_offset(seen) + len) & LOG_RING_MASK, t.index + 1,
                                       log_cursor_tag(seen));
        if (log_cas(&LogCursor[level], &seen, next)) break;  // (1)
        LOG_STEP(LogStep::LostExchange);
        uint64_t e = log_epoch_of(seen);
        log_put_slot(slot, log_slot_word(e, seen, len));  // (3)
        if (LOG_KEEP(5) && e != epoch) log_raise_tagged(&LogMaxLen[level], e, len);  // (5)
        epoch = e;
    }
    uint32_t offset = log_cursor_offset(seen);
    assert(log_cursor_tag(seen) == log_tag_of(epoch));  // (1), (2)
    assert(slot != nullptr || !LOG_KEEP(4));             // (9)
    LOG_STEP(LogStep::Reserved);
    log_put_slot(slot, log_slot_word(epoch, t.index, offset, len) | SLOT_STORING);  // (4)
    log_fence_after_rmw();  // the exchange before our ring stores, against a late writer's (6)
    LOG_STEP(LogStep::Storing);

    if (size <= LOG_SHORT_MESSAGE) {
        // Message and trailer in one pass over the ring.
        uint8_t raw[LOG_SHORT_MESSAGE + LOG_TRAILER_BYTES];
        log_copy_short(raw, static_cast<const uint8_t *>(message), size);
        log_encode_trailer(t, raw + size);
        log_ring_store(level, offset, raw, len);
    } else {
        log_ring_store(level, offset, message, size);
        LOG_STEP(LogStep::MidCopy);
        uint8_t raw[LOG_TRAILER_BYTES];
        log_encode_trailer(t, raw);
        log_ring_store(level, offset + size, raw, sizeof raw);
    }
    LOG_STEP(LogStep::Copied);
    log_publish_info(level, epoch, t.index, len);  // (3)
    log_fence_after_rmw();                          // our ring stores before the reads of (6), (11)
    LOG_STEP(LogStep::Published);

    log_settle(level, epoch, t.index, offset, len, laps);  // (6), (11)
    LOG_STEP(LogStep::Settled);
    log_put_slot(slot, uint64_t{0});  // (7)
}

// ---- Looking up ----

enum class Lookup { Found, Missing, Raced };

// Whether a slot of `level` names record `number` of `epoch` (its writer,
// or one still trying with a cursor value of an epoch 4, 8, ... back, is in
// flight).
bool log_in_flight(uint8_t level, uint64_t epoch, uint32_t number) {
    for (uint32_t s = 0; s < LOG_SLOTS; ++s)
        if (log_slot_names(log_load(&LogSlot[level][s][0]), epoch, number)) return true;
    return false;
}

// After the copy of record `index` (ring span [start, start + len), `distance`
// bytes from its start to the end of the newest record at `cursor`): the
// checks of (8). A writer whose bytes the copy saw is either still in its
// slot or has left it, and then its marks are visible (6).
Lookup log_settle_read(uint8_t level, uint64_t epoch, int64_t cursor, uint32_t index,
                       uint32_t start, uint32_t len, uint32_t distance) {
    for (uint32_t s = 0; LOG_KEEP(6) && s < LOG_SLOTS; ++s) {
        uint64_t w = log_load(&LogSlot[level][s][0]);
        if ((w & SLOT_STORING) != 0 && log_overlaps(log_slot_offset(w), log_slot_len(w), start, len))
            return Lookup::Raced;
    }
    int64_t now = log_load(&LogCursor[level]);
    if (LOG_KEEP(7) && !log_reserved_at_most(level, epoch, cursor, now, LOG_RING_BYTES - distance))
        return Lookup::Raced;
    uint64_t e = log_load(log_info_entry(level, index));
    if (!log_info_matches(e, log_info_tag(epoch, index))) return Lookup::Raced;
    if (LOG_KEEP(8) && ((e & INFO_POISON) != 0 || log_below_floor(level, epoch, index))) return Lookup::Missing;
    return Lookup::Found;
}

// One attempt. A record is found only while it and all newer records of its
// level fit in the ring together (an older one has lost its first bytes to
// the newest), and only when its writer has finished.
Lookup log_lookup(uint8_t level, uint32_t index, char *buffer, uint32_t capacity, LogTrailer *found) {
    uint64_t raw_epoch = log_load(&LogEpoch);
    if ((raw_epoch & 1) != 0) return Lookup::Raced;
    int64_t cursor = log_load(&LogCursor[level]);
    uint64_t epoch = raw_epoch >> 1;
    // The cursor is this epoch's once no reset began since the epoch was read.
    if (log_load(&LogEpoch) != raw_epoch) return Lookup::Raced;
    assert(log_cursor_tag(cursor) == log_tag_of(epoch));
    uint32_t count = log_cursor_count(cursor);
    if (count == 0) return Lookup::Missing;
    if (index >= count || count - 1 - index >= LOG_MAX_BACK) return Lookup::Missing;
    LOG_STEP(LogStep::ReaderCursor);

    uint32_t pos = log_cursor_offset(cursor), distance = 0, len = 0;
    uint64_t flags = 0;
    for (uint32_t number = count - 1;; --number) {
        if (!log_record_info(level, epoch, number, pos, &len, &flags)) return Lookup::Raced;
        if (distance + len > LOG_RING_BYTES) return Lookup::Missing;
        distance += len;
        pos = (pos - len) & LOG_RING_MASK;
        if (number == index) break;
    }
    if (LOG_KEEP(10) && log_in_flight(level, epoch, index)) return Lookup::Raced;  // (7)
    if ((flags & INFO_POISON) != 0) return Lookup::Missing;

    LogTrailer t = log_read_trailer(level, pos + len - LOG_TRAILER_BYTES);
    uint32_t n = capacity < len - LOG_TRAILER_BYTES ? capacity : len - LOG_TRAILER_BYTES;
    if (n) log_ring_load(level, pos, buffer, n);
    log_fence();
    LOG_STEP(LogStep::ReaderCopied);
    Lookup r = log_settle_read(level, epoch, cursor, index, pos, len, distance);
    // No writer touched the span since the walk, so the trailer read then is
    // the record's own (3).
    assert(r != Lookup::Found || (t.index == index && t.size == len - LOG_TRAILER_BYTES));
    if (r == Lookup::Found) *found = t;
    return r;
}

// Waits until every slot holder of the moment has left its slot: a slot is
// passed once seen free, or seen with another writer after being seen
// storing (a writer's word goes from trying to storing to free).
void log_wait_for_slot_holders() {
    for (uint32_t level = 0; level < LOG_LEVEL_COUNT; ++level)
        for (uint32_t s = 0; s < LOG_SLOTS; ++s) {
            bool storing = false;
            for (;;) {
                uint64_t w = log_load(&LogSlot[level][s][0]);
                if (w == 0 || (storing && (w & SLOT_STORING) == 0)) break;
                storing = storing || (w & SLOT_STORING) != 0;
                LOG_STEP(LogStep::ResetWaitsForWriter);
                std::this_thread::yield();
            }
        }
}

// The first half of a reset that ends a tag period (2), before the cursors
// get the tag of epoch `next`.
void log_end_period(uint64_t next) {
    if (!LOG_KEEP(11)) return;
    log_wait_for_slot_holders();
    for (uint32_t level = 0; level < LOG_LEVEL_COUNT; ++level) {
        for (uint64_t &e : LogInfo[level]) log_store(&e, uint64_t{0});
        log_store(&LogMaxLen[level], uint64_t{static_cast<uint32_t>(next)} << 32);
        log_store(&LogFloor[level], uint64_t{static_cast<uint32_t>(next)} << 32);
    }
}

}  // namespace

// A level above 3 is refused (0, nothing stored), as is a null message with a
// non-zero size; neither produces the error record.
int LogMessage(uint8_t level, const char *message, uint32_t size) {
    if (level >= LOG_LEVEL_COUNT) return 0;
    if (size > LOG_MAX_MESSAGE) {
        char text[sizeof TOO_BIG];
        std::memcpy(text, TOO_BIG, sizeof text);
        log_append(0, text, sizeof text);
        return 0;
    }
    if (message == nullptr && size != 0) return 0;
    log_append(level, message, size);
    return 1;
}

uint32_t GetLogCount(uint8_t level) {
    if (level >= LOG_LEVEL_COUNT) return 0;
    return log_cursor_count(log_load(&LogCursor[level]));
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
        Lookup r = log_lookup(level, index, buffer, capacity, &t);
        if (r == Lookup::Missing) return 0;
        if (r == Lookup::Raced) {
            LOG_STEP(LogStep::ReaderRetries);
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

// The cursors are stored directly, with the new epoch's tag, so an exchange
// that expected a value of the old epoch fails (1); a writer that reserved
// before the reset marks what it overwrote (6). Every tag period the reset
// first waits for the writers in flight and clears the entries (2). Resets
// run one at a time (10).
void ResetLogCount() {
    uint64_t epoch = log_load(&LogEpoch);
    for (;;) {
        if ((epoch & 1) != 0) {
            LOG_STEP(LogStep::ResetWaitsForReset);
            std::this_thread::yield();
            epoch = log_load(&LogEpoch);
            continue;
        }
        if (log_cas(&LogEpoch, &epoch, epoch + 1)) break;
    }
    LOG_STEP(LogStep::ResetBegun);
    uint64_t next = (epoch >> 1) + 1;
    // At a period's end: the writers that may hold a cursor value of the
    // epoch one period back leave, and no entry or bound of an older epoch
    // remains; the bounds restart before any writer of the new epoch raises
    // them. Writers that began meanwhile read the old epoch's cursors; they
    // leave before this reset ends.
    bool period = log_tag_of(next) == 0;
    if (period) log_end_period(next);
    for (uint32_t level = 0; level < LOG_LEVEL_COUNT; ++level) {
        log_store(&LogCursor[level], log_make_cursor(0, 0, log_tag_of(next)));
        LOG_STEP(LogStep::ResetStoredLevel);
    }
    if (period && LOG_KEEP(11)) log_wait_for_slot_holders();
    log_store(&LogEpoch, epoch + 2);
}
