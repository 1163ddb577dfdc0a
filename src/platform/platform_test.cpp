// Deterministic test backend of the platform layer, in portable standard
// C++ so the same suite runs natively and under Windows emulation. The wall
// clock and the timer are driven by the test (platform_test.h); semaphores,
// threads and the lock are real. One backend-wide mutex guards all objects.
#include "platform_test.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>

#include "handle_codec.h"
#include "platform.h"

namespace {

enum class Kind : uint8_t { Free, Sem, Timer, Thread };

struct Slot {
    Kind kind = Kind::Free;
    uint32_t generation = 0;
    int count = 0;           // semaphore
    int waiters = 0;         // semaphore: threads blocked in plat_sem_wait
    int grants = 0;          // semaphore: releases handed to blocked waiters
    bool signalled = false;  // timer
    bool joined = false;     // thread
    bool ended = false;
    std::thread thread;
};

// ---- Backend state ----
constexpr uint32_t kSlots = 128;
Slot pool[kSlots];
std::mutex mutex;               // guards everything below
std::condition_variable cond;   // any change of any object
int32_t clock_sec = 1000000000;  // an arbitrary fixed start: 2001-09-09
int32_t clock_ms = 0;
std::vector<testplat::Arming> arming_log;
uint64_t timer_wait_count = 0;
int timer_waiters = 0;
int sem_waiter_count = 0;
int raises = 0;
int precision_calls = 0;
int64_t mono_now = 1000000000000;  // an arbitrary fixed start, 1000 s
int64_t mono_step = 0;             // added after each read
struct Injection {
    int countdown = 0;
    uint32_t code = 0;
} injections[4];
thread_local uint32_t last_error = 0;

constexpr uint32_t kErrInvalidHandle = 6;
constexpr uint32_t kErrNoSlot = 8;
constexpr auto kGuard = std::chrono::seconds(10);

// True when the injected failure for op is due now (mutex held).
bool inject(testplat::Op op) {
    Injection &inj = injections[static_cast<int>(op)];
    if (inj.countdown <= 0) return false;
    if (--inj.countdown > 0) return false;
    last_error = inj.code;
    return true;
}

PlatHandle alloc_locked(Kind kind) {
    for (uint32_t i = 0; i < kSlots; ++i) {
        Slot &s = pool[i];
        // A closed semaphore's slot is reused only once its woken waiters
        // have left, so a hand-over made before the close is not lost.
        if (s.kind != Kind::Free || s.waiters > 0) continue;
        s.kind = kind;
        s.generation = (s.generation + 1) & 0x00FFFFFFu;
        s.count = 0;
        s.grants = 0;
        s.signalled = s.joined = s.ended = false;
        return handle_codec::encode(i, s.generation);
    }
    last_error = kErrNoSlot;
    return nullptr;
}

Slot *find_locked(PlatHandle h, Kind kind) {
    uint32_t index, gen;
    if (handle_codec::decode(h, kSlots, &index, &gen) && pool[index].kind == kind &&
        pool[index].generation == gen)
        return &pool[index];
    last_error = kErrInvalidHandle;
    return nullptr;
}

void free_locked(Slot &s) {
    s.kind = Kind::Free;
    s.generation = (s.generation + 1) & 0x00FFFFFFu;
    cond.notify_all();
}

Slot *open_timer_locked() {
    for (Slot &s : pool)
        if (s.kind == Kind::Timer) return &s;
    return nullptr;
}

}  // namespace

// ---- Semaphores ----

PlatHandle plat_sem_create(int initial) {
    std::lock_guard<std::mutex> lk(mutex);
    if (inject(testplat::Op::SemCreate)) return nullptr;
    PlatHandle h = alloc_locked(Kind::Sem);
    if (h) find_locked(h, Kind::Sem)->count = initial > 0 ? 1 : 0;
    return h;
}

int plat_sem_try(PlatHandle sem) {
    std::lock_guard<std::mutex> lk(mutex);
    Slot *s = find_locked(sem, Kind::Sem);
    if (!s || s->count == 0) return 0;
    s->count = 0;
    return 1;
}

int plat_sem_wait(PlatHandle sem) {
    std::unique_lock<std::mutex> lk(mutex);
    Slot *s = find_locked(sem, Kind::Sem);
    if (!s) return -1;
    if (s->count > 0) {
        s->count = 0;
        return 0;
    }
    // A release while this thread waits hands the count straight to it, as
    // a kernel semaphore does: the wait then succeeds even when the close
    // follows at once. A close without a hand-over fails the wait.
    uint32_t gen = s->generation;
    ++s->waiters;
    ++sem_waiter_count;
    cond.notify_all();
    cond.wait(lk, [&] { return s->grants > 0 || s->generation != gen; });
    --s->waiters;
    --sem_waiter_count;
    cond.notify_all();
    if (s->grants > 0) {
        --s->grants;
        return 0;
    }
    last_error = kErrInvalidHandle;
    return -1;
}

int plat_sem_release(PlatHandle sem) {
    std::lock_guard<std::mutex> lk(mutex);
    Slot *s = find_locked(sem, Kind::Sem);
    if (!s || s->count > 0) return 0;
    if (s->waiters > s->grants)
        ++s->grants;
    else
        s->count = 1;
    cond.notify_all();
    return 1;
}

void plat_sem_close(PlatHandle sem) {
    std::lock_guard<std::mutex> lk(mutex);
    if (Slot *s = find_locked(sem, Kind::Sem)) free_locked(*s);
}

// Releases notify at once under the backend's mutex: nothing to put off.
void plat_sem_defer_wakes(int) {}
void plat_sem_flush_wakes() {}

// ---- Timer ----

PlatHandle plat_timer_create() {
    std::lock_guard<std::mutex> lk(mutex);
    if (inject(testplat::Op::TimerCreate)) return nullptr;
    return alloc_locked(Kind::Timer);
}

int plat_timer_set(PlatHandle timer, int64_t delay_100ns, uint32_t period_ms) {
    std::lock_guard<std::mutex> lk(mutex);
    if (inject(testplat::Op::TimerSet)) return 0;
    Slot *s = find_locked(timer, Kind::Timer);
    if (!s) return 0;
    s->signalled = false;
    arming_log.push_back({delay_100ns, period_ms});
    return 1;
}

int plat_timer_wait(PlatHandle timer) {
    std::unique_lock<std::mutex> lk(mutex);
    Slot *s = find_locked(timer, Kind::Timer);
    if (!s) return -1;
    uint32_t gen = s->generation;
    ++timer_wait_count;
    ++timer_waiters;
    cond.notify_all();
    cond.wait(lk, [&] { return s->generation != gen || s->signalled; });
    --timer_waiters;
    cond.notify_all();
    if (s->generation != gen) {
        last_error = kErrInvalidHandle;
        return -1;
    }
    s->signalled = false;
    return 0;
}

void plat_timer_close(PlatHandle timer) {
    std::lock_guard<std::mutex> lk(mutex);
    if (Slot *s = find_locked(timer, Kind::Timer)) free_locked(*s);
}

// ---- Threads ----

PlatHandle plat_thread_start(PlatThreadFn fn, void *arg) {
    std::lock_guard<std::mutex> lk(mutex);
    if (inject(testplat::Op::ThreadStart)) return nullptr;
    PlatHandle h = alloc_locked(Kind::Thread);
    if (!h) return nullptr;
    Slot *s = find_locked(h, Kind::Thread);
    s->thread = std::thread([s, fn, arg] {
        fn(arg);
        std::lock_guard<std::mutex> g(mutex);
        s->ended = true;
        cond.notify_all();
    });
    return h;
}

int plat_thread_join(PlatHandle thread) {
    std::thread t;
    {
        std::lock_guard<std::mutex> lk(mutex);
        Slot *s = find_locked(thread, Kind::Thread);
        if (!s || s->joined) return -1;
        s->joined = true;
        t = std::move(s->thread);
    }
    t.join();
    return 0;
}

void plat_thread_close(PlatHandle thread) {
    std::lock_guard<std::mutex> lk(mutex);
    Slot *s = find_locked(thread, Kind::Thread);
    if (!s) return;
    if (s->thread.joinable()) s->thread.detach();
    free_locked(*s);
}

// ---- Atomics ----

int32_t plat_cas32(int32_t *word, int32_t compared, int32_t exchange) {
    __atomic_compare_exchange_n(word, &compared, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return compared;
}

// ---- Lock ----

static_assert(sizeof(std::mutex) <= sizeof(MalvikLock), "lock storage too small");

void plat_lock_init(MalvikLock *lock) { new (lock->opaque) std::mutex; }
void plat_lock_enter(MalvikLock *lock) { reinterpret_cast<std::mutex *>(lock->opaque)->lock(); }
void plat_lock_leave(MalvikLock *lock) { reinterpret_cast<std::mutex *>(lock->opaque)->unlock(); }
void plat_lock_destroy(MalvikLock *lock) { reinterpret_cast<std::mutex *>(lock->opaque)->~mutex(); }

// ---- Files ----

// The C runtime's rename replaces the destination on every platform this
// backend runs on except Windows, where the destination is removed first.
int plat_rename_replace(const char *from, const char *to) {
#if defined(_WIN32)
    std::remove(to);
#endif
    if (std::rename(from, to) == 0) return 1;
    last_error = static_cast<uint32_t>(errno);
    return 0;
}

// ---- Clock, resolution, errors ----

void plat_wall_clock(int32_t *seconds, int32_t *milliseconds) {
    std::lock_guard<std::mutex> lk(mutex);
    *seconds = clock_sec;
    *milliseconds = clock_ms;
}

void plat_raise_timer_resolution() {
    std::lock_guard<std::mutex> lk(mutex);
    ++raises;
}

void plat_thread_timer_precision() {
    std::lock_guard<std::mutex> lk(mutex);
    ++precision_calls;
}

int64_t plat_mono_ns() {
    std::lock_guard<std::mutex> lk(mutex);
    int64_t now = mono_now;
    mono_now += mono_step;
    return now;
}

uint32_t plat_last_error() { return last_error; }

// ---- Instruments ----

namespace testplat {

void set_clock(int32_t seconds, int32_t milliseconds) {
    std::lock_guard<std::mutex> lk(mutex);
    clock_sec = seconds;
    clock_ms = milliseconds;
}

void advance_clock_ms(int64_t ms) {
    std::lock_guard<std::mutex> lk(mutex);
    int64_t total = static_cast<int64_t>(clock_sec) * 1000 + clock_ms + ms;
    int64_t sec = total >= 0 ? total / 1000 : -((-total + 999) / 1000);
    clock_sec = static_cast<int32_t>(sec);
    clock_ms = static_cast<int32_t>(total - sec * 1000);
}

std::vector<Arming> armings() {
    std::lock_guard<std::mutex> lk(mutex);
    return arming_log;
}

void clear_armings() {
    std::lock_guard<std::mutex> lk(mutex);
    arming_log.clear();
}

void fire_timer() {
    std::lock_guard<std::mutex> lk(mutex);
    if (Slot *t = open_timer_locked()) t->signalled = true;
    cond.notify_all();
}

bool wait_for_timer_waiter() {
    std::unique_lock<std::mutex> lk(mutex);
    return cond.wait_for(lk, kGuard, [] { return timer_waiters > 0; });
}

bool step() {
    std::unique_lock<std::mutex> lk(mutex);
    if (!cond.wait_for(lk, kGuard, [] { return timer_waiters > 0; })) return false;
    Slot *t = open_timer_locked();
    if (!t) return false;
    uint64_t before = timer_wait_count;
    t->signalled = true;
    cond.notify_all();
    // Done when the waiter has come back for the next expiry, or when no
    // thread runs any more (the timer was closed meanwhile).
    return cond.wait_for(lk, kGuard, [&] {
        if (timer_wait_count > before && timer_waiters > 0) return true;
        for (Slot &s : pool)
            if (s.kind == Kind::Thread && !s.ended) return false;
        return true;
    });
}

uint64_t timer_waits() {
    std::lock_guard<std::mutex> lk(mutex);
    return timer_wait_count;
}

bool timer_open() {
    std::lock_guard<std::mutex> lk(mutex);
    return open_timer_locked() != nullptr;
}

void fail_nth(Op op, int nth, uint32_t error_code) {
    std::lock_guard<std::mutex> lk(mutex);
    injections[static_cast<int>(op)] = {nth, error_code};
}

int open_semaphores() {
    std::lock_guard<std::mutex> lk(mutex);
    int n = 0;
    for (Slot &s : pool) n += s.kind == Kind::Sem;
    return n;
}

int sem_waiters() {
    std::lock_guard<std::mutex> lk(mutex);
    return sem_waiter_count;
}

bool wait_for_sem_waiters(int n) {
    std::unique_lock<std::mutex> lk(mutex);
    return cond.wait_for(lk, kGuard, [n] { return sem_waiter_count == n; });
}

int timer_resolution_raises() {
    std::lock_guard<std::mutex> lk(mutex);
    return raises;
}

int thread_precision_calls() {
    std::lock_guard<std::mutex> lk(mutex);
    return precision_calls;
}

void set_mono_ns(int64_t ns) {
    std::lock_guard<std::mutex> lk(mutex);
    mono_now = ns;
}

void advance_mono_ns(int64_t ns) {
    std::lock_guard<std::mutex> lk(mutex);
    mono_now += ns;
}

int64_t mono_ns() {
    std::lock_guard<std::mutex> lk(mutex);
    return mono_now;
}

void set_mono_step(int64_t ns) {
    std::lock_guard<std::mutex> lk(mutex);
    mono_step = ns;
}

}  // namespace testplat
