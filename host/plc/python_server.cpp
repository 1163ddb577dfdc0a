// Host-side Python server: embeds CPython and answers the library's Python
// requests on a thread of its own (see python_server.h).
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "plc/python_server.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

namespace malvik_host {

struct PythonServer {
    PythonIteratorFn iterator;
    void (*thread_start)() = nullptr;
    std::mutex mutex;  // guards answered
    std::condition_variable changed;
    unsigned long answered = 0;
    std::thread thread;
};

namespace {

std::once_flag interpreter_once;

// Initialises the interpreter once per process and releases the GIL, so
// that any thread can take it for one evaluation. A process that already
// runs Python keeps its own interpreter. Isolated: no PYTHON* environment
// variables, no user site directory, no current directory on the path, so
// nothing of the environment (a PYTHONPATH with a sitecustomize.py) runs
// with the host's rights.
void ensure_interpreter() {
    std::call_once(interpreter_once, [] {
        if (Py_IsInitialized()) return;
        PyConfig config;
        PyConfig_InitIsolatedConfig(&config);
        config.install_signal_handlers = 0;  // leave the host's signal handlers alone
        PyStatus status = Py_InitializeFromConfig(&config);
        PyConfig_Clear(&config);
        if (PyStatus_Exception(status)) Py_ExitStatusException(status);
        PyEval_SaveThread();
    });
}

// str(obj) as UTF-8; false when the conversion raised.
bool text_of(PyObject *obj, std::string *out) {
    PyObject *s = PyObject_Str(obj);
    if (!s) return false;
    Py_ssize_t n = 0;
    const char *utf8 = PyUnicode_AsUTF8AndSize(s, &n);
    if (utf8) out->assign(utf8, static_cast<size_t>(n));
    Py_DECREF(s);
    return utf8 != nullptr;
}

// The pending exception as "TypeName: text" (or just the type name when
// the text is empty), and clears it.
std::string exception_text() {
#if PY_VERSION_HEX >= 0x030C0000
    PyObject *value = PyErr_GetRaisedException();
    PyObject *type = value ? Py_NewRef(reinterpret_cast<PyObject *>(Py_TYPE(value))) : nullptr;
#else
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    Py_XDECREF(tb);
#endif
    std::string name = "Exception";
    if (type) {
        if (PyObject *n = PyObject_GetAttrString(type, "__name__")) {
            text_of(n, &name);
            Py_DECREF(n);
        }
    }
    std::string message;
    if (value && !text_of(value, &message)) message.clear();
    PyErr_Clear();  // from a failed conversion above
    Py_XDECREF(type);
    Py_XDECREF(value);
    return message.empty() ? name : name + ": " + message;
}

// Evaluates one text in __main__'s namespace; GIL held by the caller.
std::string evaluate_locked(const std::string &text) {
    PyObject *globals = PyModule_GetDict(PyImport_AddModule("__main__"));
    bool statements = false;
    PyObject *code = Py_CompileString(text.c_str(), "<plc>", Py_eval_input);
    if (!code && PyErr_ExceptionMatches(PyExc_SyntaxError)) {
        PyErr_Clear();
        statements = true;
        code = Py_CompileString(text.c_str(), "<plc>", Py_file_input);
    }
    if (!code) return exception_text();
    PyObject *result = PyEval_EvalCode(code, globals, globals);
    Py_DECREF(code);
    if (!result) return exception_text();
    std::string answer;
    if (!statements && !text_of(result, &answer)) answer = exception_text();
    Py_DECREF(result);
    return answer;
}

void serve(PythonServer *server) {
    if (server->thread_start) server->thread_start();
    std::string answer;
    bool have_answer = false;
    for (;;) {
        void *instance = nullptr;
        const char *request = server->iterator(have_answer ? answer.c_str() : nullptr, &instance);
        if (!request) return;
        // The text stays valid until the next call; evaluate a copy anyway
        // so nothing of the library's is read while Python runs.
        answer = python_evaluate(request);
        have_answer = true;
        {
            std::lock_guard<std::mutex> lk(server->mutex);
            ++server->answered;
        }
        server->changed.notify_all();
    }
}

}  // namespace

std::string python_evaluate(const std::string &text) {
    ensure_interpreter();
    PyGILState_STATE gil = PyGILState_Ensure();
    std::string answer = evaluate_locked(text);
    PyGILState_Release(gil);
    return answer;
}

PythonServer *python_server_start(PythonIteratorFn iterator, void (*thread_start)()) {
    if (!iterator) return nullptr;
    // The interpreter starts with the first request (python_evaluate): an
    // application without Python blocks never starts it.
    auto *server = new (std::nothrow) PythonServer;
    if (!server) return nullptr;
    server->iterator = iterator;
    server->thread_start = thread_start;
    try {
        server->thread = std::thread(serve, server);
    } catch (const std::system_error &) {
        delete server;
        return nullptr;
    }
    return server;
}

void python_server_join(PythonServer *server) {
    if (!server) return;
    if (server->thread.joinable()) server->thread.join();
    delete server;
}

unsigned long python_server_answered(PythonServer *server) {
    if (!server) return 0;
    std::lock_guard<std::mutex> lk(server->mutex);
    return server->answered;
}

bool python_server_wait_answered(PythonServer *server, unsigned long n, int timeout_ms) {
    if (!server) return false;
    std::unique_lock<std::mutex> lk(server->mutex);
    return server->changed.wait_for(lk, std::chrono::milliseconds(timeout_ms),
                                    [&] { return server->answered >= n; });
}

}  // namespace malvik_host
