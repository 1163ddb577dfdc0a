// Diagnostics: printed on standard error as they are reported.
#include "diag.h"

#include <cstdio>

namespace stc {

// Keeps the source texts with an index of their line starts, and prints messages with a position,
// the source line and a caret. add_source builds the index as it stores a text, and report finds
// the text by the file number in the Loc and the line through the index. Errors and warnings are
// counted even when nothing is printed, so a caller can go by the counts alone.
void Source::index_lines() {
    line_starts.assign(1, 0);
    for (size_t i = 0; i < text.size(); ++i)
        if (text[i] == '\n') line_starts.push_back(i + 1);
}

std::string Source::line_text(int line) const {
    if (line < 1 || size_t(line) > line_starts.size()) return {};
    size_t b = line_starts[size_t(line) - 1];
    size_t e = text.find('\n', b);
    if (e == std::string::npos) e = text.size();
    if (e > b && text[e - 1] == '\r') --e;
    return text.substr(b, e - b);
}

int Diag::add_source(std::string path, std::string text) {
    Source s{std::move(path), std::move(text), {}};
    s.index_lines();
    sources.push_back(std::move(s));
    return int(sources.size()) - 1;
}

void Diag::report(Severity s, Loc at, const std::string &text) {
    if (s == Severity::Error) {
        // Counted before the cap and quiet are tested: error 51 prints nothing but still adds to
        // the total that finish works from.
        if (++errors_ > MAX_ERRORS) return;
    } else if (s == Severity::Warning) {
        ++warnings_;
        if (errors_ > MAX_ERRORS) return;
    } else if (errors_ > MAX_ERRORS) {
        return;
    }
    if (quiet) return;
    const char *word = s == Severity::Error ? "error" : s == Severity::Warning ? "warning" : "note";
    const Source *src = at.file >= 0 && size_t(at.file) < sources.size() ? &sources[size_t(at.file)] : nullptr;
    if (!src || at.line == 0) {
        std::fprintf(stderr, "%s: %s: %s\n", src ? src->path.c_str() : "malvik-stc", word, text.c_str());
        return;
    }
    std::fprintf(stderr, "%s:%d:%d: %s: %s\n", src->path.c_str(), at.line, at.col, word, text.c_str());
    std::string line = src->line_text(at.line);
    std::string caret;
    // Tabs are copied as tabs so the caret stays under its column at any tab width. Column 5 gets
    // four characters of padding.
    for (int i = 0; i + 1 < at.col && size_t(i) < line.size(); ++i) caret += line[size_t(i)] == '\t' ? '\t' : ' ';
    std::fprintf(stderr, "%s\n%s^\n", line.c_str(), caret.c_str());
}

void Diag::finish() {
    if (errors_ > MAX_ERRORS && !quiet)
        std::fprintf(stderr, "malvik-stc: %d more errors not shown\n", errors_ - MAX_ERRORS);
}

}  // namespace stc
