// Debugger: the per-cycle debug sample, forced write-back and retain walks
// (PLC thread, __publish_debug), restore at start (__init_debug, starting
// thread), registration and reset of traces and forces, and the sample
// hand-over to the host (host threads).
#include <cstring>
#include <thread>

#include "cell_access.h"
#include "iec.h"
#include "malvik.h"
#include "plc_debugger.h"
#include "plc_vartable.h"
#include "plc_hot.h"

// ---- Module state ----
// What a cycle visits: the listed rows, in ascending order. Rows are listed
// when a host traces them (RegisterDebugVariable) and at each start (the
// retained rows and those still traced from the last run); a reset keeps
// only the retained ones. The rows outside the list hold neither TRACED_BIT
// nor RETAINED_BIT (only the functions here set TRACED_BIT, and only the
// application's initialisation, before the start, sets RETAINED_BIT), so a
// walk of the list does what a walk of the whole table would do, and a
// cycle with nothing traced and nothing retained touches no row.
//
// Hosts keep the list (host_active) and post forced values under the force
// lock; the PLC thread works from its own copy (plan) and its own applied
// values. When a publication gets the lock without waiting it takes over
// the forced values that changed (the pending rows) and, if the list
// changed, the list. So the cycle's cost grows with the traced, forced and
// retained rows, never with the table.
//
// One debug sample, the table's (debug_buffer, defined with the program's
// table); the PLC thread fills it only after moving buffer_state from
// SAMPLE_FREE to SAMPLE_HELD, the host reads it after the signal.
namespace {
constexpr int32_t SAMPLE_FREE = 0;
constexpr int32_t SAMPLE_HELD = 1;

// Bits of a row's host_state.
constexpr uint8_t DEBUG_LISTED = 0x01;   // in host_active
constexpr uint8_t DEBUG_POSTED = 0x02;   // posted_values holds a force of the row
constexpr uint8_t DEBUG_PENDING = 0x04;  // in pending: the PLC thread has yet to take it over

// The state every cycle reads, in one cache line, so that a cycle after a
// long sleep fetches it at once.
struct alignas(64) DebugState {
    uint8_t *buffer_cursor = nullptr;    // end of the sample; atomic accesses
    int32_t buffer_state = SAMPLE_FREE;  // changed only by compare-exchange
    uint32_t retain_offset = 0;          // next retained value; PLC/start thread
    int32_t force_lock = 0;              // 1 while a thread works on the lists or posted values
    uint32_t plan_count = 0;             // rows in plan; the PLC thread's (the start's before it runs)
    bool publication_locked = false;     // this publication holds force_lock
    bool cycles_running = false;         // a PLC thread runs cycles; under force_lock
    bool list_changed = false;           // host_active differs from plan; under force_lock
    uint32_t active_count = 0;           // rows in host_active; under force_lock
    uint32_t pending_count = 0;          // rows in pending; under force_lock
    // The table the memory was filled for. The program's table never
    // changes; the unit tests choose other tables between runs.
    const VarRow *bound_rows = nullptr;
    size_t bound_count = 0;
};
static_assert(sizeof(DebugState) == 64);
DebugState debug_state MALVIK_CYCLE_DATA;

constexpr char debug_retain_invalid[] = "RETAIN memory invalid - defaults used";
static_assert(sizeof debug_retain_invalid == 38);

// ---- Forced values ----
// A host forces a cell from its own thread while the cycle runs. Its write
// into the cell can lose against an application store whose check of
// FORCED_BIT ran just before the bit was set; and a value written in more
// than one access could be read half old, half new. So every force is
// posted, whole, into posted_values (under the force lock), and the PLC
// thread keeps its own copy of the posted values in applied_values. At each
// publication the PLC thread takes over what was posted (if it gets the
// lock without waiting), writes the forced values of forced rows into their
// cells again, and builds the sample from its own whole copies. A force thus
// holds in the cell and in every sample from the cycle after the one in
// which RegisterDebugVariable returned, at the latest.
//
// While PLC cycles run, the host writes a value the application reads (a
// plain cell's value, a pointer cell's variable) itself only when one
// atomic access does it; any other value reaches the cell through the PLC
// thread alone, so the application never reads a value a host is writing.
// Forced copies of pointer cells, which only the debugger reads, and all
// cells while no cycles run, are written by the host at once.

bool debug_try_lock_forces() {
    int32_t idle = 0;
    return __atomic_compare_exchange_n(&debug_state.force_lock, &idle, 1, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED);
}
// Host threads may wait; the PLC thread holds the lock only for one walk.
void debug_lock_forces() {
    while (!debug_try_lock_forces()) std::this_thread::yield();
}
void debug_unlock_forces() { __atomic_store_n(&debug_state.force_lock, 0, __ATOMIC_RELEASE); }

constexpr size_t DEBUG_NO_ROW = SIZE_MAX;

// Index of a row in the active table, DEBUG_NO_ROW when it is not one of
// the table's rows.
size_t debug_row_index(const VarRow *row) {
    const VarTable &t = vartable();
    auto at = reinterpret_cast<uintptr_t>(row);
    auto first = reinterpret_cast<uintptr_t>(t.rows);
    if (at < first) return DEBUG_NO_ROW;
    size_t index = (at - first) / sizeof(VarRow);
    return index < t.count ? index : DEBUG_NO_ROW;
}

// The PLC thread's plan: a copy of host_active with each row's cell and code.
void debug_build_plan(const VarTable &t) {
    const VarTableDebugMemory &m = t.debug;
    for (uint32_t k = 0; k < debug_state.active_count; ++k) {
        uint32_t index = m.host_active[k];
        m.plan[k] = {t.rows[index].cell, t.rows[index].code, index};
    }
    debug_state.plan_count = debug_state.active_count;
    debug_state.list_changed = false;
}

// Fills the table's memory afresh: no force posted or applied (at start the
// application's initialisation has just written initial values over forced
// cells, and those stay), and the rows that are traced or retained listed.
// Under the force lock, with no cycle running or on the PLC thread.
void debug_bind(const VarTable &t) {
    const VarTableDebugMemory &m = t.debug;
    uint32_t offset = 0, listed = 0;
    for (size_t i = 0; i < t.count; ++i) {
        const VarRow *row = &t.rows[i];
        m.value_offsets[i] = offset;
        offset += vartable_value_size(row->code);
        m.applied_valid[i] = 0;
        m.host_state[i] = 0;
        if (row->code == VARTABLE_SKIP_CODE || vartable_kind(row->code) == CellKind::None) continue;
        if (flags_load(vartable_flags_byte(row)) & (TRACED_BIT | RETAINED_BIT)) {
            m.host_active[listed++] = static_cast<uint32_t>(i);
            m.host_state[i] = DEBUG_LISTED;
        }
    }
    debug_state.active_count = listed;
    debug_state.pending_count = 0;
    debug_build_plan(t);
    debug_state.bound_rows = t.rows;
    debug_state.bound_count = t.count;
}

void debug_bind_if_changed(const VarTable &t) {
    if (t.rows != debug_state.bound_rows || t.count != debug_state.bound_count) debug_bind(t);
}

// Lists a row (host, under the lock): into host_active at its place in
// ascending order, found by bisection; rows registered in ascending order
// are appended.
void debug_list_row(const VarTable &t, uint32_t index) {
    const VarTableDebugMemory &m = t.debug;
    if (m.host_state[index] & DEBUG_LISTED) return;
    uint32_t *first = m.host_active, *last = m.host_active + debug_state.active_count;
    uint32_t *at = last;
    if (at != first && at[-1] > index) {
        uint32_t lo = 0, hi = debug_state.active_count;
        while (lo < hi) {
            uint32_t mid = lo + (hi - lo) / 2;
            if (first[mid] < index) lo = mid + 1;
            else hi = mid;
        }
        at = first + lo;
        std::memmove(at + 1, at, static_cast<size_t>(last - at) * sizeof *at);
    }
    *at = index;
    ++debug_state.active_count;
    m.host_state[index] |= DEBUG_LISTED;
    debug_state.list_changed = true;
}

// Marks a row's posted force as changed (host, under the lock).
void debug_mark_pending(const VarTable &t, uint32_t index) {
    const VarTableDebugMemory &m = t.debug;
    if (m.host_state[index] & DEBUG_PENDING) return;
    m.host_state[index] |= DEBUG_PENDING;
    m.pending[debug_state.pending_count++] = index;
}

// Start of a publication: take over what hosts posted since the last one,
// the changed forces only, and the list if it changed.
MALVIK_CYCLE_CODE void debug_begin_publication(const VarTable &t) {
    debug_state.publication_locked = debug_try_lock_forces();
    if (!debug_state.publication_locked) return;
    if (t.rows != debug_state.bound_rows || t.count != debug_state.bound_count) {
        debug_bind(t);
        return;
    }
    const VarTableDebugMemory &m = t.debug;
    for (uint32_t k = 0; k < debug_state.pending_count; ++k) {
        uint32_t index = m.pending[k];
        uint8_t state = static_cast<uint8_t>(m.host_state[index] & ~DEBUG_PENDING);
        m.host_state[index] = state;
        m.applied_valid[index] = (state & DEBUG_POSTED) ? 1 : 0;
        if (state & DEBUG_POSTED) {
            uint32_t offset = m.value_offsets[index];
            std::memcpy(m.applied_values + offset, m.posted_values + offset, vartable_value_size(t.rows[index].code));
        }
    }
    debug_state.pending_count = 0;
    if (debug_state.list_changed) debug_build_plan(t);
}

MALVIK_CYCLE_CODE void debug_end_publication() {
    if (debug_state.publication_locked) debug_unlock_forces();
    debug_state.publication_locked = false;
}

// Writes a posted value into the row's cell: the value of a plain cell, the
// forced copy (and for an output, the variable) of a pointer cell. A value
// the application reads is left to the PLC thread while cycles run, unless
// one atomic access writes it.
void debug_write_forced(const VarRow *row, const uint8_t *value, uint32_t size) {
    CellKind kind = vartable_kind(row->code);
    uint8_t *real = vartable_real_value(row);
    if (kind != CellKind::Plain) cell_write(vartable_forced_copy(row), value, size);
    if (kind == CellKind::Pointer || !real) return;
    if (!debug_state.cycles_running || cell_single_access(real, size)) cell_write(real, value, size);
}

uint8_t *debug_load_cursor() { return __atomic_load_n(&debug_state.buffer_cursor, __ATOMIC_ACQUIRE); }
void debug_store_cursor(uint8_t *p) { __atomic_store_n(&debug_state.buffer_cursor, p, __ATOMIC_RELEASE); }

bool debug_forced_output(uint8_t flags) { return (flags & FORCED_BIT) && (flags & OUTPUT_BIT); }

// One row as the walks see it: its flags, value size, the visible and the
// real value, and for a forced row with an applied value that value (the
// PLC thread's own whole copy), which is first written into the cell again
// (the cell's value, or a pointer cell's forced copy) when this publication
// holds the lock, so no host write of the same cell runs meanwhile.
struct DebugRowView {
    uint8_t flags = 0;
    uint32_t size = 0;
    uint8_t *visible = nullptr;
    uint8_t *real = nullptr;
    const uint8_t *forced = nullptr;
};

// index: the row's number in the table, DEBUG_NO_ROW for none.
inline __attribute__((always_inline)) bool debug_view_row(const VarRow &row, size_t index, DebugRowView &v) {
    void *real = nullptr;
    v.visible = static_cast<uint8_t *>(vartable_unpack(&row, &real, &v.flags));
    v.real = static_cast<uint8_t *>(real);
    if (!(v.flags & (TRACED_BIT | RETAINED_BIT)) || !v.visible || !v.real) return false;
    v.size = vartable_value_size(row.code);
    if ((v.flags & FORCED_BIT) && index != DEBUG_NO_ROW) {
        const VarTableDebugMemory &m = vartable().debug;
        if (m.applied_valid[index]) {
            v.forced = m.applied_values + m.value_offsets[index];
            if (debug_state.publication_locked) cell_write(v.visible, v.forced, v.size);
        }
    }
    return true;
}

// Appends the row's visible value at cursor; returns the number of bytes
// taken. A STRING takes its length byte plus that many characters. A length
// byte above 126, which only a host write can produce, is clamped to 126
// (and so written into the sample), so a sample never grows past the sum of
// the full value sizes and the host decodes the value it receives
// consistently. Other values are read whole, with the cell atomics, straight
// into the sample.
inline __attribute__((always_inline)) uint32_t debug_append(uint8_t *cursor, uint32_t code, const DebugRowView &v) {
    if (vartable_is_string(code)) {
        uint8_t length = v.forced ? v.forced[0] : __atomic_load_n(v.visible, __ATOMIC_RELAXED);
        if (length > IEC_STRING_LEN) length = IEC_STRING_LEN;
        cursor[0] = length;
        if (v.forced) std::memcpy(cursor + 1, v.forced + 1, length);
        else cell_copy_bytes(cursor + 1, v.visible + 1, length);
        return static_cast<uint32_t>(length) + 1;
    }
    if (!v.forced) {
        cell_read(cursor, v.visible, v.size);
        return v.size;
    }
    // Fixed sizes copy as single moves, without a call.
    switch (v.size) {
    case 1: std::memcpy(cursor, v.forced, 1); break;
    case 2: std::memcpy(cursor, v.forced, 2); break;
    case 4: std::memcpy(cursor, v.forced, 4); break;
    case 8: std::memcpy(cursor, v.forced, 8); break;
    default: std::memcpy(cursor, v.forced, v.size);
    }
    return v.size;
}

// A forced output's write-back: n bytes of the value shown (the applied
// value, else the cell's forced copy) into the variable itself.
inline void debug_write_back(const DebugRowView &v, uint32_t n) {
    if (v.forced) cell_write(v.real, v.forced, n);
    else cell_copy(v.real, v.visible, n);
}

// The retained value of the row: the variable itself (for a pointer row not
// the forced copy), read whole by the retain store; with a forced output
// written back first.
inline void debug_retain_value(const DebugRowView &v) {
    if (!(v.flags & RETAINED_BIT)) return;
    const void *value = (v.real == v.visible && v.forced) ? v.forced : v.real;
    Retain(debug_state.retain_offset, v.size, value);
    debug_state.retain_offset += v.size;
}

// The per-row work of the two walks; cursor: the end of the sample so far.
inline __attribute__((always_inline)) void debug_row(const VarRow &row, size_t index, uint8_t *&cursor) {
    DebugRowView v;
    if (!debug_view_row(row, index, v)) return;
    if (v.flags & TRACED_BIT) {
        uint32_t n = debug_append(cursor, row.code, v);
        if (debug_forced_output(v.flags)) debug_write_back(v, n);
        cursor += n;
    }
    debug_retain_value(v);
}

inline __attribute__((always_inline)) void debug_retain_row(const VarRow &row, size_t index) {
    DebugRowView v;
    if (!debug_view_row(row, index, v)) return;
    if ((v.flags & TRACED_BIT) && debug_forced_output(v.flags)) debug_write_back(v, v.size);
    debug_retain_value(v);
}

// Asks for the first lines of the plan and of the sample at the start of
// the cycle, so that after a long sleep they arrive while the program runs
// instead of one by one in the walk.
constexpr size_t DEBUG_PREFETCH_BYTES = 1024;
MALVIK_CYCLE_CODE void debug_prefetch_plan(const VarTable &t) {
    size_t plan_bytes = debug_state.plan_count * sizeof(DebugPlanEntry);
    if (plan_bytes > DEBUG_PREFETCH_BYTES) plan_bytes = DEBUG_PREFETCH_BYTES;
    const auto *plan = reinterpret_cast<const char *>(t.debug.plan);
    for (size_t at = 0; at < plan_bytes; at += 64) __builtin_prefetch(plan + at, 0, 3);
    size_t sample_bytes = t.sample_bytes < DEBUG_PREFETCH_BYTES ? t.sample_bytes : DEBUG_PREFETCH_BYTES;
    for (size_t at = 0; at < sample_bytes; at += 64) __builtin_prefetch(t.sample + at, 1, 3);
}

// The walks of every cycle, over the plan.
MALVIK_CYCLE_CODE void debug_walk_sample(const VarTable &t) {
    const DebugPlanEntry *plan = t.debug.plan;
    uint8_t *cursor = t.sample;
    for (uint32_t k = 0; k < debug_state.plan_count; ++k) {
        const VarRow row{plan[k].cell, plan[k].code};
        debug_row(row, plan[k].index, cursor);
    }
    debug_store_cursor(cursor);
}

MALVIK_CYCLE_CODE void debug_walk_retain(const VarTable &t) {
    const DebugPlanEntry *plan = t.debug.plan;
    for (uint32_t k = 0; k < debug_state.plan_count; ++k) {
        const VarRow row{plan[k].cell, plan[k].code};
        debug_retain_row(row, plan[k].index);
    }
}

}  // namespace

void debug_cycles_begin() {
    debug_lock_forces();
    debug_state.cycles_running = true;
    debug_unlock_forces();
}

void debug_cycles_end() {
    debug_lock_forces();
    debug_state.cycles_running = false;
    // Forces the last cycles could not take over reach their cells now.
    const VarTable &t = vartable();
    if (t.rows == debug_state.bound_rows && t.count == debug_state.bound_count) {
        const VarTableDebugMemory &m = t.debug;
        for (uint32_t k = 0; k < debug_state.active_count; ++k) {
            uint32_t index = m.host_active[k];
            const VarRow *row = &t.rows[index];
            if (!(m.host_state[index] & DEBUG_POSTED)) continue;
            if (flags_load(vartable_flags_byte(row)) & FORCED_BIT)
                debug_write_forced(row, m.posted_values + m.value_offsets[index], vartable_value_size(row->code));
        }
    }
    debug_unlock_forces();
}

// ---- Per-row work ----

void DebugIterator(const VarRow *row) {
    if (!row) return;
    uint8_t *cursor = debug_load_cursor();
    debug_row(*row, debug_row_index(row), cursor);
    debug_store_cursor(cursor);
}

void RetainIterator(const VarRow *row) {
    if (row) debug_retain_row(*row, debug_row_index(row));
}

// Restored values go to the variable itself, never to a forced copy. The
// value is read into private memory first and written whole.
void RemindIterator(const VarRow *row) {
    void *real = nullptr;
    uint8_t flags = 0;
    vartable_unpack(row, &real, &flags);
    if (!(flags & RETAINED_BIT) || !real) return;
    uint32_t size = vartable_value_size(row->code);
    uint8_t value[VARTABLE_MAX_VALUE];
    cell_read(value, real, size);
    Remind(debug_state.retain_offset, size, value);
    cell_write(real, value, size);
    debug_state.retain_offset += size;
}

void ResetDebugVariablesIterator(const VarRow *row) {
    if (!row || vartable_kind(row->code) == CellKind::None) return;
    flags_clear(vartable_flags_byte(row), TRACED_BIT | FORCED_BIT);
}

// ---- Cycle hooks ----

void __init_debug() {
    const VarTable &t = vartable();
    debug_lock_forces();
    debug_bind(t);
    debug_unlock_forces();
    debug_store_cursor(t.sample);
    AtomicCompareExchange(&debug_state.buffer_state, SAMPLE_HELD, SAMPLE_FREE);
    debug_state.retain_offset = 0;
    InitRetain();
    if (CheckRetainBuffer())
        vartable_each([](const VarRow *row) { RemindIterator(row); });
    else
        LogMessage(1, debug_retain_invalid, sizeof debug_retain_invalid);
    debug_state.retain_offset = 0;
}

MALVIK_CYCLE_CODE void __publish_debug() {
    const VarTable &t = vartable();
    debug_begin_publication(t);
    debug_state.retain_offset = 0;
    InValidateRetainBuffer();
    if (!TryEnterDebugSection()) {
        debug_walk_retain(t);
    } else {
        if (AtomicCompareExchange(&debug_state.buffer_state, SAMPLE_FREE, SAMPLE_HELD) == SAMPLE_FREE) {
            debug_walk_sample(t);
            InitiateDebugTransfer();
        } else {
            // The host still holds the last sample: leave it untouched.
            debug_walk_retain(t);
        }
        LeaveDebugSection();
    }
    debug_end_publication();
    ValidateRetainBuffer();
}

void __retrieve_debug() {}

MALVIK_CYCLE_CODE void debug_prefetch_cycle() {
    debug_prefetch_plan(vartable());
}

void __cleanup_debug() {
    debug_store_cursor(vartable().sample);
    InitiateDebugTransfer();
    CleanupRetain();
}

// ---- Host calls ----

void RegisterDebugVariable(int32_t row_index, const void *forced_value) {
    uint32_t index = static_cast<uint32_t>(row_index);
    const VarRow *row = vartable_row(index);
    if (!row) return;
    if (vartable_kind(row->code) == CellKind::None) return;
    uint8_t *flags = vartable_flags_byte(row);
    uint32_t size = vartable_value_size(row->code);
    uint8_t value[VARTABLE_MAX_VALUE];
    if (forced_value) std::memcpy(value, forced_value, size);
    debug_lock_forces();
    const VarTable &t = vartable();
    debug_bind_if_changed(t);
    debug_list_row(t, index);
    if (forced_value) {
        std::memcpy(t.debug.posted_values + t.debug.value_offsets[index], value, size);
        t.debug.host_state[index] |= DEBUG_POSTED;
        debug_mark_pending(t, index);
        // The value before the bit: a cycle that sees the force finds the
        // value complete, for a pointer cell in its forced copy.
        debug_write_forced(row, value, size);
        flags_set(flags, TRACED_BIT | FORCED_BIT);
    } else {
        flags_set(flags, TRACED_BIT);
    }
    debug_unlock_forces();
}

// Lifts every trace and force: the flags of every row, the posted forces of
// the listed rows; the rows that stay retained stay listed.
void ResetDebugVariables() {
    debug_lock_forces();
    const VarTable &t = vartable();
    debug_bind_if_changed(t);
    vartable_each([](const VarRow *row) { ResetDebugVariablesIterator(row); });
    const VarTableDebugMemory &m = t.debug;
    uint32_t kept = 0;
    for (uint32_t k = 0; k < debug_state.active_count; ++k) {
        uint32_t index = m.host_active[k];
        if (m.host_state[index] & DEBUG_POSTED) {
            m.host_state[index] &= static_cast<uint8_t>(~DEBUG_POSTED);
            debug_mark_pending(t, index);
        }
        if (flags_load(vartable_flags_byte(&t.rows[index])) & (TRACED_BIT | RETAINED_BIT)) {
            m.host_active[kept++] = index;
        } else {
            m.host_state[index] &= static_cast<uint8_t>(~DEBUG_LISTED);
        }
    }
    if (kept != debug_state.active_count) debug_state.list_changed = true;
    debug_state.active_count = kept;
    debug_unlock_forces();
}

int GetDebugData(uint32_t *tick_out, uint32_t *size_out, void **buffer_out) {
    int r = WaitDebugData(tick_out);
    if (r != 0) return r;
    uint8_t *sample = vartable().sample;
    uint8_t *cursor = debug_load_cursor();  // null only before the first start
    if (size_out) *size_out = cursor ? static_cast<uint32_t>(cursor - sample) : 0;
    if (buffer_out) *buffer_out = sample;
    return 0;
}

int32_t FreeDebugData() { return AtomicCompareExchange(&debug_state.buffer_state, SAMPLE_HELD, SAMPLE_FREE); }
