// PLC thread scheduling (Linux; elsewhere the options are refused).
#include "plc/plc_thread.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <set>
#include <vector>

#if defined(__linux__)
#include <elf.h>
#include <link.h>
#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#elif defined(_WIN32)
#include <windows.h>
#endif

namespace host {

std::string PlcThreadScope::describe(const PlcThreadSettings &s) {
    std::string d;
    if (s.realtime_priority > 0) d = "SCHED_FIFO priority " + std::to_string(s.realtime_priority) + ", memory locked";
    if (s.cpu >= 0) d += (d.empty() ? "on CPU " : ", on CPU ") + std::to_string(s.cpu);
    return d;
}

#if defined(__linux__)

static_assert(sizeof(cpu_set_t) <= 128, "affinity storage too small");

// Stack sizes under --realtime: the PLC thread's as glibc's usual default,
// locked whole; the host's threads' small (the embedded Python's
// evaluations included; a sanitizer's thread-local data needs more than
// 512 KiB).
constexpr size_t kPlcStack = size_t(8) << 20;
constexpr size_t kHostStack = size_t(1) << 20;

namespace {

// The stack size of the threads this process creates from now on.
void set_default_stack(size_t bytes) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return;
    pthread_attr_setstacksize(&attr, bytes);
    pthread_setattr_default_np(&attr);
    pthread_attr_destroy(&attr);
}

// ---- What --realtime locks ----
// Not the whole process: the PLC thread's memory. That is the PLC library's
// segments and those of the libraries it needs (their code and data, locked
// whole so that no first call faults), and every mapping made while
// startPLC runs: the library's allocations, its threads' stacks (the PLC
// thread's 8 MiB and the retain worker's), the heap then. Those are locked
// as they are made, so the PLC thread's stack is populated before the timer
// is armed. The host's own threads, started later, lock nothing.

struct Range {
    uintptr_t start, end;
    bool operator<(const Range &o) const { return start < o.start || (start == o.start && end < o.end); }
};

// What startPLC calls locked stays locked across later starts (a program
// swap's new PLC thread may reuse the old one's stack from the C library's
// cache, which is no new mapping). Main thread only.
std::set<Range> plc_ranges;
std::vector<Range> mapped_before;  // the mappings when apply() began to lock

// The accessible mappings (not guard pages or reserved address space), and
// where the heap starts.
std::vector<Range> mappings(uintptr_t *heap = nullptr) {
    std::vector<Range> out;
    FILE *f = std::fopen("/proc/self/maps", "re");
    if (!f) return out;
    char line[512];
    while (std::fgets(line, sizeof line, f)) {
        unsigned long start = 0, end = 0;
        char perms[5] = {};
        if (std::sscanf(line, "%lx-%lx %4s", &start, &end, perms) == 3 && std::strncmp(perms, "---", 3) != 0) {
            out.push_back({start, end});
            if (heap && std::strstr(line, "[heap]")) *heap = start;
        }
        // The rest of an overlong line (a long path) is no new entry.
        while (!std::strchr(line, '\n') && std::fgets(line, sizeof line, f)) {
        }
    }
    std::fclose(f);
    std::sort(out.begin(), out.end());
    return out;
}

// The loadable segments of the object holding `address` and of the objects
// it names as needed (DT_NEEDED, matched by file name).
struct SegmentSearch {
    const void *address;
    std::vector<std::string> needed;
    std::vector<Range> segments;
};

void add_segments(const dl_phdr_info *info, std::vector<Range> *to) {
    uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr) &ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD || ph.p_memsz == 0) continue;
        uintptr_t start = info->dlpi_addr + ph.p_vaddr, end = start + ph.p_memsz;
        to->push_back({start & ~(page - 1), (end + page - 1) & ~(page - 1)});
    }
}

bool holds(const dl_phdr_info *info, const void *address) {
    uintptr_t a = reinterpret_cast<uintptr_t>(address);
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr) &ph = info->dlpi_phdr[i];
        uintptr_t start = info->dlpi_addr + ph.p_vaddr;
        if (ph.p_type == PT_LOAD && a >= start && a < start + ph.p_memsz) return true;
    }
    return false;
}

int find_library(dl_phdr_info *info, size_t, void *data) {
    auto *search = static_cast<SegmentSearch *>(data);
    if (!holds(info, search->address)) return 0;
    add_segments(info, &search->segments);
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        if (info->dlpi_phdr[i].p_type != PT_DYNAMIC) continue;
        const auto *dyn = reinterpret_cast<const ElfW(Dyn) *>(info->dlpi_addr + info->dlpi_phdr[i].p_vaddr);
        uintptr_t strtab = 0;
        for (const ElfW(Dyn) *d = dyn; d->d_tag != DT_NULL; ++d)
            if (d->d_tag == DT_STRTAB) strtab = d->d_un.d_ptr;
        // The loader relocates the table's address in place on most systems.
        if (strtab != 0 && strtab < info->dlpi_addr) strtab += info->dlpi_addr;
        if (strtab == 0) break;
        for (const ElfW(Dyn) *d = dyn; d->d_tag != DT_NULL; ++d)
            if (d->d_tag == DT_NEEDED) search->needed.emplace_back(reinterpret_cast<const char *>(strtab + d->d_un.d_val));
    }
    return 1;
}

int find_needed(dl_phdr_info *info, size_t, void *data) {
    auto *search = static_cast<SegmentSearch *>(data);
    const char *name = info->dlpi_name ? std::strrchr(info->dlpi_name, '/') : nullptr;
    name = name ? name + 1 : info->dlpi_name;
    if (name && std::find(search->needed.begin(), search->needed.end(), name) != search->needed.end())
        add_segments(info, &search->segments);
    return 0;
}

std::vector<Range> library_segments(const void *address) {
    SegmentSearch search{address, {}, {}};
    if (!address || dl_iterate_phdr(find_library, &search) == 0) return {};
    dl_iterate_phdr(find_needed, &search);
    return search.segments;
}

// Locks and populates each range; false with errno of the first failure.
bool lock_all(const std::vector<Range> &ranges) {
    for (const Range &r : ranges)
        if (mlock(reinterpret_cast<void *>(r.start), r.end - r.start) != 0) return false;
    return true;
}

std::string lock_failure(int e) {
    return std::string("--realtime: cannot lock the memory (") + std::strerror(e) +
           "); give malvik-host CAP_IPC_LOCK or raise the locked-memory limit (ulimit -l, "
           "LimitMEMLOCK= in a systemd unit)";
}

}  // namespace

bool PlcThreadScope::apply(const PlcThreadSettings &s, std::string *error) {
    if (!s.any()) return true;
    pthread_t self = pthread_self();
    cpu_set_t old_set;
    if (s.cpu >= 0) {
        CPU_ZERO(&old_set);
        if (pthread_getaffinity_np(self, sizeof old_set, &old_set) != 0 || s.cpu >= CPU_SETSIZE ||
            !CPU_ISSET(s.cpu, &old_set)) {
            *error = "--cpu " + std::to_string(s.cpu) + ": this CPU is not available to malvik-host";
            return false;
        }
    }
    sched_param old_param{};
    int old_policy = 0;
    if (s.realtime_priority > 0) {
        int low = sched_get_priority_min(SCHED_FIFO), high = sched_get_priority_max(SCHED_FIFO);
        if (s.realtime_priority < low || s.realtime_priority > high) {
            *error = "--realtime=" + std::to_string(s.realtime_priority) + ": expected a priority from " +
                     std::to_string(low) + " to " + std::to_string(high);
            return false;
        }
        pthread_getschedparam(self, &old_policy, &old_param);
        sched_param param{};
        param.sched_priority = s.realtime_priority;
        int rc = pthread_setschedparam(self, SCHED_FIFO, &param);
        if (rc != 0) {
            *error = "--realtime: SCHED_FIFO priority " + std::to_string(s.realtime_priority) +
                     " is not permitted (" + std::strerror(rc) +
                     "); run as root, give malvik-host CAP_SYS_NICE (setcap cap_sys_nice,cap_ipc_lock+ep), "
                     "or raise the real-time priority limit (ulimit -r, LimitRTPRIO= in a systemd unit)";
            return false;
        }
        // The library now; what its start maps, as it is mapped.
        std::vector<Range> library = library_segments(s.library);
        if (!lock_all(library)) {
            int e = errno;
            pthread_setschedparam(self, old_policy, &old_param);
            *error = lock_failure(e);
            return false;
        }
        mapped_before = mappings();
        if (mlockall(MCL_FUTURE) != 0) {
            int e = errno;
            for (const Range &r : library)
                if (!plc_ranges.count(r)) munlock(reinterpret_cast<void *>(r.start), r.end - r.start);
            pthread_setschedparam(self, old_policy, &old_param);
            *error = lock_failure(e);
            return false;
        }
        plc_ranges.insert(library.begin(), library.end());
        locking_ = true;
        policy_saved_ = true;
        old_policy_ = old_policy;
        old_priority_ = old_param.sched_priority;
        // The PLC thread gets the full default stack (locked whole); the
        // host's threads, started after it, small ones (restore()).
        set_default_stack(kPlcStack);
        small_stacks_ = true;
        // Every thread would get a malloc arena of its own, 64 MB of
        // address space each, and one made while the start locks would be
        // locked: the threads share two.
        mallopt(M_ARENA_MAX, 2);
    }
    if (s.cpu >= 0) {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(s.cpu, &one);
        int rc = pthread_setaffinity_np(self, sizeof one, &one);
        if (rc != 0) {
            restore();
            *error = "--cpu " + std::to_string(s.cpu) + ": cannot run on this CPU (" + std::strerror(rc) + ")";
            return false;
        }
        std::memcpy(old_affinity_, &old_set, sizeof old_set);
        affinity_saved_ = true;
    }
    applied_ = true;
    return true;
}

void PlcThreadScope::restore() {
    pthread_t self = pthread_self();
    if (small_stacks_) {
        set_default_stack(kHostStack);
        small_stacks_ = false;
    }
    if (policy_saved_) {
        sched_param p{};
        p.sched_priority = old_priority_;
        pthread_setschedparam(self, old_policy_, &p);
        policy_saved_ = false;
    }
    if (affinity_saved_) {
        cpu_set_t set;
        std::memcpy(&set, old_affinity_, sizeof set);
        pthread_setaffinity_np(self, sizeof set, &set);
        affinity_saved_ = false;
    }
    if (locking_) {
        // The mappings made since apply() (and the heap, where the library's
        // allocations may reuse freed memory) stay locked; munlockall is the
        // one way to stop locking new mappings, so what the PLC needs is
        // locked again right after (its pages stay in place meanwhile). Done
        // last, at this thread's own priority and on any CPU: at the PLC
        // thread's it would hold that thread off its first cycles.
        uintptr_t heap = 0;
        std::vector<Range> now = mappings(&heap);
        for (const Range &r : now)
            if (r.start == heap || !std::binary_search(mapped_before.begin(), mapped_before.end(), r))
                plc_ranges.insert(r);
        munlockall();
        for (auto it = plc_ranges.begin(); it != plc_ranges.end();) {
            // A range no longer mapped (an earlier library's) is dropped.
            if (mlock(reinterpret_cast<void *>(it->start), it->end - it->start) != 0) it = plc_ranges.erase(it);
            else ++it;
        }
        mapped_before.clear();
        locking_ = false;
    }
    applied_ = false;
}

void lower_host_thread() {
    sched_param none{};
    pthread_setschedparam(pthread_self(), SCHED_BATCH, &none);
    // Nice is per thread on Linux: this thread alone (and those it starts),
    // ten steps below where the host runs (a host started niced keeps the
    // same distance to its PLC thread).
    id_t tid = static_cast<id_t>(syscall(SYS_gettid));
    errno = 0;
    int now = getpriority(PRIO_PROCESS, tid);
    if (errno != 0) now = 0;
    setpriority(PRIO_PROCESS, tid, now + 10 > 19 ? 19 : now + 10);
}

#else

void lower_host_thread() {
#if defined(_WIN32)
    SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_BELOW_NORMAL);
#endif
}

bool PlcThreadScope::apply(const PlcThreadSettings &s, std::string *error) {
    if (!s.any()) return true;
    *error = "--realtime and --cpu are available on Linux only";
    return false;
}

void PlcThreadScope::restore() { applied_ = false; }

#endif

}  // namespace host
