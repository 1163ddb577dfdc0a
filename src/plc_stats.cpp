// Cycle statistics: the PLC thread is their only writer and publishes them
// under a sequence word (odd while it writes), so any reader gets one
// consistent set without a lock and the PLC thread never waits for a
// reader. No fences: every field is stored with release and loaded with
// acquire, so a reader that sees a field of a write also sees that write's
// odd sequence word when it reads the word again (plain moves on x86). Arming the timer (host threads) hands the schedule to the PLC
// thread through a small ring, again without the PLC thread waiting.
#include <cstring>

#include "malvik.h"
#include "plc_stats.h"
#include "plc_hot.h"

namespace {

// ---- Published statistics (PLC thread writes, anyone reads) ----
uint32_t stats_seq = 0;
malvik_cycle_stats stats;        // every field accessed atomically
malvik_duration_stats early;     // how early the early wake-ups came; as stats
uint32_t reset_applied = 0;      // inside the set: the reset request it follows
uint32_t reset_requested = 0;    // malvik_cycle_stats_reset counts up

// ---- The timer's schedule, from the arming threads to the PLC thread ----
struct Arming {
    int64_t first_due_ns;
    int64_t period_ns;
};
constexpr uint32_t ARMINGS = 4;
Arming armings[ARMINGS];  // entry n % ARMINGS holds arming number n
uint32_t arming_count = 0; // number of the newest complete arming
uint32_t arming_writer = 0; // 1 while a host thread writes an entry

// ---- PLC thread only ----
uint32_t seen_arming = 0;
bool scheduled = false;
int64_t next_due_ns = 0;
int64_t period_ns = 0;

void store(uint64_t *field, uint64_t v) { __atomic_store_n(field, v, __ATOMIC_RELEASE); }
uint64_t load(const uint64_t *field) { return __atomic_load_n(field, __ATOMIC_ACQUIRE); }

void write_begin() { __atomic_store_n(&stats_seq, stats_seq + 1, __ATOMIC_RELAXED); }
void write_end() { __atomic_store_n(&stats_seq, stats_seq + 1, __ATOMIC_RELEASE); }

// Zeroes the set inside a write section.
void clear() {
    uint64_t *words = reinterpret_cast<uint64_t *>(&stats);
    for (size_t i = 0; i < sizeof stats / sizeof(uint64_t); ++i) store(&words[i], 0);
    words = reinterpret_cast<uint64_t *>(&early);
    for (size_t i = 0; i < sizeof early / sizeof(uint64_t); ++i) store(&words[i], 0);
}

// Copies words of the published set as one consistent read; the reset
// request the copy follows into *applied.
void read_consistent(uint64_t *to, const uint64_t *from, size_t words, uint32_t *applied) {
    for (;;) {
        uint32_t before = __atomic_load_n(&stats_seq, __ATOMIC_ACQUIRE);
        if ((before & 1u) == 0) {
            for (size_t i = 0; i < words; ++i) to[i] = load(&from[i]);
            *applied = __atomic_load_n(&reset_applied, __ATOMIC_ACQUIRE);
            if (__atomic_load_n(&stats_seq, __ATOMIC_RELAXED) == before) return;
        }
        // Odd or moved: the PLC thread was writing; it holds the word odd
        // for a few stores only.
    }
}

// The newest arming, if one was made since the PLC thread last took one.
// Never waits: an entry being rewritten meanwhile is read again, and the
// newest arming is picked up at the next cycle at the latest.
bool take_arming(Arming *out) {
    uint32_t n = __atomic_load_n(&arming_count, __ATOMIC_ACQUIRE);
    if (n == seen_arming) return false;
    for (int attempt = 0; attempt < 3; ++attempt) {
        const Arming &a = armings[n % ARMINGS];
        Arming copy = {__atomic_load_n(&a.first_due_ns, __ATOMIC_ACQUIRE),
                       __atomic_load_n(&a.period_ns, __ATOMIC_ACQUIRE)};
        uint32_t now = __atomic_load_n(&arming_count, __ATOMIC_RELAXED);
        // Entry n is rewritten only by arming n + ARMINGS, which starts
        // after arming n + ARMINGS - 1 is complete.
        if (now - n < ARMINGS - 1) {
            *out = copy;
            seen_arming = n;
            return true;
        }
        n = now;
    }
    return false;
}

}  // namespace

void plc_stats_armed(int64_t first_due_ns, int64_t period) {
    // Arming threads take turns; the PLC thread never takes part.
    while (__atomic_exchange_n(&arming_writer, 1u, __ATOMIC_ACQUIRE) != 0) {
    }
    uint32_t n = __atomic_load_n(&arming_count, __ATOMIC_RELAXED) + 1;
    Arming &a = armings[n % ARMINGS];
    __atomic_store_n(&a.first_due_ns, first_due_ns, __ATOMIC_RELEASE);
    __atomic_store_n(&a.period_ns, period, __ATOMIC_RELEASE);
    __atomic_store_n(&arming_count, n, __ATOMIC_RELEASE);
    __atomic_store_n(&arming_writer, 0u, __ATOMIC_RELEASE);
}

void plc_stats_begin() {
    write_begin();
    clear();
    __atomic_store_n(&reset_applied, __atomic_load_n(&reset_requested, __ATOMIC_ACQUIRE), __ATOMIC_RELEASE);
    // The arming startPLC made for this thread (or a newer one).
    Arming a{};
    scheduled = take_arming(&a);
    if (scheduled) {
        next_due_ns = a.first_due_ns;
        period_ns = a.period_ns;
        store(&stats.period_ns, static_cast<uint64_t>(period_ns));
    }
    write_end();
}

MALVIK_CYCLE_CODE void plc_stats_cycle(int64_t woke_ns, int64_t done_ns, bool timed) {
    write_begin();
    uint32_t requested = __atomic_load_n(&reset_requested, __ATOMIC_ACQUIRE);
    if (requested != reset_applied) {
        clear();
        __atomic_store_n(&reset_applied, requested, __ATOMIC_RELEASE);
    }
    // A wake-up before a new schedule's first expiry came from the schedule
    // it replaced (an expiry kept across the re-arm): it is measured against
    // that one, and the new schedule starts from its own first expiry.
    Arming a{};
    bool rearmed = take_arming(&a);
    bool old_expiry = rearmed && timed && scheduled && woke_ns < a.first_due_ns && woke_ns >= next_due_ns;
    store(&stats.cycles, load(&stats.cycles) + 1);
    plc_stats_add(&stats.exec_time, static_cast<uint64_t>(done_ns > woke_ns ? done_ns - woke_ns : 0));
    if (old_expiry) plc_stats_add(&stats.wake_latency, static_cast<uint64_t>(woke_ns - next_due_ns));
    if (rearmed) {
        scheduled = true;
        next_due_ns = a.first_due_ns;
        period_ns = a.period_ns;
        store(&stats.period_ns, static_cast<uint64_t>(period_ns));
    }
    if (timed && scheduled && !old_expiry) {
        // Expiries that fell while the timer was already signalled merge
        // into this one wake-up: they are lost, and this cycle overran.
        int64_t late = woke_ns - next_due_ns;
        if (late < 0) {
            // An early wake-up (no expiry due yet) counts as on time; how
            // early it came is kept beside.
            plc_stats_add(&early, static_cast<uint64_t>(-late));
            late = 0;
        }
        int64_t missed = period_ns > 0 ? late / period_ns : 0;
        plc_stats_add(&stats.wake_latency, static_cast<uint64_t>(late));
        if (missed > 0) {
            store(&stats.overruns, load(&stats.overruns) + 1);
            store(&stats.lost_expiries, load(&stats.lost_expiries) + static_cast<uint64_t>(missed));
        }
        next_due_ns += (missed + 1) * period_ns;
    }
    write_end();
}

int malvik_cycle_stats_read(malvik_cycle_stats *out) {
    if (!out) return 1;
    uint64_t *to = reinterpret_cast<uint64_t *>(out);
    const uint64_t *from = reinterpret_cast<const uint64_t *>(&stats);
    constexpr size_t WORDS = sizeof stats / sizeof(uint64_t);
    uint32_t applied = 0;
    read_consistent(to, from, WORDS, &applied);
    // A reset the PLC thread has not applied yet: the fresh set is empty.
    if (applied != __atomic_load_n(&reset_requested, __ATOMIC_ACQUIRE)) std::memset(out, 0, sizeof *out);
    out->wake_latency.mean_ns = out->wake_latency.count ? out->wake_latency.sum_ns / out->wake_latency.count : 0;
    out->exec_time.mean_ns = out->exec_time.count ? out->exec_time.sum_ns / out->exec_time.count : 0;
    return 0;
}

int malvik_cycle_early_read(malvik_duration_stats *out) {
    if (!out) return 1;
    uint32_t applied = 0;
    read_consistent(reinterpret_cast<uint64_t *>(out), reinterpret_cast<const uint64_t *>(&early),
                    sizeof early / sizeof(uint64_t), &applied);
    if (applied != __atomic_load_n(&reset_requested, __ATOMIC_ACQUIRE)) std::memset(out, 0, sizeof *out);
    out->mean_ns = out->count ? out->sum_ns / out->count : 0;
    return 0;
}

void malvik_cycle_stats_reset() { __atomic_fetch_add(&reset_requested, 1u, __ATOMIC_ACQ_REL); }

uint64_t malvik_stats_percentile(const malvik_duration_stats *d, double fraction) {
    if (!d || d->count == 0) return 0;
    if (!(fraction > 0)) return d->min_ns;
    if (fraction >= 1) return d->max_ns;
    // The rank of the wanted duration, 1-based, and the bucket that holds it.
    double rank = fraction * static_cast<double>(d->count);
    uint64_t seen = 0;
    for (uint32_t b = 0; b < MALVIK_STATS_BUCKETS; ++b) {
        uint64_t n = d->histogram[b];
        if (n == 0 || static_cast<double>(seen + n) < rank) {
            seen += n;
            continue;
        }
        double low = static_cast<double>(plc_stats_bucket_floor(b));
        double high = b + 1 < MALVIK_STATS_BUCKETS ? static_cast<double>(plc_stats_bucket_floor(b + 1))
                                                   : static_cast<double>(d->max_ns) + 1;
        double v = low + (high - low) * ((rank - static_cast<double>(seen)) / static_cast<double>(n));
        uint64_t r = static_cast<uint64_t>(v);
        if (r < d->min_ns) r = d->min_ns;
        if (r > d->max_ns) r = d->max_ns;
        return r;
    }
    return d->max_ns;
}
