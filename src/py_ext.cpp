// Python bridge: the request slot ring and state word shared by the PLC
// thread (cycle hooks and __PythonEvalFB, called from the Python blocks'
// bodies) and the host's Python thread (PythonIterator). Start and stop call
// __init_py_ext and __cleanup_py_ext on the host thread that runs them.
#include <cstring>

#include "iec.h"
#include "malvik.h"
#include "stdlib/std_fbs.h"
#include "plc_hot.h"

// ---- Module state ----
// EvalFBs, both indexes and the hand-out buffer are guarded by python_sem;
// PythonState is one word read and written atomically.
namespace {
constexpr int EVAL_SLOTS = 1;  // one slot in this build

constexpr int32_t BRIDGE_LOCKED = 1;  // this cycle holds python_sem
constexpr int32_t BRIDGE_WAKE = 2;    // wake the Python thread at cycle end
constexpr int32_t BRIDGE_CLOSED = 4;  // stopping: hand out nothing more

PYTHON_EVAL *EvalFBs[EVAL_SLOTS] = {};
int Current_PLC_EvalFB = 0;
int Current_Python_EvalFB = 0;
int32_t PythonState MALVIK_CYCLE_DATA = 0;
// The text handed out by the last PythonIterator, always zero-terminated.
// A request of 126 characters fills EXCHANGE's chars to the last byte and a
// forced EXCHANGE must not be written, so the terminator cannot always go
// into the record; this copy is written only by PythonIterator, so it stays
// with the Python thread until its next call.
char handout[IEC_STRING_LEN + 1] = {};

int32_t load_state() { return __atomic_load_n(&PythonState, __ATOMIC_ACQUIRE); }
void store_state(int32_t s) { __atomic_store_n(&PythonState, s, __ATOMIC_RELEASE); }

int next_slot(int index) { return index + 1 >= EVAL_SLOTS ? 0 : index + 1; }

// The length byte of a STRING cell, read and written on its own.
uint8_t cell_nchars(const STRING_CELL &x) {
    uint8_t n;
    cell_read(&n, &x.value.nchars, 1);
    return n;
}
// Guarded write of the length byte alone (the rest of the STRING stays).
void set_nchars(STRING_CELL &x, int len) {
    uint8_t n = static_cast<uint8_t>(len);
    if (!iec_forced(x.flags)) cell_write(&x.value.nchars, &n, 1);
}

int clamp_len(uint8_t nchars) { return nchars > IEC_STRING_LEN ? IEC_STRING_LEN : nchars; }

// Length of a zero-terminated text, counted no further than 126.
int bounded_len(const char *s) {
    int n = 0;
    while (n < IEC_STRING_LEN && s[n] != '\0') ++n;
    return n;
}

// Stores the Python side's answer into EXCHANGE. The copy into chars is
// made even when EXCHANGE is forced: the answer travels through the cell.
void store_answer(PYTHON_EVAL *fb, const char *answer) {
    STRING_CELL &x = fb->EXCHANGE;
    if (!answer) {
        // The empty answer; chars keeps whatever it held.
        set_nchars(x, 0);
        return;
    }
    int len = bounded_len(answer);
    set_nchars(x, len);
    int n = clamp_len(cell_nchars(x));
    char text[IEC_STRING_LEN] = {};
    std::memcpy(text, answer, static_cast<size_t>(len < n ? len : n));
    cell_copy_bytes(x.value.chars, text, static_cast<size_t>(n));
}

// Hands out fb's request: the record's text gets its terminator where there
// is room for one and EXCHANGE is not forced; the host always receives the
// zero-terminated copy in handout.
const char *hand_out(PYTHON_EVAL *fb) {
    STRING_CELL &x = fb->EXCHANGE;
    int n = clamp_len(cell_nchars(x));
    if (!iec_forced(x.flags) && n < IEC_STRING_LEN) cell_write(&x.value.chars[n], "", 1);
    cell_copy_bytes(handout, x.value.chars, static_cast<size_t>(n));
    handout[n] = '\0';
    return handout;
}

// The slot at Current_PLC_EvalFB may be queued into by fb. A slot still
// holding another instance's outstanding request is not overwritten (that
// instance would wait for its answer forever); fb stays latched and queues
// in a later cycle once the slot is free.
bool slot_free_for(const PYTHON_EVAL *fb) {
    const PYTHON_EVAL *held = EvalFBs[Current_PLC_EvalFB];
    return held == nullptr || held == fb;
}

// Turns at the slot. Instances that found it taken wait in this line, in the
// order in which they first wanted it, and a freed slot goes to the first of
// them: so the instance that runs first in the cycle, or a PYTHON_POLL that
// queues anew in the very call that delivers, cannot keep it for itself, and
// every instance gets its turn within as many turns as there are instances
// ahead of it. An instance that stopped asking (disabled, or no longer run)
// for a whole locked cycle leaves the line. Touched by the PLC thread only,
// in cycles that hold python_sem, and reset by __init_py_ext.
constexpr int LINE_MAX = 32;
struct InLine {
    const PYTHON_EVAL *fb;
    uint32_t asked;  // locked_cycles when it last asked for the slot
};
InLine line[LINE_MAX];
int line_length = 0;
uint32_t locked_cycles MALVIK_CYCLE_DATA = 0;  // cycles that held python_sem, this one included

int line_find(const PYTHON_EVAL *fb) {
    for (int i = 0; i < line_length; ++i)
        if (line[i].fb == fb) return i;
    return -1;
}

void line_remove(int at) {
    for (int i = at + 1; i < line_length; ++i) line[i - 1] = line[i];
    --line_length;
}

void line_drop_gone() {
    for (int i = 0; i < line_length;)
        if (locked_cycles - line[i].asked > 1)
            line_remove(i);
        else
            ++i;
}

// fb has a latched request and no outstanding one: true when it may queue
// now, else it waits in line.
bool take_turn(const PYTHON_EVAL *fb) {
    line_drop_gone();
    int at = line_find(fb);
    if (slot_free_for(fb) && (line_length == 0 || at == 0)) {
        if (at == 0) line_remove(0);
        return true;
    }
    if (at >= 0)
        line[at].asked = locked_cycles;
    else if (line_length < LINE_MAX)
        line[line_length++] = {fb, locked_cycles};
    return false;
}
}  // namespace

int __init_py_ext(int, char **) {
    // Runs before the PLC thread exists; the lock keeps a Python thread the
    // host already runs from seeing the state half reset. Before the
    // semaphores exist the lock fails and the release does nothing.
    int locked = LockPython() == 0;
    for (PYTHON_EVAL *&slot : EvalFBs) slot = nullptr;
    Current_PLC_EvalFB = 0;
    Current_Python_EvalFB = 0;
    line_length = 0;
    locked_cycles = 0;
    store_state(0);
    if (locked) UnLockPython();
    return 0;
}

MALVIK_CYCLE_CODE int __retrieve_py_ext() {
    int32_t s = TryLockPython() ? BRIDGE_LOCKED : 0;
    if (s) ++locked_cycles;
    store_state(s);
    return s;
}

MALVIK_CYCLE_CODE void __publish_py_ext() {
    int32_t s = load_state();
    if (!(s & BRIDGE_LOCKED)) return;
    // Wake before release: the woken thread then waits in LockPython until
    // this cycle is done with the exchange.
    if (s & BRIDGE_WAKE) UnBlockPythonCommands();
    UnLockPython();
}

void __cleanup_py_ext() {
    store_state(BRIDGE_CLOSED);
    UnBlockPythonCommands();
}

void __PythonEvalFB(int level_triggered, PYTHON_EVAL *fb) {
    if (!iec_get(fb->TRIGGER)) IEC_SET(fb->READY, 0);
    if (iec_get(fb->TRIGGER) && (!iec_get(fb->TRIGGER_PREV) || level_triggered) && !iec_get(fb->LATCHED)) {
        IEC_SET(fb->LATCHED, 1);
        IEC_SET(fb->PENDING, iec_get(fb->SCRIPT));
    }
    IEC_SET(fb->TRIGGER_PREV, iec_bool(iec_get(fb->TRIGGER)));
    if (!(load_state() & BRIDGE_LOCKED)) return;

    if (iec_get(fb->PHASE) == PHASE_ANSWERED) {
        IEC_SET(fb->ANSWER, iec_get(fb->EXCHANGE));
        IEC_SET(fb->READY, 1);
        IEC_SET(fb->PHASE, PHASE_IDLE);
        if (!level_triggered) IEC_SET(fb->LATCHED, 0);
    } else if (level_triggered) {
        IEC_SET(fb->READY, 0);
    }

    if (iec_get(fb->LATCHED) == 1 && iec_get(fb->PHASE) == PHASE_IDLE && take_turn(fb)) {
        EvalFBs[Current_PLC_EvalFB] = fb;
        IEC_SET(fb->EXCHANGE, iec_get(fb->PENDING));
        if (level_triggered)
            IEC_SET(fb->LATCHED, 0);
        else
            IEC_SET(fb->READY, 0);
        IEC_SET(fb->PHASE, PHASE_QUEUED);
        __atomic_fetch_or(&PythonState, BRIDGE_WAKE, __ATOMIC_ACQ_REL);
        Current_PLC_EvalFB = next_slot(Current_PLC_EvalFB);
    }
}

const char *PythonIterator(const char *answer, void **instance_out) {
    if (load_state() & BRIDGE_CLOSED) return nullptr;
    // A failed lock means the semaphores are not there (before a start, or
    // closed by a stop): nothing is held and nothing is handed out.
    if (LockPython() != 0) return nullptr;
    PYTHON_EVAL *fb = EvalFBs[Current_Python_EvalFB];
    if (fb && iec_get(fb->PHASE) == PHASE_RUNNING) {
        store_answer(fb, answer);
        EvalFBs[Current_Python_EvalFB] = nullptr;
        IEC_SET(fb->PHASE, PHASE_ANSWERED);
        Current_Python_EvalFB = next_slot(Current_Python_EvalFB);
        fb = EvalFBs[Current_Python_EvalFB];
    }
    while (!fb || iec_get(fb->PHASE) != PHASE_QUEUED) {
        UnLockPython();
        if (WaitPythonCommands() != 0) return nullptr;
        if (load_state() & BRIDGE_CLOSED) return nullptr;
        if (LockPython() != 0) return nullptr;
        fb = EvalFBs[Current_Python_EvalFB];
    }
    IEC_SET(fb->PHASE, PHASE_RUNNING);
    const char *text = hand_out(fb);
    if (instance_out) *instance_out = fb;  // a host may pass null: nothing stored
    UnLockPython();
    return text;
}
