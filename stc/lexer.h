// The lexer: turns one source text into tokens. It knows only tokens
// (keywords, names, literals with their values, punctuation); names are
// case-insensitive and come out in upper case.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "diag.h"

namespace stc {

enum class Tok {
    End,
    Name,
    Int,       // integer literal; value in ival
    Real,      // real literal; value in rval
    String,    // 'text' with $ escapes resolved
    Duration,  // T#...: nanoseconds in ival
    Date,      // D#...: nanoseconds since 1970 in ival
    Tod,       // TOD#...: nanoseconds since midnight
    Dt,        // DT#...: nanoseconds since 1970
    TypedPrefix,  // NAME# before a literal (INT#5, BOOL#1, COLOR#RED); name in text
    Address,   // %IX0.0 and the like; text without the %
    // punctuation
    Assign, Arrow, LParen, RParen, LBracket, RBracket, Comma, Semi, Colon, Dot, DotDot,
    Plus, Minus, Star, Slash, Power, Eq, Ne, Lt, Le, Gt, Ge, Amp, Caret,
    // keywords
#define STC_KEYWORD(k) K_##k,
#include "keywords.def"
#undef STC_KEYWORD
};

struct Token {
    Tok kind = Tok::End;
    Loc loc;
    std::string text;  // upper-cased name, string contents, address
    __int128 ival = 0;
    double rval = 0;
};

const char *tok_name(Tok t);  // for messages: "';'", "END_IF", "a name"

std::vector<Token> lex(Diag &diag, int file);

}  // namespace stc
