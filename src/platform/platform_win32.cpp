// Win32 backend of the platform layer: kernel32 semaphores, waitable timer,
// threads and critical section, winmm timer resolution, _ftime wall clock.
// Called from the PLC thread and from host threads. Handles name a slot of a
// static pool and its generation, never a raw Win32 HANDLE, so a closed
// handle fails cleanly even after Windows has reused its HANDLE value.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0601
#endif
#include <windows.h>
#include <mmsystem.h>
#include <sddl.h>
#include <fcntl.h>
#include <io.h>
#include <sys/timeb.h>

#include <climits>
#include <cstdio>
#include <new>

#include "handle_codec.h"
#include "platform.h"

namespace {

enum class Kind : uint8_t { Free, Sem, Timer, Thread };

// A slot owns its Win32 objects from create until the last user has left
// after the close. Waiters wait on the object and on `closed` together, so
// a close wakes them at once; the HANDLEs are only closed when no operation
// is using them any more, so no wait can reach a recycled HANDLE value.
struct Slot {
    Kind kind;
    bool open;             // false from plat_*_close on
    uint32_t generation;   // moves on each allocation
    uint32_t users;        // operations (and a starting thread) in progress
    HANDLE object;         // semaphore, waitable timer or thread
    HANDLE closed;         // manual-reset event, set by close (sem, timer)
    bool joined;           // thread: a join has been made
    PlatThreadFn fn;       // thread: entry, read once by the trampoline
    void *arg;
};

// ---- Backend state ----
constexpr uint32_t SLOTS = 128;
static_assert(SLOTS <= handle_codec::INDEX_MASK, "pool larger than the handle index");
Slot pool[SLOTS];
SRWLOCK pool_lock = SRWLOCK_INIT;  // guards every Slot field above

// Takes a free slot for a new object; null (last error set) when full.
Slot *alloc_slot(Kind kind, HANDLE object, HANDLE closed, MalvikHandle *handle) {
    AcquireSRWLockExclusive(&pool_lock);
    for (uint32_t i = 0; i < SLOTS; ++i) {
        Slot &s = pool[i];
        if (s.kind != Kind::Free) continue;
        s.kind = kind;
        s.open = true;
        s.generation = (s.generation + 1) & 0x00FFFFFFu;
        s.users = 0;
        s.object = object;
        s.closed = closed;
        s.joined = false;
        s.fn = nullptr;
        s.arg = nullptr;
        *handle = handle_codec::encode(i, s.generation);
        ReleaseSRWLockExclusive(&pool_lock);
        return &s;
    }
    ReleaseSRWLockExclusive(&pool_lock);
    SetLastError(ERROR_NO_SYSTEM_RESOURCES);
    return nullptr;
}

// The slot a live handle of this kind names, pool lock held; null for a
// null, stale, closed or foreign handle.
Slot *live_slot_locked(MalvikHandle h, Kind kind) {
    uint32_t index, gen;
    if (!handle_codec::decode(h, SLOTS, &index, &gen)) return nullptr;
    Slot &s = pool[index];
    if (s.kind != kind || !s.open || s.generation != gen) return nullptr;
    return &s;
}

// The live slot with one more user; null (last error ERROR_INVALID_HANDLE)
// otherwise.
Slot *use_slot(MalvikHandle h, Kind kind) {
    AcquireSRWLockExclusive(&pool_lock);
    Slot *s = live_slot_locked(h, kind);
    if (s) ++s->users;
    ReleaseSRWLockExclusive(&pool_lock);
    if (!s) SetLastError(ERROR_INVALID_HANDLE);
    return s;
}

// Frees a closed slot without users; the caller closes the two HANDLEs
// after dropping the pool lock.
void free_locked_slot(Slot &s, HANDLE *object, HANDLE *closed) {
    *object = s.object;
    *closed = s.closed;
    s.object = s.closed = nullptr;
    s.kind = Kind::Free;
}

void close_handles(HANDLE object, HANDLE closed) {
    if (object) CloseHandle(object);
    if (closed) CloseHandle(closed);
}

// Ends one use; the last user of a closed slot releases its objects. Keeps
// the caller's last error.
void leave_slot(Slot *s) {
    DWORD error = GetLastError();
    HANDLE object = nullptr, closed = nullptr;
    AcquireSRWLockExclusive(&pool_lock);
    if (--s->users == 0 && !s->open) free_locked_slot(*s, &object, &closed);
    ReleaseSRWLockExclusive(&pool_lock);
    close_handles(object, closed);
    SetLastError(error);
}

// Marks a live slot closed and wakes its waiters; its objects go with the
// last user. A closed timer stops expiring at once.
void close_slot(MalvikHandle h, Kind kind) {
    HANDLE object = nullptr, closed = nullptr;
    AcquireSRWLockExclusive(&pool_lock);
    Slot *s = live_slot_locked(h, kind);
    if (s) {
        s->open = false;
        if (kind == Kind::Timer) CancelWaitableTimer(s->object);
        if (s->closed) SetEvent(s->closed);
        if (s->users == 0) free_locked_slot(*s, &object, &closed);
    }
    ReleaseSRWLockExclusive(&pool_lock);
    if (!s) {
        SetLastError(ERROR_INVALID_HANDLE);
        return;
    }
    close_handles(object, closed);
}

// Waits for the object or the close, whichever comes first: 0 when the
// object was signalled while still open.
int wait_open(Slot *s) {
    // The close event comes first: once closed, the wait fails even if the
    // object is signalled too, and the object's state is left alone.
    HANDLE both[2] = {s->closed, s->object};
    DWORD r = WaitForMultipleObjects(2, both, FALSE, INFINITE);
    if (r == WAIT_OBJECT_0 + 1) return 0;
    if (r == WAIT_OBJECT_0) SetLastError(ERROR_INVALID_HANDLE);
    return -1;
}

// Creates the object and its close event as one slot; null (last error of
// the failed call) on failure.
MalvikHandle create_waitable(Kind kind, HANDLE object) {
    if (!object) return nullptr;
    HANDLE closed = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (!closed) {
        DWORD error = GetLastError();
        CloseHandle(object);
        SetLastError(error);
        return nullptr;
    }
    MalvikHandle h = nullptr;
    if (!alloc_slot(kind, object, closed, &h)) {
        close_handles(object, closed);
        SetLastError(ERROR_NO_SYSTEM_RESOURCES);  // CloseHandle may have changed it
        return nullptr;
    }
    return h;
}

DWORD WINAPI thread_trampoline(LPVOID p) {
    Slot *s = static_cast<Slot *>(p);
    // The start holds one use for this thread until fn and arg are read,
    // so the slot cannot be reused under it even when closed at once.
    AcquireSRWLockExclusive(&pool_lock);
    PlatThreadFn fn = s->fn;
    void *arg = s->arg;
    ReleaseSRWLockExclusive(&pool_lock);
    leave_slot(s);
    return fn(arg);
}

}  // namespace

// ---- Semaphores ----

MalvikHandle plat_sem_create(int initial) {
    return create_waitable(Kind::Sem, CreateSemaphoreA(nullptr, initial > 0 ? 1 : 0, 1, nullptr));
}

int plat_sem_try(MalvikHandle sem) {
    Slot *s = use_slot(sem, Kind::Sem);
    if (!s) return 0;
    int taken = WaitForSingleObject(s->object, 0) == WAIT_OBJECT_0;
    leave_slot(s);
    return taken;
}

int plat_sem_wait(MalvikHandle sem) {
    Slot *s = use_slot(sem, Kind::Sem);
    if (!s) return -1;
    int r = wait_open(s);
    leave_slot(s);
    return r;
}

int plat_sem_release(MalvikHandle sem) {
    Slot *s = use_slot(sem, Kind::Sem);
    if (!s) return 0;
    // At the maximum count this fails with ERROR_TOO_MANY_POSTS, no effect.
    int released = ReleaseSemaphore(s->object, 1, nullptr) ? 1 : 0;
    leave_slot(s);
    return released;
}

void plat_sem_close(MalvikHandle sem) { close_slot(sem, Kind::Sem); }

// Kernel semaphores wake their waiters themselves: nothing to put off.
void plat_sem_defer_wakes(int) {}
void plat_sem_flush_wakes() {}

// ---- Timer ----

MalvikHandle plat_timer_create() {
    // Unnamed and auto-reset: a named timer would be shared with, and could
    // be driven by, any other process of the session.
    return create_waitable(Kind::Timer, CreateWaitableTimerA(nullptr, FALSE, nullptr));
}

int plat_timer_set(MalvikHandle timer, int64_t delay_100ns, uint32_t period_ms) {
    Slot *s = use_slot(timer, Kind::Timer);
    if (!s) return 0;
    // A negative due time is relative; 0 is already past, so at once.
    LARGE_INTEGER due;
    due.QuadPart = delay_100ns > 0 ? -delay_100ns : 0;
    LONG period = period_ms > static_cast<uint32_t>(LONG_MAX) ? LONG_MAX : static_cast<LONG>(period_ms);
    // The new schedule replaces the old one, an expiry already signalled
    // included: not every implementation clears it on re-arming (Wine keeps
    // it for auto-reset timers), so stop the old schedule and drain it.
    CancelWaitableTimer(s->object);
    WaitForSingleObject(s->object, 0);
    int armed = SetWaitableTimer(s->object, &due, period, nullptr, nullptr, FALSE) ? 1 : 0;
    leave_slot(s);
    return armed;
}

int plat_timer_wait(MalvikHandle timer) {
    Slot *s = use_slot(timer, Kind::Timer);
    if (!s) return -1;
    int r = wait_open(s);
    leave_slot(s);
    return r;
}

void plat_timer_close(MalvikHandle timer) { close_slot(timer, Kind::Timer); }

// ---- Threads ----

MalvikHandle plat_thread_start(PlatThreadFn fn, void *arg) {
    MalvikHandle h = nullptr;
    Slot *s = alloc_slot(Kind::Thread, nullptr, nullptr, &h);
    if (!s) return nullptr;
    AcquireSRWLockExclusive(&pool_lock);
    s->fn = fn;
    s->arg = arg;
    s->users = 1;  // the new thread's, dropped by the trampoline
    ReleaseSRWLockExclusive(&pool_lock);
    HANDLE t = CreateThread(nullptr, 0, thread_trampoline, s, 0, nullptr);
    if (!t) {
        DWORD error = GetLastError();
        AcquireSRWLockExclusive(&pool_lock);
        s->users = 0;
        s->open = false;
        s->kind = Kind::Free;
        ReleaseSRWLockExclusive(&pool_lock);
        SetLastError(error);
        return nullptr;
    }
    AcquireSRWLockExclusive(&pool_lock);
    s->object = t;
    ReleaseSRWLockExclusive(&pool_lock);
    return h;
}

int plat_thread_join(MalvikHandle thread) {
    AcquireSRWLockExclusive(&pool_lock);
    Slot *s = live_slot_locked(thread, Kind::Thread);
    bool first = s && !s->joined;
    if (first) {
        s->joined = true;
        ++s->users;
    }
    ReleaseSRWLockExclusive(&pool_lock);
    if (!first) {
        SetLastError(ERROR_INVALID_HANDLE);
        return -1;
    }
    int r = WaitForSingleObject(s->object, INFINITE) == WAIT_OBJECT_0 ? 0 : -1;
    leave_slot(s);
    return r;
}

// Closing before a join leaves the thread running detached.
void plat_thread_close(MalvikHandle thread) { close_slot(thread, Kind::Thread); }

// A new thread starts at normal priority and on the process's CPUs: it
// inherits neither the priority nor the affinity of the thread creating it.
MalvikHandle plat_thread_start_background(PlatThreadFn fn, void *arg) { return plat_thread_start(fn, arg); }

uint64_t plat_thread_self() { return GetCurrentThreadId(); }

// ---- Events: a kernel semaphore of maximum count 1 ----
// Setting one is ReleaseSemaphore, a kernel call that takes no lock a
// waiter can hold.

MalvikHandle plat_event_create() { return plat_sem_create(0); }
void plat_event_set(MalvikHandle event) { plat_sem_release(event); }
int plat_event_wait(MalvikHandle event) { return plat_sem_wait(event); }
void plat_event_close(MalvikHandle event) { plat_sem_close(event); }

// ---- Atomics ----

int32_t plat_cas32(int32_t *word, int32_t compared, int32_t exchange) {
    static_assert(sizeof(LONG) == sizeof(int32_t), "LONG is not 32-bit");
    // The interlocked call takes the new value before the compared one.
    return static_cast<int32_t>(
        InterlockedCompareExchange(reinterpret_cast<LONG volatile *>(word), exchange, compared));
}

// ---- Lock ----

static_assert(sizeof(CRITICAL_SECTION) <= sizeof(MalvikLock), "lock storage too small");
static_assert(alignof(CRITICAL_SECTION) <= alignof(MalvikLock), "lock storage misaligned");

void plat_lock_init(MalvikLock *lock) { InitializeCriticalSection(new (lock->opaque) CRITICAL_SECTION); }
void plat_lock_enter(MalvikLock *lock) { EnterCriticalSection(reinterpret_cast<CRITICAL_SECTION *>(lock->opaque)); }
void plat_lock_leave(MalvikLock *lock) { LeaveCriticalSection(reinterpret_cast<CRITICAL_SECTION *>(lock->opaque)); }
void plat_lock_destroy(MalvikLock *lock) { DeleteCriticalSection(reinterpret_cast<CRITICAL_SECTION *>(lock->opaque)); }

// ---- Library load and unload ----

#if defined(MALVIK_STATIC)
// Linked into a program: no DLL entry point is called, constructors are.
__attribute__((constructor)) static void plat_library_loaded() { plc_on_load(); }
__attribute__((destructor)) static void plat_library_unloaded() { plc_on_unload(); }
#else
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) plc_on_load();
    if (reason == DLL_PROCESS_DETACH) plc_on_unload();
    return TRUE;
}
#endif

// ---- Files of the state directory ----
// A PlatFile is the Win32 file HANDLE. The files are opened with
// FILE_FLAG_OPEN_REPARSE_POINT, so a symlink or junction is opened itself
// and then refused, never followed.

namespace {

HANDLE file_handle(PlatFile file) { return reinterpret_cast<HANDLE>(file); }

// Keeps the handle only for a plain disk file with one name and at most
// max_size bytes.
bool regular_within(HANDLE h, uint64_t max_size) {
    BY_HANDLE_FILE_INFORMATION info;
    DWORD refusal = 0;
    if (GetFileType(h) != FILE_TYPE_DISK) refusal = ERROR_INVALID_PARAMETER;
    else if (!GetFileInformationByHandle(h, &info)) refusal = GetLastError();
    else if (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))
        refusal = ERROR_INVALID_PARAMETER;
    else if (info.nNumberOfLinks > 1)
        refusal = ERROR_TOO_MANY_LINKS;
    else if ((static_cast<uint64_t>(info.nFileSizeHigh) << 32 | info.nFileSizeLow) > max_size)
        refusal = ERROR_FILE_TOO_LARGE;
    if (refusal == 0) return true;
    CloseHandle(h);
    SetLastError(refusal);
    return false;
}

}  // namespace

std::FILE *plat_file_open_stream(const char *path, uint64_t max_size) {
    HANDLE h = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE || !regular_within(h, max_size)) return nullptr;
    int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDONLY | _O_BINARY);
    if (fd < 0) {
        CloseHandle(h);
        SetLastError(ERROR_TOO_MANY_OPEN_FILES);
        return nullptr;
    }
    std::FILE *stream = _fdopen(fd, "rb");
    if (!stream) {
        _close(fd);
        SetLastError(ERROR_TOO_MANY_OPEN_FILES);
    }
    return stream;
}

namespace {

// "D:P(A;;FA;;;OW)(A;;FA;;;<user>)": full access for the owner and, named
// explicitly, for the user this process runs as. Wine gives a file the Unix
// owner bits only for an entry naming a SID of the process's token (the
// owner-rights SID alone leaves the file at mode 000, read-only and, for a
// user other than root, unreadable at the next start). Owner rights alone
// when the user cannot be found.
void owner_only_sddl(char *out, size_t size) {
    std::snprintf(out, size, "D:P(A;;FA;;;OW)");
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return;
    union {
        TOKEN_USER user;
        unsigned char bytes[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
    } info;
    DWORD length = 0;
    char *sid = nullptr;
    if (GetTokenInformation(token, TokenUser, &info, sizeof info, &length) &&
        ConvertSidToStringSidA(info.user.User.Sid, &sid)) {
        std::snprintf(out, size, "D:P(A;;FA;;;OW)(A;;FA;;;%s)", sid);
        LocalFree(sid);
    }
    CloseHandle(token);
}

}  // namespace

PlatFile plat_file_open_write(const char *path) {
    // A new file gets a protected DACL granting the owner alone full
    // access; without it the file would inherit the directory's entries.
    SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, FALSE};
    PSECURITY_DESCRIPTOR owner_only = nullptr;
    char sddl[64 + SECURITY_MAX_SID_SIZE * 4];
    owner_only_sddl(sddl, sizeof sddl);
    if (ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl, SDDL_REVISION_1, &owner_only, nullptr))
        sa.lpSecurityDescriptor = owner_only;
    HANDLE h = CreateFileA(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, &sa, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    DWORD error = GetLastError();
    if (owner_only) LocalFree(owner_only);
    SetLastError(error);
    if (h == INVALID_HANDLE_VALUE || !regular_within(h, UINT64_MAX)) return nullptr;
    return reinterpret_cast<PlatFile>(h);
}

int plat_file_write_at(PlatFile file, uint64_t offset, const void *data, uint32_t n) {
    const auto *p = static_cast<const uint8_t *>(data);
    while (n > 0) {
        OVERLAPPED at = {};
        at.Offset = static_cast<DWORD>(offset);
        at.OffsetHigh = static_cast<DWORD>(offset >> 32);
        DWORD done = 0;
        if (!WriteFile(file_handle(file), p, n, &done, &at)) return 0;
        if (done == 0) {
            SetLastError(ERROR_DISK_FULL);
            return 0;
        }
        p += done;
        offset += done;
        n -= done;
    }
    return 1;
}

int plat_file_truncate(PlatFile file, uint64_t size) {
    LARGE_INTEGER at;
    at.QuadPart = static_cast<LONGLONG>(size);
    return SetFilePointerEx(file_handle(file), at, nullptr, FILE_BEGIN) && SetEndOfFile(file_handle(file)) ? 1 : 0;
}

int plat_file_sync(PlatFile file) { return FlushFileBuffers(file_handle(file)) ? 1 : 0; }

// FlushFileBuffers needs write access: a file this process may only read
// cannot be flushed here.
int plat_file_sync_path(const char *path) {
    HANDLE h = CreateFileA(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE || !regular_within(h, UINT64_MAX)) return 0;
    int ok = FlushFileBuffers(h) ? 1 : 0;
    DWORD error = GetLastError();
    CloseHandle(h);
    SetLastError(error);
    return ok;
}

int plat_file_close(PlatFile file) { return CloseHandle(file_handle(file)) ? 1 : 0; }

// Written through: the rename is on the device when the call returns. A
// read-only destination is replaced too, as a rename does on POSIX.
int plat_rename_replace(const char *from, const char *to) {
    DWORD attrs = GetFileAttributesA(to);
    if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_READONLY) && !(attrs & FILE_ATTRIBUTE_DIRECTORY))
        SetFileAttributesA(to, attrs & ~FILE_ATTRIBUTE_READONLY);
    return MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) ? 1 : 0;
}

int plat_rename_noreplace(const char *from, const char *to) {
    if (MoveFileExA(from, to, MOVEFILE_WRITE_THROUGH)) return 1;
    DWORD error = GetLastError();
    return error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS ? -1 : 0;
}

int plat_path_exists(const char *path) { return GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES ? 1 : 0; }

int plat_file_remove(const char *path) {
    DWORD attrs = GetFileAttributesA(path);
    if (attrs == INVALID_FILE_ATTRIBUTES) return 0;
    if (attrs & FILE_ATTRIBUTE_DIRECTORY) {
        SetLastError(ERROR_DIRECTORY);
        return 0;
    }
    return DeleteFileA(path) ? 1 : 0;
}

// Renames are written through; a directory handle that cannot be flushed
// (the usual case without backup rights) leaves the creation of new files
// to the journal of the file system, which is all Win32 offers there.
int plat_dir_sync() {
    HANDLE dir = CreateFileA(".", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (dir == INVALID_HANDLE_VALUE) return 1;
    FlushFileBuffers(dir);
    CloseHandle(dir);
    return 1;
}

// ---- Clock, resolution, errors ----

void plat_wall_clock(int32_t *seconds, int32_t *milliseconds) {
    struct _timeb now;
    _ftime(&now);
    *seconds = static_cast<int32_t>(now.time);
    *milliseconds = static_cast<int32_t>(now.millitm);
}

// Raised once and never lowered: the runtime keeps 1 ms for the process.
void plat_raise_timer_resolution() { timeBeginPeriod(1); }

// The raised resolution is process-wide on Windows: nothing per thread.
void plat_thread_timer_precision() {}

int64_t plat_mono_ns() {
    static const int64_t frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return static_cast<int64_t>(f.QuadPart);
    }();
    LARGE_INTEGER c;
    QueryPerformanceCounter(&c);
    int64_t ticks = static_cast<int64_t>(c.QuadPart);
    return ticks / frequency * 1000000000 + ticks % frequency * 1000000000 / frequency;
}

uint32_t plat_last_error() { return static_cast<uint32_t>(GetLastError()); }
