// The one accessor over the variable table's rows (UnpackVar), the walk and
// the retained-size count; the table itself is the program's (src/app/). Used by the
// debugger and the retain store on the PLC thread, the starting thread and
// host threads; nothing here takes a lock.
#include <cstddef>
#include <cstring>

#include "iec.h"
#include "malvik.h"
#include "plc_vartable.h"

// ---- Module state ----
uint32_t retain_size = 0;  // exported; written by GetRetainSize at each start

// ---- Internal accessors ----

void vartable_walk(const VarRow *rows, size_t n, VarRowFn fn) {
    if (!rows || !fn) return;
    for (size_t i = 0; i < n; ++i)
        if (rows[i].code != VARTABLE_SKIP_CODE) fn(&rows[i]);
}

// ---- Exported ----

void *UnpackVar(const VarRow *row, void **real_out, uint8_t *flags_out) {
    return vartable_unpack(row, real_out, flags_out);
}

void __for_each_variable_do(VarRowFn fn) { vartable_walk(vartable_rows(), vartable_row_count(), fn); }

void GetRetainSizeIterator(const VarRow *row) {
    void *real = nullptr;
    uint8_t flags = 0;
    UnpackVar(row, &real, &flags);
    if (flags & RETAINED_BIT) retain_size += vartable_value_size(row->code);
}

uint32_t GetRetainSize() {
    retain_size = 0;
    __for_each_variable_do(GetRetainSizeIterator);
    return retain_size;
}
