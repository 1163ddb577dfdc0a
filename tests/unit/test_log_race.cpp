// The log while writers are in flight: a writer held between its exchange
// and its copy (lapped by newer records, or outlived by a reset) never makes
// a lookup hand out bytes it overwrote, nor hides intact records; lookups
// succeed while writers append flat out; and a lookup needs only a small
// stack.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#if __has_include(<pthread.h>) && !defined(_WIN32)
#include <pthread.h>
#define LOG_TEST_PTHREAD 1
#endif

#include "malvik.h"
#include "platform/platform_test.h"

namespace {

constexpr uint32_t MAX_MESSAGE = 16363;

std::vector<char> pattern(uint32_t size, uint32_t seed) {
    std::vector<char> m(size);
    for (uint32_t i = 0; i < size; ++i) m[i] = static_cast<char>((i * 7 + seed * 13 + (i >> 8)) & 0xFF);
    return m;
}

// Result of a lookup compared with what was written: Found (byte for byte),
// Missing (0, outputs untouched) or Wrong (anything else).
enum class Got { Found, Missing, Wrong };
Got lookup(uint8_t level, uint32_t index, const std::vector<char> &expected) {
    std::vector<char> buf(MAX_MESSAGE + 1, '\x5A');
    uint32_t tick = 0xDEADBEEF;
    uint32_t size = GetLogMessage(level, index, buf.data(), MAX_MESSAGE + 1, &tick, nullptr, nullptr);
    if (size == 0 && tick == 0xDEADBEEF) return Got::Missing;
    if (size != expected.size()) return Got::Wrong;
    return std::equal(expected.begin(), expected.end(), buf.begin()) ? Got::Found : Got::Wrong;
}
const char *name(Got g) { return g == Got::Found ? "found" : g == Got::Missing ? "missing" : "WRONG BYTES"; }

// One writer thread held right after its winning exchange (the lock-leave
// hook of the test backend), until release().
class HeldWriter {
public:
    HeldWriter(uint8_t level, std::vector<char> message) : message_(std::move(message)) {
        held_.store(false);
        go_.store(false);
        testplat::set_lock_leave_hook(&HeldWriter::hook);
        thread_ = std::thread([this, level] {
            target_.store(std::this_thread::get_id());
            result_ = LogMessage(level, message_.data(), static_cast<uint32_t>(message_.size()));
        });
        while (!held_.load()) std::this_thread::yield();
    }
    void release() {
        go_.store(true);
        thread_.join();
        testplat::set_lock_leave_hook(nullptr);
        EXPECT_EQ(result_, 1);
    }

private:
    static void hook() {
        if (target_.load() != std::this_thread::get_id()) return;
        target_.store(std::thread::id());
        held_.store(true);
        while (!go_.load()) std::this_thread::yield();
    }
    static inline std::atomic<std::thread::id> target_{};
    static inline std::atomic<bool> held_{false}, go_{false};
    std::vector<char> message_;
    std::thread thread_;
    int result_ = -1;
};

void log(uint8_t level, const std::vector<char> &m) {
    ASSERT_EQ(LogMessage(level, m.data(), static_cast<uint32_t>(m.size())), 1);
}

// The held 7000-byte record lies at ring offset 100; the 3000-, 6000- and
// 8000-byte records after it wrap the ring, and the last one covers all of
// the held span (but not with its trailer). While held, the two newest
// records are found intact; once the held writer has stored its bytes over
// the 8000-byte record, that record is never handed out, and the 6000-byte
// one still is.
TEST(LogHeldWriter, LappedWriterNeverHandsOutOverwrittenBytes) {
    std::vector<char> before = pattern(80, 1), held = pattern(7000, 2);
    std::vector<std::vector<char>> newer = {pattern(3000, 3), pattern(6000, 4), pattern(8000, 5)};
    log(2, before);              // number 0, bytes 0..99
    HeldWriter writer(2, held);  // number 1, bytes 100..7119
    for (const auto &m : newer) log(2, m);  // numbers 2, 3, 4; 4 wraps over 0..7795

    EXPECT_EQ(GetLogCount(2), 5u);
    EXPECT_EQ(lookup(2, 4, newer[2]), Got::Found) << "while held";
    EXPECT_EQ(lookup(2, 3, newer[1]), Got::Found) << "while held";
    for (uint32_t i : {0u, 1u, 2u}) EXPECT_EQ(lookup(2, i, i == 2 ? newer[0] : i ? held : before), Got::Missing) << i;

    writer.release();
    Got last = lookup(2, 4, newer[2]);
    EXPECT_EQ(last, Got::Missing) << name(last);
    EXPECT_EQ(lookup(2, 3, newer[1]), Got::Found);

    // Later records are not affected.
    std::vector<char> after = pattern(500, 6);
    log(2, after);
    EXPECT_EQ(lookup(2, 5, after), Got::Found);
    EXPECT_EQ(lookup(2, 3, newer[1]), Got::Found);
}

// A writer that reserved before ResetLogCount stores its 40 bytes (20-byte
// message and trailer) at ring offset 0, where the first record after the
// reset now starts: that record is refused from then on, the next one (not
// overlapped) is found.
TEST(LogHeldWriter, WriterOutlivingAResetNeverHandsOutOverwrittenBytes) {
    std::vector<char> held = pattern(20, 7), first = pattern(100, 8), second = pattern(50, 9);
    HeldWriter writer(1, held);  // number 0 of the old numbering, bytes 0..39
    ResetLogCount();
    log(1, first);   // number 0 of the new numbering, bytes 0..119
    log(1, second);  // number 1, bytes 120..189
    EXPECT_EQ(lookup(1, 0, first), Got::Found);
    EXPECT_EQ(lookup(1, 1, second), Got::Found);

    writer.release();
    EXPECT_EQ(GetLogCount(1), 2u);
    Got got = lookup(1, 0, first);
    EXPECT_EQ(got, Got::Missing) << name(got);
    EXPECT_EQ(lookup(1, 1, second), Got::Found);
}

// Writers appending 32-byte messages flat out to one level while this
// thread looks up the record 100 numbers behind the newest: nearly every
// lookup finds it (the benchmark measures the rate), none is wrong. Also
// with more writers than cores.
class LogBusyWriters : public testing::TestWithParam<uint32_t> {};

TEST_P(LogBusyWriters, RecordsBehindTheNewestAreFoundWhileWritersAppend) {
    const uint32_t WRITERS = GetParam();
    constexpr uint32_t LOOKUPS = 3000;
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
    while (GetLogCount(2) < 200) std::this_thread::yield();

    uint32_t found = 0, wrong = 0;
    for (uint32_t i = 0; i < LOOKUPS; ++i) {
        char buf[64];
        uint32_t tick;
        uint32_t size = GetLogMessage(2, GetLogCount(2) - 101, buf, sizeof buf, &tick, nullptr, nullptr);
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
    // Loose on purpose (shared machines, sanitizers): before, none were found.
    EXPECT_GE(found, LOOKUPS / 2) << found << " of " << LOOKUPS << " found";
}

INSTANTIATE_TEST_SUITE_P(Writers, LogBusyWriters, testing::Values(4u, 24u));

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
    std::vector<char> buffer = std::vector<char>(MAX_MESSAGE);
    uintptr_t frame = 0;
    uint32_t result = 0;
};

__attribute__((noinline)) void *probe_thread(void *arg) {
    auto *p = static_cast<StackProbe *>(arg);
    p->frame = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    uint32_t tick;
    int32_t sec, nsec;
    p->result = GetLogMessage(3, 0, p->buffer.data(), MAX_MESSAGE, &tick, &sec, &nsec);
    return nullptr;
}

TEST(LogStack, LookupOfTheLargestRecordNeedsFewHundredBytesOfStack) {
    std::vector<char> big = pattern(MAX_MESSAGE, 10);
    log(3, big);
    StackProbe probe;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    ASSERT_EQ(pthread_attr_setstack(&attr, probe.stack.data(), STACK), 0);
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, &attr, probe_thread, &probe), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
    ASSERT_EQ(probe.result, MAX_MESSAGE);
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
