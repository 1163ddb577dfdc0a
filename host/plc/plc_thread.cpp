// PLC thread scheduling (Linux; elsewhere the options are refused).
#include "plc/plc_thread.h"

#include <cerrno>
#include <cstring>

#if defined(__linux__)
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

// Stack sizes under --realtime, where every stack is locked whole: the PLC
// thread's as glibc's usual default, the host's threads' small (the
// embedded Python's evaluations included; a sanitizer's thread-local data
// needs more than 512 KiB).
constexpr size_t kPlcStack = size_t(8) << 20;
constexpr size_t kHostStack = size_t(1) << 20;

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
        if (mlockall(MCL_CURRENT | MCL_FUTURE) != 0) {
            int e = errno;
            pthread_setschedparam(self, old_policy, &old_param);
            *error = std::string("--realtime: cannot lock the memory (") + std::strerror(e) +
                     "); give malvik-host CAP_IPC_LOCK or raise the locked-memory limit (ulimit -l, "
                     "LimitMEMLOCK= in a systemd unit)";
            return false;
        }
        policy_saved_ = true;
        old_policy_ = old_policy;
        old_priority_ = old_param.sched_priority;
        // The PLC thread gets the full default stack; the host's threads,
        // started after it, small ones (restore()), so that the locked
        // memory is the PLC's and not 8 MB per Modbus client.
        pthread_attr_t attr;
        if (pthread_attr_init(&attr) == 0) {
            pthread_attr_setstacksize(&attr, kPlcStack);
            pthread_setattr_default_np(&attr);
            pthread_attr_destroy(&attr);
        }
        small_stacks_ = true;
        // Every thread would get a malloc arena of its own, 64 MB of
        // address space each, locked as it is mapped: the host's threads
        // share two.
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
        pthread_attr_t attr;
        if (pthread_attr_init(&attr) == 0) {
            pthread_attr_setstacksize(&attr, kHostStack);
            pthread_setattr_default_np(&attr);
            pthread_attr_destroy(&attr);
        }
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
