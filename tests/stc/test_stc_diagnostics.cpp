// malvik-stc's diagnostics: a table of invalid programs, each with the line
// and the words of its expected error; recovery (all errors of a file), the
// message form with source line and caret, warnings, --syntax-only, and
// the exit codes.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <sys/wait.h>

#include "../support/scratch_dir.h"

namespace {

// Runs the compiler executable as a separate process on small sources and compares its exit code
// and printed text with what is expected. check() writes a source to bad.st and hands it to
// compiler(), which collects the output through a shell pipe into a Result. The tests search that
// text for positions and phrases, so they depend on the exact wording of the messages. Exit code 0
// covers clean sources and warnings, 1 errors in a source, and 2 a command or file that cannot be
// used.
struct Result {
    int rc;
    std::string out;
};

Result compiler(const std::string &args) {
    // Merging stderr into stdout lets a message be found whichever stream carries it. The shell
    // splits args into words, so a path in it must not contain spaces.
    std::string cmd = std::string(STC_COMPILER) + " " + args + " 2>&1";
    FILE *p = popen(cmd.c_str(), "r");
    // No process can exit with -1, so a failed popen or a shell ended by a signal cannot match the
    // 0, 1 or 2 the tests expect.
    Result r{-1, ""};
    if (!p) return r;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    // The pipe is read to its end first; closing it earlier could cut the output short and end the
    // compiler on its next write.
    int status = pclose(p);
    r.rc = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

Result check(const std::string &source, const std::string &flags = "") {
    test_support::ScratchDir dir("malvik-stc-diag");
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes
    // bad.st before the compiler reads it.
    std::ofstream("bad.st") << source;
    return compiler("check " + flags + " bad.st");
}

// A program around some declarations and statements; its body starts on line 5.
std::string program(const std::string &vars, const std::string &body) {
    return "PROGRAM P\n  VAR\n" + vars + "\n  END_VAR\n" + body + "\nEND_PROGRAM\n";
}

struct Case {
    const char *what;
    std::string source;
    int line;
    const char *words;
};

TEST(StcDiagnostics, InvalidProgramsReportTheirErrorOnItsLine) {
    const std::string v = "    I : INT; D : DINT; R : REAL; B : BOOL; T : TIME; W : WORD; A : ARRAY[1..5] OF INT; TM : TON;";
    const Case cases[] = {
        {"missing ;", program(v, "I := 1\nD := 2;"), 6, "expected ';', found 'D'"},
        {"= for :=", program(v, "I = 1;"), 5, "':=' (assignment is ':=', '=' compares)"},
        {"undeclared", program(v, "I := FOO;"), 5, "'FOO' is not declared"},
        {"narrowing", program(v, "I := D;"), 5, "explicit conversion: DINT_TO_INT"},
        {"mixed operands", program(v, "R := R + D;"), 5, "explicit conversion: REAL_TO_DINT or DINT_TO_REAL"},
        {"constant range", program("    S : SINT := 200;", "S := S;"), 3, "constant 200 out of range of SINT (-128..127)"},
        {"real to int", program(v, "I := 1.5;"), 5, "real constant"},
        {"condition", program(v, "IF I THEN I := 0; END_IF;"), 5, "condition of IF must be BOOL, found INT"},
        {"input assigned", "PROGRAM P\n  VAR_INPUT\n    X : INT;\n  END_VAR\nX := 1;\nEND_PROGRAM\n", 5, "VAR_INPUT of P"},
        {"constant assigned", "PROGRAM P\n  VAR CONSTANT\n    K : INT := 1;\n  END_VAR\nK := 2;\nEND_PROGRAM\n", 5, "CONSTANT"},
        {"unknown type", program("    X : FOO;", "X := 1;"), 3, "unknown type 'FOO'"},
        {"index range", program(v, "A[6] := 1;"), 5, "index 6 out of range 1..5"},
        {"FB internal", program(v, "B := TM.IN_LAST;"), 5, "internal to TON"},
        {"FB input name", program(v, "TM(XX := TRUE);"), 5, "'XX' is not an input of TON"},
        {"FB output set", program(v, "TM.Q := TRUE;"), 5, "only its inputs can be set"},
        {"case twice", program(v, "CASE I OF 1..5: I := 0; 3: I := 1; END_CASE;"), 5, "case value 3 appears in two branches"},
        {"exit outside", program(v, "EXIT;"), 5, "EXIT outside a FOR, WHILE or REPEAT loop"},
        {"comment", program(v, "(* never closed\nI := 1;"), 5, "comment not closed"},
        {"for variable", program(v, "FOR I := 1 TO 3 DO I := 0; END_FOR;"), 5, "control variable of an enclosing FOR"},
        {"FB type called", program(v, "TON(IN := TRUE);"), 5, "declare an instance"},
        {"time plus int", program(v, "T := T + I;"), 5, "TIME is added to TIME"},
        {"location size", "PROGRAM P\n  VAR\n    X AT %IW0 : BOOL;\n  END_VAR\nX := X;\nEND_PROGRAM\n", 3, "holds 16 bits"},
        {"constant division", program(v, "I := 1 / 0;"), 5, "division by zero in a constant expression"},
        {"unsigned negation", program(v, "W := -W;"), 5, "unary '-' needs a number or TIME, found WORD"},
        {"bit range", program(v, "B := W.16;"), 5, "bit 16 of WORD"},
        {"wrong argument count", program(v, "I := LIMIT(1, 2);"), 5, "LIMIT takes 3 arguments"},
        {"string length", program("    S : STRING[200];", "S := S;"), 3, "STRING length 200 out of range"},
        {"task", "PROGRAM P\nEND_PROGRAM\nCONFIGURATION C\n  PROGRAM X WITH NOPE : P;\nEND_CONFIGURATION\n", 4, "task 'NOPE' is not declared"},
        // recovery ends at the enclosing construct's end, never loops
        {"struct unclosed", "TYPE\n  S : STRUCT\n    X : INT;\nEND_TYPE\nPROGRAM P\nEND_PROGRAM\n", 4, "expected END_STRUCT, found END_TYPE"},
        {"type before a block", "TYPE\n  A : INT;\nFUNCTION_BLOCK F\nEND_FUNCTION_BLOCK\n", 3, "expected END_TYPE, found FUNCTION_BLOCK"},
        {"case arm", program(v, "CASE I OF\n  1: I := 2;\n  IF\nEND_CASE;"), 8, "expected an expression, found END_CASE"},
        {"recursion",
         "FUNCTION_BLOCK A\n  VAR\n    X : B;\n  END_VAR\nEND_FUNCTION_BLOCK\nFUNCTION_BLOCK B\n  VAR\n    Y : A;\n  END_VAR\nEND_FUNCTION_BLOCK\n",
         1, "uses itself"},
    };
    for (const Case &c : cases) {
        Result r = check(c.source);
        EXPECT_EQ(r.rc, 1) << c.what << "\n" << r.out;
        std::string at = "bad.st:" + std::to_string(c.line) + ":";
        EXPECT_NE(r.out.find(at), std::string::npos) << c.what << ": no error on line " << c.line << "\n" << r.out;
        EXPECT_NE(r.out.find(c.words), std::string::npos) << c.what << ": expected \"" << c.words << "\"\n" << r.out;
    }
}

TEST(StcDiagnostics, EveryErrorOfAFileWithSourceLineAndCaret) {
    Result r = check("PROGRAM P\n  VAR\n    I : INT;\n  END_VAR\n  I := ;\n  I := 2 +;\n  IF I THEN\n  END_IF;\nEND_PROGRAM\n");
    EXPECT_EQ(r.rc, 1);
    EXPECT_NE(r.out.find("bad.st:5:8: error: expected an expression, found ';'\n  I := ;\n       ^\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("bad.st:6:11: error:"), std::string::npos) << "recovers and reports the next line\n" << r.out;
}

TEST(StcDiagnostics, WarningsSyntaxOnlyAndExitCodes) {
    Result w = check("FUNCTION_BLOCK F\n  VAR\n    UNUSED : INT;\n  END_VAR\nEND_FUNCTION_BLOCK\n");
    EXPECT_EQ(w.rc, 0) << w.out;
    EXPECT_NE(w.out.find("bad.st:3:5: warning: 'UNUSED' is never used"), std::string::npos) << w.out;

    // The grammar is correct but X and Y have no declaration, so only the full check fails. The
    // missing expression in the third source is a syntax error and fails even with --syntax-only.
    const std::string undeclared = "PROGRAM P\nX := Y;\nEND_PROGRAM\n";
    EXPECT_EQ(check(undeclared, "--syntax-only").rc, 0);
    EXPECT_EQ(check(undeclared).rc, 1);
    EXPECT_EQ(check("PROGRAM P\nX := ;\nEND_PROGRAM\n", "--syntax-only").rc, 1);

    EXPECT_EQ(compiler("check /nonexistent/x.st").rc, 2);
    EXPECT_EQ(compiler("frobnicate").rc, 2);
    EXPECT_EQ(compiler("build x.st").rc, 2) << "no -o";
}

TEST(StcDiagnostics, TheExamplesCheckClean) {
    for (const char *e : {"vornak1.st", "conveyor.st", "traffic_light.st", "tank_pid.st", "batch_counter.st"}) {
        Result r = compiler(std::string("check ") + STC_SOURCE_DIR + "/examples/" + e);
        EXPECT_EQ(r.rc, 0) << e << "\n" << r.out;
        // Warnings do not change the exit code, so only empty output shows there were none.
        EXPECT_EQ(r.out, "") << e << ": no warnings";
    }
}

}  // namespace
