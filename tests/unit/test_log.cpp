// The log rings on the deterministic backend: records read back with their
// tick and time, the size limit and its error record, wrap-around at every
// kind of split, records lost to newer ones, capacity, numbering, reset,
// bad levels, survival across stop and start, and concurrent writers.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "malvik.h"
#include "platform/platform_test.h"
#include "retain_test_util.h"

namespace {

constexpr uint32_t RING = 16384;
constexpr uint32_t TRAILER = 20;
constexpr uint32_t MAX_MESSAGE = 16363;
constexpr char TOO_BIG[] = "Logging error : message too big";  // 31 characters + zero = 32

// A message whose bytes depend on seed and position, zero bytes included.
std::vector<char> pattern(uint32_t size, uint32_t seed) {
    std::vector<char> m(size);
    for (uint32_t i = 0; i < size; ++i) m[i] = static_cast<char>((i * 7 + seed * 13) & 0xFF);
    return m;
}

// What GetLogMessage gave, with every output pre-filled with a marker so
// writes and non-writes both show.
struct Read {
    uint32_t result;
    std::vector<char> buffer;
    uint32_t tick = 0xDEADBEEF;
    int32_t sec = -7, nsec = -7;
};
constexpr char MARK = static_cast<char>(0xAA);

Read read(uint8_t level, uint32_t index, uint32_t capacity, uint32_t buffer_size = MAX_MESSAGE + 8) {
    Read r;
    r.buffer.assign(buffer_size, MARK);
    r.result = GetLogMessage(level, index, r.buffer.data(), capacity, &r.tick, &r.sec, &r.nsec);
    return r;
}

bool untouched(const Read &r) {
    for (char c : r.buffer)
        if (c != MARK) return false;
    return r.result == 0 && r.tick == 0xDEADBEEF && r.sec == -7 && r.nsec == -7;
}

// Reads a whole record back and checks its bytes and nothing after them.
void expect_record(uint8_t level, uint32_t index, const std::vector<char> &message) {
    Read r = read(level, index, MAX_MESSAGE + 8);
    ASSERT_EQ(r.result, message.size()) << "record " << index;
    EXPECT_TRUE(std::equal(message.begin(), message.end(), r.buffer.begin())) << "record " << index;
    EXPECT_EQ(r.buffer[message.size()], MARK);
}

void log(uint8_t level, const std::vector<char> &m) {
    ASSERT_EQ(LogMessage(level, m.data(), static_cast<uint32_t>(m.size())), 1);
}

TEST(Log, RecordReadsBackWithTickAndTime) {
    testplat::set_clock(1700000000, 123);
    __tick = 42;
    const char msg[] = {'a', 0, 'b', '\xff', 'c'};
    EXPECT_EQ(LogMessage(2, msg, sizeof msg), 1);
    testplat::set_clock(1700000005, 999);
    __tick = 43;
    EXPECT_EQ(LogMessage(2, "second", 6), 1);

    EXPECT_EQ(GetLogCount(2), 2u);
    for (uint8_t other : {0, 1, 3}) EXPECT_EQ(GetLogCount(other), 0u);

    Read r = read(2, 0, 64);
    ASSERT_EQ(r.result, 5u);
    EXPECT_EQ(std::memcmp(r.buffer.data(), msg, 5), 0);
    EXPECT_EQ(r.buffer[5], MARK);  // no terminator added
    EXPECT_EQ(r.tick, 42u);
    EXPECT_EQ(r.sec, 1700000000);
    EXPECT_EQ(r.nsec, 123000000);

    r = read(2, 1, 64);
    ASSERT_EQ(r.result, 6u);
    EXPECT_EQ(std::string(r.buffer.data(), 6), "second");
    EXPECT_EQ(r.tick, 43u);
    EXPECT_EQ(r.sec, 1700000005);
    EXPECT_EQ(r.nsec, 999000000);
}

TEST(Log, LargestMessageIsStoredAndOneMoreIsRefused) {
    std::vector<char> big = pattern(MAX_MESSAGE + 1, 5);
    EXPECT_EQ(LogMessage(3, big.data(), MAX_MESSAGE), 1);
    expect_record(3, 0, std::vector<char>(big.begin(), big.end() - 1));

    // Refused for levels 3 and 0 alike, and for the largest size: each
    // refusal adds exactly one error record to level 0 and nothing else.
    for (uint8_t level : {3, 0, 0}) {
        uint32_t before3 = GetLogCount(3), before0 = GetLogCount(0);
        uint32_t size = level == 3 ? MAX_MESSAGE + 1 : 0xFFFFFFFFu;
        EXPECT_EQ(LogMessage(level, big.data(), size), 0);
        EXPECT_EQ(GetLogCount(3), before3);
        ASSERT_EQ(GetLogCount(0), before0 + 1);
        expect_record(0, before0, std::vector<char>(TOO_BIG, TOO_BIG + sizeof TOO_BIG));
    }
    // The largest message is still whole: nothing of the refused one landed.
    expect_record(3, 0, std::vector<char>(big.begin(), big.end() - 1));
}

TEST(Log, EmptyMessageIsABareTrailer) {
    __tick = 9;
    testplat::set_clock(100, 5);
    EXPECT_EQ(LogMessage(1, nullptr, 0), 1);
    std::vector<char> after = pattern(10, 1);
    log(1, after);
    EXPECT_EQ(GetLogCount(1), 2u);

    Read r = read(1, 0, 64);
    EXPECT_EQ(r.result, 0u);
    EXPECT_EQ(r.tick, 9u);
    EXPECT_EQ(r.sec, 100);
    EXPECT_EQ(r.nsec, 5000000);
    EXPECT_EQ(r.buffer[0], MARK);
    expect_record(1, 1, after);
}

// A first record of filler bytes puts the target record at ring position
// RING - before_end; the target then wraps at the chosen byte.
struct Split {
    const char *name;
    uint32_t before_end;  // target bytes (message + trailer) before the ring end
    uint32_t size;        // target message size
};
void PrintTo(const Split &s, std::ostream *os) { *os << s.name; }

class LogWrap : public testing::TestWithParam<Split> {};

TEST_P(LogWrap, RecordSplitAtRingEndReadsBackInOrder) {
    const Split &s = GetParam();
    ResetLogCount();  // offset 0 also when run in one process after other tests
    log(2, pattern(RING - s.before_end - TRAILER, 1));
    __tick = 0x01020304;
    testplat::set_clock(0x11223344, 567);
    std::vector<char> target = pattern(s.size, 2);
    log(2, target);
    std::vector<char> next = pattern(40, 3);
    log(2, next);

    Read r = read(2, 1, s.size + 4);
    ASSERT_EQ(r.result, s.size);
    EXPECT_TRUE(std::equal(target.begin(), target.end(), r.buffer.begin()));
    EXPECT_EQ(r.tick, 0x01020304u);
    EXPECT_EQ(r.sec, 0x11223344);
    EXPECT_EQ(r.nsec, 567000000);
    // The newer record is found through the split trailer; the filler has
    // lost its first bytes to the newer records.
    expect_record(2, 2, next);
    EXPECT_TRUE(untouched(read(2, 0, 64)));
}

INSTANTIATE_TEST_SUITE_P(Splits, LogWrap,
                         testing::Values(Split{"InMessage", 10, 27}, Split{"MessageThenTrailer", 30, 30},
                                         Split{"InIndex", 32, 30}, Split{"InSize", 36, 30},
                                         Split{"InTick", 41, 30}, Split{"InSeconds", 43, 30},
                                         Split{"InNanoseconds", 49, 30}, Split{"TrailerEndsAtRingEnd", 30, 10},
                                         Split{"EmptyMessageInTrailer", 7, 0}),
                         [](const testing::TestParamInfo<Split> &p) { return std::string(p.param.name); });

// An older record is returned only while it and all newer records of its
// level fit in the ring together; otherwise its first bytes belong to a
// newer record and the lookup gives 0 and writes nothing.
TEST(Log, RecordNotWhollyInRingIsNotFound) {
    struct Case {
        uint32_t older, newer;
        bool older_found;
    } cases[] = {
        {16000, RING - 16000 - 2 * TRAILER, true},       // exactly the ring
        {16000, RING - 16000 - 2 * TRAILER + 1, false},  // one byte over
        {MAX_MESSAGE, 12, false},                        // newer starts 31 bytes into the older message
        {MAX_MESSAGE, 0, false},
    };
    for (const Case &c : cases) {
        ResetLogCount();
        std::vector<char> older = pattern(c.older, 4), newer = pattern(c.newer, 5);
        log(0, older);
        log(0, newer);
        expect_record(0, 1, newer);
        if (c.older_found)
            expect_record(0, 0, older);
        else
            EXPECT_TRUE(untouched(read(0, 0, MAX_MESSAGE))) << c.older << " + " << c.newer;
    }
}

TEST(Log, OverrunKeepsCountingAndDropsTheOldest) {
    // 52-byte records: 315 of them fit in the ring, the 316th newest does not.
    for (uint32_t i = 0; i < 1000; ++i) log(1, pattern(32, i));
    EXPECT_EQ(GetLogCount(1), 1000u);
    expect_record(1, 999, pattern(32, 999));
    expect_record(1, 685, pattern(32, 685));
    for (uint32_t gone : {684u, 500u, 0u}) EXPECT_TRUE(untouched(read(1, gone, 64))) << gone;
    for (uint32_t beyond : {1000u, 1001u, 0xFFFFFFFFu}) EXPECT_TRUE(untouched(read(1, beyond, 64))) << beyond;
}

TEST(Log, CapacityCutsTheCopyButNotTheResult) {
    testplat::set_clock(77, 1);
    __tick = 5;
    std::vector<char> m = pattern(100, 6);
    log(3, m);

    Read r = read(3, 0, 0);
    EXPECT_EQ(r.result, 100u);
    EXPECT_EQ(r.buffer[0], MARK);
    EXPECT_EQ(r.tick, 5u);
    EXPECT_EQ(r.sec, 77);
    EXPECT_EQ(r.nsec, 1000000);

    r = read(3, 0, 3);
    EXPECT_EQ(r.result, 100u);
    EXPECT_TRUE(std::equal(m.begin(), m.begin() + 3, r.buffer.begin()));
    EXPECT_EQ(r.buffer[3], MARK);

    // A null buffer takes no bytes; null outputs are skipped.
    EXPECT_EQ(GetLogMessage(3, 0, nullptr, 100, nullptr, nullptr, nullptr), 100u);
}

TEST(Log, EmptyAndResetLevelsHaveNoRecords) {
    for (uint8_t level = 0; level < 4; ++level) {
        EXPECT_EQ(GetLogCount(level), 0u);
        for (uint32_t index : {0u, 1u, 0xFFFFFFFFu}) EXPECT_TRUE(untouched(read(level, index, 64)));
    }
    for (uint8_t level = 0; level < 4; ++level)
        for (uint32_t i = 0; i < 3; ++i) log(level, pattern(20 + i, i));

    ResetLogCount();
    for (uint8_t level = 0; level < 4; ++level) {
        EXPECT_EQ(GetLogCount(level), 0u);
        for (uint32_t index : {0u, 1u, 2u}) EXPECT_TRUE(untouched(read(level, index, 64)));
    }
    // Numbering restarts at 0; the old records stay out of reach.
    std::vector<char> fresh = pattern(9, 42);
    log(2, fresh);
    EXPECT_EQ(GetLogCount(2), 1u);
    expect_record(2, 0, fresh);
    EXPECT_TRUE(untouched(read(2, 1, 64)));
}

// Levels above 3 are refused without touching the four rings; so is a null
// message with bytes to copy.
TEST(Log, BadArgumentsStoreNothing) {
    std::vector<char> m = pattern(MAX_MESSAGE + 1, 0);
    for (uint8_t level : {4, 5, 255}) {
        EXPECT_EQ(LogMessage(level, m.data(), 10), 0);
        EXPECT_EQ(LogMessage(level, m.data(), MAX_MESSAGE + 1), 0);
        EXPECT_EQ(GetLogCount(level), 0u);
        EXPECT_TRUE(untouched(read(level, 0, 64)));
    }
    EXPECT_EQ(LogMessage(1, nullptr, 10), 0);
    for (uint8_t level = 0; level < 4; ++level) EXPECT_EQ(GetLogCount(level), 0u);

    log(3, pattern(8, 1));
    EXPECT_EQ(GetLogCount(7), 0u);  // not an alias of level 3
}

class LogLifecycle : public retain_test::ScratchDir {};

TEST_F(LogLifecycle, LogOutlivesStopAndRestart) {
    std::vector<char> m = pattern(50, 8);
    log(3, m);
    for (int run = 0; run < 2; ++run) {
        ASSERT_EQ(startPLC(0, nullptr), 0);
        ASSERT_TRUE(testplat::step());
        stopPLC();
        EXPECT_EQ(GetLogCount(3), 1u);
        expect_record(3, 0, m);
    }
    // The first start could not restore the retained values and said so.
    ASSERT_GE(GetLogCount(1), 1u);
    const char invalid[] = "RETAIN memory invalid - defaults used";
    expect_record(1, 0, std::vector<char>(invalid, invalid + sizeof invalid));
}

// A message that says who wrote it, its size and its bytes, so a reader can
// tell an intact record from a torn or misplaced one.
std::vector<char> stamped(uint32_t thread, uint32_t seq) {
    uint32_t size = 12 + (thread * 31 + seq * 17) % 53;
    std::vector<char> m = pattern(size, thread * 1000 + seq);
    std::memcpy(m.data(), &thread, 4);
    std::memcpy(m.data() + 4, &seq, 4);
    std::memcpy(m.data() + 8, &size, 4);
    return m;
}

bool intact(const char *bytes, uint32_t size, uint32_t *thread, uint32_t *seq) {
    if (size < 12) return false;
    std::memcpy(thread, bytes, 4);
    std::memcpy(seq, bytes + 4, 4);
    if (*thread > 64) return false;
    std::vector<char> expected = stamped(*thread, *seq);
    return expected.size() == size && std::memcmp(expected.data(), bytes, size) == 0;
}

// Writer threads, released together, each appending its stamped messages
// to level 2; and reader threads that look up records near the newest until
// told to stop, counting those that are not intact.
struct Race {
    std::atomic<bool> go{false}, done{false};
    std::atomic<uint32_t> bad{0}, seen{0};
    std::vector<std::thread> writers, readers;

    void start(uint32_t threads, uint32_t per_thread) {
        for (int r = 0; r < 2; ++r)
            readers.emplace_back([this, r] {
                std::vector<char> buf(256);
                uint32_t n = 0;
                while (!done.load()) {
                    uint32_t count = GetLogCount(2);
                    if (count == 0) continue;
                    uint32_t index = count - 1 - (n++ * 7 + r) % 400, tick, thread, seq;
                    int32_t sec, nsec;
                    uint32_t size = GetLogMessage(2, index, buf.data(), 256, &tick, &sec, &nsec);
                    if (size == 0) continue;
                    if (!intact(buf.data(), size, &thread, &seq)) ++bad;
                    ++seen;
                }
            });
        for (uint32_t t = 0; t < threads; ++t)
            writers.emplace_back([this, t, per_thread] {
                while (!go.load()) {
                }
                for (uint32_t s = 0; s < per_thread; ++s) {
                    std::vector<char> m = stamped(t, s);
                    LogMessage(2, m.data(), static_cast<uint32_t>(m.size()));
                }
            });
        go = true;
    }
    void finish() {
        for (auto &w : writers) w.join();
        done = true;
        for (auto &r : readers) r.join();
    }
};

// While all records fit in one ring no writer can be lapped, so every
// record must come back intact: numbers 0..N-1 with no gap, each thread's
// records in its own order, bytes matching their writer (disjoint spans);
// readers during the writes see nothing or intact records.
TEST(LogConcurrency, WritersOnOneLevelGetConsecutiveNumbersAndDisjointSpans) {
    constexpr uint32_t THREADS = 8, PER_THREAD = 30;
    uint32_t bytes = 0;
    for (uint32_t t = 0; t < THREADS; ++t)
        for (uint32_t s = 0; s < PER_THREAD; ++s) bytes += static_cast<uint32_t>(stamped(t, s).size()) + TRAILER;
    ASSERT_LE(bytes, RING);

    ResetLogCount();  // also when repeated in one process
    Race race;
    race.start(THREADS, PER_THREAD);
    race.finish();
    EXPECT_EQ(race.bad.load(), 0u) << "of " << race.seen.load() << " records read during the writes";

    ASSERT_EQ(GetLogCount(2), THREADS * PER_THREAD);
    std::vector<uint32_t> next_seq(THREADS, 0);
    std::vector<char> buf(256);
    for (uint32_t index = 0; index < THREADS * PER_THREAD; ++index) {
        uint32_t thread, seq, tick;
        int32_t sec, nsec;
        uint32_t size = GetLogMessage(2, index, buf.data(), 256, &tick, &sec, &nsec);
        ASSERT_TRUE(intact(buf.data(), size, &thread, &seq)) << "record " << index;
        ASSERT_LT(thread, THREADS);
        ASSERT_EQ(seq, next_seq[thread]++) << "record " << index;
    }
}

// Many laps of the ring with readers looking up at the same time: every
// record read is intact and every message counted.
TEST(LogConcurrency, WritersLapTheRingWhileReadersLookUp) {
    constexpr uint32_t THREADS = 8, PER_THREAD = 1500;
    ResetLogCount();
    Race race;
    race.start(THREADS, PER_THREAD);
    race.finish();
    EXPECT_EQ(race.bad.load(), 0u) << "of " << race.seen.load() << " records read during the writes";
    EXPECT_EQ(GetLogCount(2), THREADS * PER_THREAD);
    std::vector<char> buf(256);
    EXPECT_EQ(GetLogMessage(2, 0, buf.data(), 256, nullptr, nullptr, nullptr), 0u);  // long overwritten
}

}  // namespace
