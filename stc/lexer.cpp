// The lexer. Comments (* *), /* */ and // are skipped; (* *) and /* */ do
// not nest. Literal values are computed here so the parser sees numbers.
#include "lexer.h"

#include <cctype>
#include <cmath>
#include <map>

namespace stc {

namespace {

// Turns one source text into a token vector in a single forward pass. The run loop skips blanks
// and comments, notes the position, and lets lex_one pick a routine by the first character; that
// routine moves the shared cursor past its token. Errors go to the Diag and lexing carries on, so
// one pass can report several, and the caller must look at the error count before it relies on the
// tokens. Times, dates and durations become nanosecond counts here, dates by way of a day count
// from 1970.
const std::map<std::string, Tok> &keywords() {
    static const std::map<std::string, Tok> k = {
#define STC_KEYWORD(w) {#w, Tok::K_##w},
#include "keywords.def"
#undef STC_KEYWORD
    };
    return k;
}

constexpr int64_t NS_PER_S = 1000000000;
constexpr int64_t NS_PER_DAY = 86400 * NS_PER_S;

// Days from 1970-01-01 to y-m-d in the proleptic Gregorian calendar.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
    // Years are counted from March, so January and February belong to the year before and a leap
    // day comes last in its year. For 1970-01-01, y becomes 1969.
    y -= m <= 2;
    // An era is 400 years, or 146097 days. Taking 399 off a negative year makes the division round
    // down instead of towards zero, which keeps yoe in 0..399.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = unsigned(y - era * 400);
    // (153 * months + 2) / 5 gives the days before a month counted from March: April is month 1
    // and gives 155 / 5 = 31.
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // Continuing 1970-01-01: era 4, yoe 369, doy 306, doe 135080, so 584388 + 135080 - 719468 = 0.
    return era * 146097 + int64_t(doe) - 719468;
}

class Lexer {
public:
    Lexer(Diag &d, int file) : diag_(d), file_(file), s_(d.sources[size_t(file)].text) {}

    std::vector<Token> run() {
        std::vector<Token> out;
        for (;;) {
            skip_space();
            Token t;
            // Taken after the blanks are skipped, so errors that use t.loc point at the first
            // character of the token.
            t.loc = here();
            if (i_ >= s_.size()) {
                t.kind = Tok::End;
                out.push_back(t);
                return out;
            }
            // False means that a stray character was reported and consumed without making a token.
            // The End token is added above in every case, so the result is never empty.
            if (lex_one(t)) out.push_back(std::move(t));
        }
    }

private:
    Diag &diag_;
    int file_;
    // Refers into Diag's sources vector. No source may be added while a Lexer is in use, since
    // growing the vector would move the strings.
    const std::string &s_;
    size_t i_ = 0;
    int line_ = 1;
    size_t line_start_ = 0;

    // The column is a byte offset within the line plus one, so a tab counts as one column.
    Loc here() const { return Loc{file_, line_, int(i_ - line_start_) + 1}; }
    // Gives '\0' past the end of the text. No digit, letter or punctuation test matches that, so
    // lookahead needs no bounds check of its own.
    char peek(size_t k = 0) const { return i_ + k < s_.size() ? s_[i_ + k] : '\0'; }
    // Consuming through here keeps line_ and line_start_ right. Moving i_ directly over a newline
    // would put later positions on the wrong line.
    void advance() {
        if (s_[i_] == '\n') {
            ++line_;
            line_start_ = i_ + 1;
        }
        ++i_;
    }

    // Loops because blanks and comments can follow one another in any order; it returns only at a
    // character that starts neither.
    void skip_space() {
        for (;;) {
            while (i_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[i_]))) advance();
            if (peek() == '(' && peek(1) == '*') {
                skip_comment("*)");
            } else if (peek() == '/' && peek(1) == '*') {
                skip_comment("*/");
            } else if (peek() == '/' && peek(1) == '/') {
                while (i_ < s_.size() && s_[i_] != '\n') advance();
            } else {
                return;
            }
        }
    }

    void skip_comment(const char *close) {
        Loc at = here();
        // Both characters of the opener go first, so the star in "(*)" cannot also serve as the
        // start of the closing "*)".
        advance();
        advance();
        while (i_ < s_.size() && !(s_[i_] == close[0] && peek(1) == close[1])) advance();
        if (i_ >= s_.size()) {
            diag_.error(at, "comment not closed: expected '" + std::string(close) + "' before the end of the file");
            return;
        }
        advance();
        advance();
    }

    // Signs are not part of a number: -5 comes out as Minus and then Int 5, and joining them is
    // left to the reader of the tokens.
    bool lex_one(Token &t) {
        char c = peek();
        if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') return lex_word(t);
        if (std::isdigit(static_cast<unsigned char>(c))) return lex_number(t);
        if (c == '\'') return lex_string(t);
        if (c == '%') return lex_address(t);
        return lex_punct(t);
    }

    std::string take_word() {
        std::string w;
        while (std::isalnum(static_cast<unsigned char>(peek())) || peek() == '_') {
            w += char(std::toupper(static_cast<unsigned char>(peek())));
            advance();
        }
        return w;
    }

    bool lex_word(Token &t) {
        std::string w = take_word();
        // The '#' must follow the word directly. Without it, T or DATE goes through the keyword
        // lookup like other words.
        if (peek() == '#') {
            advance();
            if (w == "T" || w == "TIME" || w == "LT" || w == "LTIME") return lex_duration(t);
            if (w == "D" || w == "DATE") return lex_date(t, Tok::Date);
            if (w == "TOD" || w == "TIME_OF_DAY") return lex_date(t, Tok::Tod);
            if (w == "DT" || w == "DATE_AND_TIME") return lex_date(t, Tok::Dt);
            // Only the prefix is consumed. INT#16#FF gives TypedPrefix "INT", and the next call
            // lexes 16#FF as an Int of 255.
            t.kind = Tok::TypedPrefix;
            t.text = w;
            return true;
        }
        auto k = keywords().find(w);
        t.kind = k == keywords().end() ? Tok::Name : k->second;
        t.text = w;
        return true;
    }

    // Digits of a base (underscores between them allowed); false when none.
    bool digits(int base, __int128 &v, bool &overflow) {
        bool any = false;
        for (;;) {
            char c = peek();
            // Letters count from 10 upwards, so 'F' is 15 and 'E' is 14. In base 10 an 'E' is
            // therefore out of range and ends the digits, which leaves it for the exponent test.
            // An underscore gives -2 and is skipped only after a digit; a leading one ends the
            // scan.
            int d = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                    : std::isalpha(static_cast<unsigned char>(c)) ? std::toupper(static_cast<unsigned char>(c)) - 'A' + 10
                                                                   : (c == '_' && any ? -2 : -1);
            if (d == -2) {
                advance();
                continue;
            }
            if (d < 0 || d >= base) return any;
            // Stopping at 2^100 leaves room for one more step of times 16 plus 15 within 127 bits,
            // so v itself cannot overflow. Further digits are still consumed, which keeps them
            // from becoming a second token.
            if (v > (__int128(1) << 100)) overflow = true;
            else v = v * base + d;
            any = true;
            advance();
        }
    }

    bool lex_number(Token &t) {
        size_t start = i_;
        __int128 v = 0;
        bool overflow = false;
        // The result can be ignored because lex_one has already seen a digit here.
        digits(10, v, overflow);
        if (peek() == '#') {  // based: 16#FF, 2#1010, 8#17
            advance();
            if (v != 2 && v != 8 && v != 16) {
                diag_.error(t.loc, "a based literal has base 2, 8 or 16");
                // Carrying on with base 16 takes in the widest set of digits, so the rest of the
                // literal does not cause follow-up errors.
                v = 16;
            }
            int base = int(v);
            v = 0;
            if (!digits(base, v, overflow)) diag_.error(here(), "expected digits of base " + std::to_string(base));
            // The digit after the dot is required so that a range such as 1..5 lexes as Int,
            // DotDot, Int and not as a real.
            t.kind = Tok::Int;
        } else if (peek() == '.' && std::isdigit(static_cast<unsigned char>(peek(1)))) {
            advance();
            // Run only to move past the fraction; v and overflow mean nothing from here on,
            // because real_from converts the text itself.
            digits(10, v, overflow);
            if (peek() == 'E' || peek() == 'e') exponent();
            return real_from(t, start);
        } else if ((peek() == 'E' || peek() == 'e') &&
                   (std::isdigit(static_cast<unsigned char>(peek(1))) || peek(1) == '-' || peek(1) == '+')) {
            exponent();
            return real_from(t, start);
        } else {
            t.kind = Tok::Int;
        }
        // Catches values between 2^64 and the point where digits sets the overflow flag. The
        // largest accepted value is 2^64 - 1; whether it fits a given type is not decided here.
        if (overflow || v > __int128(UINT64_MAX)) diag_.error(t.loc, "integer literal too large for 64 bits");
        t.ival = v;
        t.text = s_.substr(start, i_ - start);
        return true;
    }

    void exponent() {
        advance();
        if (peek() == '-' || peek() == '+') advance();
        __int128 ignored = 0;
        bool o = false;
        digits(10, ignored, o);
    }

    bool real_from(Token &t, size_t start) {
        std::string txt;
        // strtod would stop at an underscore, so they are left out: 1_000.5 is converted as
        // 1000.5.
        for (size_t k = start; k < i_; ++k)
            if (s_[k] != '_') txt += s_[k];
        t.kind = Tok::Real;
        t.rval = std::strtod(txt.c_str(), nullptr);
        t.text = txt;
        return true;
    }

    // A decimal number with an optional fraction, for durations and dates.
    bool decimal(long double &v) {
        __int128 ip = 0;
        bool o = false;
        if (!digits(10, ip, o)) return false;
        v = static_cast<long double>(ip);
        if (peek() == '.' && std::isdigit(static_cast<unsigned char>(peek(1)))) {
            advance();
            // Each fraction digit is worth a tenth of the one before: 2.25 builds up as 2 + 0.2 +
            // 0.05.
            long double scale = 0.1L;
            while (std::isdigit(static_cast<unsigned char>(peek())) || peek() == '_') {
                if (peek() != '_') {
                    v += scale * (peek() - '0');
                    scale /= 10;
                }
                advance();
            }
        }
        return true;
    }

    // T#[-]1d2h3m4s5ms6us7ns, fractions allowed on the last unit; underscores
    // between parts.
    bool lex_duration(Token &t) {
        t.kind = Tok::Duration;
        bool neg = false;
        if (peek() == '-') {
            neg = true;
            advance();
        }
        long double total = 0;
        bool any = false;
        for (;;) {
            if (any && peek() == '_') advance();
            long double v;
            if (!decimal(v)) break;
            std::string unit;
            // The whole run of letters is read before comparing, so "ms" is not taken for minutes
            // followed by seconds. A number without a unit gives an empty string, which is
            // reported as unknown.
            while (std::isalpha(static_cast<unsigned char>(peek()))) {
                unit += char(std::tolower(static_cast<unsigned char>(peek())));
                advance();
            }
            long double ns = unit == "d" ? 86400e9L : unit == "h" ? 3600e9L : unit == "m" ? 60e9L
                             : unit == "s" ? 1e9L : unit == "ms" ? 1e6L : unit == "us" ? 1e3L : unit == "ns" ? 1.0L : -1;
            if (ns < 0) {
                diag_.error(t.loc, "duration unit '" + unit + "' unknown: expected d, h, m, s, ms, us or ns");
                // Returns a token all the same, with ival still 0; the counted error is what marks
                // the literal as bad.
                return true;
            }
            // T#1s500ms adds 1 * 1e9 and 500 * 1e6, which makes 1500000000 ns.
            total += v * ns;
            any = true;
        }
        if (!any) diag_.error(t.loc, "expected a duration such as T#1s500ms after 'T#'");
        // The limit lies just under the int64_t maximum of about 9.22e18, roughly 292 years in
        // nanoseconds.
        if (total > 9.2e18L) diag_.error(t.loc, "duration literal out of range");
        t.ival = static_cast<int64_t>(std::llround(static_cast<double>(total)));
        if (neg) t.ival = -t.ival;
        return true;
    }

    // Takes bare digits without underscores and returns false when there are none. With the
    // default it reads at most ten, so v cannot overflow; the range check is the caller's. An
    // eleventh digit stays in the text and fails the next separator test.
    bool number_part(int64_t &v, int max_digits = 4) {
        v = 0;
        int n = 0;
        while (std::isdigit(static_cast<unsigned char>(peek())) && n < max_digits + 6) {
            v = v * 10 + (peek() - '0');
            advance();
            ++n;
        }
        return n > 0;
    }

    bool expect_char(char c, Token &t, const char *what) {
        if (peek() != c) {
            diag_.error(here(), std::string("expected '") + c + "' in " + what);
            (void)t;
            return false;
        }
        advance();
        return true;
    }

    // hh:mm:ss[.fff] into nanoseconds since midnight.
    bool time_of_day(Token &t, int64_t &ns) {
        int64_t h, m;
        long double sec = 0;
        if (!number_part(h) || !expect_char(':', t, "a time of day") || !number_part(m)) return false;
        // Seconds are optional, so TOD#12:30 is complete. Only the seconds go through decimal and
        // may have a fraction.
        if (peek() == ':') {
            advance();
            if (!decimal(sec)) return false;
        }
        if (h > 23 || m > 59 || sec >= 60) {
            diag_.error(t.loc, "time of day out of range: hours 0..23, minutes and seconds 0..59");
            return false;
        }
        // For 12:30:15.5 this is 45000 s plus 15.5 s, or 45015500000000 ns.
        ns = (h * 3600 + m * 60) * NS_PER_S + static_cast<int64_t>(std::llround(static_cast<double>(sec * 1e9L)));
        return true;
    }

    bool calendar_date(Token &t, int64_t &days) {
        int64_t y, mo, d;
        if (!number_part(y) || !expect_char('-', t, "a date") || !number_part(mo) || !expect_char('-', t, "a date") ||
            !number_part(d))
            return false;
        // February has 29 here; the leap year test below turns the 29th down in other years, such
        // as 1900, which 100 divides but 400 does not.
        static const int mdays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
        // The month is checked before it indexes mdays, so this order of tests must stay. The year
        // limits keep every accepted date within an int64_t of nanoseconds around 1970.
        if (mo < 1 || mo > 12 || d < 1 || d > mdays[mo - 1] ||
            (mo == 2 && d == 29 && !((y % 4 == 0 && y % 100 != 0) || y % 400 == 0)) || y < 1678 || y > 2261) {
            diag_.error(t.loc, "date out of range: expected a real day of the years 1678 to 2261");
            return false;
        }
        days = days_from_civil(y, unsigned(mo), unsigned(d));
        return true;
    }

    bool lex_date(Token &t, Tok kind) {
        t.kind = kind;
        int64_t days = 0, tod = 0;
        bool ok = true;
        if (kind == Tok::Date) ok = calendar_date(t, days);
        else if (kind == Tok::Tod) ok = time_of_day(t, tod);
        else ok = calendar_date(t, days) && expect_char('-', t, "a date and time") && time_of_day(t, tod);
        if (!ok) {
            // skip the rest of the literal
            while (std::isalnum(static_cast<unsigned char>(peek())) || peek() == ':' || peek() == '-' || peek() == '.') advance();
        }
        // The half that a kind does not use stays 0. DT#1970-01-02-00:00:01 gives one day plus 1
        // s, or 86401000000000 ns.
        t.ival = days * NS_PER_DAY + tod;
        return true;
    }

    bool lex_string(Token &t) {
        t.kind = Tok::String;
        advance();
        for (;;) {
            // The newline is not consumed, so lexing resumes with the next line and an open quote
            // does not swallow the rest of the file.
            if (i_ >= s_.size() || peek() == '\n') {
                diag_.error(t.loc, "string not closed: expected ' before the end of the line");
                return true;
            }
            char c = peek();
            advance();
            if (c == '\'') return true;
            if (c != '$') {
                t.text += c;
                continue;
            }
            char e = peek();
            advance();
            // Upper-casing lets $n and $N mean the same; the digits and punctuation are
            // unaffected.
            switch (std::toupper(static_cast<unsigned char>(e))) {
            case '$': t.text += '$'; break;
            case '\'': t.text += '\''; break;
            case 'L': case 'N': t.text += '\n'; break;
            case 'P': t.text += '\f'; break;
            case 'R': t.text += '\r'; break;
            case 'T': t.text += '\t'; break;
            default:
                // The first hex digit is already consumed and sits in e, the second is still under
                // the cursor. $41 appends the character 'A'.
                if (std::isxdigit(static_cast<unsigned char>(e)) && std::isxdigit(static_cast<unsigned char>(peek()))) {
                    char h[3] = {e, peek(), 0};
                    advance();
                    t.text += char(std::strtol(h, nullptr, 16));
                } else {
                    diag_.error(here(), std::string("unknown escape '$") + e + "' in a string: expected $$, $', $L, $N, $P, $R, $T or two hex digits");
                }
            }
        }
    }

    // Only gathers the characters, in upper case: %ix0.0 gives "IX0.0" and %I* gives "I*". The
    // form is not checked beyond being non-empty.
    bool lex_address(Token &t) {
        advance();
        t.kind = Tok::Address;
        while (std::isalnum(static_cast<unsigned char>(peek())) || peek() == '.' || peek() == '*') {
            t.text += char(std::toupper(static_cast<unsigned char>(peek())));
            advance();
        }
        if (t.text.empty()) diag_.error(t.loc, "expected a location such as %IX0.0 after '%'");
        return true;
    }

    bool lex_punct(Token &t) {
        char c = peek(), n = peek(1);
        // Two-character operators are tested first, so ":=" never splits into Colon and Eq. Both
        // helpers return true, so a case can return their result directly.
        auto two = [&](Tok k) { advance(); advance(); t.kind = k; return true; };
        auto one = [&](Tok k) { advance(); t.kind = k; return true; };
        switch (c) {
        case ':': return n == '=' ? two(Tok::Assign) : one(Tok::Colon);
        case '=': return n == '>' ? two(Tok::Arrow) : one(Tok::Eq);
        case '(': return one(Tok::LParen);
        case ')': return one(Tok::RParen);
        case '[': return one(Tok::LBracket);
        case ']': return one(Tok::RBracket);
        case ',': return one(Tok::Comma);
        case ';': return one(Tok::Semi);
        case '.': return n == '.' ? two(Tok::DotDot) : one(Tok::Dot);
        case '+': return one(Tok::Plus);
        case '-': return one(Tok::Minus);
        case '*': return n == '*' ? two(Tok::Power) : one(Tok::Star);
        case '/': return one(Tok::Slash);
        case '<': return n == '>' ? two(Tok::Ne) : n == '=' ? two(Tok::Le) : one(Tok::Lt);
        case '>': return n == '=' ? two(Tok::Ge) : one(Tok::Gt);
        case '&': return one(Tok::Amp);
        case '^': return one(Tok::Caret);
        default: break;
        }
        diag_.error(t.loc, std::string("unexpected character '") + c + "'");
        // The character must be consumed even though it makes no token; otherwise run would meet
        // it again and never end.
        advance();
        return false;
    }
};

}  // namespace

// The keyword cases come from the same keywords.def as the enum and the lookup table, so a keyword
// added there is named here as well. Punctuation is listed by hand and needs a new case for each
// new token.
const char *tok_name(Tok t) {
    switch (t) {
    case Tok::End: return "the end of the file";
    case Tok::Name: return "a name";
    case Tok::Int: return "an integer";
    case Tok::Real: return "a real number";
    case Tok::String: return "a string";
    case Tok::Duration: return "a duration";
    case Tok::Date: return "a date";
    case Tok::Tod: return "a time of day";
    case Tok::Dt: return "a date and time";
    case Tok::TypedPrefix: return "a typed literal";
    case Tok::Address: return "a location";
    case Tok::Assign: return "':='";
    case Tok::Arrow: return "'=>'";
    case Tok::LParen: return "'('";
    case Tok::RParen: return "')'";
    case Tok::LBracket: return "'['";
    case Tok::RBracket: return "']'";
    case Tok::Comma: return "','";
    case Tok::Semi: return "';'";
    case Tok::Colon: return "':'";
    case Tok::Dot: return "'.'";
    case Tok::DotDot: return "'..'";
    case Tok::Plus: return "'+'";
    case Tok::Minus: return "'-'";
    case Tok::Star: return "'*'";
    case Tok::Slash: return "'/'";
    case Tok::Power: return "'**'";
    case Tok::Eq: return "'='";
    case Tok::Ne: return "'<>'";
    case Tok::Lt: return "'<'";
    case Tok::Le: return "'<='";
    case Tok::Gt: return "'>'";
    case Tok::Ge: return "'>='";
    case Tok::Amp: return "'&'";
    case Tok::Caret: return "'^'";
#define STC_KEYWORD(k) \
    case Tok::K_##k: return #k;
#include "keywords.def"
#undef STC_KEYWORD
    }
    return "?";
}

// The file number must come from add_source on the same Diag, as it is used as an index without a
// check.
std::vector<Token> lex(Diag &diag, int file) { return Lexer(diag, file).run(); }

}  // namespace stc
