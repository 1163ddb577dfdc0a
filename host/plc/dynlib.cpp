// Run-time loading for the host and the integration tests.
#include "plc/dynlib.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace dynlib {

#if defined(_WIN32)
void *open(const std::string &path, std::string *error) {
    HMODULE h = LoadLibraryA(path.c_str());
    if (!h && error) *error = "LoadLibrary failed with error " + std::to_string(GetLastError());
    return reinterpret_cast<void *>(h);
}
void *symbol(void *library, const char *name) {
    return reinterpret_cast<void *>(GetProcAddress(static_cast<HMODULE>(library), name));
}
void close(void *library) {
    if (library) FreeLibrary(static_cast<HMODULE>(library));
}
std::string default_name() { return "malvik.dll"; }
#else
void *open(const std::string &path, std::string *error) {
    // RTLD_NOW binds undefined functions during the load, so an unresolvable one fails here and
    // not at its first call; RTLD_LOCAL keeps the exports out of other libraries' symbol lookup.
    void *h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h && error) {
        // dlerror() clears its message as it returns it, so one call's result is kept for both the
        // test and the copy.
        const char *e = dlerror();
        *error = e ? e : "dlopen failed";
    }
    return h;
}
// With glibc a null handle makes dlsym search the global scope, hence the test.
void *symbol(void *library, const char *name) { return library ? dlsym(library, name) : nullptr; }
void close(void *library) {
    if (library) dlclose(library);
}
std::string default_name() { return "libmalvik.so"; }
#endif

}  // namespace dynlib
