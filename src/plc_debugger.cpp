// Debugger: the per-cycle debug sample, forced write-back and retain walks
// (PLC thread, __publish_debug), restore at start (__init_debug, starting
// thread), registration and reset of traces and forces, and the sample
// hand-over to the host (host threads).
#include <cstring>

#include "iec.h"
#include "malvik.h"
#include "plc_debugger.h"
#include "plc_vartable.h"

// ---- Module state ----
// One debug sample; the PLC thread fills it only after moving buffer_state
// from SAMPLE_FREE to SAMPLE_HELD, the host reads it after the signal.
uint8_t debug_buffer[VARTABLE_BUILD_VALUE_BYTES];

namespace {
constexpr int32_t SAMPLE_FREE = 0;
constexpr int32_t SAMPLE_HELD = 1;

uint8_t *sample_start = debug_buffer;   // debug_buffer, unless a test moved it
uint8_t *buffer_cursor = debug_buffer;  // end of the sample; atomic accesses
int32_t buffer_state = SAMPLE_FREE;     // changed only by compare-exchange
uint32_t retain_offset = 0;             // next retained value; PLC/start thread

constexpr char RETAIN_INVALID[] = "RETAIN memory invalid - defaults used";
static_assert(sizeof RETAIN_INVALID == 38);

// Values of forced cells are written by host threads while the PLC thread
// copies them: every copy of such a value is made of single-byte atomics.
void shared_copy(uint8_t *dst, const uint8_t *src, size_t n) {
    for (size_t i = 0; i < n; ++i)
        __atomic_store_n(dst + i, __atomic_load_n(src + i, __ATOMIC_RELAXED), __ATOMIC_RELAXED);
}

uint8_t *load_cursor() { return __atomic_load_n(&buffer_cursor, __ATOMIC_ACQUIRE); }
void store_cursor(uint8_t *p) { __atomic_store_n(&buffer_cursor, p, __ATOMIC_RELEASE); }

// Appends a traced value to the sample; returns the number of bytes taken.
// A STRING takes its length byte plus that many characters. A length byte
// above 126, which only a host write can produce, is clamped to 126 (and so
// written into the sample), so a sample never grows past the sum of the
// full value sizes and the host decodes the value it receives consistently.
uint32_t append_to_sample(uint32_t code, const uint8_t *visible, uint32_t size) {
    uint8_t *cursor = load_cursor();
    uint32_t n = size;
    if (vartable_is_string(code)) {
        uint8_t length = __atomic_load_n(visible, __ATOMIC_RELAXED);
        if (length > IEC_STRING_LEN) length = IEC_STRING_LEN;
        n = static_cast<uint32_t>(length) + 1;
        cursor[0] = length;
        shared_copy(cursor + 1, visible + 1, length);
    } else {
        shared_copy(cursor, visible, n);
    }
    store_cursor(cursor + n);
    return n;
}

bool forced_output(uint8_t flags) {
    return (flags & FORCED_BIT) && (flags & OUTPUT_BIT);
}

void retain_value(const VarRow *row, uint8_t flags, const void *real) {
    if (!(flags & RETAINED_BIT)) return;
    uint32_t size = vartable_value_size(row->code);
    Retain(retain_offset, size, real);
    retain_offset += size;
}

void walk(VarRowFn fn) { vartable_walk(vartable_rows(), vartable_row_count(), fn); }

}  // namespace

void debug_use_sample_buffer_for_test(uint8_t *buffer) {
    sample_start = buffer ? buffer : debug_buffer;
    store_cursor(sample_start);
}

// ---- Per-row work ----

void DebugIterator(const VarRow *row) {
    void *real = nullptr;
    uint8_t flags = 0;
    auto *visible = static_cast<uint8_t *>(UnpackVar(row, &real, &flags));
    if (!(flags & (TRACED_BIT | RETAINED_BIT)) || !visible || !real) return;
    if (flags & TRACED_BIT) {
        uint32_t n = append_to_sample(row->code, visible, vartable_value_size(row->code));
        if (forced_output(flags)) shared_copy(static_cast<uint8_t *>(real), visible, n);
    }
    retain_value(row, flags, real);
}

void RetainIterator(const VarRow *row) {
    void *real = nullptr;
    uint8_t flags = 0;
    auto *visible = static_cast<uint8_t *>(UnpackVar(row, &real, &flags));
    if (!(flags & (TRACED_BIT | RETAINED_BIT)) || !visible || !real) return;
    if ((flags & TRACED_BIT) && forced_output(flags))
        shared_copy(static_cast<uint8_t *>(real), visible, vartable_value_size(row->code));
    retain_value(row, flags, real);
}

// Restored values go to the variable itself, never to a forced copy.
void RemindIterator(const VarRow *row) {
    void *real = nullptr;
    uint8_t flags = 0;
    UnpackVar(row, &real, &flags);
    if (!(flags & RETAINED_BIT) || !real) return;
    uint32_t size = vartable_value_size(row->code);
    Remind(retain_offset, size, real);
    retain_offset += size;
}

void ResetDebugVariablesIterator(const VarRow *row) {
    if (!row || vartable_kind(row->code) == CellKind::None) return;
    flags_clear(vartable_flags_byte(row), TRACED_BIT | FORCED_BIT);
}

// ---- Cycle hooks ----

void __init_debug() {
    store_cursor(sample_start);
    AtomicCompareExchange(&buffer_state, SAMPLE_HELD, SAMPLE_FREE);
    retain_offset = 0;
    InitRetain();
    if (CheckRetainBuffer())
        walk(RemindIterator);
    else
        LogMessage(1, RETAIN_INVALID, sizeof RETAIN_INVALID);
    retain_offset = 0;
}

void __publish_debug() {
    retain_offset = 0;
    InValidateRetainBuffer();
    if (!TryEnterDebugSection()) {
        walk(RetainIterator);
    } else {
        if (AtomicCompareExchange(&buffer_state, SAMPLE_FREE, SAMPLE_HELD) == SAMPLE_FREE) {
            store_cursor(sample_start);
            walk(DebugIterator);
            InitiateDebugTransfer();
        } else {
            // The host still holds the last sample: leave it untouched.
            walk(RetainIterator);
        }
        LeaveDebugSection();
    }
    ValidateRetainBuffer();
}

void __retrieve_debug() {}

void __cleanup_debug() {
    store_cursor(sample_start);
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
    uint8_t bits = forced_value ? TRACED_BIT | FORCED_BIT : TRACED_BIT;
    if (!forced_value) {
        flags_set(flags, bits);
        return;
    }
    const auto *src = static_cast<const uint8_t *>(forced_value);
    uint32_t size = vartable_value_size(row->code);
    if (kind == CellKind::Plain) {
        // Force first, so the application stops writing, then the value.
        flags_set(flags, bits);
        shared_copy(vartable_real_value(row), src, size);
        return;
    }
    // Pointer cells: the forced copy is complete before it becomes visible.
    shared_copy(vartable_forced_copy(row), src, size);
    flags_set(flags, bits);
    uint8_t *real = vartable_real_value(row);
    if (kind == CellKind::OutputPointer && real) shared_copy(real, src, size);
}

void ResetDebugVariables() { walk(ResetDebugVariablesIterator); }

int GetDebugData(uint32_t *tick_out, uint32_t *size_out, void **buffer_out) {
    int r = WaitDebugData(tick_out);
    if (r != 0) return r;
    if (size_out) *size_out = static_cast<uint32_t>(load_cursor() - sample_start);
    if (buffer_out) *buffer_out = sample_start;
    return 0;
}

int32_t FreeDebugData() { return AtomicCompareExchange(&buffer_state, SAMPLE_HELD, SAMPLE_FREE); }
