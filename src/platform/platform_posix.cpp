// POSIX backend of the platform layer: semaphores and the cycle timer on a
// pthread mutex and condition variable waiting on CLOCK_MONOTONIC, threads on
// pthreads. Objects live in a static pool of slots; a handle names a slot
// and its generation, so closed handles fail cleanly. Called from the PLC
// thread and from host threads.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>

#include <pthread.h>

#include "handle_codec.h"
#include "platform.h"

namespace {

enum class Kind : uint8_t { Free, Sem, Timer, Thread };

struct Slot {
    pthread_mutex_t mutex;
    pthread_cond_t cond;
    Kind kind;
    uint32_t generation;
    // Semaphore.
    int count;
    int sem_waiters;  // threads blocked in plat_sem_wait
    int grants;       // releases handed straight to blocked waiters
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
constexpr uint32_t kSlots = 128;
Slot pool[kSlots];
pthread_mutex_t pool_mutex = PTHREAD_MUTEX_INITIALIZER;
thread_local uint32_t last_error = 0;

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

int64_t mono_ns() {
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
Slot *alloc_slot(Kind kind, PlatHandle *handle) {
    pthread_mutex_lock(&pool_mutex);
    for (uint32_t i = 0; i < kSlots; ++i) {
        Slot &s = pool[i];
        pthread_mutex_lock(&s.mutex);
        // A closed semaphore's slot is reused only once its woken waiters
        // have left, so a hand-over made before the close is not lost.
        if (s.kind == Kind::Free && s.sem_waiters == 0) {
            s.kind = kind;
            s.generation = (s.generation + 1) & 0x00FFFFFFu;
            s.count = 0;
            s.grants = 0;
            s.armed = s.signalled = false;
            s.next_due_ns = s.period_ns = 0;
            s.joined = false;
            s.fn = nullptr;
            s.arg = nullptr;
            *handle = handle_codec::encode(i, s.generation);
            pthread_mutex_unlock(&s.mutex);
            pthread_mutex_unlock(&pool_mutex);
            return &s;
        }
        pthread_mutex_unlock(&s.mutex);
    }
    pthread_mutex_unlock(&pool_mutex);
    last_error = EAGAIN;
    return nullptr;
}

// Locks and returns the slot a live handle of this kind names; null (and
// nothing locked) for a null, stale or foreign handle.
Slot *lock_slot(PlatHandle h, Kind kind, uint32_t *generation) {
    uint32_t index, gen;
    if (!handle_codec::decode(h, kSlots, &index, &gen)) {
        last_error = EBADF;
        return nullptr;
    }
    Slot &s = pool[index];
    pthread_mutex_lock(&s.mutex);
    if (s.kind != kind || s.generation != gen) {
        pthread_mutex_unlock(&s.mutex);
        last_error = EBADF;
        return nullptr;
    }
    if (generation) *generation = gen;
    return &s;
}

bool still_open(const Slot &s, Kind kind, uint32_t gen) { return s.kind == kind && s.generation == gen; }

// Marks a locked slot free; waiters see the generation move and fail.
void free_locked_slot(Slot &s) {
    s.kind = Kind::Free;
    s.generation = (s.generation + 1) & 0x00FFFFFFu;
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

PlatHandle plat_sem_create(int initial) {
    PlatHandle h = nullptr;
    Slot *s = alloc_slot(Kind::Sem, &h);
    if (!s) return nullptr;
    pthread_mutex_lock(&s->mutex);
    s->count = initial > 0 ? 1 : 0;
    pthread_mutex_unlock(&s->mutex);
    return h;
}

int plat_sem_try(PlatHandle sem) {
    Slot *s = lock_slot(sem, Kind::Sem, nullptr);
    if (!s) return 0;
    int taken = s->count > 0;
    if (taken) s->count = 0;
    pthread_mutex_unlock(&s->mutex);
    return taken;
}

int plat_sem_wait(PlatHandle sem) {
    uint32_t gen;
    Slot *s = lock_slot(sem, Kind::Sem, &gen);
    if (!s) return -1;
    if (s->count > 0) {
        s->count = 0;
        pthread_mutex_unlock(&s->mutex);
        return 0;
    }
    // A release while this thread waits hands the count straight to it, as
    // a kernel semaphore does: the wait then succeeds even when the close
    // follows at once. A close without a hand-over fails the wait.
    ++s->sem_waiters;
    while (s->grants == 0 && still_open(*s, Kind::Sem, gen)) pthread_cond_wait(&s->cond, &s->mutex);
    --s->sem_waiters;
    int r = 0;
    if (s->grants > 0) {
        --s->grants;
    } else {
        last_error = EBADF;
        r = -1;
    }
    pthread_mutex_unlock(&s->mutex);
    return r;
}

int plat_sem_release(PlatHandle sem) {
    Slot *s = lock_slot(sem, Kind::Sem, nullptr);
    if (!s) return 0;
    int released = s->count == 0;
    if (released) {
        if (s->sem_waiters > s->grants)
            ++s->grants;
        else
            s->count = 1;
        pthread_cond_broadcast(&s->cond);
    }
    pthread_mutex_unlock(&s->mutex);
    return released;
}

void plat_sem_close(PlatHandle sem) {
    Slot *s = lock_slot(sem, Kind::Sem, nullptr);
    if (s) free_locked_slot(*s);
}

// ---- Timer ----

PlatHandle plat_timer_create() {
    PlatHandle h = nullptr;
    return alloc_slot(Kind::Timer, &h) ? h : nullptr;
}

int plat_timer_set(PlatHandle timer, int64_t delay_100ns, uint32_t period_ms) {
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
    constexpr int64_t kMaxNs = INT64_MAX;
    int64_t delay_ns = delay_100ns > (kMaxNs - now) / 100 ? kMaxNs - now : delay_100ns * 100;
    s->next_due_ns = now + delay_ns;
    s->period_ns = static_cast<int64_t>(period_ms) * 1000000;
    pthread_cond_broadcast(&s->cond);
    pthread_mutex_unlock(&s->mutex);
    return 1;
}

int plat_timer_wait(PlatHandle timer) {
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
            last_error = EBADF;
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

void plat_timer_close(PlatHandle timer) {
    Slot *s = lock_slot(timer, Kind::Timer, nullptr);
    if (s) free_locked_slot(*s);
}

// ---- Threads ----

PlatHandle plat_thread_start(PlatThreadFn fn, void *arg) {
    PlatHandle h = nullptr;
    Slot *s = alloc_slot(Kind::Thread, &h);
    if (!s) return nullptr;
    pthread_mutex_lock(&s->mutex);
    s->fn = fn;
    s->arg = arg;
    int rc = pthread_create(&s->thread, nullptr, thread_trampoline, s);
    if (rc != 0) {
        last_error = static_cast<uint32_t>(rc);
        free_locked_slot(*s);
        return nullptr;
    }
    pthread_mutex_unlock(&s->mutex);
    return h;
}

int plat_thread_join(PlatHandle thread) {
    Slot *s = lock_slot(thread, Kind::Thread, nullptr);
    if (!s) return -1;
    if (s->joined) {
        pthread_mutex_unlock(&s->mutex);
        last_error = EINVAL;
        return -1;
    }
    s->joined = true;
    pthread_t t = s->thread;
    pthread_mutex_unlock(&s->mutex);
    int rc = pthread_join(t, nullptr);
    if (rc != 0) last_error = static_cast<uint32_t>(rc);
    return rc;
}

void plat_thread_close(PlatHandle thread) {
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

// ---- Files ----

int plat_rename_replace(const char *from, const char *to) {
    if (std::rename(from, to) == 0) return 1;
    last_error = static_cast<uint32_t>(errno);
    return 0;
}

// ---- Clock, resolution, errors ----

void plat_wall_clock(int32_t *seconds, int32_t *milliseconds) {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    *seconds = static_cast<int32_t>(ts.tv_sec);
    *milliseconds = static_cast<int32_t>(ts.tv_nsec / 1000000);
}

// Linux high-resolution timers already meet a 1 ms period: nothing to raise.
void plat_raise_timer_resolution() {}

uint32_t plat_last_error() { return last_error; }
