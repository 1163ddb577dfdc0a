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

// ---- Module state ----
// One debug sample, the table's (debug_buffer, defined with the program's
// table); the PLC thread fills it only after moving buffer_state from
// SAMPLE_FREE to SAMPLE_HELD, the host reads it after the signal.
namespace {
constexpr int32_t SAMPLE_FREE = 0;
constexpr int32_t SAMPLE_HELD = 1;

uint8_t *buffer_cursor = nullptr;       // end of the sample; atomic accesses
int32_t buffer_state = SAMPLE_FREE;     // changed only by compare-exchange
uint32_t retain_offset = 0;             // next retained value; PLC/start thread

constexpr char RETAIN_INVALID[] = "RETAIN memory invalid - defaults used";
static_assert(sizeof RETAIN_INVALID == 38);

// ---- Forced values ----
// A host forces a cell from its own thread while the cycle runs. Its write
// into the cell can lose against an application store whose check of
// FORCED_BIT ran just before the bit was set; and a value written in more
// than one access could be read half old, half new. So every force is
// posted, whole, into the table's posted force slots (guarded by
// force_lock), and the PLC thread keeps its own copy of the posted values
// in the applied slots. At each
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
int32_t force_lock = 0;         // 1 while a thread works on the posted slots
uint32_t force_generation = 0;  // advanced with every change of the posted slots
uint32_t applied_generation = 0;
bool publication_locked = false;  // this publication holds force_lock
bool cycles_running = false;      // a PLC thread runs cycles; under force_lock

bool try_lock_forces() {
    int32_t idle = 0;
    return __atomic_compare_exchange_n(&force_lock, &idle, 1, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED);
}
// Host threads may wait; the PLC thread holds the lock only for one walk.
void lock_forces() {
    while (!try_lock_forces()) std::this_thread::yield();
}
void unlock_forces() { __atomic_store_n(&force_lock, 0, __ATOMIC_RELEASE); }
void posted_changed() {
    __atomic_store_n(&force_generation, __atomic_load_n(&force_generation, __ATOMIC_RELAXED) + 1, __ATOMIC_RELEASE);
}

constexpr size_t NO_SLOT = SIZE_MAX;

// Index of a row (and of its force slots) in the active table, NO_SLOT when
// it is not one of the table's rows.
size_t force_index(const VarRow *row) {
    const VarTable &t = vartable();
    auto at = reinterpret_cast<uintptr_t>(row);
    auto first = reinterpret_cast<uintptr_t>(t.rows);
    if (at < first) return NO_SLOT;
    size_t index = (at - first) / sizeof(VarRow);
    return index < t.count ? index : NO_SLOT;
}

// The row's applied force slot, null when it has none.
const ForceSlot *applied_slot(const VarRow *row) {
    size_t index = force_index(row);
    return index == NO_SLOT ? nullptr : &vartable().applied[index];
}

// Start of a publication: take over what hosts posted since the last one.
void begin_publication() {
    publication_locked = try_lock_forces();
    if (!publication_locked) return;
    uint32_t generation = __atomic_load_n(&force_generation, __ATOMIC_ACQUIRE);
    if (generation == applied_generation) return;
    const VarTable &t = vartable();
    for (size_t i = 0; i < t.count; ++i) {
        t.applied[i].valid = t.posted[i].valid;
        if (t.posted[i].valid) std::memcpy(t.applied[i].value, t.posted[i].value, FORCE_VALUE_BYTES);
    }
    applied_generation = generation;
}

void end_publication() {
    if (publication_locked) unlock_forces();
    publication_locked = false;
}

// Forgets every force value: at start (the application's initialisation
// has just written initial values over forced cells, and those stay) and
// at reset.
void forget_posted_forces() {
    const VarTable &t = vartable();
    for (size_t i = 0; i < t.count; ++i) t.posted[i].valid = 0;
    posted_changed();
}

// Writes a posted value into the row's cell: the value of a plain cell, the
// forced copy (and for an output, the variable) of a pointer cell. A value
// the application reads is left to the PLC thread while cycles run, unless
// one atomic access writes it.
void write_forced(const VarRow *row, const uint8_t *value, uint32_t size) {
    CellKind kind = vartable_kind(row->code);
    uint8_t *real = vartable_real_value(row);
    if (kind != CellKind::Plain) cell_write(vartable_forced_copy(row), value, size);
    if (kind == CellKind::Pointer || !real) return;
    if (!cycles_running || cell_single_access(real, size)) cell_write(real, value, size);
}

uint8_t *load_cursor() { return __atomic_load_n(&buffer_cursor, __ATOMIC_ACQUIRE); }
void store_cursor(uint8_t *p) { __atomic_store_n(&buffer_cursor, p, __ATOMIC_RELEASE); }

// Appends a traced value to the sample; returns the number of bytes taken.
// A STRING takes its length byte plus that many characters. A length byte
// above 126, which only a host write can produce, is clamped to 126 (and so
// written into the sample), so a sample never grows past the sum of the
// full value sizes and the host decodes the value it receives consistently.
uint32_t append_to_sample(uint32_t code, const uint8_t *value, uint32_t size) {
    uint8_t *cursor = load_cursor();
    uint32_t n = size;
    if (vartable_is_string(code)) {
        uint8_t length = value[0];
        if (length > IEC_STRING_LEN) length = IEC_STRING_LEN;
        n = static_cast<uint32_t>(length) + 1;
        cursor[0] = length;
        std::memcpy(cursor + 1, value + 1, length);
    } else {
        // Fixed sizes copy as single moves, without a call.
        switch (n) {
        case 1: std::memcpy(cursor, value, 1); break;
        case 2: std::memcpy(cursor, value, 2); break;
        case 4: std::memcpy(cursor, value, 4); break;
        case 8: std::memcpy(cursor, value, 8); break;
        default: std::memcpy(cursor, value, n);
        }
    }
    store_cursor(cursor + n);
    return n;
}

bool forced_output(uint8_t flags) {
    return (flags & FORCED_BIT) && (flags & OUTPUT_BIT);
}

// One row as the walks see it: the value shown to the host, read whole into
// private memory. For a forced row with a posted value that is the PLC
// thread's own copy, which is first written into the cell again (the cell's
// value, or a pointer cell's forced copy) when this publication holds the
// lock, so no host write of the same cell runs meanwhile.
struct RowView {
    uint8_t flags = 0;
    uint32_t size = 0;
    uint8_t *visible = nullptr;
    uint8_t *real = nullptr;
    const uint8_t *shown = nullptr;
    uint8_t copy[FORCE_VALUE_BYTES];
};

// applied: the row's applied force slot, null for none.
inline __attribute__((always_inline)) bool view_row(const VarRow *row, const ForceSlot *applied, RowView &v) {
    void *real = nullptr;
    v.visible = static_cast<uint8_t *>(vartable_unpack(row, &real, &v.flags));
    v.real = static_cast<uint8_t *>(real);
    if (!(v.flags & (TRACED_BIT | RETAINED_BIT)) || !v.visible || !v.real) return false;
    v.size = vartable_value_size(row->code);
    if ((v.flags & FORCED_BIT) && applied && applied->valid) {
        v.shown = applied->value;
        if (publication_locked) cell_write(v.visible, v.shown, v.size);
    } else {
        cell_read(v.copy, v.visible, v.size);
        v.shown = v.copy;
    }
    return true;
}

// The retained value of the row: the variable itself (for a pointer row not
// the forced copy), read whole; with a forced output written back first.
void retain_value(RowView &v) {
    if (!(v.flags & RETAINED_BIT)) return;
    const uint8_t *value = v.shown;
    if (v.real != v.visible) {
        cell_read(v.copy, v.real, v.size);
        value = v.copy;
    }
    Retain(retain_offset, v.size, value);
    retain_offset += v.size;
}

// The walk of every cycle, with the per-row function inlined into it.
template <VarRowFn fn>
void walk() {
    vartable_each([](const VarRow *row) { fn(row); });
}

// The same for the per-row work of each cycle, which also gets the row's
// applied force slot from the walk instead of looking it up.
using IndexedRowFn = void (*)(const VarRow *, const ForceSlot *);
template <IndexedRowFn fn>
void walk_indexed() {
    const VarTable &t = vartable();
    for (size_t i = 0; i < t.count; ++i)
        if (t.rows[i].code != VARTABLE_SKIP_CODE) fn(&t.rows[i], &t.applied[i]);
}

}  // namespace

void debug_cycles_begin() {
    lock_forces();
    cycles_running = true;
    unlock_forces();
}

void debug_cycles_end() {
    lock_forces();
    cycles_running = false;
    // Forces the last cycles could not take over reach their cells now.
    const VarTable &t = vartable();
    for (size_t i = 0; i < t.count; ++i) {
        const VarRow *row = &t.rows[i];
        if (!t.posted[i].valid || vartable_kind(row->code) == CellKind::None) continue;
        if (flags_load(vartable_flags_byte(row)) & FORCED_BIT)
            write_forced(row, t.posted[i].value, vartable_value_size(row->code));
    }
    unlock_forces();
}

// ---- Per-row work ----

namespace {
inline __attribute__((always_inline)) void debug_row(const VarRow *row, const ForceSlot *applied) {
    RowView v;
    if (!view_row(row, applied, v)) return;
    if (v.flags & TRACED_BIT) {
        uint32_t n = append_to_sample(row->code, v.shown, v.size);
        if (forced_output(v.flags)) cell_write(v.real, v.shown, n);
    }
    retain_value(v);
}

inline __attribute__((always_inline)) void retain_row(const VarRow *row, const ForceSlot *applied) {
    RowView v;
    if (!view_row(row, applied, v)) return;
    if ((v.flags & TRACED_BIT) && forced_output(v.flags)) cell_write(v.real, v.shown, v.size);
    retain_value(v);
}
}  // namespace

void DebugIterator(const VarRow *row) { debug_row(row, applied_slot(row)); }

void RetainIterator(const VarRow *row) { retain_row(row, applied_slot(row)); }

// Restored values go to the variable itself, never to a forced copy. The
// value is read into private memory first and written whole.
void RemindIterator(const VarRow *row) {
    void *real = nullptr;
    uint8_t flags = 0;
    vartable_unpack(row, &real, &flags);
    if (!(flags & RETAINED_BIT) || !real) return;
    uint32_t size = vartable_value_size(row->code);
    uint8_t value[FORCE_VALUE_BYTES];
    cell_read(value, real, size);
    Remind(retain_offset, size, value);
    cell_write(real, value, size);
    retain_offset += size;
}

void ResetDebugVariablesIterator(const VarRow *row) {
    if (!row || vartable_kind(row->code) == CellKind::None) return;
    flags_clear(vartable_flags_byte(row), TRACED_BIT | FORCED_BIT);
}

// ---- Cycle hooks ----

void __init_debug() {
    lock_forces();
    forget_posted_forces();
    unlock_forces();
    const VarTable &t = vartable();
    for (size_t i = 0; i < t.count; ++i) t.applied[i].valid = 0;
    store_cursor(t.sample);
    AtomicCompareExchange(&buffer_state, SAMPLE_HELD, SAMPLE_FREE);
    retain_offset = 0;
    InitRetain();
    if (CheckRetainBuffer())
        walk<RemindIterator>();
    else
        LogMessage(1, RETAIN_INVALID, sizeof RETAIN_INVALID);
    retain_offset = 0;
}

void __publish_debug() {
    begin_publication();
    retain_offset = 0;
    InValidateRetainBuffer();
    if (!TryEnterDebugSection()) {
        walk_indexed<retain_row>();
    } else {
        if (AtomicCompareExchange(&buffer_state, SAMPLE_FREE, SAMPLE_HELD) == SAMPLE_FREE) {
            store_cursor(vartable().sample);
            walk_indexed<debug_row>();
            InitiateDebugTransfer();
        } else {
            // The host still holds the last sample: leave it untouched.
            walk_indexed<retain_row>();
        }
        LeaveDebugSection();
    }
    end_publication();
    ValidateRetainBuffer();
}

void __retrieve_debug() {}

void __cleanup_debug() {
    store_cursor(vartable().sample);
    InitiateDebugTransfer();
    CleanupRetain();
}

// ---- Host calls ----

void RegisterDebugVariable(int32_t row_index, const void *forced_value) {
    const VarRow *row = vartable_row(static_cast<uint32_t>(row_index));
    if (!row) return;
    CellKind kind = vartable_kind(row->code);
    if (kind == CellKind::None) return;
    uint8_t *flags = vartable_flags_byte(row);
    if (!forced_value) {
        flags_set(flags, TRACED_BIT);
        return;
    }
    uint32_t size = vartable_value_size(row->code);
    uint8_t value[FORCE_VALUE_BYTES];
    std::memcpy(value, forced_value, size);
    lock_forces();
    size_t index = force_index(row);
    if (index != NO_SLOT) {
        std::memcpy(vartable().posted[index].value, value, size);
        vartable().posted[index].valid = 1;
        posted_changed();
    }
    // The value before the bit: a cycle that sees the force finds the value
    // complete, for a pointer cell in its forced copy.
    write_forced(row, value, size);
    flags_set(flags, TRACED_BIT | FORCED_BIT);
    unlock_forces();
}

void ResetDebugVariables() {
    lock_forces();
    walk<ResetDebugVariablesIterator>();
    forget_posted_forces();
    unlock_forces();
}

int GetDebugData(uint32_t *tick_out, uint32_t *size_out, void **buffer_out) {
    int r = WaitDebugData(tick_out);
    if (r != 0) return r;
    uint8_t *sample = vartable().sample;
    uint8_t *cursor = load_cursor();  // null only before the first start
    if (size_out) *size_out = cursor ? static_cast<uint32_t>(cursor - sample) : 0;
    if (buffer_out) *buffer_out = sample;
    return 0;
}

int32_t FreeDebugData() { return AtomicCompareExchange(&buffer_state, SAMPLE_HELD, SAMPLE_FREE); }
