// Source files and diagnostics of the compiler: positions, the messages in
// the form compilers print them (file:line:col: error: text, the source
// line and a caret), and the error cap per file.
#pragma once

#include <string>
#include <vector>

namespace stc {

struct Source {
    std::string path;
    std::string text;
    std::vector<size_t> line_starts;  // offset of each line's first byte
    void index_lines();
    std::string line_text(int line) const;
};

struct Loc {
    int file = 0;  // index into Diag's sources
    int line = 0;  // 1-based
    int col = 0;   // 1-based
};

enum class Severity { Error, Warning, Note };

class Diag {
public:
    static constexpr int MAX_ERRORS = 50;  // per run: later errors are counted only
    std::vector<Source> sources;
    int add_source(std::string path, std::string text);
    void error(Loc at, const std::string &text) { report(Severity::Error, at, text); }
    void warning(Loc at, const std::string &text) { report(Severity::Warning, at, text); }
    void note(Loc at, const std::string &text) { report(Severity::Note, at, text); }
    int errors() const { return errors_; }
    int warnings() const { return warnings_; }
    // Prints the summary line for errors beyond the cap.
    void finish();
    bool quiet = false;  // count, do not print (the benchmark's check)

private:
    void report(Severity s, Loc at, const std::string &text);
    int errors_ = 0;
    int warnings_ = 0;
};

}  // namespace stc
