// Host-side Python server: a thread that embeds CPython and serves the
// library's Python requests by calling PythonIterator in a loop. Used by
// malvik-host and the tests; Linux only (links libpython).
//
// Each request text is evaluated in the namespace of Python's __main__
// module, which lives as long as the process, so one request can define
// what a later one uses:
//   - as an expression (eval); the answer is str(result), e.g. "6*7" -> "42";
//   - when it is no expression, as statements (exec); the answer is "";
//   - when evaluation raises, the answer is the exception's type name and
//     text, e.g. "ZeroDivisionError: division by zero".
// The library cuts answers to 126 characters.
//
// The thread holds the interpreter's lock (GIL) only while it evaluates,
// never while it waits in PythonIterator. It ends when PythonIterator
// returns null, which happens once stopPLC has run (or when the library
// has not been started).
#pragma once

#include <string>

namespace malvik_host {

// The library's export, passed in so the server works with the library
// linked statically or loaded at run time.
using PythonIteratorFn = const char *(*)(const char *answer, void **instance_out);

struct PythonServer;

// Starts the server thread, which first calls thread_start when given (the
// host lowers its priority there). The interpreter is initialised, in
// isolated mode, when the first request comes (it is never finalised); if
// the process already runs Python, it is used as it is. Null when the
// thread cannot be started.
PythonServer *python_server_start(PythonIteratorFn iterator, void (*thread_start)() = nullptr);

// Waits until the server thread has ended (call after stopPLC) and frees
// the server. Null is ignored.
void python_server_join(PythonServer *server);

// Number of requests the server has evaluated so far (each answer is
// handed to the library by the thread's next PythonIterator call).
unsigned long python_server_answered(PythonServer *server);

// Waits until at least n requests have been evaluated; false after
// timeout_ms milliseconds or for a null server.
bool python_server_wait_answered(PythonServer *server, unsigned long n, int timeout_ms);

// Evaluates one request text exactly as the server does and returns the
// answer (uncut). Initialises the interpreter when needed; takes the GIL.
std::string python_evaluate(const std::string &text);

}  // namespace malvik_host
