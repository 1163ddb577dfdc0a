// The function blocks of std_fbs.def as the runtime and generated programs
// use them: one record per block (its members are cells, in the order of
// the list) and, per block B, B_init__(instance, retain) and
// B_body__(instance) under the conventions of every program and block:
//
// - init writes every cell's initial value whatever its flags, adds
//   RETAINED_BIT when retain is TRUE or the cell is declared retained, and
//   clears no flag; a nested instance gets the same retain argument;
// - body runs one cycle of the block; with EN FALSE it only sets ENO FALSE;
//   every assignment skips a forced cell.
//
// The standard blocks' functions are not exported (the library's symbol
// visibility hides them); the library blocks' are, declared in malvik.h.
#pragma once

#include <cstdint>

#include "iec.h"
#include "malvik.h"

// ---- Records ----

#define MALVIK_FB(block, kind) struct block {
#define MALVIK_FB_VAR(block, member, type, direction, retain, initial) type##_CELL member;
#define MALVIK_FB_INSTANCE(block, member, type) type member;
#define MALVIK_FB_END(block) \
    }                        \
    ;
#define MALVIK_FB_ALIAS(block, record) using block = record;
#include "stdlib/std_fbs.def"

// ---- Functions of the standard blocks ----

#define MALVIK_FB(block, kind) MALVIK_FB_DECLARE_##kind(block)
#define MALVIK_FB_DECLARE_standard(block)               \
    extern "C" void block##_init__(block *p, uint8_t retain); \
    extern "C" void block##_body__(block *p);
#define MALVIK_FB_DECLARE_library(block)
#include "stdlib/std_fbs.def"
#undef MALVIK_FB_DECLARE_standard
#undef MALVIK_FB_DECLARE_library

// The enable rule at the start of every block's body: with EN FALSE it sets
// ENO FALSE and the body does nothing else; with EN TRUE it sets ENO TRUE.
template <typename B>
inline bool iec_fb_enabled(B *p) {
    if (!iec_get(p->EN)) {
        IEC_SET(p->ENO, 0);
        return false;
    }
    IEC_SET(p->ENO, 1);
    return true;
}

// TIMER_MODE of TP, TON and TOF.
constexpr IEC_SINT TIMER_IDLE = 0;
constexpr IEC_SINT TIMER_RUNNING = 1;
constexpr IEC_SINT TIMER_EXPIRED = 2;

// PHASE of PYTHON_EVAL and PYTHON_POLL: where a request stands between the
// block and the host's Python side.
constexpr IEC_DINT PHASE_IDLE = 0;
constexpr IEC_DINT PHASE_QUEUED = 1;
constexpr IEC_DINT PHASE_RUNNING = 2;
constexpr IEC_DINT PHASE_ANSWERED = 3;
