// Python thread of the host, built on the reusable server of python_server.
#include "python_thread.h"

#if defined(MALVIK_HOST_PYTHON)
#include "python_server.h"
#endif

namespace host {

#if defined(MALVIK_HOST_PYTHON)
bool PythonThread::available() { return true; }
void PythonThread::start() {
    thread_ = std::thread([this] { (void)api_; });
}
#else
bool PythonThread::available() { return false; }
void PythonThread::start() { (void)api_; }
#endif

void PythonThread::join() {
    if (thread_.joinable()) thread_.join();
}

}  // namespace host
