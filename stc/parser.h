// The parser: recursive descent over the lexer's tokens into the syntax
// tree. After an error it reports once, skips to the next ';' or keyword
// that can end or start a construct, and goes on, so one run shows every
// syntax error of a file.
#pragma once

#include "ast.h"

namespace stc {

void parse(Diag &diag, int file, Unit &unit);

}  // namespace stc
