// Recursive-descent parser of Structured Text: declarations (TYPE, POUs,
// CONFIGURATION), statements and expressions with the standard's
// precedence, lowest first: OR, XOR, AND/&, comparison (= <> < <= > >=),
// + -, * / MOD, **, unary - NOT, primary.
#include "parser.h"

#include <set>

namespace stc {

namespace {

// Carries no data because both places that throw it, fail() and the Address case of primary(),
// have already written the message to diag_. The catch blocks therefore report nothing and only
// move p_ to a token where their loop can resume. Control passes from run() down through one
// method per construct, and the innermost loop that catches the error keeps everything parsed
// before it. Nodes still held in local unique_ptrs are freed as the throw unwinds, so a construct
// appears in the Unit only if it was pushed there before the error.
struct ParseError {};  // unwinds to the nearest recovery point

class Parser {
public:
    // The whole file is lexed before any parsing starts, so lookahead is plain indexing into
    // toks_. The loops below rely on that list being non-empty and ending in Tok::End.
    Parser(Diag &d, int file, Unit &u) : diag_(d), unit_(u), toks_(lex(d, file)) {}

    void run() {
        while (!at(Tok::End)) {
            size_t before = p_;
            try {
                top_level();
            } catch (ParseError &) {
                recover_top();
                // Guarantees progress: if neither the parse nor the recovery consumed a token, the
                // same token would fail again forever.
                if (p_ == before) next();
            }
        }
    }

private:
    Diag &diag_;
    Unit &unit_;
    std::vector<Token> toks_;
    // Index of the current token. It only moves forward, and there is no backtracking, so
    // comparing it with an earlier copy shows whether a failed attempt consumed anything.
    size_t p_ = 0;

    const Token &cur() const { return toks_[p_]; }
    // Clamped to the last token, so looking past the end of the file yields that token again
    // instead of reading outside the vector.
    const Token &ahead(size_t k) const { return toks_[std::min(p_ + k, toks_.size() - 1)]; }
    bool at(Tok k) const { return cur().kind == k; }
    // Returns the consumed token by value and stays put on the last one. Repeated calls at the end
    // of the file are harmless, but a loop that calls this must test for Tok::End itself or it
    // will not finish.
    Token next() {
        Token t = toks_[p_];
        if (p_ + 1 < toks_.size()) ++p_;
        return t;
    }
    bool accept(Tok k) {
        if (!at(k)) return false;
        next();
        return true;
    }

    // Names and numbers are quoted as written in the source; other tokens are described by their
    // kind.
    std::string found() const {
        const Token &t = cur();
        if (t.kind == Tok::Name) return "'" + t.text + "'";
        if (t.kind == Tok::Int || t.kind == Tok::Real) return "'" + t.text + "'";
        return tok_name(t.kind);
    }

    // Reports at the current token without consuming it, so recovery starts from the offending
    // token and can still recognise it as a stop keyword.
    [[noreturn]] void fail(const std::string &expected) {
        diag_.error(cur().loc, "expected " + expected + ", found " + found());
        throw ParseError{};
    }

    // Consumes the token or throws, so code after a call may assume it was there. Pass what when
    // the plain token name would make a poor message.
    Token expect(Tok k, const char *what = nullptr) {
        if (!at(k)) fail(what ? std::string(what) : std::string(tok_name(k)));
        return next();
    }

    std::string expect_name(const char *what) {
        if (!at(Tok::Name)) fail(what);
        return next().text;
    }

    // Keywords that begin a top-level declaration, plus the end of the file. Inner loops stop on
    // these too, so a forgotten END_VAR or END_IF does not swallow the next POU.
    static bool ends_top(Tok k) {
        return k == Tok::K_PROGRAM || k == Tok::K_FUNCTION || k == Tok::K_FUNCTION_BLOCK || k == Tok::K_TYPE ||
               k == Tok::K_CONFIGURATION || k == Tok::End;
    }

    // A starting keyword is left in place for top_level() to read, while an END_ keyword is
    // consumed because it closes the declaration that failed.
    void recover_top() {
        while (!at(Tok::End) && !ends_top(cur().kind)) {
            Tok k = next().kind;
            if (k == Tok::K_END_PROGRAM || k == Tok::K_END_FUNCTION || k == Tok::K_END_FUNCTION_BLOCK ||
                k == Tok::K_END_TYPE || k == Tok::K_END_CONFIGURATION)
                return;
        }
    }

    // ---- Top level ----

    void top_level() {
        switch (cur().kind) {
        case Tok::K_TYPE: type_block(); return;
        case Tok::K_PROGRAM: pou(PouKind::Program); return;
        case Tok::K_FUNCTION_BLOCK: pou(PouKind::FunctionBlock); return;
        case Tok::K_FUNCTION: pou(PouKind::Function); return;
        case Tok::K_CONFIGURATION: configuration(); return;
        default: fail("PROGRAM, FUNCTION_BLOCK, FUNCTION, TYPE or CONFIGURATION");
        }
    }

    void type_block() {
        next();
        while (!at(Tok::K_END_TYPE) && !at(Tok::End) && !ends_top(cur().kind)) {
            size_t before = p_;
            try {
                auto td = std::make_unique<TypeDecl>();
                td->loc = cur().loc;
                td->name = expect_name("a type name");
                expect(Tok::Colon);
                td->spec = type_spec();
                if (accept(Tok::Assign)) td->init = initializer();
                expect(Tok::Semi);
                // Reached only after the semicolon, so a declaration with an error is dropped
                // whole and unit_.types holds no half-built entries.
                unit_.types.push_back(std::move(td));
            } catch (ParseError &) {
                skip_past_semi({Tok::K_END_TYPE});
                if (p_ == before) break;
            }
        }
        expect(Tok::K_END_TYPE);
    }

    // Skips to just after the next ';', or to one of the stop tokens.
    void skip_past_semi(std::initializer_list<Tok> stops) {
        while (!at(Tok::End)) {
            // Stop tokens are tested before anything is consumed, so the caller can still expect()
            // its own end keyword afterwards. A semicolon, by contrast, is consumed, leaving the
            // parser at the start of the next declaration.
            for (Tok s : stops)
                if (at(s)) return;
            if (ends_top(cur().kind)) return;
            if (next().kind == Tok::Semi) return;
        }
    }

    // The first token picks the form: ARRAY, STRUCT, '(' for an enumeration, otherwise a type
    // name. A '(' after a name means something else, a string length or a subrange. A plain name
    // leaves kind at the TypeSpec default.
    std::unique_ptr<TypeSpec> type_spec() {
        auto ts = std::make_unique<TypeSpec>();
        ts->loc = cur().loc;
        if (accept(Tok::K_ARRAY)) {
            ts->kind = TypeSpec::Array;
            expect(Tok::LBracket);
            do {
                ExprP lo = expression();
                expect(Tok::DotDot, "'..' in an array range");
                ExprP hi = expression();
                // One pair for each dimension: ARRAY[0..3, 1..2] OF INT gives two ranges and one
                // INT element type. An ARRAY OF ARRAY instead nests through elem. Bounds stay
                // unevaluated expressions.
                ts->ranges.emplace_back(std::move(lo), std::move(hi));
            } while (accept(Tok::Comma));
            expect(Tok::RBracket);
            expect(Tok::K_OF);
            ts->elem = type_spec();
            return ts;
        }
        if (accept(Tok::K_STRUCT)) {
            ts->kind = TypeSpec::Struct;
            while (!at(Tok::K_END_STRUCT) && !at(Tok::End) && !at(Tok::K_END_TYPE) && !ends_top(cur().kind)) {
                size_t before = p_;
                try {
                    // Fields share the grammar of variable declarations, so several names per line
                    // and initial values work here as well.
                    var_line(ts->fields, Section::Var, false, RetainMode::Default);
                } catch (ParseError &) {
                    skip_past_semi({Tok::K_END_STRUCT, Tok::K_END_TYPE});
                    if (p_ == before) break;
                }
            }
            expect(Tok::K_END_STRUCT);
            return ts;
        }
        if (accept(Tok::LParen)) {
            ts->kind = TypeSpec::Enum;
            do {
                Loc l = cur().loc;
                ts->enumerators.emplace_back(expect_name("an enumeration value"), l);
            } while (accept(Tok::Comma));
            expect(Tok::RParen);
            return ts;
        }
        ts->name = expect_name("a type");
        // STRING arrives as an ordinary name and must be tested before the subrange case,
        // otherwise the length in STRING(20) would be read as a lower bound and fail for want of
        // '..'. Without a length, strlen stays null.
        if (ts->name == "STRING") {
            ts->kind = TypeSpec::String;
            if (accept(Tok::LBracket)) {
                ts->strlen = expression();
                expect(Tok::RBracket);
            } else if (accept(Tok::LParen)) {
                ts->strlen = expression();
                expect(Tok::RParen);
            }
            return ts;
        }
        if (accept(Tok::LParen)) {  // subrange: INT(0..100)
            // The name read above remains in ts->name as the base type, so INT(0..100) has name
            // INT and the single range 0..100.
            ts->kind = TypeSpec::Subrange;
            ExprP lo = expression();
            expect(Tok::DotDot, "'..' in a subrange");
            ExprP hi = expression();
            expect(Tok::RParen);
            ts->ranges.emplace_back(std::move(lo), std::move(hi));
        }
        return ts;
    }

    // ---- Initial values ----

    ExprP initializer() {
        if (at(Tok::LBracket)) {
            auto e = std::make_unique<Expr>(EK::ArrayInit, next().loc);
            if (!at(Tok::RBracket)) {
                do {
                    // n(value) repeats a value n times
                    if (at(Tok::Int) && ahead(1).kind == Tok::LParen) {
                        int64_t n = int64_t(next().ival);
                        next();
                        // list and repeats grow together, one entry each per element, so [2(5), 7]
                        // gives the values 5, 7 with the counts 2, 1. An empty n() stores a null
                        // value, which readers of list must allow for.
                        e->list.push_back(at(Tok::RParen) ? nullptr : initializer());
                        expect(Tok::RParen);
                        e->repeats.push_back(n);
                    } else {
                        e->list.push_back(initializer());
                        e->repeats.push_back(1);
                    }
                } while (accept(Tok::Comma));
            }
            expect(Tok::RBracket);
            return e;
        }
        // Three tokens are needed to tell a structure value such as (x := 1) from a parenthesised
        // expression such as (x + 1), since both start with '(' and a name.
        if (at(Tok::LParen) && ahead(1).kind == Tok::Name && ahead(2).kind == Tok::Assign) {
            auto e = std::make_unique<Expr>(EK::StructInit, next().loc);
            do {
                Arg a;
                a.loc = cur().loc;
                a.name = expect_name("a field name");
                expect(Tok::Assign);
                a.value = initializer();
                e->args.push_back(std::move(a));
            } while (accept(Tok::Comma));
            expect(Tok::RParen);
            return e;
        }
        return expression();
    }

    // ---- Variable blocks ----

    void var_line(std::vector<std::unique_ptr<VarDecl>> &out, Section sec, bool constant, RetainMode retain) {
        // The names are collected first because their type comes after them. Nothing is added to
        // out until the semicolon has been read, so a faulty line leaves out as it was.
        std::vector<std::pair<std::string, Loc>> names;
        do {
            Loc l = cur().loc;
            names.emplace_back(expect_name("a variable name"), l);
        } while (accept(Tok::Comma));
        std::string address;
        if (accept(Tok::K_AT)) address = expect(Tok::Address, "a location such as %IX0.0").text;
        expect(Tok::Colon);
        Loc type_loc = cur().loc;
        auto spec = type_spec();
        ExprP init;
        if (accept(Tok::Assign)) init = initializer();
        expect(Tok::Semi);
        for (size_t i = 0; i < names.size(); ++i) {
            auto v = std::make_unique<VarDecl>();
            v->loc = names[i].second;
            v->name = names[i].first;
            v->section = sec;
            v->constant = constant;
            v->retain = retain;
            // A location is copied to each name of the group, unlike the type and initial value,
            // which only the last one owns.
            v->address = address;
            if (i + 1 == names.size()) {
                v->spec = std::move(spec);
                v->init = std::move(init);
            } else {
                v->spec = nullptr;  // shared: filled in below
            }
            out.push_back(std::move(v));
        }
        // Variables declared together share one type and initial value:
        // sema reads them from the last of the group.
        size_t last = out.size() - 1;
        // With two variables already in out, "a, b, c : INT := 5;" brings its size to 5, so last
        // is 4 and entries 2 and 3 point to entry 4. Their own spec and init stay null. The raw
        // pointers survive growth of the vector because it holds unique_ptrs and the VarDecl
        // objects themselves do not move, but they dangle if the last of the group is removed.
        for (size_t i = out.size() - names.size(); i < last; ++i) out[i]->same_as = out[last].get();
        (void)type_loc;
    }

    static bool is_var_kw(Tok k) {
        return k == Tok::K_VAR || k == Tok::K_VAR_INPUT || k == Tok::K_VAR_OUTPUT || k == Tok::K_VAR_IN_OUT ||
               k == Tok::K_VAR_TEMP || k == Tok::K_VAR_GLOBAL || k == Tok::K_VAR_EXTERNAL;
    }

    void var_block(std::vector<std::unique_ptr<VarDecl>> &out) {
        // Consumes the keyword, so the caller must have checked is_var_kw() first. Any kind not
        // named in the chain below becomes Section::Var.
        Tok k = next().kind;
        Section sec = k == Tok::K_VAR_INPUT ? Section::Input : k == Tok::K_VAR_OUTPUT ? Section::Output
                      : k == Tok::K_VAR_IN_OUT ? Section::InOut : k == Tok::K_VAR_TEMP ? Section::Temp
                      : k == Tok::K_VAR_GLOBAL ? Section::Global : k == Tok::K_VAR_EXTERNAL ? Section::External
                                                                   : Section::Var;
        bool constant = false;
        RetainMode retain = RetainMode::Default;
        // Qualifiers may come in any order and may repeat; of RETAIN and NON_RETAIN, the last one
        // written wins. They apply to every line of the block.
        for (;;) {
            if (accept(Tok::K_CONSTANT)) constant = true;
            else if (accept(Tok::K_RETAIN)) retain = RetainMode::Retain;
            else if (accept(Tok::K_NON_RETAIN)) retain = RetainMode::NonRetain;
            else break;
        }
        while (!at(Tok::K_END_VAR) && !at(Tok::End) && !ends_top(cur().kind)) {
            size_t before = p_;
            try {
                var_line(out, sec, constant, retain);
            } catch (ParseError &) {
                // END_VAR is left unread, so an error in the last line does not cause a second one
                // at the expect() below.
                skip_past_semi({Tok::K_END_VAR});
                if (p_ == before) break;
            }
        }
        expect(Tok::K_END_VAR);
    }

    // ---- POUs ----

    void pou(PouKind kind) {
        auto p = std::make_unique<Pou>();
        p->kind = kind;
        p->loc = next().loc;
        p->name = expect_name(kind == PouKind::Program ? "a program name" : kind == PouKind::Function ? "a function name"
                                                                                                    : "a function block name");
        Tok end = kind == PouKind::Program ? Tok::K_END_PROGRAM : kind == PouKind::Function ? Tok::K_END_FUNCTION
                                                                                          : Tok::K_END_FUNCTION_BLOCK;
        // The Pou is handed to unit_ before its variables and body are parsed, so it stays in the
        // tree even if they contain errors. raw remains valid because moving the unique_ptr does
        // not move the object.
        Pou *raw = p.get();
        unit_.pous.push_back(std::move(p));
        // A missing result type is reported without throwing, so the rest of the function is still
        // parsed; ret_spec is then null.
        if (kind == PouKind::Function) {
            if (accept(Tok::Colon)) raw->ret_spec = type_spec();
            else diag_.error(cur().loc, "expected ':' and the result type after the function name, found " + found());
        }
        while (is_var_kw(cur().kind)) {
            size_t before = p_;
            try {
                var_block(raw->vars);
            } catch (ParseError &) {
                // var_block() handles faulty lines itself, so an error arriving here means its
                // END_VAR was missing. Catching it keeps the POU going with its next block or its
                // body.
                skip_past_semi({Tok::K_END_VAR});
                accept(Tok::K_END_VAR);
                if (p_ == before) next();
            }
        }
        // statements() also stops at the end keyword of another POU kind. A FUNCTION closed by
        // END_PROGRAM therefore fails at the expect() below and not somewhere inside the body.
        raw->body = statements({end});
        expect(end);
    }

    // ---- Configuration ----

    void configuration() {
        auto c = std::make_unique<Configuration>();
        c->loc = next().loc;
        c->name = expect_name("a configuration name");
        while (is_var_kw(cur().kind)) var_block(c->globals);
        while (at(Tok::K_RESOURCE)) c->resources.push_back(resource());
        // Gives later stages a single shape to handle: a parsed configuration has at least one
        // resource, named RES0 when the source wrote none.
        if (c->resources.empty()) {
            // A configuration may hold its tasks and programs directly.
            auto r = std::make_unique<Resource>();
            r->loc = cur().loc;
            r->name = "RES0";
            resource_body(*r);
            c->resources.push_back(std::move(r));
        }
        expect(Tok::K_END_CONFIGURATION);
        // Unlike a POU, a configuration is stored only once its end keyword has been read; an
        // error that escapes resource_body() discards all of it.
        unit_.configs.push_back(std::move(c));
    }

    std::unique_ptr<Resource> resource() {
        auto r = std::make_unique<Resource>();
        r->loc = next().loc;
        r->name = expect_name("a resource name");
        // The processor name is required after ON but is not kept.
        if (accept(Tok::K_ON)) expect_name("the resource's processor name");
        resource_body(*r);
        expect(Tok::K_END_RESOURCE);
        return r;
    }

    // Returns at the first token that starts none of its entries and leaves it unread. It serves
    // both an explicit RESOURCE and the implicit one, so each caller checks its own end keyword.
    void resource_body(Resource &r) {
        for (;;) {
            try {
                if (is_var_kw(cur().kind)) {
                    var_block(r.globals);
                } else if (at(Tok::K_TASK)) {
                    auto t = std::make_unique<TaskDecl>();
                    t->loc = next().loc;
                    t->name = expect_name("a task name");
                    expect(Tok::LParen);
                    do {
                        Loc l = cur().loc;
                        std::string key = expect_name("INTERVAL, PRIORITY or SINGLE");
                        expect(Tok::Assign);
                        ExprP v = expression();
                        // Settings may come in any order, and a repeated one replaces the earlier
                        // value. An unknown key is reported without throwing, after its value has
                        // been parsed, so the settings that follow are still read.
                        if (key == "INTERVAL") t->interval = std::move(v);
                        else if (key == "PRIORITY") t->priority = std::move(v);
                        else if (key == "SINGLE") t->single = std::move(v);
                        else diag_.error(l, "unknown task setting '" + key + "': expected INTERVAL, PRIORITY or SINGLE");
                    } while (accept(Tok::Comma));
                    expect(Tok::RParen);
                    expect(Tok::Semi);
                    r.tasks.push_back(std::move(t));
                } else if (at(Tok::K_PROGRAM)) {
                    ProgInst pi;
                    pi.loc = next().loc;
                    pi.name = expect_name("a program instance name");
                    if (accept(Tok::K_WITH)) pi.task = expect_name("a task name");
                    expect(Tok::Colon);
                    pi.type_name = expect_name("a program type");
                    if (accept(Tok::LParen)) {  // connections are not supported; skip them with an error
                        diag_.error(cur().loc, "program connections in a configuration are not supported; use VAR_GLOBAL and VAR_EXTERNAL");
                        while (!at(Tok::RParen) && !at(Tok::End)) next();
                        expect(Tok::RParen);
                    }
                    expect(Tok::Semi);
                    r.programs.push_back(std::move(pi));
                } else {
                    return;
                }
            } catch (ParseError &) {
                // Taken after the throw, so the test below asks whether the skip itself moved. If
                // it was already at a stop token, the caller gets control. PROGRAM also stops the
                // skip, and the loop then reads it as the next instance.
                size_t before = p_;
                skip_past_semi({Tok::K_END_RESOURCE, Tok::K_END_CONFIGURATION});
                if (p_ == before) return;
            }
        }
    }

    // ---- Statements ----

    static bool is_stop(Tok k, std::initializer_list<Tok> stops) {
        for (Tok s : stops)
            if (k == s) return true;
        return false;
    }

    // The stop tokens are not consumed: the caller expects one of them or, as in if_stmt(),
    // branches on which one it finds. Errors are handled per statement, so one bad statement does
    // not discard the rest of its block.
    Block statements(std::initializer_list<Tok> stops) {
        Block out;
        while (!at(Tok::End) && !is_stop(cur().kind, stops) && !ends_top(cur().kind)) {
            if (cur().kind == Tok::K_END_PROGRAM || cur().kind == Tok::K_END_FUNCTION ||
                cur().kind == Tok::K_END_FUNCTION_BLOCK) {
                // a POU end where a block end was wanted: let the caller report it
                break;
            }
            size_t before = p_;
            try {
                StmtP s = statement();
                // A lone ';' parses to null and is left out, so blocks contain no null statements.
                if (s) out.push_back(std::move(s));
            } catch (ParseError &) {
                recover_statement(stops);
                if (p_ == before) next();  // always move on
            }
        }
        return out;
    }

    void recover_statement(std::initializer_list<Tok> stops) {
        while (!at(Tok::End)) {
            Tok k = cur().kind;
            if (is_stop(k, stops) || ends_top(k) || k == Tok::K_END_PROGRAM || k == Tok::K_END_FUNCTION ||
                k == Tok::K_END_FUNCTION_BLOCK)
                return;
            // Stops in front of a keyword that opens a block. Skipping past an IF would leave its
            // END_IF without a partner and produce a misleading second error.
            if (k == Tok::K_IF || k == Tok::K_CASE || k == Tok::K_FOR || k == Tok::K_WHILE || k == Tok::K_REPEAT)
                return;
            next();
            // k was read before next(), so this stops just after a semicolon, where the next
            // statement begins.
            if (k == Tok::Semi) return;
        }
    }

    void end_semi() {
        if (!accept(Tok::Semi)) fail("';'");
    }

    StmtP statement() {
        Loc l = cur().loc;
        switch (cur().kind) {
        case Tok::Semi: next(); return nullptr;
        case Tok::K_IF: return if_stmt();
        case Tok::K_CASE: return case_stmt();
        case Tok::K_FOR: return for_stmt();
        case Tok::K_WHILE: {
            next();
            auto s = std::make_unique<Stmt>(SK::While, l);
            s->cond = expression();
            expect(Tok::K_DO);
            s->body = statements({Tok::K_END_WHILE});
            expect(Tok::K_END_WHILE);
            end_semi();
            return s;
        }
        case Tok::K_REPEAT: {
            next();
            auto s = std::make_unique<Stmt>(SK::Repeat, l);
            s->body = statements({Tok::K_UNTIL});
            expect(Tok::K_UNTIL);
            s->cond = expression();
            expect(Tok::K_END_REPEAT);
            end_semi();
            return s;
        }
        case Tok::K_EXIT: next(); end_semi(); return std::make_unique<Stmt>(SK::Exit, l);
        case Tok::K_CONTINUE: next(); end_semi(); return std::make_unique<Stmt>(SK::Continue, l);
        case Tok::K_RETURN: next(); end_semi(); return std::make_unique<Stmt>(SK::Return, l);
        case Tok::Name: break;
        default: fail("a statement");
        }
        // primary_name() is used here and not primary(), which would take a following '(' as part
        // of the expression. This way the '(' is still there to tell a call from an assignment,
        // and the target may be a path such as a.b[1].
        ExprP target = postfix(primary_name());
        if (at(Tok::LParen)) {  // call statement: FB instance or function
            auto s = std::make_unique<Stmt>(SK::Call, l);
            // The Call expression goes into lhs, with the callee in its a, so fb.x(IN := 1); has a
            // Member node as callee.
            s->lhs = call_args(std::move(target));
            end_semi();
            return s;
        }
        if (!at(Tok::Assign)) {
            // Using '=' to assign is common enough in other languages to deserve its own hint in
            // place of the general message.
            if (at(Tok::Eq)) fail("':=' (assignment is ':=', '=' compares)");
            fail("':=' or '(' after " + describe(*target));
        }
        next();
        auto s = std::make_unique<Stmt>(SK::Assign, l);
        s->lhs = std::move(target);
        s->rhs = expression();
        end_semi();
        return s;
    }

    static std::string describe(const Expr &e) {
        if (e.kind == EK::Name) return "'" + e.text + "'";
        return "the variable";
    }

    StmtP if_stmt() {
        auto s = std::make_unique<Stmt>(SK::If, next().loc);
        s->cond = expression();
        expect(Tok::K_THEN);
        s->body = statements({Tok::K_ELSIF, Tok::K_ELSE, Tok::K_END_IF});
        while (at(Tok::K_ELSIF)) {
            next();
            ExprP c = expression();
            expect(Tok::K_THEN);
            // Conditions and bodies are kept in source order, the order in which they have to be
            // tested.
            s->elsifs.emplace_back(std::move(c), statements({Tok::K_ELSIF, Tok::K_ELSE, Tok::K_END_IF}));
        }
        if (accept(Tok::K_ELSE)) {
            s->has_else = true;
            s->els = statements({Tok::K_END_IF});
        }
        expect(Tok::K_END_IF);
        end_semi();
        return s;
    }

    // A case label list starts a new arm: values or ranges, then ':'.
    bool at_case_label() const {
        // Scans ahead without consuming. "1, 5..7: x := 2;" reaches a colon outside parentheses
        // and is a label list, while "x := 2;" meets ':=' first and is a statement. This works
        // because ':=' is a token of its own, distinct from ':'. The block keywords and ';' end
        // the scan, so a label further down is not mistaken for one here.
        size_t k = p_;
        int depth = 0;
        for (; k < toks_.size(); ++k) {
            Tok t = toks_[k].kind;
            if (t == Tok::LParen) ++depth;
            else if (t == Tok::RParen) --depth;
            else if (depth == 0 && t == Tok::Colon) return true;
            else if (t == Tok::Semi || t == Tok::Assign || t == Tok::End || t == Tok::K_END_CASE || t == Tok::K_ELSE ||
                     t == Tok::K_IF || t == Tok::K_FOR || t == Tok::K_WHILE || t == Tok::K_REPEAT || t == Tok::K_CASE)
                return false;
        }
        return false;
    }

    StmtP case_stmt() {
        auto s = std::make_unique<Stmt>(SK::Case, next().loc);
        s->cond = expression();
        expect(Tok::K_OF);
        while (!at(Tok::K_ELSE) && !at(Tok::K_END_CASE) && !at(Tok::End) && !ends_top(cur().kind)) {
            CaseArm arm;
            arm.loc = cur().loc;
            size_t before = p_;
            try {
                do {
                    ExprP lo = expression();
                    // hi stays null for a single value; for 5..7 the pair holds both bounds.
                    ExprP hi;
                    if (accept(Tok::DotDot)) hi = expression();
                    arm.labels.emplace_back(std::move(lo), std::move(hi));
                } while (accept(Tok::Comma));
                expect(Tok::Colon, "':' after the case values");
            } catch (ParseError &) {
                recover_statement({Tok::K_END_CASE, Tok::K_ELSE});
                if (p_ == before) next();
                // An arm whose labels cannot be parsed is dropped, and parsing resumes with the
                // next label list.
                continue;
            }
            // The arm's statements run up to the next label list.
            while (!at(Tok::K_ELSE) && !at(Tok::K_END_CASE) && !at(Tok::End) && !ends_top(cur().kind) &&
                   !at_case_label()) {
                // statements() cannot serve here because an arm has no end keyword: its end is
                // recognised by at_case_label(). Two label lists in a row simply give the first
                // arm an empty body.
                size_t at_stmt = p_;
                try {
                    StmtP st = statement();
                    if (st) arm.body.push_back(std::move(st));
                } catch (ParseError &) {
                    recover_statement({Tok::K_END_CASE, Tok::K_ELSE});
                    if (p_ == at_stmt) next();
                }
            }
            s->arms.push_back(std::move(arm));
        }
        if (accept(Tok::K_ELSE)) {
            s->has_else = true;
            s->els = statements({Tok::K_END_CASE});
        }
        expect(Tok::K_END_CASE);
        end_semi();
        return s;
    }

    StmtP for_stmt() {
        auto s = std::make_unique<Stmt>(SK::For, next().loc);
        Loc l = cur().loc;
        auto v = std::make_unique<Expr>(EK::Name, l);
        // The control variable must be a plain name, so a[1] or s.x is rejected at the ':=' check
        // below.
        v->text = expect_name("the control variable");
        s->lhs = std::move(v);
        expect(Tok::Assign);
        s->from = expression();
        expect(Tok::K_TO);
        s->to = expression();
        // by stays null when BY is left out; no default step is filled in here.
        if (accept(Tok::K_BY)) s->by = expression();
        expect(Tok::K_DO);
        s->body = statements({Tok::K_END_FOR});
        expect(Tok::K_END_FOR);
        end_semi();
        return s;
    }

    // ---- Expressions ----

    ExprP binary(ExprP a, Tok op, Loc l, ExprP b) {
        // The location is that of the operator and not of the left operand, so messages about the
        // operation point at the sign itself.
        auto e = std::make_unique<Expr>(EK::Binary, l);
        e->op = op;
        e->a = std::move(a);
        e->b = std::move(b);
        return e;
    }

    // Each level below reads its operands from the next tighter level and loops over its own
    // operators. 1 + 2 * 3 therefore becomes 1 + (2 * 3), and a - b - c becomes (a - b) - c. A new
    // operator belongs in the loop of its precedence level.
    ExprP expression() { return or_expr(); }

    ExprP or_expr() {
        ExprP e = xor_expr();
        while (at(Tok::K_OR)) {
            Loc l = next().loc;
            e = binary(std::move(e), Tok::K_OR, l, xor_expr());
        }
        return e;
    }
    ExprP xor_expr() {
        ExprP e = and_expr();
        while (at(Tok::K_XOR)) {
            Loc l = next().loc;
            e = binary(std::move(e), Tok::K_XOR, l, and_expr());
        }
        return e;
    }
    ExprP and_expr() {
        ExprP e = cmp_expr();
        while (at(Tok::K_AND) || at(Tok::Amp)) {
            Loc l = next().loc;
            // '&' is stored as K_AND, so code reading the tree has one operator to handle and not
            // two.
            e = binary(std::move(e), Tok::K_AND, l, cmp_expr());
        }
        return e;
    }
    ExprP cmp_expr() {
        ExprP e = add_expr();
        // Comparisons chain like other operators: a < b < c is accepted here as (a < b) < c, with
        // no check of operand types.
        while (at(Tok::Eq) || at(Tok::Ne) || at(Tok::Lt) || at(Tok::Le) || at(Tok::Gt) || at(Tok::Ge)) {
            Token t = next();
            e = binary(std::move(e), t.kind, t.loc, add_expr());
        }
        return e;
    }
    ExprP add_expr() {
        ExprP e = mul_expr();
        while (at(Tok::Plus) || at(Tok::Minus)) {
            Token t = next();
            e = binary(std::move(e), t.kind, t.loc, mul_expr());
        }
        return e;
    }
    ExprP mul_expr() {
        ExprP e = power_expr();
        while (at(Tok::Star) || at(Tok::Slash) || at(Tok::K_MOD)) {
            Token t = next();
            e = binary(std::move(e), t.kind, t.loc, power_expr());
        }
        return e;
    }
    // Grouping to the left makes 2 ** 3 ** 2 equal (2 ** 3) ** 2 = 64 and not 512. Operands come
    // from unary(), so a sign binds tighter than the power: -2 ** 2 is (-2) ** 2 = 4, and 2 ** -1
    // needs no parentheses.
    ExprP power_expr() {
        ExprP e = unary();
        while (at(Tok::Power)) {  // left to right, as the standard groups operators of one precedence
            Token t = next();
            e = binary(std::move(e), Tok::Power, t.loc, unary());
        }
        return e;
    }
    ExprP unary() {
        if (at(Tok::Minus) || at(Tok::K_NOT) || at(Tok::Plus)) {
            Token t = next();
            // Recursion handles stacked operators such as NOT NOT x, and - -5 folds twice to 5.
            // The operand includes its postfix parts, so -a.b negates the member.
            ExprP a = unary();
            // A leading plus leaves no node in the tree, whatever its operand is.
            if (t.kind == Tok::Plus) return a;
            // -literal is a negative literal, so INT#-32768 and -32768 fit
            if (t.kind == Tok::Minus && a->kind == EK::Int) {
                a->ival = -a->ival;
                a->loc = t.loc;
                return a;
            }
            if (t.kind == Tok::Minus && a->kind == EK::Real) {
                a->rval = -a->rval;
                a->loc = t.loc;
                return a;
            }
            auto e = std::make_unique<Expr>(EK::Unary, t.loc);
            e->op = t.kind;
            e->a = std::move(a);
            return e;
        }
        return postfix(primary());
    }

    ExprP primary_name() {
        auto e = std::make_unique<Expr>(EK::Name, cur().loc);
        e->text = expect_name("a name");
        return e;
    }

    ExprP literal(EK k, const Token &t) {
        auto e = std::make_unique<Expr>(k, t.loc);
        e->ival = t.ival;
        e->rval = t.rval;
        e->text = t.text;
        return e;
    }

    ExprP primary() {
        const Token t = cur();
        switch (t.kind) {
        case Tok::Int: next(); return literal(EK::Int, t);
        case Tok::Real: next(); return literal(EK::Real, t);
        case Tok::String: next(); return literal(EK::Str, t);
        case Tok::Duration: next(); return literal(EK::Duration, t);
        case Tok::Date: next(); return literal(EK::Date, t);
        case Tok::Tod: next(); return literal(EK::Tod, t);
        case Tok::Dt: next(); return literal(EK::Dt, t);
        case Tok::K_TRUE: case Tok::K_FALSE: {
            next();
            auto e = std::make_unique<Expr>(EK::Bool, t.loc);
            // Stored as 1 for TRUE and 0 for FALSE, in the same field that integer literals use.
            e->ival = t.kind == Tok::K_TRUE;
            return e;
        }
        case Tok::TypedPrefix: {
            next();
            auto e = std::make_unique<Expr>(EK::Typed, t.loc);
            // The prefix stays as text and the value goes into a, so neither a range nor a type
            // check happens here.
            e->text = t.text;
            if (at(Tok::Minus)) {
                Loc ml = next().loc;
                ExprP lit = primary();
                // The sign is folded into the literal, as unary() does. With any other operand the
                // error is reported without throwing, and the unsigned value is kept so that
                // parsing can continue.
                if (lit->kind == EK::Int) lit->ival = -lit->ival;
                else if (lit->kind == EK::Real) lit->rval = -lit->rval;
                else diag_.error(ml, "'-' in a typed literal goes before a number");
                e->a = std::move(lit);
            } else if (at(Tok::Int) || at(Tok::Real) || at(Tok::String) || at(Tok::K_TRUE) || at(Tok::K_FALSE) ||
                       at(Tok::Name)) {
                // A name is allowed for enumeration values, as in Color#Red. It is read with
                // primary_name() so that a '(' after it is not taken as a call.
                e->a = at(Tok::Name) ? primary_name() : primary();
            } else {
                fail("a literal after '" + t.text + "#'");
            }
            return e;
        }
        case Tok::LParen: {
            next();
            // Parentheses leave no node; they only restart at the lowest precedence, and the shape
            // of the tree carries the grouping.
            ExprP e = expression();
            expect(Tok::RParen);
            return e;
        }
        case Tok::Name: {
            ExprP e = primary_name();
            // Within an expression a call needs its '(' directly after a plain name, because
            // postfix() does not handle '('. Calls through a member path are recognised in
            // statement() only.
            if (at(Tok::LParen)) return call_args(std::move(e));
            return e;
        }
        case Tok::Address:
            diag_.error(t.loc, "a location may only be given to a declared variable (name AT %" + t.text + " : type)");
            throw ParseError{};
        default: fail("an expression");
        }
    }

    // Each step wraps the expression so far as the a of a new node, so a.b[1].3 becomes a Bit over
    // an Index over a Member over the name a. The outermost node is the last access written.
    ExprP postfix(ExprP e) {
        for (;;) {
            if (at(Tok::Dot)) {
                Loc l = next().loc;
                if (at(Tok::Int)) {  // bit access: w.3
                    auto b = std::make_unique<Expr>(EK::Bit, l);
                    b->ival = next().ival;
                    b->a = std::move(e);
                    e = std::move(b);
                    continue;
                }
                auto m = std::make_unique<Expr>(EK::Member, l);
                m->text = expect_name("a member name after '.'");
                m->a = std::move(e);
                e = std::move(m);
            } else if (at(Tok::LBracket)) {
                auto ix = std::make_unique<Expr>(EK::Index, next().loc);
                ix->a = std::move(e);
                do {
                    // a[i, j] gives one Index node with two entries, whereas a[i][j] gives two
                    // nested nodes with one entry each.
                    ix->list.push_back(expression());
                } while (accept(Tok::Comma));
                expect(Tok::RBracket);
                e = std::move(ix);
            } else {
                return e;
            }
        }
    }

    // name(args) after the name: formal (IN := x, Q => y) or not (x, y).
    ExprP call_args(ExprP callee) {
        // The location is read before callee is moved from on the next line; the order of these
        // two lines matters.
        auto e = std::make_unique<Expr>(EK::Call, callee->loc);
        e->a = std::move(callee);
        expect(Tok::LParen);
        if (!at(Tok::RParen)) {
            do {
                Arg a;
                a.loc = cur().loc;
                // The token after the name decides: only ':=' or '=>' makes it a parameter name,
                // so f(x) and f(x + 1) stay positional. Mixing both styles in one call is accepted
                // at this point.
                if (at(Tok::Name) && (ahead(1).kind == Tok::Assign || ahead(1).kind == Tok::Arrow)) {
                    a.name = next().text;
                    a.output = next().kind == Tok::Arrow;
                }
                a.value = expression();
                e->args.push_back(std::move(a));
            } while (accept(Tok::Comma));
        }
        expect(Tok::RParen, "')' or ',' in the argument list");
        return e;
    }
};

}  // namespace

// The Parser lives only for this call; its results remain in unit and diag. After errors unit can
// hold incomplete entries, such as a function without a result type.
void parse(Diag &diag, int file, Unit &unit) { Parser(diag, file, unit).run(); }

}  // namespace stc
