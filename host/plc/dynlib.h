// Loads a shared library by path at run time and resolves exports by name,
// the way a host reaches the runtime: dlopen/dlsym or LoadLibrary/
// GetProcAddress. Functions and data are both found by symbol name.
#pragma once

#include <string>

namespace dynlib {

// Opens the library at path; null with a readable reason in *error.
void *open(const std::string &path, std::string *error);
// Address of the exported function or datum, or null.
void *symbol(void *library, const char *name);
void close(void *library);
// The platform's file name of the library in a directory: libmalvik.so or
// malvik.dll.
std::string default_name();

template <typename T>
T fn(void *library, const char *name) {
    return reinterpret_cast<T>(symbol(library, name));
}

}  // namespace dynlib

// The type of a pointer to the library's export `name` as include/malvik.h
// declares it (include malvik.h first), so that no caller types a signature
// of its own; and that export resolved by name from a loaded library.
#define MALVIK_EXPORT_T(name) decltype(&::name)
#define MALVIK_EXPORT(library, name) ::dynlib::fn<MALVIK_EXPORT_T(name)>(library, #name)
