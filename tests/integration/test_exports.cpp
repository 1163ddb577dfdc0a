// The built library's symbol table against the public header: every name
// declared with MALVIK_API (read from include/malvik.h when the test runs)
// resolves by name, file-local names do not, and nothing else is exported.
// Runs on Linux and, cross-built, on Windows under Wine.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <initializer_list>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "plc/dynlib.h"
#include "malvik.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <cxxabi.h>
#include <elf.h>

#include <cstdlib>
#endif

namespace {

// Compares three sets of names: those a small text parser finds in the public header, the fixed
// list in kInterface, and those read from the built library's own export table, in PE form on
// Windows and ELF form elsewhere. The Exports fixture opens the library and parses the header anew
// for each of its tests, which then collect the differences and print them together. The readers
// report trouble as an empty result, so the tests check sizes before trusting a comparison. Two
// further tests open the library themselves, to check its file name and that a 64-bit exchange
// completes after loading.
std::string read_text(const std::string &path) {
    std::string text;
    FILE *f = std::fopen(path.c_str(), "rb");
    if (!f) return text;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    std::fclose(f);
    return text;
}

// The header without comments and preprocessor lines.
std::string strip_header(const std::string &in) {
    // Comments and directives go first because either may contain the key word or a semicolon, and
    // header_exports would take that for a declaration.
    std::string out;
    // Stays true across leading blanks, so an indented # still counts as a preprocessor line,
    // while a # after other text does not.
    bool line_start = true;
    for (size_t i = 0; i < in.size(); ++i) {
        if (in.compare(i, 2, "/*") == 0) {
            size_t end = in.find("*/", i + 2);
            // end + 1 is the closing slash, and the loop's own increment steps past it. A comment
            // that is never closed swallows the rest of the text.
            i = end == std::string::npos ? in.size() : end + 1;
            out += ' ';
            continue;
        }
        if (in.compare(i, 2, "//") == 0 || (line_start && in[i] == '#')) {
            while (i < in.size() && in[i] != '\n') ++i;
            // The loop's increment skips the newline where the scan stopped, so it is written
            // here.
            out += '\n';
            line_start = true;
            continue;
        }
        if (in[i] == '\n') line_start = true;
        else if (!std::isspace(static_cast<unsigned char>(in[i]))) line_start = false;
        out += in[i];
    }
    return out;
}

// The cast matters because isalnum is undefined for negative values, which a plain char may hold.
bool is_ident(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Last identifier in s[0, end).
std::string last_ident(const std::string &s, size_t end) {
    while (end > 0 && !is_ident(s[end - 1])) --end;
    // Blanks and punctuation before the end are already skipped, so for "int startPLC" this is
    // just after the C and begin moves back to the s. If there is no identifier, both reach 0 and
    // the result is empty.
    size_t begin = end;
    while (begin > 0 && is_ident(s[begin - 1])) --begin;
    return s.substr(begin, end - begin);
}

// Names of the declarations that start with MALVIK_API: for a function the
// identifier before its parameter list, for data the declared name.
std::set<std::string> header_exports() {
    std::string text = strip_header(read_text(MALVIK_PUBLIC_HEADER));
    std::set<std::string> names;
    const std::string key = "MALVIK_API";
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + key.size())) {
        // A declaration runs from the key word to the next semicolon, across line breaks if need
        // be.
        size_t semi = text.find(';', at);
        if (semi == std::string::npos) break;
        std::string decl = text.substr(at + key.size(), semi - at - key.size());
        // Attribute macros after a data name are not part of it.
        for (const char *attr : {"MALVIK_ALIGNED8"})
            if (size_t a = decl.find(attr); a != std::string::npos) decl.erase(a);
        size_t paren = decl.find('(');
        size_t bracket = decl.find('[');
        // The parenthesis is preferred, so a bracket inside a parameter list does not matter. For
        // an array such as debug_buffer[...] the name ends at the bracket, and for plain data at
        // the end of the text.
        size_t end = paren != std::string::npos ? paren : bracket != std::string::npos ? bracket : decl.size();
        names.insert(last_ident(decl, end));
    }
    return names;
}

// Names that the runtime keeps to its own file, and platform-layer
// functions: none may be reachable from outside.
const char *const kFileLocal[] = {
    "dbgvardsc", "crc32_table", "LogCursor", "LogBuff", "calibration_count", "cal_begin", "Tsync", "Nticks",
    "FreqCorr", "last_tick", "last_save", "buffer_cursor", "buffer_state", "retain_offset", "EvalFBs",
    "Current_PLC_EvalFB", "Current_Python_EvalFB", "PythonState", "init_level", "__debug_tick", "LE_TIME",
    "ADD__UINT__UINT", "EQ__BOOL__UINT", "AND__BOOL__BOOL", "plc_on_load", "plc_on_unload",
    "DllMain", "plat_sem_create", "plat_timer_wait", "plat_thread_start", "plat_cas32", "plat_last_error",
    "plat_mono_ns", "plat_thread_timer_precision", "plc_stats_armed", "plc_stats_begin", "plc_stats_cycle",
    "stats_seq", "reset_requested", "armings", "app_vartable", "vartable_posted", "vartable_applied",
};

// The runtime's interface by name, independent of the header: the names
// hosts and the runtime's modules reach each other by. Anything else the
// library exports is an extension and carries the malvik_ prefix.
const char *const kInterface[] = {
    "Atomic64CS", "AtomicCompareExchange", "AtomicCompareExchange64", "CheckFileCRC", "CheckFilehash",
    "CheckRetainBuffer", "CheckRetainFile", "CleanupRetain", "DebugIterator", "ForceSaveRetainReq",
    "FreeDebugData", "GenerateCRC32Sum", "GetDebugData", "GetLogCount", "GetLogMessage", "GetRetainSize",
    "GetRetainSizeIterator", "InValidateRetainBuffer", "InitRetain", "InitiateDebugTransfer", "LOGGER_body__",
    "LOGGER_init__", "LeaveDebugSection", "LockPython", "LogMessage", "PLC_GetTime", "PLC_ID", "PLC_SetTimer",
    "PLC_shutdown", "PLC_thread", "PLC_timer", "PLC_timer_notify", "PYTHON_EVAL_body__", "PYTHON_EVAL_init__",
    "PYTHON_GEAR_body__", "PYTHON_GEAR_init__", "PYTHON_POLL_body__", "PYTHON_POLL_init__", "PlcLoop",
    "PythonIterator", "RES0__INSTANCE0", "RES0_init__", "RES0_run__", "RegisterDebugVariable", "Remind",
    "RemindIterator", "ResetDebugVariables", "ResetDebugVariablesIterator", "ResetLogCount", "Retain",
    "RetainIterator", "RetainSaveNeeded", "TASK0", "TryEnterDebugSection", "TryLockPython",
    "UnBlockPythonCommands", "UnLockPython", "UnpackVar", "VORNAK1_body__", "VORNAK1_init__",
    "ValidateRetainBuffer", "WaitDebugData", "WaitPythonCommands", "__CURRENT_TIME", "__DEBUG",
    "__PythonEvalFB", "__cleanup", "__cleanup_debug", "__cleanup_py_ext", "__for_each_variable_do", "__init",
    "__init_debug", "__init_py_ext", "__publish_debug", "__publish_py_ext", "__retrieve_debug",
    "__retrieve_py_ext", "__run", "__tick", "align_tick", "common_ticktime__", "config_init__", "config_run__",
    "debug_buffer", "debug_sem", "debug_wait_sem", "greatest_tick_count__", "python_sem", "python_wait_sem",
    "rb_file", "rb_file_bckp", "resumeDebug", "retain_buffer", "retain_crc", "retain_info", "retain_size",
    "startPLC", "stopPLC", "suspendDebug",
};

std::string library_path() { return std::string(MALVIK_BUILD_DIR) + "/" + dynlib::default_name(); }

#if defined(_WIN32)
// Export names of a loaded DLL, from its PE export directory.
std::set<std::string> exported_names(void *module) {
    std::set<std::string> names;
    // A module handle is the address at which the image is mapped, so the relative addresses in
    // its headers can be added to it directly.
    const auto *base = static_cast<const uint8_t *>(module);
    const auto *dos = reinterpret_cast<const IMAGE_DOS_HEADER *>(base);
    const auto *nt = reinterpret_cast<const IMAGE_NT_HEADERS *>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY &dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
    // No export directory: the empty set makes the calling test fail instead of passing with
    // nothing to compare.
    if (dir.VirtualAddress == 0) return names;
    const auto *exp = reinterpret_cast<const IMAGE_EXPORT_DIRECTORY *>(base + dir.VirtualAddress);
    const auto *name_rvas = reinterpret_cast<const DWORD *>(base + exp->AddressOfNames);
    // Walks the name table only, so a function exported by ordinal alone does not appear.
    for (DWORD i = 0; i < exp->NumberOfNames; ++i) names.insert(reinterpret_cast<const char *>(base + name_rvas[i]));
    return names;
}
#else
// What the toolchain may export from any library: C++ runtime template
// code and sanitizer instrumentation.
bool is_toolchain_symbol(const std::string &name) {
    // rfind with position 0 can match only at the start, which makes it a prefix test.
    for (const char *prefix : {"__odr_asan", "__asan", "__tsan", "__ubsan", "__sanitizer"})
        if (name.rfind(prefix, 0) == 0) return true;
    // A name without C++ mangling is never excused here, so a stray C function still shows up as
    // extra.
    if (name.rfind("_Z", 0) != 0) return false;
    int status = 0;
    char *plain = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
    // The status is tested first because plain is null when demangling fails. The search for "
    // std::" catches names with something in front, such as a return type: "void std::...".
    bool std_name = status == 0 && (std::strncmp(plain, "std::", 5) == 0 || std::strncmp(plain, "__gnu_cxx::", 11) == 0 ||
                                    std::strstr(plain, " std::") != nullptr);
    std::free(plain);
    return std_name;
}

// Defined global symbols of the shared object's dynamic symbol table.
std::set<std::string> exported_names(void *) {
    std::set<std::string> names;
    // The file is read instead of the loaded module, because section headers are not normally part
    // of what the loader maps.
    std::string image = read_text(library_path());
    if (image.size() < sizeof(Elf64_Ehdr)) return names;
    const char *base = image.data();
    Elf64_Ehdr eh;
    // Copied out because nothing guarantees that an offset in the string's buffer is aligned for
    // the structure; the section headers and symbols below are copied likewise.
    std::memcpy(&eh, base, sizeof eh);
    if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64) return names;
    std::vector<Elf64_Shdr> sections(eh.e_shnum);
    for (size_t i = 0; i < sections.size(); ++i)
        std::memcpy(&sections[i], base + eh.e_shoff + i * eh.e_shentsize, sizeof(Elf64_Shdr));
    for (const Elf64_Shdr &sh : sections) {
        if (sh.sh_type != SHT_DYNSYM) continue;
        // For a dynamic symbol table sh_link is the index of its string table; at() throws if that
        // index is out of range.
        const Elf64_Shdr &strings = sections.at(sh.sh_link);
        for (size_t off = 0; off + sizeof(Elf64_Sym) <= sh.sh_size; off += sizeof(Elf64_Sym)) {
            Elf64_Sym sym;
            std::memcpy(&sym, base + sh.sh_offset + off, sizeof sym);
            int bind = ELF64_ST_BIND(sym.st_info);
            // Undefined entries are what the library imports from others, and local ones cannot be
            // linked against, so neither is an export.
            if (sym.st_shndx == SHN_UNDEF || (bind != STB_GLOBAL && bind != STB_WEAK)) continue;
            if (ELF64_ST_VISIBILITY(sym.st_other) != STV_DEFAULT) continue;
            std::string name(base + strings.sh_offset + sym.st_name);
            if (!is_toolchain_symbol(name)) names.insert(name);
        }
    }
    return names;
}
#endif

class Exports : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        lib_ = dynlib::open(library_path(), &error);
        ASSERT_NE(lib_, nullptr) << library_path() << ": " << error;
        // A failed assertion above ends SetUp early, and the test body is then not run.
        declared_ = header_exports();
        // The header declares the whole interface; a short list means the
        // header was not found or not understood.
        ASSERT_GT(declared_.size(), 80u) << MALVIK_PUBLIC_HEADER;
    }
    void TearDown() override { dynlib::close(lib_); }
    // Owned by the fixture: opened in SetUp and closed in TearDown, so it is valid only within one
    // test.
    void *lib_ = nullptr;
    std::set<std::string> declared_;
};

// Each name gets a space in front, so the result can follow the colon of a message directly.
std::string joined(const std::vector<std::string> &names) {
    std::string out;
    for (const std::string &n : names) out += " " + n;
    return out;
}

TEST_F(Exports, EveryDeclaredNameResolves) {
    // Gathers all the failures before checking, so one run shows the full list.
    std::vector<std::string> missing;
    for (const std::string &name : declared_)
        if (!dynlib::symbol(lib_, name.c_str())) missing.push_back(name);
    EXPECT_TRUE(missing.empty()) << "declared in malvik.h but not exported:" << joined(missing);
    // Spot checks that the header parse found functions and data alike.
    for (const char *name : {"startPLC", "GetLogMessage", "PythonIterator", "__tick", "debug_buffer", "rb_file"})
        EXPECT_EQ(declared_.count(name), 1u) << name;
    // The additions beyond the runtime's own interface carry the prefix.
    for (const char *name : {"malvik_cycle_stats_read", "malvik_cycle_stats_reset", "malvik_stats_percentile",
                             "malvik_cycle_early_read",
                             "malvik_write_variables", "malvik_write_pending"})
        EXPECT_EQ(declared_.count(name), 1u) << name;
}

TEST_F(Exports, TheInterfaceAndOnlyMalvikExtensionsAreDeclared) {
    std::set<std::string> runtime(std::begin(kInterface), std::end(kInterface));
    // The set drops duplicates, so a name entered twice in kInterface, or one added or removed
    // without changing this number, stops the test here.
    ASSERT_EQ(runtime.size(), 99u);
    std::vector<std::string> missing, extra;
    for (const std::string &name : runtime)
        if (!declared_.count(name)) missing.push_back(name);
    // The prefix counts only at the very start of a name. Extensions therefore need no entry in
    // kInterface.
    for (const std::string &name : declared_)
        if (!runtime.count(name) && name.rfind("malvik_", 0) != 0) extra.push_back(name);
    EXPECT_TRUE(missing.empty()) << "not declared:" << joined(missing);
    EXPECT_TRUE(extra.empty()) << "declared without the malvik_ prefix:" << joined(extra);
}

TEST_F(Exports, FileLocalNamesDoNotResolve) {
    // Asks the loader by name, so this check does not depend on the export table readers above.
    std::vector<std::string> leaked;
    for (const char *name : kFileLocal)
        if (dynlib::symbol(lib_, name)) leaked.push_back(name);
    EXPECT_TRUE(leaked.empty()) << "file-local but exported:" << joined(leaked);
}

TEST_F(Exports, NothingBeyondTheHeaderIsExported) {
    std::set<std::string> exported = exported_names(lib_);
    // With an empty set the loop below would find nothing extra and the test would pass without
    // having checked anything.
    ASSERT_FALSE(exported.empty()) << "could not read the export table of " << library_path();
    // The reverse of EveryDeclaredNameResolves: together they hold the header and the export table
    // to the same names, toolchain symbols aside.
    std::vector<std::string> extra;
    for (const std::string &name : exported)
        if (!declared_.count(name)) extra.push_back(name);
    EXPECT_TRUE(extra.empty()) << "exported but not declared in malvik.h:" << joined(extra);
}

TEST(Library, FileNameOfThePlatform) {
#if defined(_WIN32)
    EXPECT_STREQ(MALVIK_LIBRARY_PATH, "malvik.dll");
#else
    EXPECT_EQ(dynlib::default_name(), "libmalvik.so");
#endif
    std::string error;
    void *lib = dynlib::open(library_path(), &error);
    ASSERT_NE(lib, nullptr) << error;
    dynlib::close(lib);
}

// The load-time function set up the lock behind AtomicCompareExchange64:
// an exchange on a fresh load completes (an uninitialised lock would hang).
TEST(Library, LoadTimeSetUpRuns) {
    std::string error;
    void *lib = dynlib::open(library_path(), &error);
    ASSERT_NE(lib, nullptr) << error;
    auto cas64 = MALVIK_EXPORT(lib, AtomicCompareExchange64);
    ASSERT_NE(cas64, nullptr);
    // Both 32-bit halves are 1, so an exchange that handled only the low half would return 1, or
    // leave 0x100000007 in the word instead of 7.
    int64_t word = 0x100000001LL;
    // Run on a thread of its own so that this one can give up waiting. The future has to be taken
    // before the task is moved into the thread.
    std::packaged_task<int64_t()> task([&] { return cas64(&word, 0x100000001LL, 7); });
    std::future<int64_t> result = task.get_future();
    std::thread worker(std::move(task));
    if (result.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        std::fprintf(stderr, "AtomicCompareExchange64 hung: the lock was not set up at load\n");
        // A hung thread can be neither joined nor stopped, and destroying a joinable std::thread
        // terminates the program anyway. This exits at once, without running destructors.
        std::_Exit(1);
    }
    // Joined before the close, so that no thread is still inside the library when it is unloaded.
    worker.join();
    // The exchange returns the value it found, which equals the expected one when the swap took
    // place.
    EXPECT_EQ(result.get(), 0x100000001LL);
    EXPECT_EQ(word, 7);
    dynlib::close(lib);
}

}  // namespace
