/* Malvik soft-PLC runtime: the library's exported interface.
 *
 * A host process loads libmalvik.so / malvik.dll, sets PLC_ID, calls
 * startPLC, then traces and forces variables, collects samples, reads the
 * log, serves Python requests and may phase-lock the cycle, each from a
 * thread of its own, and finally calls stopPLC. Every function and datum
 * declared here is exported under exactly this name with C linkage; hosts
 * may link the library or resolve the names at run time (dlsym /
 * GetProcAddress).
 *
 * First comes the host interface, in the order a host uses it. Then, set
 * apart, what the library also exports for its own modules (cycle hooks,
 * the application, the retain store's steps): those are not for hosts.
 * Last, the library's own extensions for hosts, all named malvik_.
 *
 * Valid C89 to C17 and C++. Only fixed-width C types and opaque handles
 * appear here; no platform header is needed to use it. */
#ifndef MALVIK_H
#define MALVIK_H

#include <stdint.h>
#include <stdio.h>

#include "malvik_version.h"

#if defined(MALVIK_STATIC)
#define MALVIK_API
#elif defined(_WIN32)
#if defined(MALVIK_BUILDING)
#define MALVIK_API __declspec(dllexport)
#else
#define MALVIK_API __declspec(dllimport)
#endif
#else
#if defined(MALVIK_BUILDING)
#define MALVIK_API __attribute__((visibility("default")))
#else
#define MALVIK_API
#endif
#endif

/* The cycle time stamp is published as one aligned 64-bit word. */
#if defined(__GNUC__)
#define MALVIK_ALIGNED8 __attribute__((aligned(8)))
#else
#define MALVIK_ALIGNED8
#endif

/* Helpers defined in this header, in every C and C++ dialect. */
#if defined(__cplusplus) || (defined(__STDC_VERSION__) && __STDC_VERSION__ >= 199901L)
#define MALVIK_INLINE static inline
#elif defined(__GNUC__)
#define MALVIK_INLINE static __inline__
#else
#define MALVIK_INLINE static
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ======================================================================
 * The host interface
 * ====================================================================== */

/* ---- Types and constants ---------------------------------------------- */

/* Time stamp or duration: wall-clock time stamps have 1 ms resolution. */
typedef struct TimeSpec {
    int32_t tv_sec;
    int32_t tv_nsec;
} TimeSpec;

/* Cell flag bits (OUTPUT_BIT is only ever reported, never stored). */
#define MALVIK_TRACED_BIT 0x01u
#define MALVIK_FORCED_BIT 0x02u
#define MALVIK_RETAINED_BIT 0x04u
#define MALVIK_OUTPUT_BIT 0x08u

/* Type codes of the variable table, as malvik-vars.txt lists them per row.
 * A code is group * 20 + base: group 0 is a plain cell, 1 a pointer cell,
 * 2 an output pointer cell; the value size depends on the base alone.
 *
 * One base per elementary IEC type (every value little-endian):
 *
 *   base  type            size  value in memory
 *    0    REAL               4  IEEE 754 binary32
 *    1    LREAL              8  IEEE 754 binary64
 *    2    SINT               1  signed two's complement
 *    3    INT                2  signed
 *    4    DINT               4  signed
 *    5    LINT               8  signed
 *    6    USINT              1  unsigned
 *    7    WORD               2  16 bits
 *    8    UDINT              4  unsigned
 *    9    ULINT              8  unsigned
 *   10    TIME               8  a TimeSpec: seconds, then nanoseconds, both
 *                               with the sign of the duration
 *   11    BYTE               1  8 bits
 *   12    UINT               2  unsigned (listed as WORD, see below)
 *   13    DWORD              4  32 bits
 *   14    LWORD              8  64 bits
 *   15    BOOL               1  0 or 1 (any non-zero byte reads as TRUE)
 *   16    STRING           127  length byte (0..126), then 126 bytes of text;
 *                               a STRING[n] is the same cell, n <= 126
 *   17    DATE               8  signed 64-bit nanoseconds since
 *                               1970-01-01 00:00:00, a whole day
 *   18    TIME_OF_DAY        8  signed 64-bit nanoseconds since midnight,
 *                               0 to 24 h less 1 ns
 *   19    DATE_AND_TIME      8  signed 64-bit nanoseconds since
 *                               1970-01-01 00:00:00
 *
 * DATE, TIME_OF_DAY and DATE_AND_TIME count in the proleptic Gregorian
 * calendar without time zone or leap seconds (years 1678 to 2261): 64 bits
 * rather than a TimeSpec, whose 32-bit seconds end in 2038.
 *
 * History: code 12 is the 16-bit value the first application used for its
 * VALUE_IN and VALUE_OUT rows, named MALVIK_TYPE_WORD and listed as WORD in
 * malvik-vars.txt. It is UINT; both names stay as they are, so older lists
 * and hosts keep reading, and the variable list keeps calling base 12 WORD
 * (a host takes a value's meaning from the code, not the name). */
enum MalvikTypeCode {
    MALVIK_TYPE_SINT = 2,            /* 8-bit integer, 1 byte */
    MALVIK_TYPE_TIME = 10,           /* a TimeSpec, 8 bytes */
    MALVIK_TYPE_WORD = 12,           /* 16-bit value, 2 bytes (base 12, UINT) */
    MALVIK_TYPE_BOOL = 15,           /* 1 byte, 0 or 1 */
    MALVIK_TYPE_STRING = 16,         /* length byte + 126 bytes of text, 127 bytes */
    MALVIK_TYPE_BASES = 20,          /* bases per group */
    MALVIK_TYPE_POINTER = 20,        /* added to a base: pointer cell */
    MALVIK_TYPE_OUTPUT_POINTER = 40, /* added to a base: output pointer cell */
    MALVIK_TYPE_CODES = 60,          /* codes 0..59 describe cells */
    MALVIK_TYPE_SKIPPED = 60,        /* marks a row that every walk skips */

    /* One name per base, in the order of the table above. */
    MALVIK_TYPE_BASE_REAL = 0,
    MALVIK_TYPE_BASE_LREAL = 1,
    MALVIK_TYPE_BASE_SINT = 2,
    MALVIK_TYPE_BASE_INT = 3,
    MALVIK_TYPE_BASE_DINT = 4,
    MALVIK_TYPE_BASE_LINT = 5,
    MALVIK_TYPE_BASE_USINT = 6,
    MALVIK_TYPE_BASE_WORD = 7,
    MALVIK_TYPE_BASE_UDINT = 8,
    MALVIK_TYPE_BASE_ULINT = 9,
    MALVIK_TYPE_BASE_TIME = 10,
    MALVIK_TYPE_BASE_BYTE = 11,
    MALVIK_TYPE_BASE_UINT = 12,
    MALVIK_TYPE_BASE_DWORD = 13,
    MALVIK_TYPE_BASE_LWORD = 14,
    MALVIK_TYPE_BASE_BOOL = 15,
    MALVIK_TYPE_BASE_STRING = 16,
    MALVIK_TYPE_BASE_DATE = 17,
    MALVIK_TYPE_BASE_TIME_OF_DAY = 18,
    MALVIK_TYPE_BASE_DATE_AND_TIME = 19
};

/* Value size in bytes of each base 0..19, in order: the one list the
 * library, the variable list and hosts take the sizes from. */
#define MALVIK_TYPE_BASE_SIZES {4, 8, 1, 2, 4, 8, 1, 2, 4, 8, 8, 1, 2, 4, 8, 1, 127, 8, 8, 8}

/* Name of each base 0..19 in the type_name column of malvik-vars.txt: the
 * IEC type, but WORD for base 12 (see History above). */
#define MALVIK_TYPE_BASE_NAMES                                                                          \
    {"REAL", "LREAL", "SINT", "INT", "DINT", "LINT", "USINT", "WORD", "UDINT", "ULINT", "TIME", "BYTE", \
     "WORD", "DWORD", "LWORD", "BOOL", "STRING", "DATE", "TIME_OF_DAY", "DATE_AND_TIME"}

/* Value size in bytes of a type code; 0 for a code above 59. */
MALVIK_INLINE uint32_t malvik_value_size(uint32_t code) {
    static const uint8_t sizes[MALVIK_TYPE_BASES] = MALVIK_TYPE_BASE_SIZES;
    return code < MALVIK_TYPE_CODES ? sizes[code % MALVIK_TYPE_BASES] : 0u;
}

/* Bytes a traced value takes in a debug sample, given the first byte of
 * the value there: the value size, but for a STRING its length byte (at
 * most 126) + 1. A sample holds the traced rows' values in row order,
 * packed without gaps. */
MALVIK_INLINE uint32_t malvik_sample_size(uint32_t code, uint8_t first_byte) {
    if (code < MALVIK_TYPE_CODES && code % MALVIK_TYPE_BASES == MALVIK_TYPE_STRING)
        return (uint32_t)first_byte + 1u;
    return malvik_value_size(code);
}

/* ---- 1. Before the start ---------------------------------------------- */

/* Build identity as hexadecimal text, set by the host before startPLC and
 * read only during it; null or empty means an identity of 0 bytes.
 * Only its first 1024 characters are parsed (512 identity bytes). */
MALVIK_API extern char *PLC_ID;

/* ---- 2. Start ------------------------------------------------------------ */

/* Any host thread, once: starts the PLC thread; 0 on success, 1 on any
 * failure. Its arguments are passed unchanged to __init and
 * __init_py_ext; the library never reads them. Retain files are read and
 * written in the working directory. */
MALVIK_API int startPLC(int argc, char **argv);

/* ---- 3. Tracing and forcing -------------------------------------------- */

/* Host thread: waits until the cycle is out of the debug section; with 0
 * enables debugging and keeps the section until resumeDebug, with
 * non-zero disables debugging and releases it. Returns 0. */
MALVIK_API int suspendDebug(int switch_off);
/* Host thread, inside the section: traces row row_index, and forces it to
 * the value at forced_value (of the row's type) unless that is null. An
 * index out of range changes nothing. Never blocks. */
MALVIK_API void RegisterDebugVariable(int32_t row_index, const void *forced_value);
/* Host thread, inside the section: lifts every trace and force. */
MALVIK_API void ResetDebugVariables(void);
/* Host thread: enables debugging and releases the debug section. */
MALVIK_API void resumeDebug(void);
/* Host debug thread: blocks until a sample is ready; 0 with the cycle's
 * tick, the byte count and the buffer filled in, 1 when the wait failed
 * (stopped). stopPLC wakes it with a sample of size 0. */
MALVIK_API int GetDebugData(uint32_t *tick_out, uint32_t *size_out, void **buffer_out);
/* Host debug thread, after reading a sample: gives the buffer back; 1 when
 * a sample was released, 0 when it was already free. Never blocks. */
MALVIK_API int32_t FreeDebugData(void);

/* ---- 4. Log ------------------------------------------------------------- */

/* Levels 0 to 3. Any thread, any time after load, before startPLC and
 * after stopPLC too; none of these waits on a lock. Up to 64 threads may be
 * appending to one level at the same moment without waiting for each other;
 * beyond that, an append waits (yielding) until one of those 64 finishes,
 * and lookups go on finding intact records meanwhile. ResetLogCount yields
 * while another reset is storing the counts, and once every 262144 resets
 * until the appends in flight have finished (lookups give 0 while a reset
 * runs). */

/* Number of messages ever logged at the level since the last reset. */
MALVIK_API uint32_t GetLogCount(uint8_t level);
/* Copies message number index of the level (at most capacity bytes) and
 * its tick and time stamp; returns its stored size, or 0 when it is not
 * there intact: no longer in the ring, its writer not yet finished, or
 * overwritten by a late writer. On 0 the outputs are left unchanged, but
 * buffer may hold bytes of the attempt. */
MALVIK_API uint32_t GetLogMessage(uint8_t level, uint32_t index, char *buffer, uint32_t capacity,
                                  uint32_t *tick_out, int32_t *tv_sec_out, int32_t *tv_nsec_out);
/* Appends a message of size bytes; 1 when stored, 0 when too long. */
MALVIK_API int LogMessage(uint8_t level, const char *message, uint32_t size);
/* Sets every level's count to 0: message numbers start again at 0. */
MALVIK_API void ResetLogCount(void);

/* ---- 5. Python ---------------------------------------------------------- */

/* The host's one Python thread, in a loop: hands in the answer to the
 * previous request (or null) and blocks until the next request; returns
 * its source text and the requesting block in instance_out, or null once
 * the PLC stops. */
MALVIK_API const char *PythonIterator(const char *answer, void **instance_out);

/* ---- 6. Phase locking --------------------------------------------------- */

/* One host thread, at each outside sync event: negative while
 * calibrating, then the wanted phase in percent of a period. Never
 * blocks. */
MALVIK_API void align_tick(int32_t phase_percent);

/* ---- 7. State a host may read ------------------------------------------ */

/* Cycle counter, written by the PLC thread only: 0 at load, 1 in the first
 * cycle, never reset. Read it with an atomic load. */
MALVIK_API extern uint32_t __tick;
/* Wall-clock time stamp of the current cycle, written by the PLC thread. */
MALVIK_API extern TimeSpec __CURRENT_TIME MALVIK_ALIGNED8;
/* Cycle period in nanoseconds (20 ms in this build). */
MALVIK_API extern uint64_t common_ticktime__;
/* Tick modulus of __tick; 0 means none. */
MALVIK_API extern uint32_t greatest_tick_count__;
/* Any thread: fills now with the wall-clock time, 1 ms resolution. */
MALVIK_API void PLC_GetTime(TimeSpec *now);
/* Any thread: 1 from the moment the PLC is stopping, else 0. */
MALVIK_API int32_t ForceSaveRetainReq(void);
/* Any thread: CRC-32 (IEEE 802.3) of length bytes, continuing previous
 * (0 to begin); the retain file's checksum. */
MALVIK_API uint32_t GenerateCRC32Sum(const void *data, uint32_t length, uint32_t previous);

/* ---- 8. Stop ------------------------------------------------------------- */

/* The thread that called startPLC: runs one last cycle (which saves the
 * retained values), ends the PLC thread, wakes the debug and Python
 * threads and releases everything. Blocks until the PLC thread ended. */
MALVIK_API void stopPLC(void);

/* ======================================================================
 * The library's own exports: not for hosts
 *
 * Cycle hooks, synchronisation objects, the application and the retain
 * store's steps, exported because the runtime's modules reach each other by
 * name. A host that calls them breaks the cycle's rules.
 * ====================================================================== */

/* Opaque handle of a platform object (semaphore, timer, thread). */
typedef void *MalvikHandle;

/* Storage of the process-local lock behind AtomicCompareExchange64. */
typedef union MalvikLock {
    unsigned char opaque[64];
    uint64_t align_;
    void *align_ptr_;
} MalvikLock;

/* One row of the variable table: the cell's address and its type code. */
typedef struct VarRow {
    void *cell;
    uint32_t code;
} VarRow;

/* Application records are opaque; hosts reach cells by row. */
struct VORNAK1;
struct LOGGER;
struct PYTHON_EVAL;
struct PYTHON_GEAR;

/* ---- Cycle driver -------------------------------------------------------- */

MALVIK_API uint32_t PlcLoop(void *arg);
MALVIK_API void PLC_timer_notify(void);
/* first_delay is read as signed: negative or below 100 ns means at once. */
MALVIK_API void PLC_SetTimer(uint64_t first_delay, uint64_t interval);
MALVIK_API int __init(int argc, char **argv);
MALVIK_API void __run(void);
MALVIK_API void __cleanup(void);

MALVIK_API extern MalvikHandle PLC_timer;
MALVIK_API extern MalvikHandle PLC_thread;
MALVIK_API extern int32_t PLC_shutdown;

/* ---- Synchronisation ------------------------------------------------------ */

MALVIK_API extern MalvikHandle debug_sem;
MALVIK_API extern MalvikHandle debug_wait_sem;
MALVIK_API extern MalvikHandle python_sem;
MALVIK_API extern MalvikHandle python_wait_sem;
MALVIK_API extern uint8_t __DEBUG;
MALVIK_API extern MalvikLock Atomic64CS;

MALVIK_API int32_t AtomicCompareExchange(int32_t *word, int32_t compared, int32_t exchange);
MALVIK_API int64_t AtomicCompareExchange64(int64_t *word, int64_t compared, int64_t exchange);
MALVIK_API int TryEnterDebugSection(void);
MALVIK_API void LeaveDebugSection(void);
MALVIK_API void InitiateDebugTransfer(void);
MALVIK_API int WaitDebugData(uint32_t *tick);
MALVIK_API int WaitPythonCommands(void);
MALVIK_API void UnBlockPythonCommands(void);
MALVIK_API int TryLockPython(void);
MALVIK_API int LockPython(void);
MALVIK_API void UnLockPython(void);

/* ---- Application ------------------------------------------------------- */

MALVIK_API void config_init__(void);
MALVIK_API void config_run__(uint32_t tick);
MALVIK_API void RES0_init__(void);
MALVIK_API void RES0_run__(uint32_t tick);
MALVIK_API void VORNAK1_init__(struct VORNAK1 *instance, uint8_t retain);
MALVIK_API void VORNAK1_body__(struct VORNAK1 *instance);
MALVIK_API extern struct VORNAK1 RES0__INSTANCE0;
MALVIK_API extern uint8_t TASK0;

/* ---- Library function blocks ------------------------------------------ */

MALVIK_API void LOGGER_init__(struct LOGGER *instance, uint8_t retain);
MALVIK_API void LOGGER_body__(struct LOGGER *instance);
MALVIK_API void PYTHON_EVAL_init__(struct PYTHON_EVAL *instance, uint8_t retain);
MALVIK_API void PYTHON_EVAL_body__(struct PYTHON_EVAL *instance);
MALVIK_API void PYTHON_POLL_init__(struct PYTHON_EVAL *instance, uint8_t retain);
MALVIK_API void PYTHON_POLL_body__(struct PYTHON_EVAL *instance);
MALVIK_API void PYTHON_GEAR_init__(struct PYTHON_GEAR *instance, uint8_t retain);
MALVIK_API void PYTHON_GEAR_body__(struct PYTHON_GEAR *instance);

/* ---- Variable table ----------------------------------------------------- */

typedef void (*VarRowFn)(const VarRow *row);

MALVIK_API void *UnpackVar(const VarRow *row, void **real_out, uint8_t *flags_out);
MALVIK_API void __for_each_variable_do(VarRowFn fn);
MALVIK_API void GetRetainSizeIterator(const VarRow *row);
MALVIK_API uint32_t GetRetainSize(void);
MALVIK_API extern uint32_t retain_size;

/* ---- Debug publication ---------------------------------------------------- */

MALVIK_API void __init_debug(void);
MALVIK_API void __publish_debug(void);
MALVIK_API void __retrieve_debug(void);
MALVIK_API void __cleanup_debug(void);
MALVIK_API void DebugIterator(const VarRow *row);
MALVIK_API void RetainIterator(const VarRow *row);
MALVIK_API void RemindIterator(const VarRow *row);
MALVIK_API void ResetDebugVariablesIterator(const VarRow *row);
MALVIK_API extern uint8_t debug_buffer[];

/* ---- Retain store ----------------------------------------------------- */

typedef struct RetainInfo {
    uint32_t retained_size;
    uint32_t identity_size;
    uint8_t *identity;
    uint32_t data_offset;
    uint32_t head_crc;
} RetainInfo;

MALVIK_API extern RetainInfo retain_info;
MALVIK_API extern FILE *retain_buffer;
MALVIK_API extern uint32_t retain_crc;
MALVIK_API extern const char rb_file[];
MALVIK_API extern const char rb_file_bckp[];

MALVIK_API void InitRetain(void);
MALVIK_API int CheckRetainBuffer(void);
MALVIK_API int CheckRetainFile(const char *path);
MALVIK_API int CheckFileCRC(FILE *file);
MALVIK_API int CheckFilehash(void);
MALVIK_API int RetainSaveNeeded(void);
MALVIK_API void InValidateRetainBuffer(void);
MALVIK_API void Retain(uint32_t position, uint32_t nbytes, const void *source);
MALVIK_API void Remind(uint32_t position, uint32_t nbytes, void *target);
MALVIK_API void ValidateRetainBuffer(void);
MALVIK_API void CleanupRetain(void);

/* ---- Python bridge --------------------------------------------------------- */

MALVIK_API int __init_py_ext(int argc, char **argv);
MALVIK_API int __retrieve_py_ext(void);
MALVIK_API void __publish_py_ext(void);
MALVIK_API void __cleanup_py_ext(void);
MALVIK_API void __PythonEvalFB(int level_triggered, struct PYTHON_EVAL *instance);

/* ---- Cycle statistics (malvik_ extensions) -------------------------------
 *
 * Kept by the library on the PLC thread for every cycle since the PLC thread
 * started or since the last malvik_cycle_stats_reset, and read lock-free from
 * any thread, as one consistent set. Durations are in nanoseconds of the
 * monotonic clock.
 *
 * Wake-up latency: how late a cycle started against the time its timer
 * expiry was due, following the library's own arming of the timer (also
 * across PLC_SetTimer calls of the tick alignment). Execution time: from the
 * wake-up to the end of the cycle (PLC_timer_notify). An overrun is a cycle
 * that started after the next one was already due; the expiries that fell
 * meanwhile are lost (they never get a cycle of their own). The last cycle
 * of a stop, which no expiry starts, counts as run and has an execution time
 * but no latency.
 *
 * Histogram: a log2 histogram with eight equal steps per power of two.
 * Bucket b < 8 holds exactly b ns; above, bucket 8 * (k - 2) + j holds
 * [(8 + j) * 2^(k-3), (9 + j) * 2^(k-3)) ns for k >= 3, j = 0..7; the last
 * bucket also holds everything beyond. */

#define MALVIK_STATS_BUCKETS 304

typedef struct malvik_duration_stats {
    uint64_t count;  /* durations recorded */
    uint64_t min_ns; /* 0 when count is 0 */
    uint64_t max_ns;
    uint64_t mean_ns; /* sum_ns / count, 0 when count is 0 */
    uint64_t sum_ns;
    uint64_t histogram[MALVIK_STATS_BUCKETS];
} malvik_duration_stats;

typedef struct malvik_cycle_stats {
    uint64_t cycles;        /* cycles run */
    uint64_t overruns;      /* cycles that started after the next was due */
    uint64_t lost_expiries; /* timer expiries that never got a cycle */
    uint64_t period_ns;     /* period of the last arming, 0 before any */
    malvik_duration_stats wake_latency;
    malvik_duration_stats exec_time;
} malvik_cycle_stats;

/* Copies the current statistics: 0 on success, 1 for a null pointer. */
MALVIK_API int malvik_cycle_stats_read(malvik_cycle_stats *out);
/* Starts a fresh set; a read right after it sees all zero. */
MALVIK_API void malvik_cycle_stats_reset(void);
/* Duration below which the given fraction (0..1) of the recorded ones lie,
 * interpolated within its histogram bucket and kept within [min, max];
 * 0 when nothing was recorded or for a null pointer. */
MALVIK_API uint64_t malvik_stats_percentile(const malvik_duration_stats *stats, double fraction);

/* ---- Early wake-ups (malvik_ extension) ----------------------------------
 *
 * A cycle that woke before its due time counts as on time (0) in
 * wake_latency; how early it came is kept here, for the same cycles and
 * with the same reset, as its own durations (count: the early wake-ups).
 * Copies them: 0 on success, 1 for a null pointer. */
MALVIK_API int malvik_cycle_early_read(malvik_duration_stats *out);

/* ---- One-time writes (malvik_ extension) ---------------------------------
 *
 * Writing is not forcing: a write puts a value into a variable once, and the
 * program owns the variable again from its next write on. A host thread
 * hands in a batch of rows with one value each (of the row's value size,
 * STRING all 127 bytes with a length of at most 126); the PLC thread copies
 * the whole batch into the variables at the start of its next cycle, before
 * the program runs, so every value of a batch lands in the same cycle and
 * none is ever seen half written. A batch handed in before startPLC lands
 * before the first cycle, after the initial and retained values. A forced
 * row keeps its forced value: the write skips it. One batch waits at a time,
 * of at most MALVIK_WRITE_MAX_ROWS rows and MALVIK_WRITE_MAX_BYTES bytes of
 * values. Any host thread, any time after load. */

#define MALVIK_WRITE_MAX_ROWS 65536
#define MALVIK_WRITE_MAX_BYTES 1048576

/* 1: the batch waits for the next cycle; 0: an earlier batch still waits
 * (nothing done; try again after a cycle); -1: refused, nothing done (a row
 * out of range or without a cell, a null pointer, a STRING longer than 126,
 * or more than the limits). A count of 0 does nothing and returns 1. */
MALVIK_API int malvik_write_variables(const int32_t *rows, const void *const *values, uint32_t count);
/* 1 while a batch waits for its cycle, else 0. */
MALVIK_API int malvik_write_pending(void);

/* ---- Type names (malvik_ extension) -------------------------------------- */

/* Name of a type code's base as the variable list gives it
 * (MALVIK_TYPE_BASE_NAMES), or null for a code above 59. */
MALVIK_INLINE const char *malvik_type_name(uint32_t code) {
    static const char *const names[MALVIK_TYPE_BASES] = MALVIK_TYPE_BASE_NAMES;
    return code < MALVIK_TYPE_CODES ? names[code % MALVIK_TYPE_BASES] : (const char *)0;
}

#ifdef __cplusplus
}
#endif

#endif /* MALVIK_H */
