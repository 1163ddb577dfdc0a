// POSIX backend of the platform layer. Semaphores are one atomic word each:
// try and release (the PLC thread's operations) never take a lock, and a
// host thread that has to block sleeps on that word (a futex on Linux). The
// cycle timer is a pthread mutex and condition variable waiting on
// CLOCK_MONOTONIC, threads are pthreads. Objects live in a static pool of
// slots; a handle names a slot and its generation, so closed handles fail
// cleanly. Called from the PLC thread and from host threads.
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <ctime>
#include <new>

#include <fcntl.h>
#include <pthread.h>
#if defined(__linux__)
#include <linux/futex.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#endif
#include <sys/stat.h>
#include <unistd.h>

#include "handle_codec.h"
#include "platform.h"
#include "plc_hot.h"

namespace {

enum class Kind : uint8_t { Free, Sem, Timer, Thread };

struct Slot {
    pthread_mutex_t mutex;
    pthread_cond_t cond;
    Kind kind;
    // The generation and the semaphore word are in slot_words, below.
    // Timer.
    bool armed;
    bool signalled;
    int64_t next_due_ns;  // CLOCK_MONOTONIC
    int64_t period_ns;
    int waiters;  // threads inside plat_timer_wait
    // Thread.
    pthread_t thread;
    bool joined;
    PlatThreadFn fn;
    void *arg;
};

// ---- Backend state ----
constexpr uint32_t SLOTS = 128;
Slot pool[SLOTS];
// What a semaphore's try and release read and write, apart from the rest
// of the slot, 8 bytes per slot among the cycle's data: the slot's
// generation and, for a semaphore, its whole state in one word (see
// SemWord), accessed atomically only.
struct SlotWords {
    uint32_t generation;
    uint32_t sem;
};
SlotWords slot_words[SLOTS] MALVIK_CYCLE_DATA;
inline uint32_t &generation_of(const Slot &s) { return slot_words[&s - pool].generation; }
inline uint32_t *sem_word(const Slot &s) { return &slot_words[&s - pool].sem; }
pthread_mutex_t pool_mutex = PTHREAD_MUTEX_INITIALIZER;
// Per-thread state without thread_local: the static TLS block that
// initial-exec variables take is never given back when the library is
// unloaded (a host that swaps programs would run out of it after about
// twenty loads), and dynamic TLS of a loaded library trips the asan suite's
// leak checker at exit. A pthread key, made at load and deleted at unload,
// holds each thread's last error; setting a key below the first 32 never
// allocates.
pthread_key_t last_error_key;
bool last_error_key_made = false;
void set_last_error(uint32_t code) {
    if (last_error_key_made) pthread_setspecific(last_error_key, reinterpret_cast<void *>(uintptr_t{code}));
}
bool resolution_raised = false;  // written once by startPLC, before the PLC thread

// The semaphore word: count (0 or 1), open flag, releases granted to blocked
// waiters, blocked waiters, and the low bits of the slot's generation, so a
// stale handle's compare-exchange cannot succeed on a reused slot. A release
// while a thread is blocked hands the count straight to a waiter, as a kernel
// semaphore does: the wait then succeeds even when the close follows at once.
namespace SemWord {
constexpr uint32_t COUNT = 1u << 0;
constexpr uint32_t OPEN = 1u << 1;
constexpr uint32_t GRANT_SHIFT = 2, WAITER_SHIFT = 11, GEN_SHIFT = 20;
constexpr uint32_t FIELD_MASK = 0x1FFu;  // 9 bits: up to 511 blocked waiters
constexpr uint32_t GRANT_ONE = 1u << GRANT_SHIFT, WAITER_ONE = 1u << WAITER_SHIFT;
inline uint32_t grants(uint32_t w) { return (w >> GRANT_SHIFT) & FIELD_MASK; }
inline uint32_t waiters(uint32_t w) { return (w >> WAITER_SHIFT) & FIELD_MASK; }
inline uint32_t gen_bits(uint32_t gen) { return (gen & 0xFFFu) << GEN_SHIFT; }
// Open and of this generation: the handle names the live semaphore.
inline bool live(uint32_t w, uint32_t gen) {
    return (w & OPEN) && (w & (0xFFFu << GEN_SHIFT)) == gen_bits(gen);
}
}  // namespace SemWord

uint32_t sem_load(const Slot &s) { return __atomic_load_n(sem_word(s), __ATOMIC_ACQUIRE); }
bool sem_cas(Slot &s, uint32_t *expected, uint32_t desired) {
    return __atomic_compare_exchange_n(sem_word(s), expected, desired, true, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
}

// Wake-ups put off (plat_sem_defer_wakes) by the one thread that turned
// deferring on, the PLC thread: the owner alone sets itself as owner and
// alone touches the queue, so a thread that reads itself there is the owner.
// Another thread asking to defer meanwhile just wakes at once.
std::atomic<pthread_t> defer_owner{pthread_t{}};
static_assert(std::atomic<pthread_t>::is_always_lock_free);
Slot *deferred[8];
int deferred_count = 0;
bool defers_wakes() { return pthread_equal(defer_owner.load(std::memory_order_relaxed), pthread_self()) != 0; }

// Queues a wake-up of the slot's waiters; false when the queue is full.
bool defer_wake(Slot *s) {
    for (int i = 0; i < deferred_count; ++i)
        if (deferred[i] == s) return true;
    if (deferred_count == 8) return false;
    deferred[deferred_count++] = s;
    return true;
}

// Sleeps while the word still holds `seen`; returns on a change, a wake-up
// or spuriously. Callers re-check the word.
void sem_sleep(Slot &s, uint32_t seen) {
#if defined(__linux__)
    syscall(SYS_futex, sem_word(s), FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr, 0);
#else
    (void)seen;
    timespec pause = {0, 50000};
    nanosleep(&pause, nullptr);
#endif
}

void sem_wake(Slot &s, int n) {
#if defined(__linux__)
    syscall(SYS_futex, sem_word(s), FUTEX_WAKE_PRIVATE, n, nullptr, nullptr, 0);
#else
    (void)s;
    (void)n;
#endif
}

// The slot a semaphore handle names, when its full generation matches (the
// word then confirms it lock-free); null for a null or foreign handle.
MALVIK_CYCLE_CODE Slot *sem_slot(MalvikHandle h, uint32_t *gen) {
    uint32_t index;
    if (!handle_codec::decode(h, SLOTS, &index, gen) ||
        __atomic_load_n(&slot_words[index].generation, __ATOMIC_ACQUIRE) != *gen) {
        set_last_error(EBADF);
        return nullptr;
    }
    return &pool[index];
}

// Every slot's mutex and condition variable are set up once at load and
// never destroyed, so a stale handle can always be checked safely.
struct PoolInit {
    PoolInit() {
        for (Slot &s : pool) {
            pthread_mutex_init(&s.mutex, nullptr);
            pthread_condattr_t attr;
            pthread_condattr_init(&attr);
            pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
            pthread_cond_init(&s.cond, &attr);
            pthread_condattr_destroy(&attr);
        }
    }
} pool_init;

MALVIK_CYCLE_CODE int64_t mono_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

timespec to_timespec(int64_t ns) {
    timespec ts;
    ts.tv_sec = static_cast<time_t>(ns / 1000000000);
    ts.tv_nsec = static_cast<long>(ns % 1000000000);
    return ts;
}

// Takes a free slot for a new object of the given kind; null when full.
Slot *alloc_slot(Kind kind, MalvikHandle *handle) {
    pthread_mutex_lock(&pool_mutex);
    for (uint32_t i = 0; i < SLOTS; ++i) {
        Slot &s = pool[i];
        pthread_mutex_lock(&s.mutex);
        // A closed semaphore's slot is reused only once its woken waiters
        // have left, so a hand-over made before the close is not lost.
        if (s.kind == Kind::Free && SemWord::waiters(sem_load(s)) == 0) {
            s.kind = kind;
            uint32_t gen = (generation_of(s) + 1) & 0x00FFFFFFu;
            __atomic_store_n(&generation_of(s), gen, __ATOMIC_RELEASE);
            // Not open as a semaphore until plat_sem_create says so.
            __atomic_store_n(sem_word(s), SemWord::gen_bits(gen), __ATOMIC_RELEASE);
            s.armed = s.signalled = false;
            s.next_due_ns = s.period_ns = 0;
            s.joined = false;
            s.fn = nullptr;
            s.arg = nullptr;
            *handle = handle_codec::encode(i, gen);
            pthread_mutex_unlock(&s.mutex);
            pthread_mutex_unlock(&pool_mutex);
            return &s;
        }
        pthread_mutex_unlock(&s.mutex);
    }
    pthread_mutex_unlock(&pool_mutex);
    set_last_error(EAGAIN);
    return nullptr;
}

// Locks and returns the slot a live handle of this kind names; null (and
// nothing locked) for a null, stale or foreign handle.
Slot *lock_slot(MalvikHandle h, Kind kind, uint32_t *generation) {
    uint32_t index, gen;
    if (!handle_codec::decode(h, SLOTS, &index, &gen)) {
        set_last_error(EBADF);
        return nullptr;
    }
    Slot &s = pool[index];
    pthread_mutex_lock(&s.mutex);
    if (s.kind != kind || generation_of(s) != gen) {
        pthread_mutex_unlock(&s.mutex);
        set_last_error(EBADF);
        return nullptr;
    }
    if (generation) *generation = gen;
    return &s;
}

bool still_open(const Slot &s, Kind kind, uint32_t gen) { return s.kind == kind && generation_of(s) == gen; }

// Marks a locked slot free; waiters see the generation move and fail.
void free_locked_slot(Slot &s) {
    s.kind = Kind::Free;
    __atomic_store_n(&generation_of(s), (generation_of(s) + 1) & 0x00FFFFFFu, __ATOMIC_RELEASE);
    pthread_cond_broadcast(&s.cond);
    pthread_mutex_unlock(&s.mutex);
}

void *thread_trampoline(void *p) {
    Slot *s = static_cast<Slot *>(p);
    pthread_mutex_lock(&s->mutex);
    PlatThreadFn fn = s->fn;
    void *arg = s->arg;
    pthread_mutex_unlock(&s->mutex);
    fn(arg);
    return nullptr;
}

}  // namespace

// ---- Semaphores ----

MalvikHandle plat_sem_create(int initial) {
    MalvikHandle h = nullptr;
    Slot *s = alloc_slot(Kind::Sem, &h);
    if (!s) return nullptr;
    pthread_mutex_lock(&s->mutex);
    uint32_t count = initial > 0 ? SemWord::COUNT : 0;
    __atomic_store_n(sem_word(*s), SemWord::gen_bits(generation_of(*s)) | SemWord::OPEN | count, __ATOMIC_RELEASE);
    pthread_mutex_unlock(&s->mutex);
    return h;
}

MALVIK_CYCLE_CODE int plat_sem_try(MalvikHandle sem) {
    uint32_t gen;
    Slot *s = sem_slot(sem, &gen);
    if (!s) return 0;
    uint32_t w = sem_load(*s);
    for (;;) {
        if (!SemWord::live(w, gen)) {
            set_last_error(EBADF);
            return 0;
        }
        if (!(w & SemWord::COUNT)) return 0;
        if (sem_cas(*s, &w, w & ~SemWord::COUNT)) return 1;
    }
}

int plat_sem_wait(MalvikHandle sem) {
    uint32_t gen;
    Slot *s = sem_slot(sem, &gen);
    if (!s) return -1;
    uint32_t w = sem_load(*s);
    // Take a free count, or register as a blocked waiter.
    for (;;) {
        if (!SemWord::live(w, gen)) {
            set_last_error(EBADF);
            return -1;
        }
        if (w & SemWord::COUNT) {
            if (sem_cas(*s, &w, w & ~SemWord::COUNT)) return 0;
            continue;
        }
        if (SemWord::waiters(w) == SemWord::FIELD_MASK) {
            // The waiter field is full: wait for a place without counting.
            sem_sleep(*s, w);
            w = sem_load(*s);
            continue;
        }
        if (sem_cas(*s, &w, w + SemWord::WAITER_ONE)) {
            w += SemWord::WAITER_ONE;
            break;
        }
    }
    // Registered: the slot is not reused before this thread has left, so
    // the word's generation stays ours; only the open flag can change.
    for (;;) {
        if (SemWord::grants(w) > 0) {
            if (sem_cas(*s, &w, w - SemWord::GRANT_ONE - SemWord::WAITER_ONE)) return 0;
            continue;
        }
        if (!(w & SemWord::OPEN)) {
            if (sem_cas(*s, &w, w - SemWord::WAITER_ONE)) {
                set_last_error(EBADF);
                return -1;
            }
            continue;
        }
        sem_sleep(*s, w);
        w = sem_load(*s);
    }
}

MALVIK_CYCLE_CODE int plat_sem_release(MalvikHandle sem) {
    uint32_t gen;
    Slot *s = sem_slot(sem, &gen);
    if (!s) return 0;
    uint32_t w = sem_load(*s);
    for (;;) {
        if (!SemWord::live(w, gen)) {
            set_last_error(EBADF);
            return 0;
        }
        if (w & SemWord::COUNT) return 0;  // at the maximum: no effect
        bool hand_over = SemWord::waiters(w) > SemWord::grants(w);
        if (sem_cas(*s, &w, hand_over ? w + SemWord::GRANT_ONE : w | SemWord::COUNT)) {
            // The waiter is woken after the word changed and outside any
            // lock; a deferring thread leaves that for its flush.
            if (hand_over && !(defers_wakes() && defer_wake(s))) sem_wake(*s, 1);
            return 1;
        }
    }
}

void plat_sem_defer_wakes(int on) {
    if (!on) {
        if (!defers_wakes()) return;
        plat_sem_flush_wakes();
        defer_owner.store(pthread_t{}, std::memory_order_relaxed);
        return;
    }
    pthread_t none{};
    defer_owner.compare_exchange_strong(none, pthread_self(), std::memory_order_relaxed);
}

MALVIK_CYCLE_CODE void plat_sem_flush_wakes() {
    if (!defers_wakes()) return;
    // Several releases of one semaphore may have granted counts to several
    // waiters: all of them wake and those without a count sleep again. A
    // slot closed meanwhile only sees a spurious wake-up.
    for (int i = 0; i < deferred_count; ++i) sem_wake(*deferred[i], INT_MAX);
    deferred_count = 0;
}

void plat_sem_close(MalvikHandle sem) {
    Slot *s = lock_slot(sem, Kind::Sem, nullptr);
    if (!s) return;
    // Closed: later operations fail; blocked waiters leave, with a count
    // handed to them before the close or with a failure.
    __atomic_fetch_and(sem_word(*s), ~(SemWord::OPEN | SemWord::COUNT), __ATOMIC_ACQ_REL);
    sem_wake(*s, INT_MAX);
    free_locked_slot(*s);
}

// ---- Events: a semaphore of the pool with maximum count 1 ----
// Setting one is a release: a compare-exchange on the slot's word and, for
// a blocked waiter, a futex wake (deferred on a deferring thread).

MalvikHandle plat_event_create() { return plat_sem_create(0); }
void plat_event_set(MalvikHandle event) { plat_sem_release(event); }
int plat_event_wait(MalvikHandle event) { return plat_sem_wait(event); }
void plat_event_close(MalvikHandle event) { plat_sem_close(event); }

// ---- Timer ----

MalvikHandle plat_timer_create() {
    MalvikHandle h = nullptr;
    return alloc_slot(Kind::Timer, &h) ? h : nullptr;
}

int plat_timer_set(MalvikHandle timer, int64_t delay_100ns, uint32_t period_ms) {
    Slot *s = lock_slot(timer, Kind::Timer, nullptr);
    if (!s) return 0;
    if (delay_100ns < 0) delay_100ns = 0;
    int64_t now = mono_ns();
    // An expiry that fell while a thread was waiting has released that
    // thread, even if it has not run yet: keep it, also across a further
    // re-arm before the thread ran. Without a waiter the new schedule
    // replaces the old one, a pending expiry included.
    s->signalled = s->waiters > 0 && (s->signalled || (s->armed && now >= s->next_due_ns));
    s->armed = true;
    // A delay beyond the clock's range (about 292 years) saturates.
    constexpr int64_t MAX_NS = INT64_MAX;
    int64_t delay_ns = delay_100ns > (MAX_NS - now) / 100 ? MAX_NS - now : delay_100ns * 100;
    s->next_due_ns = now + delay_ns;
    s->period_ns = static_cast<int64_t>(period_ms) * 1000000;
    pthread_cond_broadcast(&s->cond);
    pthread_mutex_unlock(&s->mutex);
    return 1;
}

MALVIK_CYCLE_CODE int plat_timer_wait(MalvikHandle timer) {
    uint32_t gen;
    Slot *s = lock_slot(timer, Kind::Timer, &gen);
    if (!s) return -1;
    ++s->waiters;
    for (;;) {
        if (!still_open(*s, Kind::Timer, gen)) {
            // The slot was closed (and may be reused). The waiter count
            // belongs to the storage, not the object: leave it balanced.
            --s->waiters;
            pthread_mutex_unlock(&s->mutex);
            set_last_error(EBADF);
            return -1;
        }
        if (s->signalled) {
            s->signalled = false;
            break;
        }
        if (s->armed) {
            int64_t now = mono_ns();
            if (now >= s->next_due_ns) {
                // One or more expiries fell since the last wait: they count
                // as one, and the schedule moves past now.
                if (s->period_ns > 0) {
                    int64_t missed = (now - s->next_due_ns) / s->period_ns + 1;
                    s->next_due_ns += missed * s->period_ns;
                } else {
                    s->armed = false;
                }
                break;
            }
            timespec due = to_timespec(s->next_due_ns);
            pthread_cond_timedwait(&s->cond, &s->mutex, &due);
        } else {
            pthread_cond_wait(&s->cond, &s->mutex);
        }
    }
    --s->waiters;
    pthread_mutex_unlock(&s->mutex);
    return 0;
}

void plat_timer_close(MalvikHandle timer) {
    Slot *s = lock_slot(timer, Kind::Timer, nullptr);
    if (s) free_locked_slot(*s);
}

// ---- Threads ----

namespace {

// A thread of the pool with the given attributes (null: the defaults).
MalvikHandle start_pool_thread(PlatThreadFn fn, void *arg, const pthread_attr_t *attr) {
    MalvikHandle h = nullptr;
    Slot *s = alloc_slot(Kind::Thread, &h);
    if (!s) return nullptr;
    pthread_mutex_lock(&s->mutex);
    s->fn = fn;
    s->arg = arg;
    int rc = pthread_create(&s->thread, attr, thread_trampoline, s);
    if (rc != 0) {
        set_last_error(static_cast<uint32_t>(rc));
        free_locked_slot(*s);
        return nullptr;
    }
    pthread_mutex_unlock(&s->mutex);
    return h;
}

}  // namespace

MalvikHandle plat_thread_start(PlatThreadFn fn, void *arg) { return start_pool_thread(fn, arg, nullptr); }

MalvikHandle plat_thread_start_background(PlatThreadFn fn, void *arg) {
    // Never real-time and never pinned, whatever the thread that starts it.
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED);
    pthread_attr_setschedpolicy(&attr, SCHED_OTHER);
    sched_param normal{};
    pthread_attr_setschedparam(&attr, &normal);
#if defined(__linux__)
    cpu_set_t every;
    CPU_ZERO(&every);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) CPU_SET(cpu, &every);
    pthread_attr_setaffinity_np(&attr, sizeof every, &every);
#endif
    MalvikHandle h = start_pool_thread(fn, arg, &attr);
    pthread_attr_destroy(&attr);
    // Attributes the system refuses (an affinity beyond its CPUs, say):
    // the defaults still give a thread.
    return h ? h : start_pool_thread(fn, arg, nullptr);
}

uint64_t plat_thread_self() {
    static_assert(sizeof(pthread_t) <= sizeof(uint64_t));
    return static_cast<uint64_t>(pthread_self());
}

int plat_thread_join(MalvikHandle thread) {
    Slot *s = lock_slot(thread, Kind::Thread, nullptr);
    if (!s) return -1;
    if (s->joined) {
        pthread_mutex_unlock(&s->mutex);
        set_last_error(EINVAL);
        return -1;
    }
    s->joined = true;
    pthread_t t = s->thread;
    pthread_mutex_unlock(&s->mutex);
    int rc = pthread_join(t, nullptr);
    if (rc != 0) set_last_error(static_cast<uint32_t>(rc));
    return rc;
}

void plat_thread_close(MalvikHandle thread) {
    Slot *s = lock_slot(thread, Kind::Thread, nullptr);
    if (!s) return;
    if (!s->joined) pthread_detach(s->thread);
    free_locked_slot(*s);
}

// ---- Atomics ----

int32_t plat_cas32(int32_t *word, int32_t compared, int32_t exchange) {
    __atomic_compare_exchange_n(word, &compared, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return compared;
}

// ---- Lock ----

static_assert(sizeof(pthread_mutex_t) <= sizeof(MalvikLock), "lock storage too small");
static_assert(alignof(pthread_mutex_t) <= alignof(MalvikLock), "lock storage misaligned");

void plat_lock_init(MalvikLock *lock) {
    auto *m = new (lock->opaque) pthread_mutex_t;
    pthread_mutex_init(m, nullptr);
}
void plat_lock_enter(MalvikLock *lock) { pthread_mutex_lock(reinterpret_cast<pthread_mutex_t *>(lock->opaque)); }
void plat_lock_leave(MalvikLock *lock) { pthread_mutex_unlock(reinterpret_cast<pthread_mutex_t *>(lock->opaque)); }
void plat_lock_destroy(MalvikLock *lock) { pthread_mutex_destroy(reinterpret_cast<pthread_mutex_t *>(lock->opaque)); }

// ---- Library load and unload ----

__attribute__((constructor)) static void plat_library_loaded() {
    last_error_key_made = pthread_key_create(&last_error_key, nullptr) == 0;
    plc_on_load();
}
__attribute__((destructor)) static void plat_library_unloaded() {
    plc_on_unload();
    if (last_error_key_made) pthread_key_delete(last_error_key);
    last_error_key_made = false;
}

// ---- Files of the state directory ----
// A PlatFile is the descriptor plus one, so that descriptor 0 is not null.

namespace {

int file_fd(PlatFile file) { return static_cast<int>(reinterpret_cast<intptr_t>(file) - 1); }

// Opens without following a symlink and without blocking on a FIFO or a
// device, then keeps the descriptor only for a regular file with one name
// and at most max_size bytes.
int open_regular(const char *path, int flags, uint64_t max_size) {
    int fd = ::open(path, flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0600);
    if (fd < 0) {
        set_last_error(static_cast<uint32_t>(errno));
        return -1;
    }
    struct stat st;
    uint32_t refusal = 0;
    if (::fstat(fd, &st) != 0) refusal = static_cast<uint32_t>(errno);
    else if (!S_ISREG(st.st_mode)) refusal = EINVAL;
    else if (st.st_nlink > 1) refusal = EMLINK;
    else if (static_cast<uint64_t>(st.st_size) > max_size) refusal = EFBIG;
    if (refusal != 0) {
        ::close(fd);
        set_last_error(refusal);
        return -1;
    }
    // Regular files never block; later reads and writes need no flag.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

}  // namespace

std::FILE *plat_file_open_stream(const char *path, uint64_t max_size) {
    int fd = open_regular(path, O_RDONLY, max_size);
    if (fd < 0) return nullptr;
    std::FILE *stream = ::fdopen(fd, "rb");
    if (!stream) {
        set_last_error(static_cast<uint32_t>(errno));
        ::close(fd);
    }
    return stream;
}

PlatFile plat_file_open_write(const char *path) {
    int fd = open_regular(path, O_WRONLY | O_CREAT, UINT64_MAX);
    return fd < 0 ? nullptr : reinterpret_cast<PlatFile>(static_cast<intptr_t>(fd) + 1);
}

int plat_file_write_at(PlatFile file, uint64_t offset, const void *data, uint32_t n) {
    const auto *p = static_cast<const uint8_t *>(data);
    while (n > 0) {
        ssize_t done = ::pwrite(file_fd(file), p, n, static_cast<off_t>(offset));
        if (done < 0 && errno == EINTR) continue;
        if (done <= 0) {
            set_last_error(done < 0 ? static_cast<uint32_t>(errno) : ENOSPC);
            return 0;
        }
        p += done;
        offset += static_cast<uint64_t>(done);
        n -= static_cast<uint32_t>(done);
    }
    return 1;
}

int plat_file_truncate(PlatFile file, uint64_t size) {
    if (::ftruncate(file_fd(file), static_cast<off_t>(size)) == 0) return 1;
    set_last_error(static_cast<uint32_t>(errno));
    return 0;
}

int plat_file_sync(PlatFile file) {
    if (::fsync(file_fd(file)) == 0) return 1;
    set_last_error(static_cast<uint32_t>(errno));
    return 0;
}

int plat_file_sync_path(const char *path) {
    // fsync needs no write access: a read-only file is synced through a
    // descriptor opened for reading.
    int fd = open_regular(path, O_RDONLY, UINT64_MAX);
    if (fd < 0) return 0;
    int ok = ::fsync(fd) == 0;
    if (!ok) set_last_error(static_cast<uint32_t>(errno));
    ::close(fd);
    return ok;
}

int plat_file_close(PlatFile file) {
    if (::close(file_fd(file)) == 0) return 1;
    set_last_error(static_cast<uint32_t>(errno));
    return errno == EBADF ? 0 : 1;
}

int plat_rename_replace(const char *from, const char *to) {
    if (std::rename(from, to) == 0) return 1;
    set_last_error(static_cast<uint32_t>(errno));
    return 0;
}

int plat_rename_noreplace(const char *from, const char *to) {
#if defined(__linux__) && defined(RENAME_NOREPLACE)
    if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 1;
    if (errno == EEXIST) {
        set_last_error(EEXIST);
        return -1;
    }
    // File systems without the flag fall through to the check below.
    if (errno != EINVAL && errno != ENOSYS) {
        set_last_error(static_cast<uint32_t>(errno));
        return 0;
    }
#endif
    // Only this process writes the state directory, so the check and the
    // rename cannot be split by another writer.
    struct stat st;
    if (::lstat(to, &st) == 0) {
        set_last_error(EEXIST);
        return -1;
    }
    return plat_rename_replace(from, to);
}

int plat_path_exists(const char *path) {
    struct stat st;
    if (::lstat(path, &st) == 0) return 1;
    set_last_error(static_cast<uint32_t>(errno));
    return 0;
}

int plat_file_remove(const char *path) {
    if (::unlink(path) == 0) return 1;
    set_last_error(static_cast<uint32_t>(errno));
    return 0;
}

int plat_dir_sync() {
    int fd = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        set_last_error(static_cast<uint32_t>(errno));
        return 0;
    }
    int ok = ::fsync(fd) == 0;
    if (!ok) set_last_error(static_cast<uint32_t>(errno));
    ::close(fd);
    return ok;
}

// ---- Clock, resolution, errors ----

MALVIK_CYCLE_CODE void plat_wall_clock(int32_t *seconds, int32_t *milliseconds) {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    *seconds = static_cast<int32_t>(ts.tv_sec);
    *milliseconds = static_cast<int32_t>(ts.tv_nsec / 1000000);
}

// Linux high-resolution timers already meet a 1 ms period; what delays a
// wake-up there is the thread's timer slack (50 us by default), which the
// PLC thread lowers for itself in plat_thread_timer_precision.
void plat_raise_timer_resolution() { __atomic_store_n(&resolution_raised, true, __ATOMIC_RELEASE); }

void plat_thread_timer_precision() {
#if defined(__linux__)
    // 1 ns is the minimum: 0 would mean the default slack again.
    if (__atomic_load_n(&resolution_raised, __ATOMIC_ACQUIRE)) prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
#endif
}

MALVIK_CYCLE_CODE int64_t plat_mono_ns() { return mono_ns(); }

uint32_t plat_last_error() {
    return last_error_key_made ? static_cast<uint32_t>(reinterpret_cast<uintptr_t>(pthread_getspecific(last_error_key)))
                               : 0;
}
