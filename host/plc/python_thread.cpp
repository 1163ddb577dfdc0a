// Python thread of the host, run by the reusable server of python_server
// (Linux builds with Python's development files; elsewhere absent).
#include "plc/python_thread.h"

#if defined(MALVIK_HOST_PYTHON)
#include "plc/plc_thread.h"
#include "plc/python_server.h"
#endif

namespace host {

#if defined(MALVIK_HOST_PYTHON)
bool PythonThread::available() { return true; }

// The server's thread runs below the PLC thread, as the host's others do.
void PythonThread::start() { server_ = malvik_host::python_server_start(api_.PythonIterator, lower_host_thread); }

void PythonThread::join() {
    malvik_host::python_server_join(static_cast<malvik_host::PythonServer *>(server_));
    server_ = nullptr;
}
#else
bool PythonThread::available() { return false; }
void PythonThread::start() {}
void PythonThread::join() {}
#endif

}  // namespace host
