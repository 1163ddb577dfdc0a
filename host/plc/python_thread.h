// The host's Python thread: embeds CPython and serves PythonIterator,
// answering each request with the text of the evaluated result or of the
// exception. Linux builds only; elsewhere available() is false.
#pragma once

#include "plc/plc_api.h"

namespace host {

class PythonThread {
public:
    explicit PythonThread(const PlcApi &api) : api_(api) {}
    ~PythonThread() { join(); }
    // Whether this build embeds Python.
    static bool available();
    // The lifecycle of every host thread: start, request_stop, join.
    void start();
    // Nothing to do: the thread ends when stopPLC makes PythonIterator
    // return null, so join after stopPLC.
    void request_stop() {}
    void join();

private:
    const PlcApi &api_;
    void *server_ = nullptr;  // the Python server while it runs
};

}  // namespace host
