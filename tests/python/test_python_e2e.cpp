// The host's Python server with the embedded interpreter: its evaluation
// rules, and a PYTHON_EVAL block answered by it through the bridge, with the
// cycles driven by the test on the deterministic backend.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <unistd.h>

#include "plc/python_server.h"
#include "../support/test_py_host.h"

namespace {

TEST(PythonServer, EvaluationRules) {
    struct Case {
        const char *text;
        std::string answer;
    };
    std::string ab100;
    for (int i = 0; i < 100; ++i) ab100 += "ab";
    const Case cases[] = {
        {"6*7", "42"},
        {"x = 5", ""},  // a statement: exec, empty answer
        {"x * 2", "10"},  // the namespace persists between requests
        {"1/0", "ZeroDivisionError: division by zero"},
        {"'ab' * 100", ab100},  // uncut: the library cuts to 126
        {"import sys\nraise SystemExit(3)", "SystemExit: 3"},
        {"", ""},
        {"None", "None"},
    };
    for (const Case &c : cases) EXPECT_EQ(malvik_host::python_evaluate(c.text), c.answer) << c.text;
    EXPECT_EQ(malvik_host::python_evaluate("1+").rfind("SyntaxError", 0), 0u);
}

// The interpreter runs isolated: a PYTHONPATH with a sitecustomize.py (run
// as root when the host runs as root) and the user's site directory are
// ignored.
TEST(PythonServer, TheInterpreterIgnoresTheEnvironment) {
    namespace fs = std::filesystem;
    fs::path dir = fs::temp_directory_path() / ("malvik-py-env-" + std::to_string(getpid()));
    fs::create_directories(dir);
    std::ofstream(dir / "sitecustomize.py") << "import builtins\nbuiltins.PLANTED = 1\n";
    setenv("PYTHONPATH", dir.c_str(), 1);
    setenv("PYTHONINSPECT", "1", 1);
    EXPECT_EQ(malvik_host::python_evaluate("import sys, builtins"), "");
    EXPECT_EQ(malvik_host::python_evaluate("hasattr(builtins, 'PLANTED')"), "False");
    EXPECT_EQ(malvik_host::python_evaluate("any(p.startswith('" + dir.string() + "') for p in sys.path)"), "False");
    EXPECT_EQ(malvik_host::python_evaluate("(sys.flags.isolated, sys.flags.ignore_environment, sys.flags.no_user_site)"),
              "(1, 1, 1)");
    fs::remove_all(dir);
}

TEST(PythonServer, EvalBlockReceivesTheAnswer) {
    ASSERT_EQ(startPLC(0, nullptr), 0);
    PYTHON_EVAL fb{};
    PYTHON_EVAL_init__(&fb, 0);
    malvik_host::PythonServer *server = malvik_host::python_server_start(&PythonIterator);
    ASSERT_NE(server, nullptr);
    pytest::PythonHost::settle();  // the server waits for a request

    pytest::set_string(fb.SCRIPT, "6*7");
    fb.TRIGGER.value = 1;
    pytest::cycle([&] { PYTHON_EVAL_body__(&fb); });
    ASSERT_TRUE(malvik_host::python_server_wait_answered(server, 1, 10000));
    pytest::PythonHost::settle();  // answer handed in, waiting again
    pytest::cycle([&] { PYTHON_EVAL_body__(&fb); });
    EXPECT_EQ(fb.READY.value, 1);
    EXPECT_EQ(pytest::get_string(fb.ANSWER), "42");

    stopPLC();
    malvik_host::python_server_join(server);  // ends once PythonIterator returns null
}

}  // namespace
