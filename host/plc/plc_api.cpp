// Resolution of the library's exports by name.
#include "plc/plc_api.h"

#include <cstring>
#include <filesystem>

#include "plc/dynlib.h"

namespace host {

namespace {

// Keeps the first name that fails in *missing and leaves later ones out, so a caller can resolve a
// whole list and test *missing once at the end.
template <typename T>
bool resolve(void *lib, const char *name, T *slot, std::string *missing) {
    *slot = reinterpret_cast<T>(dynlib::symbol(lib, name));
    if (!*slot && missing->empty()) *missing = name;
    return *slot != nullptr;
}

}  // namespace

bool load_plc_api(const std::string &path, PlcApi *api, std::string *error) {
    std::error_code ec;
    // Tested before the loader runs, to tell a missing path from a directory in the message. The
    // error_code overloads report failure without throwing.
    if (!std::filesystem::is_regular_file(path, ec)) {
        *error = "library " + path +
                 (std::filesystem::exists(path, ec) ? " is not a file" : " not found") + " (give its path with --lib)";
        return false;
    }
    std::string why;
    void *lib = dynlib::open(path, &why);
    if (!lib) {
        // The loader's message often starts with the path again.
        if (why.rfind(path + ": ", 0) == 0) why.erase(0, path.size() + 2);
        *error = "cannot load the library " + path + ": " + why;
        return false;
    }
    std::string missing;
    resolve(lib, "startPLC", &api->startPLC, &missing);
    resolve(lib, "stopPLC", &api->stopPLC, &missing);
    resolve(lib, "suspendDebug", &api->suspendDebug, &missing);
    resolve(lib, "resumeDebug", &api->resumeDebug, &missing);
    resolve(lib, "RegisterDebugVariable", &api->RegisterDebugVariable, &missing);
    resolve(lib, "ResetDebugVariables", &api->ResetDebugVariables, &missing);
    resolve(lib, "GetDebugData", &api->GetDebugData, &missing);
    resolve(lib, "FreeDebugData", &api->FreeDebugData, &missing);
    resolve(lib, "GetLogCount", &api->GetLogCount, &missing);
    resolve(lib, "GetLogMessage", &api->GetLogMessage, &missing);
    resolve(lib, "align_tick", &api->align_tick, &missing);
    resolve(lib, "PythonIterator", &api->PythonIterator, &missing);
    resolve(lib, "PLC_GetTime", &api->PLC_GetTime, &missing);
    resolve(lib, "__for_each_variable_do", &api->for_each_variable, &missing);
    // For a data export the symbol's address is the variable's own, so the slot points into the
    // library and reads through it see later changes.
    resolve(lib, "__CURRENT_TIME", &api->current_time, &missing);
    resolve(lib, "GenerateCRC32Sum", &api->GenerateCRC32Sum, &missing);
    resolve(lib, "PLC_ID", &api->PLC_ID, &missing);
    resolve(lib, "__tick", &api->tick, &missing);
    resolve(lib, "common_ticktime__", &api->ticktime_ns, &missing);
    resolve(lib, "greatest_tick_count__", &api->greatest_tick, &missing);
    if (missing.empty()) {
        // Optional: an older library runs without statistics.
        std::string optional;
        // Failures here go to a separate string: the slot stays null and the load still succeeds,
        // so callers must test these four before use.
        resolve(lib, "malvik_cycle_stats_read", &api->cycle_stats_read, &optional);
        resolve(lib, "malvik_cycle_early_read", &api->cycle_early_read, &optional);
        resolve(lib, "malvik_stats_percentile", &api->stats_percentile, &optional);
        resolve(lib, "malvik_write_variables", &api->write_variables, &optional);
    }
    if (!missing.empty()) {
        *error = "library " + path + " lacks the export '" + missing + "'; is it a Malvik runtime library?";
        // Slots already filled point into the library being closed, so the struct is reset along
        // with it.
        dynlib::close(lib);
        *api = PlcApi{};
        return false;
    }
    // Stored once the required exports are all found; unload_plc_api closes this handle.
    api->library = lib;
    return true;
}

int64_t PlcApi::load_current_time_ns() const {
    // One 64-bit load takes seconds and nanoseconds from the same store. Two separate reads around
    // a change from 5 s 999999999 ns to 6 s 0 ns could combine into 5 s 0 ns, almost a second
    // back.
    uint64_t bits = __atomic_load_n(reinterpret_cast<const uint64_t *>(current_time), __ATOMIC_ACQUIRE);
    TimeSpec t;
    std::memcpy(&t, &bits, sizeof t);
    // Widened before multiplying: 3 s is already 3000000000 ns, beyond a signed 32-bit integer.
    return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

int64_t PlcApi::now_ns() const {
    TimeSpec t{0, 0};
    PLC_GetTime(&t);
    return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// Every pointer in the struct dies with the library, so no thread may still be calling through it.
// A second call finds a null handle, which dynlib::close ignores.
void unload_plc_api(PlcApi *api) {
    dynlib::close(api->library);
    *api = PlcApi{};
}

}  // namespace host
