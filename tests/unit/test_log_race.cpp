// The log while writers, readers and resets overlap, made deterministic by
// the pause points of log_probe.h: one thread is stopped between two of its
// steps while others run. Each test names the rule of plc_log.cpp it pins.
// Sizes come from the build (the small test build shrinks them). Also:
// lookups succeed while writers append flat out, and a lookup needs only a
// small stack.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#if __has_include(<pthread.h>) && !defined(_WIN32)
#include <pthread.h>
#define LOG_TEST_PTHREAD 1
#endif

#include "log_probe.h"
#include "malvik.h"

namespace {

const log_probe::Sizes SIZES = log_probe::sizes();
const uint32_t RING = SIZES.ring;

std::vector<char> pattern(uint32_t size, uint32_t seed) {
    std::vector<char> m(size);
    for (uint32_t i = 0; i < size; ++i) m[i] = static_cast<char>((i * 7 + seed * 13 + (i >> 8)) & 0xFF);
    return m;
}

// Result of a lookup compared with what was written: Found (byte for byte),
// Missing (0, outputs untouched) or Wrong (anything else).
enum class Got { Found, Missing, Wrong };
Got lookup(uint8_t level, uint32_t index, const std::vector<char> &expected) {
    std::vector<char> buf(SIZES.max_message + 1, '\x5A');
    uint32_t tick = 0xDEADBEEF;
    uint32_t size = GetLogMessage(level, index, buf.data(), SIZES.max_message + 1, &tick, nullptr, nullptr);
    if (size == 0 && tick == 0xDEADBEEF) return Got::Missing;
    if (size != expected.size()) return Got::Wrong;
    return std::equal(expected.begin(), expected.end(), buf.begin()) ? Got::Found : Got::Wrong;
}
const char *name(Got g) { return g == Got::Found ? "found" : g == Got::Missing ? "missing" : "WRONG BYTES"; }

void log(uint8_t level, const std::vector<char> &m) {
    ASSERT_EQ(LogMessage(level, m.data(), static_cast<uint32_t>(m.size())), 1);
}

// A thread of its own role running `body`; joined by join() or at the end.
class Actor {
public:
    template <typename F>
    Actor(int role, F body) : thread_([role, body] {
          log_probe::set_role(role);
          body();
          log_probe::set_role(0);
      }) {}
    ~Actor() { join(); }
    void join() {
        if (thread_.joinable()) thread_.join();
    }

private:
    std::thread thread_;
};

// A writer of `message` to `level`, stopped at `step` until release().
struct HeldWriter {
    HeldWriter(int role, LogStep step, uint8_t level, std::vector<char> message)
        : pause(role, step), message_(std::move(message)) {
        actor = std::make_unique<Actor>(role, [this, level] {
            result = LogMessage(level, message_.data(), static_cast<uint32_t>(message_.size()));
        });
        EXPECT_TRUE(pause.wait_reached()) << "writer never reached its pause";
    }
    void release() {
        pause.release();
        actor->join();
        EXPECT_EQ(result, 1);
    }
    log_probe::Pause pause;
    std::vector<char> message_;
    std::unique_ptr<Actor> actor;
    std::atomic<int> result{-1};
};

// (6) A writer held after its exchange while newer records wrap the ring
// over its span. While held, the two newest records are found intact and
// the older ones, which the newest reach, are not; once the held writer has
// stored its bytes over part of the newest record, that record is never
// handed out, and the one before it still is.
TEST(LogHeldWriter, LappedWriterMarksTheRecordsItOverwrote) {
    std::vector<char> before = pattern(RING / 64, 1), held = pattern(RING * 3 / 8, 2);
    std::vector<std::vector<char>> newer = {pattern(RING / 8, 3), pattern(RING / 4, 4), pattern(RING * 5 / 8, 5)};
    log(2, before);                                               // number 0
    HeldWriter writer(1, LogStep::Reserved, 2, held);             // number 1
    for (const auto &m : newer) log(2, m);                        // 2, 3, 4; 4 wraps over all of 1
    EXPECT_EQ(GetLogCount(2), 5u);
    EXPECT_EQ(lookup(2, 4, newer[2]), Got::Found) << "while held";
    EXPECT_EQ(lookup(2, 3, newer[1]), Got::Found) << "while held";
    for (uint32_t i : {0u, 1u, 2u}) EXPECT_EQ(lookup(2, i, i == 2 ? newer[0] : i ? held : before), Got::Missing) << i;

    writer.release();
    Got last = lookup(2, 4, newer[2]);
    EXPECT_EQ(last, Got::Missing) << name(last);
    EXPECT_EQ(lookup(2, 3, newer[1]), Got::Found);
    std::vector<char> after = pattern(RING / 32, 6);
    log(2, after);
    EXPECT_EQ(lookup(2, 5, after), Got::Found);
}

// (6) As above, with the newest record's writer held between storing its
// bytes and publishing its entry while the lapped writer stores over them
// and marks it: the mark goes to a flagged stand-in for the entry, which
// that writer keeps, so the record is refused once published.
TEST(LogHeldWriter, MarkOfARecordNotYetPublishedIsKept) {
    ResetLogCount();
    std::vector<char> held = pattern(RING * 3 / 8, 2), third = pattern(RING / 4, 4), last = pattern(RING * 5 / 8, 5);
    log(3, pattern(RING / 64, 1));                     // number 0
    HeldWriter lapped(1, LogStep::Reserved, 3, held);  // number 1
    log(3, pattern(RING / 8, 3));                      // 2
    log(3, third);                                     // 3
    HeldWriter newest(2, LogStep::Copied, 3, last);    // 4: stored over all of 1, not published
    lapped.release();                                  // stores over part of 4 and marks it
    newest.release();
    Got got = lookup(3, 4, last);
    EXPECT_EQ(got, Got::Missing) << name(got);
    EXPECT_EQ(lookup(3, 3, third), Got::Found);
}

// (6) A writer that reserved before ResetLogCount stores its 40 bytes at
// ring offset 0, where the first record after the reset now starts: that
// record is refused from then on, the next one (not overlapped) is found.
TEST(LogHeldWriter, WriterOutlivingAResetMarksWhatItOverwrote) {
    std::vector<char> held = pattern(20, 7), first = pattern(100, 8), second = pattern(50, 9);
    HeldWriter writer(1, LogStep::Reserved, 1, held);  // number 0 of the old numbering
    ResetLogCount();
    log(1, first);   // number 0 of the new numbering, bytes 0..119
    log(1, second);  // number 1, bytes 120..189
    EXPECT_EQ(lookup(1, 0, first), Got::Found);
    writer.release();
    EXPECT_EQ(GetLogCount(1), 2u);
    Got got = lookup(1, 0, first);
    EXPECT_EQ(got, Got::Missing) << name(got);
    EXPECT_EQ(lookup(1, 1, second), Got::Found);
}

// (1), (5) A writer that read the cursor before a reset and reserves after
// it counts its length in the bound of the epoch it reserves in. The
// reader, stopped after its cursor read, then learns that the records
// reserved since can reach the record it copies: the last of them wrapped
// over its first 50 bytes (not its trailer).
TEST(LogHeldWriter, WriterReservingAfterAResetCountsInItsBound) {
    std::vector<char> victim = pattern(100, 10), late = pattern(RING - 400, 11), wrapping = pattern(290, 12);
    HeldWriter writer(1, LogStep::BeforeExchange, 1, late);  // bound raised for the old epoch
    ResetLogCount();
    log(1, victim);  // number 0, bytes 0..119

    log_probe::Pause reader_pause(2, LogStep::ReaderCursor);
    std::atomic<int> got{-1};
    Actor reader(2, [&] { got = static_cast<int>(lookup(1, 0, victim)); });
    ASSERT_TRUE(reader_pause.wait_reached());
    writer.release();   // number 1, bytes 120..RING-261
    log(1, wrapping);   // number 2, wraps over bytes 0..49
    reader_pause.release();
    reader.join();
    EXPECT_EQ(static_cast<Got>(got.load()), Got::Missing) << name(static_cast<Got>(got.load()));
    EXPECT_EQ(lookup(1, 2, wrapping), Got::Found);
}

// (2) Tags cannot alias: after 2^26 resets (where an older tag of the
// entries wrapped) a stale entry of record 0 is not taken for the record 0
// whose writer has reserved but not yet published.
TEST(LogHeldWriter, RecordOfAnEpochLongAgoIsNotTakenForTheNewOne) {
    std::vector<char> stale = pattern(60, 13), fresh = pattern(60, 14);
    log(0, stale);
    log_probe::skip_resets((uint64_t{1} << 26) - 1 - log_probe::resets());
    ResetLogCount();
    ASSERT_EQ(log_probe::resets(), uint64_t{1} << 26);
    HeldWriter writer(1, LogStep::Reserved, 0, fresh);
    Got got = lookup(0, 0, fresh);
    EXPECT_EQ(got, Got::Missing) << name(got) << " (the stale record has other bytes)";
    writer.release();
    EXPECT_EQ(lookup(0, 0, fresh), Got::Found);
}

// (2) The reset that ends a tag period waits for a writer that read the
// cursor one period earlier, whose expected value {tag, 0, 0} the new
// cursor would equal; the writer then loses its exchange and reserves in
// the current epoch.
TEST(LogHeldWriter, ResetEndingATagPeriodWaitsForWritersInFlight) {
    log_probe::skip_resets(SIZES.tag_period - log_probe::resets() % SIZES.tag_period);  // cursors {tag 0, 0, 0}
    std::vector<char> m = pattern(40, 15);
    HeldWriter writer(1, LogStep::BeforeExchange, 3, m);
    log_probe::Pause waits(2, LogStep::ResetWaitsForWriter);
    Actor resetter(2, [] {
        for (uint64_t i = 0; i < SIZES.tag_period; ++i) ResetLogCount();
    });
    EXPECT_TRUE(waits.wait_reached(10)) << "the period's last reset did not wait";
    waits.release();
    writer.release();
    resetter.join();
    EXPECT_EQ(log_probe::resets() % SIZES.tag_period, 0u);
    EXPECT_EQ(GetLogCount(3), 0u) << "the record went to the epoch before the last reset";
    log(3, m);
    EXPECT_EQ(lookup(3, 0, m), Got::Found);
}

// (9) With every span slot of a level held by writers in flight, one more
// writer waits for a slot; meanwhile the records already stored are found,
// and afterwards every record is.
TEST(LogHeldWriter, WritersBeyondTheSlotsWaitAndLookupsGoOn) {
    std::vector<char> first = pattern(30, 16);
    log(2, first);
    std::vector<std::unique_ptr<HeldWriter>> held;
    for (uint32_t i = 0; i < SIZES.slots; ++i)
        held.push_back(std::make_unique<HeldWriter>(10 + static_cast<int>(i), LogStep::Reserved, 2, pattern(8, 100 + i)));
    // Caught where it waits, or else (had it gone on without a slot) once it
    // has reserved.
    log_probe::Pause waiting(5, LogStep::WaitsForSlot), reserved(5, LogStep::Reserved);
    std::vector<char> extra = pattern(8, 99);
    Actor one_more(5, [&] { LogMessage(2, extra.data(), static_cast<uint32_t>(extra.size())); });
    for (int i = 0; i < 10000 && !waiting.reached() && !reserved.reached(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(waiting.reached()) << "the writer beyond the slots did not wait";
    EXPECT_EQ(lookup(2, 0, first), Got::Found) << "while every slot is held";
    waiting.release();
    reserved.release();
    for (auto &w : held) w->release();
    one_more.join();
    ASSERT_EQ(GetLogCount(2), SIZES.slots + 2);
    uint32_t found = 0;
    for (uint32_t i = 1; i < SIZES.slots + 2; ++i) {
        std::vector<char> buf(16);
        uint32_t size = GetLogMessage(2, i, buf.data(), 16, nullptr, nullptr, nullptr);
        if (size != 8) continue;
        bool known = std::equal(extra.begin(), extra.end(), buf.begin());
        for (uint32_t s = 0; s < SIZES.slots && !known; ++s) {
            std::vector<char> p = pattern(8, 100 + s);
            known = std::equal(p.begin(), p.end(), buf.begin());
        }
        if (known) ++found;
    }
    EXPECT_EQ(found, SIZES.slots + 1);
}

// (3) A writer whose exchange loses to another's tries again with the new
// cursor; both records are found under consecutive numbers.
TEST(LogHeldWriter, LostExchangeIsRetriedWithTheNewCursor) {
    std::vector<char> a = pattern(33, 17), b = pattern(44, 18);
    HeldWriter writer(1, LogStep::BeforeExchange, 1, a);
    log_probe::Pause lost(1, LogStep::LostExchange);
    log(1, b);  // number 0
    writer.pause.release();
    EXPECT_TRUE(lost.wait_reached());
    lost.release();
    writer.release();
    EXPECT_EQ(GetLogCount(1), 2u);
    EXPECT_EQ(lookup(1, 0, b), Got::Found);
    EXPECT_EQ(lookup(1, 1, a), Got::Found);
}

// (7) After a reset the ring still holds the old record 0 with the same
// size where the new record 0 goes, trailer and all. While the new writer
// has published its entry but stored nothing, a lookup gives up (0, the
// outputs untouched) instead of handing out the old bytes.
TEST(LogHeldWriter, RecordIsNotHandedOutBeforeItsWriterStoredIt) {
    std::vector<char> old_one = pattern(64, 19), new_one = pattern(64, 20);
    log(3, old_one);
    ResetLogCount();
    HeldWriter writer(1, LogStep::Published, 3, new_one);
    uint64_t retries = log_probe::arrivals(LogStep::ReaderRetries);
    Got got = lookup(3, 0, new_one);
    EXPECT_EQ(got, Got::Missing) << name(got);
    EXPECT_GE(log_probe::arrivals(LogStep::ReaderRetries) - retries, 2u) << "the reader gave up at once";
    writer.release();
    EXPECT_EQ(lookup(3, 0, new_one), Got::Found);
}

// (4), (8) While a lapped writer is storing its bytes, the newer record it
// stores over is refused (its slot shows the span); the one before is not.
TEST(LogHeldWriter, RecordUnderAStoringWriterIsRefused) {
    std::vector<char> held = pattern(RING * 3 / 8, 2);
    std::vector<std::vector<char>> newer = {pattern(RING / 8, 3), pattern(RING / 4, 4), pattern(RING * 5 / 8, 5)};
    log(0, pattern(RING / 64, 1));
    HeldWriter writer(1, LogStep::MidCopy, 0, held);  // number 1, message stored, trailer not
    for (const auto &m : newer) log(0, m);
    Got got = lookup(0, 4, newer[2]);
    EXPECT_EQ(got, Got::Missing) << name(got);
    EXPECT_EQ(lookup(0, 3, newer[1]), Got::Found);
    writer.release();
    EXPECT_EQ(lookup(0, 4, newer[2]), Got::Missing);
}

// (6), (8) A mark made while a reader copies is seen after the copy: the
// reader has walked and copied the newest record while the lapped writer
// had stored over it but not yet marked it; the writer then marks it and
// leaves its slot, and the reader refuses its copy.
TEST(LogHeldWriter, MarkMadeDuringACopyRefusesIt) {
    std::vector<char> held = pattern(RING * 3 / 8, 2);
    std::vector<std::vector<char>> newer = {pattern(RING / 8, 3), pattern(RING / 4, 4), pattern(RING * 5 / 8, 5)};
    log(1, pattern(RING / 64, 1));
    HeldWriter writer(1, LogStep::Reserved, 1, held);  // number 1
    for (const auto &m : newer) log(1, m);             // number 4 covers all of 1
    log_probe::Pause stored(1, LogStep::Copied);
    writer.pause.release();
    ASSERT_TRUE(stored.wait_reached());  // its bytes lie over number 4, not yet marked
    log_probe::Pause copied(2, LogStep::ReaderCopied);
    std::atomic<int> got{-1};
    Actor reader(2, [&] { got = static_cast<int>(lookup(1, 4, newer[2])); });
    ASSERT_TRUE(copied.wait_reached());
    stored.release();
    writer.release();
    copied.release();
    reader.join();
    EXPECT_EQ(static_cast<Got>(got.load()), Got::Missing) << name(static_cast<Got>(got.load()));
}

// (3) A writer still trying with a cursor value of the epoch four resets
// back names, in its slot, the same number and end as the current epoch's writer
// of that number, with another length. The walk cannot tell which length is
// right and does not guess: the record below is not handed out until the
// current writer has published, nor that record while the other is in
// flight; then every record is found.
TEST(LogHeldWriter, SlotsThatDisagreeOnALengthStopTheWalk) {
    log(2, pattern(80, 30));                                                    // old 0: bytes 0..99
    HeldWriter stale(1, LogStep::BeforeExchange, 2, pattern(30, 31));           // tries 1: 100..149
    for (int i = 0; i < 4; ++i) ResetLogCount();  // slots tell epochs apart modulo 4
    std::vector<char> first = pattern(40, 32), second = pattern(70, 33);
    log(2, first);                                                              // 0: bytes 0..59
    HeldWriter current(2, LogStep::Reserved, 2, second);                        // 1: bytes 60..149
    Got got = lookup(2, 0, first);
    EXPECT_EQ(got, Got::Missing) << name(got);
    current.release();
    EXPECT_EQ(lookup(2, 0, first), Got::Found);
    EXPECT_EQ(lookup(2, 1, second), Got::Missing) << "a slot still names it (7)";
    stale.release();
    EXPECT_EQ(lookup(2, 1, second), Got::Found);
    EXPECT_EQ(lookup(2, 2, pattern(30, 31)), Got::Found);
}

// (8) A reader whose copy began before a reset, while the new epoch's
// records were stored over the record it copies and the new writer of the
// same number had not yet published, refuses the copy: the cursor's tag
// changed.
TEST(LogHeldWriter, ResetDuringACopyRefusesIt) {
    std::vector<char> target = pattern(RING / 8, 40);
    for (uint32_t i = 0; i < 3; ++i) log(3, pattern(RING / 16, 41 + i));
    log(3, target);  // number 3, the newest
    log_probe::Pause walked(2, LogStep::ReaderCursor);
    std::atomic<int> got{-1};
    Actor reader(2, [&] { got = static_cast<int>(lookup(3, 3, target)); });
    ASSERT_TRUE(walked.wait_reached());
    ResetLogCount();
    for (uint32_t i = 0; i < 3; ++i) log(3, pattern(RING * 3 / 16, 50 + i));  // 0..2 cover the old 3
    HeldWriter in_flight(1, LogStep::Reserved, 3, pattern(8, 53));             // new 3, not published
    log(3, pattern(8, 54));                                                    // new 4
    walked.release();
    reader.join();
    EXPECT_EQ(static_cast<Got>(got.load()), Got::Missing) << name(static_cast<Got>(got.load()));
    in_flight.release();
}

// (10) A reset waits while another is storing the cursors.
TEST(LogHeldWriter, ResetsRunOneAtATime) {
    uint64_t before = log_probe::resets();
    log_probe::Pause first(1, LogStep::ResetBegun), second_waits(2, LogStep::ResetWaitsForReset);
    std::atomic<bool> second_done{false};
    Actor a(1, [] { ResetLogCount(); });
    ASSERT_TRUE(first.wait_reached());
    Actor b(2, [&] {
        ResetLogCount();
        second_done = true;
    });
    ASSERT_TRUE(second_waits.wait_reached());
    second_waits.release();
    uint64_t spins = log_probe::arrivals(LogStep::ResetWaitsForReset);
    while (log_probe::arrivals(LogStep::ResetWaitsForReset) < spins + 3) std::this_thread::yield();
    EXPECT_FALSE(second_done.load());
    first.release();
    a.join();
    b.join();
    EXPECT_EQ(log_probe::resets(), before + 2);
}

// Writers appending 32-byte messages flat out to one level while this
// thread looks up the record 100 numbers behind the newest: nearly every
// lookup finds it (the benchmark measures the rate), none is wrong. Also
// with more writers than cores and than span slots.
class LogBusyWriters : public testing::TestWithParam<uint32_t> {};

TEST_P(LogBusyWriters, RecordsBehindTheNewestAreFoundWhileWritersAppend) {
    const uint32_t WRITERS = GetParam();
    constexpr uint32_t LOOKUPS = 3000;
    const uint32_t back = std::min(100u, SIZES.max_back / 4);
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    for (uint32_t w = 0; w < WRITERS; ++w)
        writers.emplace_back([&stop, w] {
            char m[32];
            for (uint32_t seq = 0; !stop.load(std::memory_order_relaxed); ++seq) {
                for (uint32_t i = 0; i < 32; ++i) m[i] = static_cast<char>(w * 64 + (seq + i) % 61);
                std::memcpy(m, &seq, 4);
                m[4] = static_cast<char>(w);
                LogMessage(2, m, 32);
            }
        });
    while (GetLogCount(2) < 2 * back) std::this_thread::yield();

    uint32_t found = 0, wrong = 0;
    for (uint32_t i = 0; i < LOOKUPS; ++i) {
        char buf[64];
        uint32_t tick;
        uint32_t size = GetLogMessage(2, GetLogCount(2) - 1 - back, buf, sizeof buf, &tick, nullptr, nullptr);
        if (size == 0) continue;
        uint32_t seq;
        std::memcpy(&seq, buf, 4);
        uint32_t w = static_cast<uint8_t>(buf[4]);
        bool ok = size == 32 && w < WRITERS;
        for (uint32_t j = 5; ok && j < 32; ++j) ok = buf[j] == static_cast<char>(w * 64 + (seq + j) % 61);
        ++(ok ? found : wrong);
    }
    stop.store(true);
    for (auto &t : writers) t.join();
    EXPECT_EQ(wrong, 0u);
    // Loose on purpose (shared machines, sanitizers, the small build, Wine
    // with more writers than cores): lookups that stop finding anything are
    // the fault; the benchmark measures the rate.
    EXPECT_GE(found, LOOKUPS / 100) << found << " of " << LOOKUPS << " found";
    RecordProperty("found", static_cast<int>(found));
}

INSTANTIATE_TEST_SUITE_P(Writers, LogBusyWriters, testing::Values(4u, 24u, 72u));

#ifdef LOG_TEST_PTHREAD
// Bytes of a painted stack that a lookup of the largest record overwrote,
// measured on a thread of its own below the caller's frame.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr size_t STACK = 4 * 1024 * 1024;  // sanitizers keep their own state on thread stacks
#else
constexpr size_t STACK = 64 * 1024;
#endif
constexpr unsigned char PAINT = 0xA5;
struct StackProbe {
    std::vector<unsigned char> stack = std::vector<unsigned char>(STACK, PAINT);
    std::vector<char> buffer = std::vector<char>(SIZES.max_message);
    uintptr_t frame = 0;
    uint32_t result = 0;
};

__attribute__((noinline)) void *probe_thread(void *arg) {
    auto *p = static_cast<StackProbe *>(arg);
    p->frame = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    uint32_t tick;
    int32_t sec, nsec;
    p->result = GetLogMessage(3, 0, p->buffer.data(), SIZES.max_message, &tick, &sec, &nsec);
    return nullptr;
}

TEST(LogStack, LookupOfTheLargestRecordNeedsFewHundredBytesOfStack) {
    std::vector<char> big = pattern(SIZES.max_message, 10);
    log(3, big);
    StackProbe probe;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    ASSERT_EQ(pthread_attr_setstack(&attr, probe.stack.data(), STACK), 0);
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, &attr, probe_thread, &probe), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
    ASSERT_EQ(probe.result, SIZES.max_message);
    EXPECT_TRUE(std::equal(big.begin(), big.end(), probe.buffer.begin()));

    size_t lowest = 0;  // the stack grows down from its end
    while (lowest < STACK && probe.stack[lowest] == PAINT) ++lowest;
    uintptr_t deepest = reinterpret_cast<uintptr_t>(probe.stack.data()) + lowest;
    ASSERT_LT(deepest, probe.frame);
    size_t used = probe.frame - deepest;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    RecordProperty("stack_bytes", static_cast<int>(used));  // instrumented frames are larger
#else
    EXPECT_LE(used, 1024u) << "bytes of stack below the caller's frame";
#endif
}
#endif

}  // namespace
