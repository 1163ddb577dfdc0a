// Recording fakes of the debugger and Python bridge hooks for the
// hook-watching test build: plc_cycle.cpp is compiled there with each hook
// call renamed to hooked<name>, defined below. Runs on the starting thread
// and the PLC thread; all fake state is guarded by one mutex.
#include "fake_hooks.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "malvik.h"

namespace {

// ---- Fake state ----
std::mutex mutex;
std::condition_variable cond;
std::vector<fakehooks::Call> log;
int init_result = 0;
int last_argc = -1;
char **last_argv = nullptr;
bool block_armed = false;
bool blocked = false;
bool released = false;

void record(const char *hook) {
    fakehooks::Call c{hook, __atomic_load_n(&PLC_shutdown, __ATOMIC_ACQUIRE), ForceSaveRetainReq(),
                      __atomic_load_n(&__tick, __ATOMIC_ACQUIRE), TASK0};
    std::lock_guard<std::mutex> lk(mutex);
    log.push_back(c);
}

}  // namespace

extern "C" {

void hooked__init_debug() {
    record("init_debug");
    __init_debug();
}

void hooked__publish_debug() {
    record("publish_debug");
    __publish_debug();
}

void hooked__retrieve_debug() {
    record("retrieve_debug");
    __retrieve_debug();
}

void hooked__cleanup_debug() {
    record("cleanup_debug");
    __cleanup_debug();
}

int hooked__init_py_ext(int argc, char **argv) {
    record("init_py_ext");
    int result;
    {
        std::lock_guard<std::mutex> lk(mutex);
        last_argc = argc;
        last_argv = argv;
        result = init_result;
    }
    return result != 0 ? result : __init_py_ext(argc, argv);
}

int hooked__retrieve_py_ext() {
    record("retrieve_py_ext");
    // Cleared here so the later hooks of the cycle show that the
    // application ran in between (RES0_run__ sets it).
    TASK0 = 0;
    {
        std::unique_lock<std::mutex> lk(mutex);
        if (block_armed) {
            block_armed = false;
            blocked = true;
            cond.notify_all();
            cond.wait(lk, [] { return released; });
            blocked = false;
        }
    }
    return __retrieve_py_ext();
}

void hooked__publish_py_ext() {
    record("publish_py_ext");
    __publish_py_ext();
}

void hooked__cleanup_py_ext() {
    record("cleanup_py_ext");
    __cleanup_py_ext();
}

}  // extern "C"

namespace fakehooks {

std::vector<Call> calls() {
    std::lock_guard<std::mutex> lk(mutex);
    return log;
}

std::vector<std::string> names() {
    std::vector<std::string> n;
    for (const Call &c : calls()) n.push_back(c.hook);
    return n;
}

void fail_init_py_ext(int code) {
    std::lock_guard<std::mutex> lk(mutex);
    init_result = code;
}

int init_argc() {
    std::lock_guard<std::mutex> lk(mutex);
    return last_argc;
}

char **init_argv() {
    std::lock_guard<std::mutex> lk(mutex);
    return last_argv;
}

void block_next_cycle() {
    std::lock_guard<std::mutex> lk(mutex);
    block_armed = true;
    released = false;
}

bool wait_until_blocked() {
    std::unique_lock<std::mutex> lk(mutex);
    return cond.wait_for(lk, std::chrono::seconds(10), [] { return blocked; });
}

void release() {
    std::lock_guard<std::mutex> lk(mutex);
    released = true;
    cond.notify_all();
}

}  // namespace fakehooks
