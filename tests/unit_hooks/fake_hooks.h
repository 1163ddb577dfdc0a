// Recording fakes of the debugger and Python bridge hooks, called by the
// cycle driver in the hook-watching test build (on the starting thread and
// the PLC thread). Each records the call, then forwards to the real hook.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace fakehooks {

struct Call {
    std::string hook;    // "init_debug", "publish_py_ext", ...
    int32_t shutdown;    // PLC_shutdown when the hook ran
    int32_t force_save;  // ForceSaveRetainReq() when the hook ran
    uint32_t tick;       // __tick when the hook ran
    uint8_t task0;       // TASK0 when the hook ran
};

std::vector<Call> calls();
// Names of the calls in order, e.g. {"init_debug", "init_py_ext"}.
std::vector<std::string> names();

// __init_py_ext returns code without calling the real hook (0: forward).
void fail_init_py_ext(int code);
// The arguments __init_py_ext last received.
int init_argc();
char **init_argv();

// The next __retrieve_py_ext blocks until release(): the cycle overruns.
void block_next_cycle();
// Waits until a cycle is blocked (false after a 10 s guard).
bool wait_until_blocked();
void release();

}  // namespace fakehooks
