// Model-based stress test of the log. Writer threads append self-describing
// messages of random sizes (0 to the largest) on all levels while a thread
// calls ResetLogCount at random moments and another advances __tick; reader
// threads look up records near and far from the newest and check every
// record found against the writers' history: its bytes, its number (within
// the counts its writer saw around the call, when no reset came between)
// and its tick. Between storms, records appended while no other writer is
// active must all be found. Half the storms reset every few microseconds,
// and the log yields at random steps (log_probe.h). Runs for
// MALVIK_LOG_STRESS_MS milliseconds (default 20 s natively, 10 s under the
// thread sanitizer, 3 s under the address sanitizer), in the full-size and
// the small test build (where more writers than span slots take turns and
// tag periods end every few resets).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "log_probe.h"
#include "malvik.h"

namespace {

const log_probe::Sizes SIZES = log_probe::sizes();
const uint32_t WRITERS = SIZES.slots < 4 ? 6 : 4;  // more than the slots in the small build
constexpr uint32_t READERS = 3, LEVELS = 4;
const uint32_t MAX_MESSAGE = SIZES.max_message;
// Calls remembered per writer, a ring: a record found is far newer than the
// call whose entry its own call's entry replaced.
constexpr uint32_t HISTORY = 1u << 18;
constexpr uint32_t MAX_CALLS = 1u << 24;  // per writer, as the message names them
constexpr uint32_t ID_BYTES = 8;        // messages this long or longer say who wrote them
constexpr uint32_t CALM = 0xFF;         // writer number of the records appended between storms

// Bytes of a message: the first 4 name writer and sequence number, the next
// 4 the size, the rest follow from both. Shorter messages follow from their
// size alone.
uint8_t message_byte(uint32_t id, uint32_t size, uint32_t i) {
    if (size < ID_BYTES) return static_cast<uint8_t>(size * 37 + i * 11);
    if (i < 4) return static_cast<uint8_t>(id >> (8 * i));
    if (i < 8) return static_cast<uint8_t>(size >> (8 * (i - 4)));
    return static_cast<uint8_t>((id * 2654435761u + i * 40503u + (i >> 7)) >> 11);
}

// One LogMessage call as its writer saw it. The "before" fields are set
// before the call; "after" ones once it returned (done).
struct Sent {
    std::atomic<uint32_t> seq{~0u}, level{0}, size{0};
    std::atomic<uint32_t> resets_before{0}, count_before{0}, tick_before{0};
    std::atomic<uint32_t> resets_after{0}, count_after{0}, tick_after{0};
    std::atomic<bool> done{false};
};

struct Model {
    std::vector<std::vector<Sent>> sent;
    std::vector<std::atomic<uint32_t>> started;  // per writer: calls begun
    // Writers and the resetter work only during a storm; each says when it
    // has seen that the storm is over (index WRITERS: the resetter).
    std::vector<std::atomic<bool>> idle;
    // Incremented before and after each ResetLogCount: odd while one runs.
    std::atomic<uint32_t> resets{0};
    std::atomic<bool> storm{false}, stop{false};
    std::atomic<uint64_t> verified{0}, numbered{0}, failures{0};
    std::mutex first_mutex;
    std::string first_failure;

    Model() : sent(WRITERS), started(WRITERS), idle(WRITERS + 1) {
        for (auto &s : sent) s = std::vector<Sent>(HISTORY);
    }
    // False (and the caller idle) when no storm is on.
    bool storming(uint32_t who) {
        idle[who].store(false);
        if (storm.load()) return true;
        idle[who].store(true);
        std::this_thread::yield();
        return false;
    }
    void calm_down() {
        storm.store(false);
        for (auto &i : idle)
            while (!i.load()) std::this_thread::yield();
    }
    void fail(const std::string &what) {
        if (failures.fetch_add(1) == 0) {
            std::lock_guard<std::mutex> lk(first_mutex);
            first_failure = what;
        }
    }
};

uint32_t tick_now() { return __atomic_load_n(&__tick, __ATOMIC_SEQ_CST); }

void writer(Model &m, uint32_t w, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<char> buf(MAX_MESSAGE);
    while (!m.stop.load()) {
        if (!m.storming(w)) continue;
        uint32_t seq = m.started[w].load();
        if (seq == MAX_CALLS) {
            m.idle[w].store(true);
            return;
        }
        uint32_t level = rng() % LEVELS, kind = rng() % 10;
        uint32_t size = kind < 3 ? rng() % 24 : kind < 8 ? rng() % 700 : rng() % (MAX_MESSAGE + 1);
        uint32_t id = w << 24 | seq;
        for (uint32_t i = 0; i < size; ++i) buf[i] = static_cast<char>(message_byte(id, size, i));
        Sent &s = m.sent[w][seq % HISTORY];
        s.done.store(false);
        s.seq.store(seq);
        s.level.store(level);
        s.size.store(size);
        s.resets_before.store(m.resets.load());
        s.count_before.store(GetLogCount(static_cast<uint8_t>(level)));
        s.tick_before.store(tick_now());
        m.started[w].store(seq + 1);
        if (LogMessage(static_cast<uint8_t>(level), buf.data(), size) != 1) m.fail("LogMessage refused a message");
        s.tick_after.store(tick_now());
        s.count_after.store(GetLogCount(static_cast<uint8_t>(level)));
        s.resets_after.store(m.resets.load());
        s.done.store(true);
    }
}

// Index of the first byte that differs from message `id`, or `size`.
uint32_t first_wrong(const std::vector<char> &buf, uint32_t id, uint32_t size) {
    uint32_t i = 0;
    while (i < size && static_cast<uint8_t>(buf[i]) == message_byte(id, size, i)) ++i;
    return i;
}

// Checks one record found at `index` of `level`; `resets` is the reset
// counter, equal and even before and after the lookup, or 1 when not.
void check(Model &m, uint32_t level, uint32_t index, const std::vector<char> &buf, uint32_t size, uint32_t tick,
           uint32_t resets) {
    auto where = [&] { return "level " + std::to_string(level) + " record " + std::to_string(index); };
    if (size < ID_BYTES) {
        if (first_wrong(buf, 0, size) != size) return m.fail(where() + ": short message torn");
        m.verified.fetch_add(1);
        return;
    }
    uint32_t id, stated;
    std::memcpy(&id, buf.data(), 4);
    std::memcpy(&stated, buf.data() + 4, 4);
    uint32_t w = id >> 24, seq = id & 0xFFFFFF;
    if (w == CALM) {  // appended between storms by the test itself
        if (first_wrong(buf, id, size) != size) return m.fail(where() + ": calm record torn");
        m.verified.fetch_add(1);
        return;
    }
    if (w >= WRITERS || seq >= m.started[w].load() || stated != size)
        return m.fail(where() + ": bytes of no message sent (size " + std::to_string(size) + ")");
    Sent &s = m.sent[w][seq % HISTORY];
    if (s.seq.load() != seq) return m.fail(where() + ": a message older than the writer's last calls");
    if (s.level.load() != level || s.size.load() != size) return m.fail(where() + ": level or size differs");
    if (uint32_t i = first_wrong(buf, id, size); i != size)
        return m.fail(where() + ": byte " + std::to_string(i) + " of " + std::to_string(size) + " wrong");
    bool done = s.done.load();
    uint32_t tick_after = done ? s.tick_after.load() : tick_now();
    if (static_cast<int32_t>(tick - s.tick_before.load()) < 0 || static_cast<int32_t>(tick_after - tick) < 0)
        return m.fail(where() + ": tick outside its call");
    m.verified.fetch_add(1);
    // Numbers are comparable only when no reset touched the call or the lookup.
    if (!done || (resets & 1) != 0 || s.resets_before.load() != resets || s.resets_after.load() != resets) return;
    if (index < s.count_before.load() || index >= s.count_after.load())
        return m.fail(where() + ": number outside the counts around its call");
    m.numbered.fetch_add(1);
}

void reader(Model &m, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<char> buf(MAX_MESSAGE + 1);
    while (!m.stop.load()) {
        uint32_t level = rng() % LEVELS;
        uint32_t count = GetLogCount(static_cast<uint8_t>(level));
        if (count == 0) {
            std::this_thread::yield();
            continue;
        }
        uint32_t back = rng() % 2 ? rng() % 8 : rng() % (SIZES.max_back + 10);
        if (back >= count) back = count - 1;
        uint32_t index = count - 1 - back, tick = 0xFEEDFACE;
        int32_t sec, nsec;
        uint32_t before = m.resets.load();
        uint32_t size = GetLogMessage(static_cast<uint8_t>(level), index, buf.data(), MAX_MESSAGE + 1, &tick, &sec,
                                      &nsec);
        uint32_t after = m.resets.load();
        if (size == 0 && tick == 0xFEEDFACE) continue;  // not found
        check(m, level, index, buf, size, tick, before == after ? before : 1);
    }
}

// With the writers stopped: records appended now by one thread, with no
// other writer in flight, are all found, whole and in order.
void check_calm_records(std::mt19937 &rng) {
    std::vector<char> msg(MAX_MESSAGE), buf(MAX_MESSAGE + 1);
    for (uint8_t level = 0; level < LEVELS; ++level) {
        uint32_t first = GetLogCount(level), total = 0;
        std::vector<uint32_t> sizes;
        while (total < SIZES.ring * 3 / 4) {
            uint32_t size = rng() % (SIZES.ring / 10);
            for (uint32_t i = 0; i < size; ++i) msg[i] = static_cast<char>(message_byte(CALM << 24 | first, size, i));
            ASSERT_EQ(LogMessage(level, msg.data(), size), 1);
            sizes.push_back(size);
            total += size + 20;
        }
        for (uint32_t k = 0; k < sizes.size(); ++k) {
            uint32_t tick = 0xFEEDFACE;
            uint32_t size = GetLogMessage(level, first + k, buf.data(), MAX_MESSAGE + 1, &tick, nullptr, nullptr);
            ASSERT_TRUE(size == sizes[k] && tick != 0xFEEDFACE)
                << "level " << int(level) << ": calm record " << first + k << " not found";
            ASSERT_EQ(first_wrong(buf, CALM << 24 | first, size), size) << "calm record " << first + k << " torn";
        }
    }
}

int stress_ms() {
    if (const char *env = std::getenv("MALVIK_LOG_STRESS_MS")) return std::atoi(env);
#if defined(__SANITIZE_THREAD__)
    return 10000;
#elif defined(__SANITIZE_ADDRESS__)
    return 3000;
#else
    return 20000;
#endif
}

TEST(LogStress, EveryRecordFoundIsTheOneItsWriterWrote) {
    int ms = stress_ms();
    Model m;
    std::atomic<bool> rapid_resets{false};
    log_probe::set_chaos(SIZES.slots < 4 ? 16 : 128);
    std::vector<std::thread> threads;
    for (uint32_t w = 0; w < WRITERS; ++w) threads.emplace_back(writer, std::ref(m), w, 1000 + w);
    for (uint32_t r = 0; r < READERS; ++r) threads.emplace_back(reader, std::ref(m), 2000 + r);
    threads.emplace_back([&m, &rapid_resets] {  // ResetLogCount at random moments of a storm
        std::mt19937 rng(3000);
        while (!m.stop.load()) {
            if (rapid_resets.load()) {  // every 1 to 20 microseconds
                auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(1 + rng() % 20);
                while (std::chrono::steady_clock::now() < until) {
                }
            } else {
                std::this_thread::sleep_for(std::chrono::microseconds(rng() % 20000));
            }
            if (!m.storming(WRITERS)) continue;
            m.resets.fetch_add(1);
            ResetLogCount();
            m.resets.fetch_add(1);
        }
    });
    threads.emplace_back([&m] {  // the cycle counter
        while (!m.stop.load()) {
            __atomic_fetch_add(&__tick, 1u, __ATOMIC_SEQ_CST);
            std::this_thread::sleep_for(std::chrono::microseconds(20));
        }
    });

    std::mt19937 rng(4000);
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    int storms = 0;
    while (std::chrono::steady_clock::now() < end && m.failures.load() == 0) {
        rapid_resets.store(storms % 2 == 1);
        m.storm.store(true);
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        m.calm_down();
        check_calm_records(rng);
        ++storms;
        if (HasFatalFailure()) break;
    }
    m.stop.store(true);
    for (auto &t : threads) t.join();
    log_probe::set_chaos(0);

    uint64_t calls = 0;
    for (uint32_t w = 0; w < WRITERS; ++w) calls += m.started[w].load();
    EXPECT_EQ(m.failures.load(), 0u) << "first: " << m.first_failure;
    // The readers must have had real work: intact records found, many with
    // a number that could be checked.
    EXPECT_GT(m.verified.load(), 1000u);
    EXPECT_GT(m.numbered.load(), 100u);
    RecordProperty("storms", storms);
    RecordProperty("messages", static_cast<int>(calls));
    RecordProperty("resets", static_cast<int>(m.resets.load() / 2));
    RecordProperty("verified", static_cast<int>(m.verified.load()));
    std::printf("log stress: %d ms, %d storms, %llu messages, %u resets, %llu records checked byte for byte "
                "(%llu of them by number), %llu wrong\n",
                ms, storms, static_cast<unsigned long long>(calls), m.resets.load() / 2,
                static_cast<unsigned long long>(m.verified.load()), static_cast<unsigned long long>(m.numbered.load()),
                static_cast<unsigned long long>(m.failures.load()));
}

}  // namespace
