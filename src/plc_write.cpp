// One-time writes of variables (malvik_write_variables): host threads stage
// a batch of whole values, and the PLC thread copies the batch into the
// variables at the start of its next cycle (plc_write_apply, from __run),
// before the program runs.
//
// Why it is sound: host threads stage under write_hosts, one at a time, and
// only while write_state is 0; they fill the batch and then store 1
// (release). The PLC thread reads write_state (acquire) once per cycle, and
// only when it is 1 does it read the batch, write the cells and store 0
// (release), after which a host may fill the batch again. So the batch
// belongs to exactly one side at a time, the PLC thread never waits, and
// cells are written only by the PLC thread, between program runs.
#include <cstring>
#include <mutex>

#include "cell_access.h"
#include "malvik.h"
#include "plc_vartable.h"
#include "plc_write.h"
#include "plc_hot.h"

namespace {

struct StagedWrite {
    uint32_t row;
    uint32_t offset;  // into write_bytes
    uint32_t size;
};

// ---- Module state ----
std::mutex write_hosts;     // host threads that stage, among themselves
int32_t write_state MALVIK_CYCLE_DATA = 0;  // 1: a staged batch waits for the PLC thread
uint32_t write_count = 0;   // rows of the staged batch
StagedWrite write_rows[MALVIK_WRITE_MAX_ROWS];
uint8_t write_bytes[MALVIK_WRITE_MAX_BYTES];

// The row's value size when a value may be written to it, else 0.
uint32_t write_size_of(int32_t index, const void *value) {
    const VarTable &t = vartable();
    if (index < 0 || static_cast<size_t>(index) >= t.count || !value) return 0;
    uint32_t code = t.rows[index].code;
    if (code >= VARTABLE_CODES) return 0;
    // A STRING's length byte stays within its 126 characters.
    if (vartable_is_string(code) && *static_cast<const uint8_t *>(value) > 126) return 0;
    return vartable_value_size(code);
}

}  // namespace

int malvik_write_variables(const int32_t *rows, const void *const *values, uint32_t count) {
    if (count == 0) return 1;
    if (!rows || !values || count > MALVIK_WRITE_MAX_ROWS) return -1;
    std::lock_guard<std::mutex> guard(write_hosts);
    if (__atomic_load_n(&write_state, __ATOMIC_ACQUIRE) != 0) return 0;
    uint32_t used = 0;
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t size = write_size_of(rows[i], values[i]);
        if (size == 0 || size > MALVIK_WRITE_MAX_BYTES - used) return -1;
        std::memcpy(write_bytes + used, values[i], size);
        write_rows[i] = {static_cast<uint32_t>(rows[i]), used, size};
        used += size;
    }
    write_count = count;
    __atomic_store_n(&write_state, 1, __ATOMIC_RELEASE);
    return 1;
}

int malvik_write_pending() { return __atomic_load_n(&write_state, __ATOMIC_ACQUIRE); }

MALVIK_CYCLE_CODE void plc_write_apply() {
    if (__atomic_load_n(&write_state, __ATOMIC_ACQUIRE) == 0) return;
    const VarTable &t = vartable();
    for (uint32_t i = 0; i < write_count; ++i) {
        const StagedWrite &w = write_rows[i];
        const VarRow *row = &t.rows[w.row];
        // A forced row keeps its force; the write goes to the variable
        // itself, never to a forced copy.
        if (flags_load(vartable_flags_byte(row)) & MALVIK_FORCED_BIT) continue;
        cell_write(vartable_real_value(row), write_bytes + w.offset, w.size);
    }
    __atomic_store_n(&write_state, 0, __ATOMIC_RELEASE);
}
