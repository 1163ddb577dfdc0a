/* Malvik soft-PLC runtime: the library's exported interface.
 *
 * A host process loads libmalvik.so / malvik.dll, sets PLC_ID, calls
 * startPLC, then uses the debug, log, Python and alignment families from
 * its own threads, and finally calls stopPLC. Every function and datum
 * declared here is exported under exactly this name with C linkage; hosts
 * may equally resolve them by name at run time (dlsym / GetProcAddress).
 *
 * Only fixed-width C types and opaque handles appear here; no platform
 * header is needed to use it. */
#ifndef MALVIK_H
#define MALVIK_H

#include <stdint.h>
#include <stdio.h>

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

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Shared types ---------------------------------------------------- */

/* Time stamp or duration: wall-clock time stamps have 1 ms resolution. */
typedef struct TimeSpec {
    int32_t tv_sec;
    int32_t tv_nsec;
} TimeSpec;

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

/* Cell flag bits (OUTPUT_BIT is only ever reported, never stored). */
#define MALVIK_TRACED_BIT 0x01u
#define MALVIK_FORCED_BIT 0x02u
#define MALVIK_RETAINED_BIT 0x04u
#define MALVIK_OUTPUT_BIT 0x08u

/* Application records are opaque to hosts; they reach cells by row. */
struct VORNAK1;
struct LOGGER;
struct PYTHON_EVAL;
struct PYTHON_GEAR;

/* ---- Cycle driver and lifecycle -------------------------------------- */

/* startPLC's two arguments are passed unchanged to __init and
 * __init_py_ext; the library never reads them. */
MALVIK_API int startPLC(int argc, char **argv);
MALVIK_API void stopPLC(void);
MALVIK_API uint32_t PlcLoop(void *arg);
MALVIK_API void PLC_timer_notify(void);
MALVIK_API void PLC_GetTime(TimeSpec *now);
/* first_delay is read as signed: negative or below 100 ns means at once. */
MALVIK_API void PLC_SetTimer(uint64_t first_delay, uint64_t interval);
MALVIK_API int __init(int argc, char **argv);
MALVIK_API void __run(void);
MALVIK_API void __cleanup(void);

MALVIK_API extern MalvikHandle PLC_timer;
MALVIK_API extern MalvikHandle PLC_thread;
MALVIK_API extern int32_t PLC_shutdown;
MALVIK_API extern uint32_t __tick;
MALVIK_API extern TimeSpec __CURRENT_TIME MALVIK_ALIGNED8;
MALVIK_API extern uint64_t common_ticktime__;
MALVIK_API extern uint32_t greatest_tick_count__;

/* ---- Tick alignment --------------------------------------------------- */

/* Call at each outside sync event: negative while calibrating. */
MALVIK_API void align_tick(int32_t phase_percent);

/* ---- Host synchronisation --------------------------------------------- */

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
MALVIK_API int suspendDebug(int switch_off);
MALVIK_API void resumeDebug(void);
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

/* ---- Debug publication and forcing --------------------------------------- */

MALVIK_API void __init_debug(void);
MALVIK_API void __publish_debug(void);
MALVIK_API void __retrieve_debug(void);
MALVIK_API void __cleanup_debug(void);
MALVIK_API void DebugIterator(const VarRow *row);
MALVIK_API void RetainIterator(const VarRow *row);
MALVIK_API void RemindIterator(const VarRow *row);
MALVIK_API void RegisterDebugVariable(int32_t row_index, const void *forced_value);
MALVIK_API void ResetDebugVariables(void);
MALVIK_API void ResetDebugVariablesIterator(const VarRow *row);
MALVIK_API int GetDebugData(uint32_t *tick_out, uint32_t *size_out, void **buffer_out);
MALVIK_API int32_t FreeDebugData(void);
MALVIK_API extern uint8_t debug_buffer[];

/* ---- Retain store ----------------------------------------------------- */

typedef struct RetainInfo {
    uint32_t retained_size;
    uint32_t identity_size;
    uint8_t *identity;
    uint32_t data_offset;
    uint32_t head_crc;
} RetainInfo;

MALVIK_API extern char *PLC_ID;
MALVIK_API extern RetainInfo retain_info;
MALVIK_API extern FILE *retain_buffer;
MALVIK_API extern uint32_t retain_crc;
MALVIK_API extern const char rb_file[];
MALVIK_API extern const char rb_file_bckp[];

MALVIK_API uint32_t GenerateCRC32Sum(const void *data, uint32_t length, uint32_t previous);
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
MALVIK_API int32_t ForceSaveRetainReq(void);

/* ---- Log ------------------------------------------------------------------ */

MALVIK_API int LogMessage(uint8_t level, const char *message, uint32_t size);
MALVIK_API uint32_t GetLogCount(uint8_t level);
MALVIK_API uint32_t GetLogMessage(uint8_t level, uint32_t index, char *buffer, uint32_t capacity,
                                  uint32_t *tick_out, int32_t *tv_sec_out, int32_t *tv_nsec_out);
MALVIK_API void ResetLogCount(void);

/* ---- Python bridge --------------------------------------------------------- */

MALVIK_API int __init_py_ext(int argc, char **argv);
MALVIK_API int __retrieve_py_ext(void);
MALVIK_API void __publish_py_ext(void);
MALVIK_API void __cleanup_py_ext(void);
MALVIK_API void __PythonEvalFB(int level_triggered, struct PYTHON_EVAL *instance);
MALVIK_API const char *PythonIterator(const char *answer, void **instance_out);

#ifdef __cplusplus
}
#endif

#endif /* MALVIK_H */
