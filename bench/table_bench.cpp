// malvik_table_bench: what a cycle's debug and retain work costs as the
// variable table grows. The runtime and the application are compiled into
// this program with a table chosen at run time: the application's 40 rows,
// followed by generated cells (BOOL, 16-, 32- and 64-bit values, TIMEs,
// pointer and output pointer cells) up to 1,000 and 10,000 rows. Only the
// application's one retained row is retained in every table. Each figure is
// a ratio against a reference measured in the same run:
//   - nothing traced or forced, debugging off: 10,000 rows against 40;
//   - the application's 40 rows traced and forced: 10,000 rows against 40;
//   - every row traced: the cost per traced row against a bare copy of the
//     same values (one memcpy per value, from the cell into a buffer);
//   - one force changed before each cycle: 10,000 rows against 40;
//   - a cycle of the 40-row application with every row traced, caches
//     cold, against the least a cycle must do done just as cold: copy the
//     sample (the 40 values, each from its cell as one move of its size, by
//     a list of the cells made beforehand, into an 80-byte buffer) and
//     release a semaphore; also against the same with the sample copied from one
//     80-byte block (the reference of earlier runs), and with the cycle's
//     time stamp (PLC_timer_notify: the wall clock read, then __run), and
//     how __run divides into the application's program (config_run__ alone,
//     just as cold) and the runtime's part; and __run and both references
//     each after 20 ms asleep, as in the real cycle.
// Linux only. Usage: malvik_table_bench [--quick]
#include <semaphore.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "iec.h"
#include "malvik.h"
#include "plc_vartable.h"

namespace {

// ---- The tables ----

// A pointer or output pointer cell in the runtime's packed layout.
template <typename T>
struct __attribute__((packed)) PtrCell {
    void *target;
    uint8_t flags;
    T forced;
};

// The debugger's memory for a table built at run time.
struct VarTableStorage {
    std::vector<uint32_t> offsets, active, pending;
    std::vector<uint8_t> host_state, applied_valid, posted, applied;
    std::vector<DebugPlanEntry> plan;
    void allocate(size_t n, size_t bytes) {
        offsets.resize(n), active.resize(n), pending.resize(n), plan.resize(n);
        host_state.resize(n), applied_valid.resize(n), posted.resize(bytes), applied.resize(bytes);
    }
    VarTable table(const VarRow *rows, size_t n, uint8_t *sample, size_t bytes) {
        return {rows, n, sample, bytes,
                {offsets.data(), host_state.data(), applied_valid.data(), active.data(), pending.data(), plan.data(),
                 posted.data(), applied.data()}};
    }
};

struct Generated {
    std::vector<VarRow> rows;
    std::vector<uint8_t> sample;
    VarTableStorage storage;
};

// Cells for rows 40 and up, one kind per row in turn.
constexpr size_t MAX_ROWS = 10000;
struct Cells {
    Cell<IEC_BOOL> b[MAX_ROWS];
    Cell<uint16_t> w[MAX_ROWS];
    Cell<uint32_t> d[MAX_ROWS];
    Cell<uint64_t> l[MAX_ROWS];
    Cell<IEC_TIME> t[MAX_ROWS];
    uint16_t targets[MAX_ROWS];
    PtrCell<uint16_t> p[MAX_ROWS];
    PtrCell<uint16_t> o[MAX_ROWS];
};
Cells *cells = new Cells{};  // at start, outside any measurement

const VarTable *active = &app_vartable;

Generated *make_table(size_t n) {
    auto *g = new Generated;
    for (size_t i = 0; i < app_vartable.count; ++i) g->rows.push_back(app_vartable.rows[i]);
    for (size_t i = g->rows.size(); i < n; ++i) {
        switch (i % 8) {
        case 0: case 1: g->rows.push_back({&cells->b[i], 15}); break;
        case 2: g->rows.push_back({&cells->w[i], 12}); break;
        case 3: g->rows.push_back({&cells->d[i], 13}); break;
        case 4: g->rows.push_back({&cells->l[i], 19}); break;
        case 5: g->rows.push_back({&cells->t[i], 10}); break;
        case 6:
            cells->p[i].target = &cells->targets[i];
            g->rows.push_back({&cells->p[i], 32});
            break;
        default:
            cells->o[i].target = &cells->targets[i];
            g->rows.push_back({&cells->o[i], 52});
        }
    }
    size_t bytes = 0;
    for (const VarRow &r : g->rows) bytes += vartable_value_size(r.code);
    g->sample.resize(bytes);
    g->storage.allocate(g->rows.size(), bytes);
    return g;
}

}  // namespace

// The runtime's walks visit the table chosen here.
const VarTable &vartable() { return *active; }

namespace {

int64_t now_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

bool quick = false;
int unmet = 0;

void report(const std::string &what, double value, double reference, double target, const char *unit) {
    double ratio = reference > 0 ? value / reference : 0;
    if (target > 0 && ratio > target) ++unmet;
    std::printf("  %-52s %10.1f %s  vs %10.1f %s   ratio %5.2f", what.c_str(), value, unit, reference, unit, ratio);
    if (target > 0) std::printf("   target <= %.2f %s", target, ratio <= target ? "met" : "NOT MET");
    std::printf("\n");
    std::fflush(stdout);
}

// Median over batches of the cost of one call of fn, in ns; a batch lasts
// about 200 us.
template <typename F>
double cost_ns(F &&fn) {
    int per_batch = 1;
    for (;;) {
        int64_t t0 = now_ns();
        for (int i = 0; i < per_batch; ++i) fn();
        if (now_ns() - t0 > 200000 || per_batch > 1 << 20) break;
        per_batch *= 2;
    }
    std::vector<double> costs;
    int batches = quick ? 31 : 101;
    for (int b = 0; b < batches; ++b) {
        int64_t t0 = now_ns();
        for (int i = 0; i < per_batch; ++i) fn();
        costs.push_back(double(now_ns() - t0) / per_batch);
    }
    std::nth_element(costs.begin(), costs.begin() + costs.size() / 2, costs.end());
    return costs[costs.size() / 2];
}

void start_with(const VarTable *t) {
    active = t;
    // A timer that never expires during the measurement: this thread runs
    // the cycles itself.
    common_ticktime__ = 3600000000000ull;
    if (startPLC(0, nullptr) != 0) std::exit(1);
}

void stop() {
    ResetDebugVariables();
    suspendDebug(1);
    stopPLC();
}

size_t rows_of(const VarTable &t) { return t.count; }

void register_all(size_t from, size_t to, bool forced) {
    static const uint8_t zero[128] = {0};
    suspendDebug(0);
    for (size_t r = from; r < to; ++r) RegisterDebugVariable(int32_t(r), forced ? zero : nullptr);
    resumeDebug();
}

// A cycle that builds a sample: the host releases each sample at once.
double traced_cycle_ns() {
    double with_free = cost_ns([] {
        __run();
        FreeDebugData();
    });
    return with_free - cost_ns([] { FreeDebugData(); });
}

struct Figures {
    double off = 0, forced40 = 0, one_force = 0, all_traced = 0, nothing_traced_on = 0, bare_copy = 0;
    size_t rows = 0;
};

Figures measure(const VarTable *table) {
    Figures f;
    f.rows = rows_of(*table);
    start_with(table);
    f.off = cost_ns([] { __run(); });
    stop();

    start_with(table);
    register_all(0, 40, true);
    f.forced40 = traced_cycle_ns();
    // One force changed before every cycle (row 13, a 16-bit value).
    f.one_force = [] {
        double both = cost_ns([] {
            static uint16_t v = 0;
            ++v;
            RegisterDebugVariable(13, &v);
            __run();
            FreeDebugData();
        });
        double registration = cost_ns([] {
            static uint16_t v = 0;
            ++v;
            RegisterDebugVariable(13, &v);
        });
        return both - registration - cost_ns([] { FreeDebugData(); });
    }();
    stop();

    start_with(table);
    resumeDebug();
    f.nothing_traced_on = traced_cycle_ns();
    register_all(0, f.rows, false);
    f.all_traced = traced_cycle_ns();
    // The bare copy of the same values: one memcpy per row into a buffer.
    struct Piece {
        const void *src;
        size_t n;
    };
    static std::vector<Piece> pieces;
    static std::vector<uint8_t> out;
    pieces.clear();
    for (size_t i = 0; i < f.rows; ++i) {
        const VarRow *row = &table->rows[i];
        void *real = nullptr;
        uint8_t flags = 0;
        const void *visible = UnpackVar(row, &real, &flags);
        pieces.push_back({visible, vartable_value_size(row->code)});
    }
    out.resize(table->sample_bytes);
    f.bare_copy = cost_ns([] {
        uint8_t *cursor = out.data();
        for (const Piece &p : pieces) {
            std::memcpy(cursor, p.src, p.n);
            cursor += p.n;
        }
        asm volatile("" ::"r"(out.data()) : "memory");
    });
    stop();
    return f;
}

// ---- Cold caches ----

// Reading twice the last-level cache (and touching a page per 4 KiB)
// evicts what the last cycle left in the caches and the TLBs, as 20 ms of
// other work on the machine would.
std::vector<uint8_t> flood(96u << 20);
void evict() {
    uint64_t sum = 0;
    for (size_t i = 0; i < flood.size(); i += 64) sum += flood[i];
    asm volatile("" ::"r"(sum) : "memory");
}

template <typename F>
double cold_ns(F &&fn, int samples) {
    std::vector<double> costs;
    for (int s = 0; s < samples; ++s) {
        evict();
        int64_t t0 = now_ns();
        fn();
        costs.push_back(double(now_ns() - t0));
    }
    std::nth_element(costs.begin(), costs.begin() + costs.size() / 2, costs.end());
    return costs[costs.size() / 2];
}

void cold_cycle() {
    std::memset(flood.data(), 1, flood.size());
    start_with(&app_vartable);
    register_all(0, app_vartable.count, false);
    int samples = quick ? 51 : 301;
    for (int i = 0; i < 100; ++i) {
        __run();
        FreeDebugData();
    }
    std::vector<double> cycles, notified, minima, block_minima, programs;
    alignas(64) static uint8_t src[80], dst[80];
    static sem_t sem;
    sem_init(&sem, 0, 0);
    // The cells of the sample's values, in row order, as a cycle finds them.
    struct Piece {
        const void *src;
        uint32_t n;
    };
    static Piece pieces[64];
    static size_t piece_count = 0;
    size_t value_bytes = 0;
    for (size_t i = 0; i < app_vartable.count && piece_count < 64; ++i) {
        void *real = nullptr;
        uint8_t flags = 0;
        const void *visible = UnpackVar(&app_vartable.rows[i], &real, &flags);
        uint32_t n = vartable_value_size(app_vartable.rows[i].code);
        if (!visible || value_bytes + n > sizeof dst) continue;
        pieces[piece_count++] = {visible, n};
        value_bytes += n;
    }
    // The least a cycle must do: copy the sample (the sizes a cycle copies,
    // as single moves) and release the semaphore; or copy one 80-byte block.
    static auto cells_work = [] {
        uint8_t *cursor = dst;
        for (size_t k = 0; k < piece_count; ++k) {
            switch (pieces[k].n) {
            case 1: std::memcpy(cursor, pieces[k].src, 1); break;
            case 2: std::memcpy(cursor, pieces[k].src, 2); break;
            case 4: std::memcpy(cursor, pieces[k].src, 4); break;
            case 8: std::memcpy(cursor, pieces[k].src, 8); break;
            default: std::memcpy(cursor, pieces[k].src, pieces[k].n);
            }
            cursor += pieces[k].n;
        }
        asm volatile("" ::"r"(dst) : "memory");
        sem_post(&sem);
    };
    static auto block_work = [] {
        std::memcpy(dst, src, sizeof dst);
        asm volatile("" ::"r"(dst) : "memory");
        sem_post(&sem);
    };
    auto drain = [] {
        int v;
        while (sem_getvalue(&sem, &v) == 0 && v > 0) sem_trywait(&sem);
    };
    // Interleaved, so all meet the same machine.
    for (int s = 0; s < samples; ++s) {
        FreeDebugData();
        cycles.push_back(cold_ns([] { __run(); }, 1));
        FreeDebugData();
        notified.push_back(cold_ns([] { PLC_timer_notify(); }, 1));
        // The application's own part of the cycle, with no runtime work.
        programs.push_back(cold_ns([] { config_run__(__tick); }, 1));
        drain();
        minima.push_back(cold_ns(cells_work, 1));
        drain();
        block_minima.push_back(cold_ns(block_work, 1));
    }
    // The same in the real cycle: each after 20 ms asleep, interleaved.
    std::vector<double> slept_cycles, slept_minima, slept_block;
    timespec due;
    clock_gettime(CLOCK_MONOTONIC, &due);
    auto asleep = [&due](auto &&fn) {
        due.tv_nsec += 20000000;
        if (due.tv_nsec >= 1000000000) due.tv_nsec -= 1000000000, ++due.tv_sec;
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, nullptr);
        int64_t t0 = now_ns();
        fn();
        return double(now_ns() - t0);
    };
    for (int s = 0; s < (quick ? 25 : 100); ++s) {
        FreeDebugData();
        slept_cycles.push_back(asleep([] { __run(); }));
        drain();
        slept_minima.push_back(asleep(cells_work));
        drain();
        slept_block.push_back(asleep(block_work));
    }
    sem_destroy(&sem);
    stop();
    auto median = [](std::vector<double> &v) {
        std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
        return v[v.size() / 2];
    };
    std::printf("cold cycle (ns, median of %d, caches and TLBs flushed before each):\n", samples);
    double minimum = median(minima), block = median(block_minima), cycle = median(cycles);
    std::printf("  the minimal cold work: %zu values (%zu bytes) copied from their cells, one semaphore released\n",
                piece_count, value_bytes);
    report("__run, 40-row application, all rows traced, cold", cycle, minimum, 4.0, "ns");
    report("the same with the time stamp (PLC_timer_notify)", median(notified), minimum, 0, "ns");
    report("__run against the sample copied from one 80-byte block", cycle, block, 0, "ns");
    double program = median(programs);
    report("the application alone (config_run__), cold", program, block, 0, "ns");
    report("the runtime's part (__run less the application)", cycle - program, block, 0, "ns");
    std::printf("in the real cycle (ns, median of %zu, each after 20 ms asleep):\n", slept_cycles.size());
    report("__run, 40-row application, all rows traced", median(slept_cycles), median(slept_minima), 0, "ns");
    report("__run against the sample copied from one 80-byte block", median(slept_cycles), median(slept_block), 0,
           "ns");
}

}  // namespace

int main(int argc, char **argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--quick") quick = true;
        else {
            std::fprintf(stderr, "usage: %s [--quick]\n", argv[0]);
            return 2;
        }
    }
    char dir[] = "/tmp/malvik-table-bench-XXXXXX";
    if (!mkdtemp(dir) || chdir(dir) != 0) return 1;
    Generated *t40 = make_table(40), *t1k = make_table(1000), *t10k = make_table(10000);
    VarTable v40 = t40->storage.table(t40->rows.data(), t40->rows.size(), t40->sample.data(), t40->sample.size());
    VarTable v1k = t1k->storage.table(t1k->rows.data(), t1k->rows.size(), t1k->sample.data(), t1k->sample.size());
    VarTable v10k = t10k->storage.table(t10k->rows.data(), t10k->rows.size(), t10k->sample.data(), t10k->sample.size());
    Figures f40 = measure(&v40), f1k = measure(&v1k), f10k = measure(&v10k);
    std::printf("malvik_table_bench: cost of __run per cycle (ns), tables of 40 / 1,000 / 10,000 rows\n");
    for (const Figures *f : {&f40, &f1k, &f10k})
        std::printf("  %6zu rows: off %8.1f  40 forced %8.1f  one force %8.1f  on, none traced %8.1f  all traced %10.1f"
                    "  bare copy %9.1f\n",
                    f->rows, f->off, f->forced40, f->one_force, f->nothing_traced_on, f->all_traced, f->bare_copy);
    report("nothing traced or forced, 10,000 vs 40 rows", f10k.off, f40.off, 1.1, "ns");
    report("40 rows traced and forced, 10,000 vs 40 rows", f10k.forced40, f40.forced40, 1.1, "ns");
    report("one force changed, 10,000 vs 40 rows", f10k.one_force, f40.one_force, 1.1, "ns");
    double per_row = (f10k.all_traced - f10k.nothing_traced_on) / double(f10k.rows);
    report("all 10,000 rows traced, per row vs a bare copy", per_row, f10k.bare_copy / double(f10k.rows), 1.5, "ns");
    per_row = (f1k.all_traced - f1k.nothing_traced_on) / double(f1k.rows);
    report("all 1,000 rows traced, per row vs a bare copy", per_row, f1k.bare_copy / double(f1k.rows), 1.5, "ns");
    cold_cycle();
    std::printf("%d target(s) not met\n", unmet);
    std::string cleanup = std::string("rm -rf ") + dir;
    if (std::system(cleanup.c_str()) != 0) return 1;
    return 0;
}
