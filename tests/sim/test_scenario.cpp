// The scenario reader: what each kind of line becomes, and the line and
// words of the error for lines it must refuse.
#include <gtest/gtest.h>

#include "scenario.h"

namespace {

// The list is loaded on the first call and then shared by later calls in the process. A failed
// load is recorded against the test that called first, and the list is returned all the same.
const host::VarList &vars() {
    static host::VarList list = [] {
        host::VarList l;
        std::string error;
        EXPECT_TRUE(host::load_varlist(MALVIK_SIM_VARLIST, &l, &error)) << error;
        return l;
    }();
    return list;
}

TEST(Scenario, StepsOfEveryKind) {
    const char *text =
        "# a comment line\n"
        "\n"
        "at T#1s500ms set IN_1 = TRUE   // trailing comment\n"
        "AT t#2s FORCE in_2 = true (* inline *)\n"
        "at T#3s unforce IN_2\n"
        "at T#2s..T#1m expect VALUE_OUT_1 >= 16#10\n"
        "at T#0s expect PULSE_TIMER.ET <> T#0s\n";
    sim::Scenario s;
    std::string error;
    ASSERT_TRUE(sim::parse_scenario(text, "x.scenario", vars(), &s, &error)) << error;
    ASSERT_EQ(s.steps.size(), 5u);
    EXPECT_EQ(s.steps[0].kind, sim::StepKind::Set);
    EXPECT_EQ(s.steps[0].line, 3);
    // T#1s500ms is 1 * 10^9 + 500 * 10^6 ns.
    EXPECT_EQ(s.steps[0].from_ns, 1500000000);
    EXPECT_EQ(s.steps[0].bytes, std::vector<uint8_t>{1});
    EXPECT_EQ(s.steps[1].kind, sim::StepKind::Force);
    // The text says in_2: the lookup ignores case and takes the short name, and the step holds an
    // index into the list.
    EXPECT_EQ(vars().vars[size_t(s.steps[1].var)].name, "RES0.INSTANCE0.IN_2");
    EXPECT_EQ(s.steps[2].kind, sim::StepKind::Unforce);
    EXPECT_TRUE(s.steps[3].range);
    EXPECT_EQ(s.steps[3].to_ns, 60000000000);
    EXPECT_EQ(s.steps[3].compare, sim::Compare::Ge);
    EXPECT_EQ(s.steps[3].value.u, 16u);
    EXPECT_EQ(s.steps[4].compare, sim::Compare::Ne);
    // The end is the latest time of any step, not that of the last line: T#1m closes the range of
    // the fourth step, while the fifth is at T#0s.
    EXPECT_EQ(s.end_ns, 60000000000);
}

TEST(Scenario, BadLinesNameTheLineAndTheFault) {
    struct Case {
        const char *line;
        const char *words;
    } cases[] = {
        {"set IN_1 = TRUE", "begins with 'at'"},
        {"at 5s set IN_1 = TRUE", "expected a time"},
        {"at T#2s..T#1s expect OUT_1 = TRUE", "ends before it begins"},
        {"at T#1s toggle IN_1", "expected set, force, unforce or expect"},
        {"at T#1s..T#2s set IN_1 = TRUE", "only expect takes a range"},
        {"at T#1s set NO_SUCH_VAR = TRUE", "NO_SUCH_VAR"},
        {"at T#1s set IN_1 = 42", "value for IN_1 (BOOL)"},
        {"at T#1s set VALUE_IN_1 = 70000", "VALUE_IN_1"},
        {"at T#1s set IN_1 >= TRUE", "is not '='"},
        {"at T#1s expect OUT_1 > FALSE", "BOOL compares with = or <> only"},
        {"at T#1s expect OUT_1", "expected NAME OP VALUE"},
        {"at T#1s unforce IN_1 IN_2", "unforce takes one variable name"},
        {"at T#1s set IN_1 = TRUE (* open", "not closed"},
    };
    for (const Case &c : cases) {
        sim::Scenario s;
        std::string error;
        std::string text = std::string("at T#0s expect OUT_1 = FALSE\n") + c.line + "\n";
        EXPECT_FALSE(sim::parse_scenario(text, "bad.scenario", vars(), &s, &error)) << c.line;
        // rfind from position 0 can match only at the start, which makes this a prefix test.
        EXPECT_EQ(error.rfind("bad.scenario:2: error: ", 0), 0u) << error;
        EXPECT_NE(error.find(c.words), std::string::npos) << c.line << " -> " << error;
    }
}

TEST(Scenario, ComparisonsByType) {
    host::TypeInfo uint16{host::Kind::UInt, 2}, time{host::Kind::Time, 8}, str{host::Kind::String, 127};
    host::Value a, b;
    a.u = 5;
    b.u = 7;
    EXPECT_TRUE(sim::compare_holds(uint16, a, sim::Compare::Lt, b));
    EXPECT_FALSE(sim::compare_holds(uint16, a, sim::Compare::Ge, b));
    a.sec = 1;
    b.sec = 0;
    b.nsec = 999999999;
    // 1 s against 0.999999999 s: the seconds decide before the nanoseconds are looked at.
    EXPECT_TRUE(sim::compare_holds(time, a, sim::Compare::Gt, b));
    a.s = "abc";
    b.s = "abd";
    EXPECT_TRUE(sim::compare_holds(str, a, sim::Compare::Ne, b));
}

}  // namespace
