// Deterministic test backend of the platform layer, in portable standard
// C++ so the same suite runs natively and under Windows emulation. The wall
// clock and the timer are driven by the test (platform_test.h); semaphores,
// threads and the lock are real. One backend-wide mutex guards all objects.
#include "platform_test.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>

#include "handle_codec.h"
#include "platform.h"

namespace {

enum class Kind : uint8_t { Free, Sem, Timer, Thread, Event };

struct Slot {
    Kind kind = Kind::Free;
    uint32_t generation = 0;
    int count = 0;           // semaphore
    int waiters = 0;         // semaphore: threads blocked in plat_sem_wait
    int grants = 0;          // semaphore: releases handed to blocked waiters
    bool signalled = false;  // timer; event: set
    int bg_waiters = 0;      // event: background threads blocked in plat_event_wait
    bool joined = false;     // thread
    bool ended = false;
    bool background = false;  // thread: started by plat_thread_start_background
    std::thread thread;
};

// ---- Backend state ----
constexpr uint32_t SLOTS = 128;
Slot pool[SLOTS];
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
// Background threads alive, those of them blocked in plat_event_wait, and
// other threads blocked there (drainers); whether background threads are
// held (testplat::hold_worker).
int bg_alive = 0;
int fg_alive = 0;  // PLC threads started and not ended
int bg_blocked = 0;
int fg_event_waiters = 0;
bool bg_held = false;
bool bg_frozen = false;  // testplat::freeze_worker
int bg_frozen_count = 0;
int64_t mono_now = 1000000000000;  // an arbitrary fixed start, 1000 s
int64_t mono_step = 0;             // added after each read
struct Injection {
    int countdown = 0;
    uint32_t code = 0;
    bool always = false;
} injections[static_cast<int>(testplat::Op::Count)];
thread_local uint32_t last_error = 0;
thread_local bool is_background = false;

constexpr uint32_t ERR_INVALID_HANDLE = 6;
constexpr uint32_t ERR_NO_SLOT = 8;
// Upper limit for the waits of the test instruments, which then return false instead of hanging
// the suite. The platform waits themselves have no limit.
constexpr auto GUARD = std::chrono::seconds(10);

// True when the injected failure for op is due now (mutex held).
bool inject(testplat::Op op) {
    Injection &inj = injections[static_cast<int>(op)];
    if (inj.always) {
        last_error = inj.code;
        return true;
    }
    if (inj.countdown <= 0) return false;
    // With a countdown of 2, the first call lowers it to 1 and passes, the second reaches 0 and
    // fails, and later calls stop at the check above.
    if (--inj.countdown > 0) return false;
    last_error = inj.code;
    return true;
}

MalvikHandle alloc_locked(Kind kind) {
    for (uint32_t i = 0; i < SLOTS; ++i) {
        Slot &s = pool[i];
        // A closed semaphore's slot is reused only once its woken waiters
        // have left, so a hand-over made before the close is not lost.
        if (s.kind != Kind::Free || s.waiters > 0) continue;
        s.kind = kind;
        s.generation = (s.generation + 1) & 0x00FFFFFFu;
        s.count = 0;
        s.grants = 0;
        s.signalled = s.joined = s.ended = s.background = false;
        s.bg_waiters = 0;
        return handle_codec::encode(i, s.generation);
    }
    last_error = ERR_NO_SLOT;
    return nullptr;
}

// Resolves a handle under the mutex. Kind and generation must both match, so a handle of another
// kind or one closed earlier gives null and ERR_INVALID_HANDLE, even if its slot is in use again.
Slot *find_locked(MalvikHandle h, Kind kind) {
    uint32_t index, gen;
    if (handle_codec::decode(h, SLOTS, &index, &gen) && pool[index].kind == kind &&
        pool[index].generation == gen)
        return &pool[index];
    last_error = ERR_INVALID_HANDLE;
    return nullptr;
}

// The new generation invalidates outstanding handles and is also what blocked waiters compare
// against, so the notification makes them wake and fail. The waiters count is left alone, as those
// threads still have to leave.
void free_locked(Slot &s) {
    s.kind = Kind::Free;
    s.generation = (s.generation + 1) & 0x00FFFFFFu;
    cond.notify_all();
}

// Finds the timer the instruments act on, since they take no handle. If several are open, the one
// in the lowest slot is used.
Slot *open_timer_locked() {
    for (Slot &s : pool)
        if (s.kind == Kind::Timer) return &s;
    return nullptr;
}

}  // namespace

// ---- Semaphores ----

MalvikHandle plat_sem_create(int initial) {
    std::lock_guard<std::mutex> lk(mutex);
    if (inject(testplat::Op::SemCreate)) return nullptr;
    MalvikHandle h = alloc_locked(Kind::Sem);
    // The semaphore is binary: an initial value of 5 gives a count of 1, and zero or a negative
    // value gives 0.
    if (h) find_locked(h, Kind::Sem)->count = initial > 0 ? 1 : 0;
    return h;
}

// Takes the count without blocking. The result 0 covers both an empty semaphore and a bad handle;
// only the bad handle sets the last error.
int plat_sem_try(MalvikHandle sem) {
    std::lock_guard<std::mutex> lk(mutex);
    Slot *s = find_locked(sem, Kind::Sem);
    if (!s || s->count == 0) return 0;
    s->count = 0;
    return 1;
}

int plat_sem_wait(MalvikHandle sem) {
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
    // From here until the decrement below, alloc_locked will not reuse this slot, so grants and
    // generation still belong to this semaphore after the wait even if it was closed.
    ++s->waiters;
    ++sem_waiter_count;
    // Wakes tests blocked in wait_for_sem_waiters, which watch the counter just raised. The
    // notification after the wait serves them too, when the counter falls.
    cond.notify_all();
    cond.wait(lk, [&] { return s->grants > 0 || s->generation != gen; });
    --s->waiters;
    --sem_waiter_count;
    cond.notify_all();
    // Grants are checked before failure is reported, so a release followed at once by a close
    // still counts as a successful wait.
    if (s->grants > 0) {
        --s->grants;
        return 0;
    }
    last_error = ERR_INVALID_HANDLE;
    return -1;
}

// Returns 1 if the release was taken, 0 if the count was already 1 or the handle is bad. With two
// blocked waiters, the first two releases become grants, a third before they take more sets the
// count to 1, and a fourth returns 0.
int plat_sem_release(MalvikHandle sem) {
    std::lock_guard<std::mutex> lk(mutex);
    Slot *s = find_locked(sem, Kind::Sem);
    if (!s || s->count > 0) return 0;
    // Grants not yet collected are compared with the waiters, so two quick releases reach two
    // threads, and a release beyond the number of waiters is stored in the count.
    if (s->waiters > s->grants)
        ++s->grants;
    else
        s->count = 1;
    cond.notify_all();
    return 1;
}

void plat_sem_close(MalvikHandle sem) {
    std::lock_guard<std::mutex> lk(mutex);
    if (Slot *s = find_locked(sem, Kind::Sem)) free_locked(*s);
}

// Releases notify at once under the backend's mutex: nothing to put off.
void plat_sem_defer_wakes(int) {}
void plat_sem_flush_wakes() {}

// ---- Events ----
// Kept apart from the semaphores, so the instruments that count those see
// only the runtime's four. Background threads' waits are tracked for the
// worker's idle state (step) and can be held (hold_worker).

MalvikHandle plat_event_create() {
    std::lock_guard<std::mutex> lk(mutex);
    return alloc_locked(Kind::Event);
}

void plat_event_set(MalvikHandle event) {
    std::unique_lock<std::mutex> lk(mutex);
    if (is_background && bg_frozen) {
        ++bg_frozen_count;
        cond.notify_all();
        cond.wait(lk, [] { return !bg_frozen; });
        --bg_frozen_count;
    }
    if (Slot *s = find_locked(event, Kind::Event)) s->signalled = true;
    cond.notify_all();
}

int plat_event_wait(MalvikHandle event) {
    std::unique_lock<std::mutex> lk(mutex);
    Slot *s = find_locked(event, Kind::Event);
    if (!s) return -1;
    uint32_t gen = s->generation;
    bool bg = is_background;
    ++(bg ? bg_blocked : fg_event_waiters);
    if (bg) ++s->bg_waiters;
    cond.notify_all();
    // A held background thread goes on only while another thread waits
    // for it (a drain).
    cond.wait(lk, [&] { return s->generation != gen || (s->signalled && (!bg || !bg_held || fg_event_waiters > 0)); });
    --(bg ? bg_blocked : fg_event_waiters);
    if (bg) --s->bg_waiters;
    cond.notify_all();
    if (s->generation != gen) {
        last_error = ERR_INVALID_HANDLE;
        return -1;
    }
    s->signalled = false;
    return 0;
}

void plat_event_close(MalvikHandle event) {
    std::lock_guard<std::mutex> lk(mutex);
    if (Slot *s = find_locked(event, Kind::Event)) free_locked(*s);
}

// ---- Timer ----

MalvikHandle plat_timer_create() {
    std::lock_guard<std::mutex> lk(mutex);
    if (inject(testplat::Op::TimerCreate)) return nullptr;
    return alloc_locked(Kind::Timer);
}

int plat_timer_set(MalvikHandle timer, int64_t delay_100ns, uint32_t period_ms) {
    std::lock_guard<std::mutex> lk(mutex);
    if (inject(testplat::Op::TimerSet)) return 0;
    Slot *s = find_locked(timer, Kind::Timer);
    if (!s) return 0;
    s->signalled = false;
    arming_log.push_back({delay_100ns, period_ms, fg_alive > 0});
    return 1;
}

// Blocks until the timer is signalled or closed, and consumes the signal. An expiry signalled
// before the call is taken at once.
int plat_timer_wait(MalvikHandle timer) {
    std::unique_lock<std::mutex> lk(mutex);
    Slot *s = find_locked(timer, Kind::Timer);
    if (!s) return -1;
    uint32_t gen = s->generation;
    // Counts arrivals, while timer_waiters counts threads inside the wait now. step_cycle needs
    // both to tell a thread that came back from one that has not yet woken.
    ++timer_wait_count;
    ++timer_waiters;
    cond.notify_all();
    cond.wait(lk, [&] { return s->generation != gen || s->signalled; });
    --timer_waiters;
    cond.notify_all();
    // The close is tested before the signal because a closed timer's slot may already hold a new
    // timer, whose signalled flag must not be consumed here.
    if (s->generation != gen) {
        last_error = ERR_INVALID_HANDLE;
        return -1;
    }
    s->signalled = false;
    return 0;
}

void plat_timer_close(MalvikHandle timer) {
    std::lock_guard<std::mutex> lk(mutex);
    if (Slot *s = find_locked(timer, Kind::Timer)) free_locked(*s);
}

// ---- Threads ----

namespace {
MalvikHandle start_thread(PlatThreadFn fn, void *arg, bool background) {
    std::lock_guard<std::mutex> lk(mutex);
    if (inject(background ? testplat::Op::WorkerStart : testplat::Op::ThreadStart)) return nullptr;
    MalvikHandle h = alloc_locked(Kind::Thread);
    if (!h) return nullptr;
    Slot *s = find_locked(h, Kind::Thread);
    s->background = background;
    if (background) ++bg_alive;
    else ++fg_alive;
    s->thread = std::thread([s, fn, arg, background] {
        is_background = background;
        fn(arg);
        std::lock_guard<std::mutex> g(mutex);
        s->ended = true;
        if (background) --bg_alive;
        else --fg_alive;
        cond.notify_all();
    });
    return h;
}
}  // namespace

MalvikHandle plat_thread_start(PlatThreadFn fn, void *arg) { return start_thread(fn, arg, false); }

MalvikHandle plat_thread_start_background(PlatThreadFn fn, void *arg) { return start_thread(fn, arg, true); }

uint64_t plat_thread_self() {
    static thread_local char marker;
    return reinterpret_cast<uintptr_t>(&marker);
}

// Joins once; a second join or a bad handle returns -1. The slot stays in use until
// plat_thread_close.
int plat_thread_join(MalvikHandle thread) {
    std::thread t;
    {
        std::lock_guard<std::mutex> lk(mutex);
        Slot *s = find_locked(thread, Kind::Thread);
        if (!s || s->joined) return -1;
        s->joined = true;
        t = std::move(s->thread);
    }
    // Done with the mutex released, because the ending thread must take it to set ended. Joining
    // under the mutex would deadlock.
    t.join();
    return 0;
}

void plat_thread_close(MalvikHandle thread) {
    std::lock_guard<std::mutex> lk(mutex);
    Slot *s = find_locked(thread, Kind::Thread);
    if (!s) return;
    // A thread never joined is detached, since storing a new std::thread over a joinable one would
    // terminate the program. After a join the slot's object is empty and this is skipped.
    if (s->thread.joinable()) s->thread.detach();
    free_locked(*s);
}

// ---- Atomics ----

int32_t plat_cas32(int32_t *word, int32_t compared, int32_t exchange) {
    // On failure the builtin writes the value it found into compared; on success compared already
    // equals the old value. Either way the old word is returned: with 5 in the word, comparing 5
    // and exchanging 7 stores 7 and returns 5; with 4 there, it stays 4 and 4 is returned.
    __atomic_compare_exchange_n(word, &compared, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return compared;
}

// ---- Lock ----

static_assert(sizeof(std::mutex) <= sizeof(MalvikLock), "lock storage too small");

namespace {
std::atomic<void (*)()> lock_leave_hook{nullptr};
}
void testplat::set_lock_leave_hook(void (*hook)()) { lock_leave_hook.store(hook); }

// Builds the mutex inside the caller's storage, so plat_lock_destroy runs the destructor without
// freeing memory. Enter and leave are valid only between the two calls.
void plat_lock_init(MalvikLock *lock) { new (lock->opaque) std::mutex; }
void plat_lock_enter(MalvikLock *lock) { reinterpret_cast<std::mutex *>(lock->opaque)->lock(); }
void plat_lock_leave(MalvikLock *lock) {
    reinterpret_cast<std::mutex *>(lock->opaque)->unlock();
    // The hook runs in the leaving thread after the unlock, so it can take the same lock again or
    // let another thread in at exactly this point.
    if (void (*hook)() = lock_leave_hook.load()) hook();
}
void plat_lock_destroy(MalvikLock *lock) { reinterpret_cast<std::mutex *>(lock->opaque)->~mutex(); }

// ---- Library load and unload ----

__attribute__((constructor)) static void plat_library_loaded() { plc_on_load(); }
__attribute__((destructor)) static void plat_library_unloaded() { plc_on_unload(); }

// ---- Files of the state directory, with a power-loss model ----
// Files are real files in the working directory, so tests read and write
// them directly. The owner's permission bits are honoured as for a user
// other than root (a file without u+w cannot be opened for writing), so a
// test run as root sees what a service user would. While the model
// records (power_model_begin), it also keeps what a device would hold: per
// file the durable bytes and the writes and length changes not yet synced,
// and for the directory the durable entries and the creations, renames and
// removals not yet synced. A power cut keeps, drops or tears (keeps the
// first half, garbles the rest) each pending write of each file and, since
// file systems journal metadata in order, keeps any prefix of the pending
// directory operations.

namespace {

using Bytes = std::vector<uint8_t>;
namespace fs = std::filesystem;

struct Change {
    bool truncate;    // a length change, else a write
    uint64_t offset;  // write position, or the new length
    Bytes data;
};
struct Node {
    Bytes durable;
    std::vector<Change> pending;
};
enum class DirKind : uint8_t { Create, Rename, Remove };
struct DirOp {
    DirKind kind;
    std::string from, to;  // Remove: to is the name
    int node;              // Create
};
// current_dir is what the running program sees, durable_dir what survives with no pending
// operation kept. Applying all of pending_dir to durable_dir leads from the second to the first.
// Nodes replaced by a rename stay in the map, since an outcome without that rename needs them.
struct Model {
    std::map<int, Node> nodes;
    std::map<std::string, int> durable_dir, current_dir;
    std::vector<DirOp> pending_dir;
};

std::mutex fs_mutex;  // guards everything below
bool recording = false;
Model model;
int next_node = 0;
uint64_t steps = 0;         // file operations since load
uint64_t cut_step = 0;      // snapshot when steps - base reaches this
uint64_t base_steps = 0;    // steps at power_model_begin
bool cut_armed = false;
std::optional<Model> snapshot;
// Injections for one path only (testplat::fail_path); for a rename, the
// path is the destination.
std::map<std::pair<int, std::string>, uint32_t> path_failures;

}  // namespace

struct PlatFileRec {
    std::FILE *stream;
    std::string name;
    // Fixed when the file is opened: a file opened before recording began stays at -1, and its
    // later writes are not modelled.
    int node;  // model node, -1 when not recording
};

namespace {

// How a power cut leaves one pending write.
enum class Fate : uint8_t { Dropped, Kept, Torn };

Bytes apply(Bytes data, const Change &c, Fate fate = Fate::Kept) {
    if (fate == Fate::Dropped) return data;
    if (c.truncate) {
        data.resize(c.offset);
        return data;
    }
    if (data.size() < c.offset + c.data.size()) data.resize(c.offset + c.data.size());
    for (size_t i = 0; i < c.data.size(); ++i) {
        uint8_t b = c.data[i];
        if (fate == Fate::Torn && i >= c.data.size() / 2) b = static_cast<uint8_t>(~b);
        data[c.offset + i] = b;
    }
    return data;
}

Bytes read_all(const fs::path &p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// An injected failure of a file operation on path (fs_mutex held).
bool inject_file(testplat::Op op, const std::string &path) {
    auto it = path_failures.find({static_cast<int>(op), path});
    if (it != path_failures.end()) {
        last_error = it->second;
        return true;
    }
    std::lock_guard<std::mutex> lk(mutex);
    return inject(op);
}

// One more file operation is about to run (fs_mutex held): takes the
// snapshot first when the operations so far are those to keep.
void count_step_locked() {
    // The test comes before the increment: for a cut after 3 operations, the snapshot is taken as
    // the fourth begins, when the model holds exactly the first three. Failed operations count as
    // steps too.
    if (recording && cut_armed && steps - base_steps == cut_step) {
        snapshot = model;
        cut_armed = false;
    }
    ++steps;
}

// The model node a directory entry names now, or -1.
int node_of_locked(const std::string &name) {
    auto it = model.current_dir.find(name);
    if (it != model.current_dir.end()) return it->second;
    return -1;
}

// Refuses a symlink, anything but a regular file and a file with more than
// one name, like the real backends (without their atomicity, which a test
// does not need), and a file whose owner bits deny the access.
bool refused(const fs::path &p, bool must_exist, uint64_t max_size, fs::perms needed) {
    std::error_code ec;
    fs::file_status st = fs::symlink_status(p, ec);
    if (ec || st.type() == fs::file_type::not_found) {
        if (!must_exist) return false;
        last_error = ENOENT;
        return true;
    }
    if (st.type() == fs::file_type::symlink) {
        last_error = ELOOP;
        return true;
    }
    if (st.type() != fs::file_type::regular) {
        last_error = EINVAL;
        return true;
    }
    if (fs::hard_link_count(p, ec) > 1) {
        last_error = EMLINK;
        return true;
    }
    if ((st.permissions() & needed) != needed) {
        last_error = EACCES;
        return true;
    }
    if (fs::file_size(p, ec) > max_size) {
        last_error = EFBIG;
        return true;
    }
    return false;
}

bool exists_locked(const std::string &path) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

// The rename itself, and its record in the model (fs_mutex held).
int rename_locked(const char *from, const char *to) {
#if defined(_WIN32)
    // A read-only destination is replaced too, as a rename does on POSIX.
    std::error_code ec;
    if (fs::is_regular_file(fs::symlink_status(to, ec)))
        fs::permissions(to, fs::perms::owner_write, fs::perm_options::add, ec);
    std::remove(to);
#endif
    if (std::rename(from, to) != 0) {
        last_error = static_cast<uint32_t>(errno);
        return 0;
    }
    if (recording && model.current_dir.count(from)) {
        model.pending_dir.push_back({DirKind::Rename, from, to, -1});
        model.current_dir[to] = model.current_dir[from];
        model.current_dir.erase(from);
    }
    return 1;
}

}  // namespace

std::FILE *plat_file_open_stream(const char *path, uint64_t max_size) {
    std::lock_guard<std::mutex> lk(fs_mutex);
    if (refused(path, true, max_size, fs::perms::owner_read)) return nullptr;
    std::FILE *f = std::fopen(path, "rb");
    if (!f) last_error = static_cast<uint32_t>(errno);
    return f;
}

PlatFile plat_file_open_write(const char *path) {
    std::lock_guard<std::mutex> lk(fs_mutex);
    count_step_locked();
    if (inject_file(testplat::Op::FileOpenWrite, path)) return nullptr;
    if (refused(path, false, UINT64_MAX, fs::perms::owner_write)) return nullptr;
    std::error_code ec;
    bool existed = exists_locked(path);
    std::FILE *f = std::fopen(path, existed ? "r+b" : "w+b");
    if (!f) {
        last_error = static_cast<uint32_t>(errno);
        return nullptr;
    }
    if (!existed) fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write, ec);
    int node = -1;
    if (recording) {
        node = node_of_locked(path);
        if (node < 0) {
            node = next_node++;
            model.nodes[node] = Node{existed ? read_all(path) : Bytes{}, {}};
            if (existed) {
                model.durable_dir[path] = node;
            } else {
                model.pending_dir.push_back({DirKind::Create, "", path, node});
            }
            model.current_dir[path] = node;
        }
    }
    return new PlatFileRec{f, path, node};
}

int plat_file_write_at(PlatFile file, uint64_t offset, const void *data, uint32_t n) {
    std::lock_guard<std::mutex> lk(fs_mutex);
    count_step_locked();
    if (inject_file(testplat::Op::FileWrite, file->name)) return 0;
    const auto *p = static_cast<const uint8_t *>(data);
    bool ok = offset <= static_cast<uint64_t>(LONG_MAX) &&
              std::fseek(file->stream, static_cast<long>(offset), SEEK_SET) == 0 &&
              std::fwrite(p, 1, n, file->stream) == n && std::fflush(file->stream) == 0;
    if (!ok) {
        last_error = static_cast<uint32_t>(errno);
        return 0;
    }
    if (file->node >= 0) model.nodes[file->node].pending.push_back({false, offset, Bytes(p, p + n)});
    return 1;
}

int plat_file_truncate(PlatFile file, uint64_t size) {
    std::lock_guard<std::mutex> lk(fs_mutex);
    count_step_locked();
    std::error_code ec;
    // Buffered bytes must reach the file before its length changes, or a later flush could write
    // them after the cut.
    std::fflush(file->stream);
    fs::resize_file(file->name, size, ec);
    if (ec) {
        last_error = static_cast<uint32_t>(ec.value());
        return 0;
    }
    if (file->node >= 0) model.nodes[file->node].pending.push_back({true, size, {}});
    return 1;
}

namespace {
// Makes a node's pending changes durable (fs_mutex held).
void sync_node_locked(int id) {
    if (id < 0) return;
    Node &n = model.nodes[id];
    for (const Change &c : n.pending) n.durable = apply(std::move(n.durable), c);
    n.pending.clear();
}
}  // namespace

int plat_file_sync(PlatFile file) {
    std::lock_guard<std::mutex> lk(fs_mutex);
    count_step_locked();
    if (inject_file(testplat::Op::FileSync, file->name)) return 0;
    sync_node_locked(file->node);
    return 1;
}

int plat_file_sync_path(const char *path) {
    std::lock_guard<std::mutex> lk(fs_mutex);
    count_step_locked();
    if (inject_file(testplat::Op::FileSync, path)) return 0;
    if (refused(path, true, UINT64_MAX, fs::perms::owner_read)) return 0;
    if (recording) sync_node_locked(node_of_locked(path));
    return 1;
}

// Closing counts no step and makes nothing durable: unsynced changes stay pending in the node and
// can still be lost in a power cut.
int plat_file_close(PlatFile file) {
    std::lock_guard<std::mutex> lk(fs_mutex);
    std::fclose(file->stream);
    delete file;
    return 1;
}

// The C runtime's rename replaces the destination on every platform this
// backend runs on except Windows, where the destination is removed first
// (rename_locked).
int plat_rename_replace(const char *from, const char *to) {
    std::lock_guard<std::mutex> lk(fs_mutex);
    count_step_locked();
    if (inject_file(testplat::Op::Rename, to)) return 0;
    return rename_locked(from, to);
}

int plat_rename_noreplace(const char *from, const char *to) {
    std::lock_guard<std::mutex> lk(fs_mutex);
    count_step_locked();
    if (inject_file(testplat::Op::Rename, to)) return 0;
    if (exists_locked(to)) {
        last_error = EEXIST;
        return -1;
    }
    return rename_locked(from, to);
}

int plat_path_exists(const char *path) {
    std::lock_guard<std::mutex> lk(fs_mutex);
    return exists_locked(path) ? 1 : 0;
}

int plat_file_remove(const char *path) {
    std::lock_guard<std::mutex> lk(fs_mutex);
    count_step_locked();
    std::error_code ec;
    if (fs::is_directory(fs::symlink_status(path, ec)) || !fs::remove(path, ec)) {
        last_error = ec ? static_cast<uint32_t>(ec.value()) : EISDIR;
        return 0;
    }
    if (recording && model.current_dir.count(path)) {
        model.pending_dir.push_back({DirKind::Remove, "", path, -1});
        model.current_dir.erase(path);
    }
    return 1;
}

int plat_dir_sync() {
    std::lock_guard<std::mutex> lk(fs_mutex);
    count_step_locked();
    if (inject_file(testplat::Op::DirSync, ".")) return 0;
    model.durable_dir = model.current_dir;
    model.pending_dir.clear();
    return 1;
}

namespace {
// True once every background thread waits on an event that is not set:
// the worker has finished every run asked for so far.
bool wait_worker_idle() {
    std::unique_lock<std::mutex> lk(mutex);
    return cond.wait_for(lk, GUARD, [] {
        if (bg_blocked != bg_alive) return false;
        for (const Slot &s : pool)
            if (s.kind == Kind::Event && s.bg_waiters > 0 && s.signalled) return false;
        return true;
    });
}
}  // namespace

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
    // The step is added after the value is taken: at 1000 with a step of 5, two reads return 1000
    // and 1005. This lets code that polls the clock see time pass.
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
    // Rounds down for negative totals too, which keeps the milliseconds in 0 to 999: a total of -1
    // gives second -1 and millisecond 999, where plain division would give 0 and -1.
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

// Signals the timer without waiting for anyone to react. If no thread is waiting, the signal is
// kept for the next plat_timer_wait unless plat_timer_set clears it first.
void fire_timer() {
    std::lock_guard<std::mutex> lk(mutex);
    if (Slot *t = open_timer_locked()) t->signalled = true;
    cond.notify_all();
}

bool wait_for_timer_waiter() {
    std::unique_lock<std::mutex> lk(mutex);
    return cond.wait_for(lk, GUARD, [] { return timer_waiters > 0; });
}

bool step() {
    // The timer cycle is finished first, so worker runs it asked for are included in the wait.
    // False means a wait timed out or no timer was open.
    return step_cycle() && wait_worker_idle();
}

bool worker_waiting() {
    std::unique_lock<std::mutex> lk(mutex);
    return cond.wait_for(lk, GUARD, [] { return bg_blocked == bg_alive; });
}

bool step_cycle() {
    std::unique_lock<std::mutex> lk(mutex);
    if (!cond.wait_for(lk, GUARD, [] { return timer_waiters > 0; })) return false;
    Slot *t = open_timer_locked();
    if (!t) return false;
    uint64_t before = timer_wait_count;
    t->signalled = true;
    cond.notify_all();
    // Done when the waiter has come back for the next expiry, or when no
    // thread runs any more (the timer was closed meanwhile).
    return cond.wait_for(lk, GUARD, [&] {
        if (timer_wait_count > before && timer_waiters > 0) return true;
        for (Slot &s : pool)
            if (s.kind == Kind::Thread && !s.ended && !s.background) return false;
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

// Counts from now on: nth 1 fails the next call, and 0 fails none. It replaces any earlier setting
// for the same operation.
void fail_nth(Op op, int nth, uint32_t error_code) {
    std::lock_guard<std::mutex> lk(mutex);
    injections[static_cast<int>(op)] = {nth, error_code, false};
}

void fail_always(Op op, uint32_t error_code) {
    std::lock_guard<std::mutex> lk(mutex);
    injections[static_cast<int>(op)] = {0, error_code, true};
}

void stop_failing(Op op) {
    {
        std::lock_guard<std::mutex> lk(mutex);
        injections[static_cast<int>(op)] = {};
    }
    std::lock_guard<std::mutex> lk(fs_mutex);
    for (auto it = path_failures.begin(); it != path_failures.end();)
        it = it->first.first == static_cast<int>(op) ? path_failures.erase(it) : std::next(it);
}

void fail_path(Op op, const std::string &path, uint32_t error_code) {
    std::lock_guard<std::mutex> lk(fs_mutex);
    path_failures[{static_cast<int>(op), path}] = error_code;
}

int open_semaphores() {
    std::lock_guard<std::mutex> lk(mutex);
    int n = 0;
    // Closed semaphores are not counted, even while their woken waiters are still leaving.
    for (Slot &s : pool) n += s.kind == Kind::Sem;
    return n;
}

int sem_waiters() {
    std::lock_guard<std::mutex> lk(mutex);
    return sem_waiter_count;
}

// Waits for an exact number over all semaphores together, so 0 waits until every blocked thread
// has left.
bool wait_for_sem_waiters(int n) {
    std::unique_lock<std::mutex> lk(mutex);
    return cond.wait_for(lk, GUARD, [n] { return sem_waiter_count == n; });
}

void freeze_worker(bool on) {
    std::lock_guard<std::mutex> lk(mutex);
    bg_frozen = on;
    cond.notify_all();
}

bool wait_worker_frozen() {
    std::unique_lock<std::mutex> lk(mutex);
    return cond.wait_for(lk, GUARD, [] { return bg_frozen_count > 0; });
}

void hold_worker(bool on) {
    std::lock_guard<std::mutex> lk(mutex);
    bg_held = on;
    cond.notify_all();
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

// Reads the clock without adding the step, so a test can look at it without moving it.
int64_t mono_ns() {
    std::lock_guard<std::mutex> lk(mutex);
    return mono_now;
}

void set_mono_step(int64_t ns) {
    std::lock_guard<std::mutex> lk(mutex);
    mono_step = ns;
}

}  // namespace testplat

// ---- Files and power loss ----

namespace testplat {

uint64_t file_steps() {
    std::lock_guard<std::mutex> lk(fs_mutex);
    return steps - base_steps;
}

void power_model_begin(const std::set<std::string> &not_durable) {
    std::lock_guard<std::mutex> lk(fs_mutex);
    model = Model{};
    snapshot.reset();
    cut_armed = false;
    base_steps = steps;
    recording = true;
    std::error_code ec;
    for (const auto &entry : fs::directory_iterator(".", ec)) {
        if (!entry.is_regular_file(ec) || entry.is_symlink(ec)) continue;
        std::string name = entry.path().filename().string();
        int node = next_node++;
        Bytes bytes = read_all(entry.path());
        // A file not yet durable: its entry is, its bytes are one pending
        // write over an empty file.
        if (not_durable.count(name)) model.nodes[node] = Node{{}, {{false, 0, std::move(bytes)}}};
        else model.nodes[node] = Node{std::move(bytes), {}};
        model.durable_dir[name] = node;
        model.current_dir[name] = node;
    }
}

void power_cut_after(uint64_t n) {
    std::lock_guard<std::mutex> lk(fs_mutex);
    snapshot.reset();
    cut_armed = true;
    cut_step = n;
    // If that many operations have already run, the snapshot is taken now; the check in
    // count_step_locked would come only with a further operation, which would already have passed
    // the count.
    if (n == steps - base_steps) {
        snapshot = model;
        cut_armed = false;
    }
}

std::vector<DiskState> power_cut_outcomes() {
    std::lock_guard<std::mutex> lk(fs_mutex);
    const Model &m = snapshot ? *snapshot : model;
    std::vector<DiskState> out;
    for (size_t kept = 0; kept <= m.pending_dir.size(); ++kept) {
        std::map<std::string, int> dir = m.durable_dir;
        for (size_t i = 0; i < kept; ++i) {
            const DirOp &op = m.pending_dir[i];
            if (op.kind == DirKind::Create) {
                dir[op.to] = op.node;
            } else if (op.kind == DirKind::Remove) {
                dir.erase(op.to);
            } else if (dir.count(op.from)) {
                dir[op.to] = dir[op.from];
                dir.erase(op.from);
            }
        }
        // Every combination of fates of the pending changes over the files
        // of this directory: a write dropped, kept or torn, a length change
        // dropped or kept (a counter in mixed radix).
        std::vector<std::pair<std::string, const Node *>> files;
        std::vector<int> radix;
        for (const auto &[name, id] : dir) {
            const Node &n = m.nodes.at(id);
            files.emplace_back(name, &n);
            for (const Change &c : n.pending) radix.push_back(c.truncate ? 2 : 3);
        }
        std::vector<int> digit(radix.size(), 0);
        for (;;) {
            DiskState state;
            size_t at = 0;
            for (const auto &[name, node] : files) {
                Bytes data = node->durable;
                for (const Change &c : node->pending) data = apply(std::move(data), c, static_cast<Fate>(digit[at++]));
                state[name] = std::move(data);
            }
            out.push_back(std::move(state));
            size_t i = 0;
            while (i < digit.size() && ++digit[i] == radix[i]) digit[i++] = 0;
            if (i == digit.size()) break;
        }
    }
    return out;
}

void power_model_end() {
    std::lock_guard<std::mutex> lk(fs_mutex);
    recording = false;
    cut_armed = false;
    snapshot.reset();
    model = Model{};
}

// Makes the working directory equal to the given state. Everything in it is deleted first,
// subdirectories included, so tests must run in a directory of their own.
void materialize(const DiskState &state) {
    std::error_code ec;
    std::vector<fs::path> old;
    // The entries are collected before any is removed, because changing a directory while
    // iterating over it may skip or repeat entries.
    for (const auto &entry : fs::directory_iterator(".", ec)) old.push_back(entry.path());
    for (const auto &p : old) fs::remove_all(p, ec);
    for (const auto &[name, data] : state) {
        std::ofstream out(name, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char *>(data.data()), static_cast<std::streamsize>(data.size()));
    }
}

}  // namespace testplat
