// Library function blocks: LOGGER edges, levels and bad inputs, the init
// rules of the Python blocks and PYTHON_GEAR's counting, forcing and its
// embedded evaluator, run cycle by cycle on the test thread.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../support/test_py_host.h"

namespace {

using pytest::get_string;
using pytest::set_string;

// ---- LOGGER ----

struct Logged {
    // The length GetLogMessage returned. It can be larger than the text kept beside it, since
    // logged() copies at most 256 bytes.
    uint32_t size;
    std::string text;
};

// Message i of a level, or size UINT32_MAX when there is none.
Logged logged(uint8_t level, uint32_t i) {
    char buf[256] = {};
    uint32_t tick = 0;
    int32_t s = 0, ns = 0;
    // The index is checked before the read, so a missing message gives a size that no expected
    // length equals. Right after a reset the count is 0, and logged(2, 0) returns here.
    if (i >= GetLogCount(level)) return {UINT32_MAX, ""};
    uint32_t n = GetLogMessage(level, i, buf, sizeof buf, &tick, &s, &ns);
    // The copy is bounded by the buffer as well as by n, because the string constructor would read
    // past buf if a longer length were reported.
    return {n, std::string(buf, n < sizeof buf ? n : sizeof buf)};
}

// Every test starts with an empty log and a newly initialised block. SEVERITY is left at the 2
// that LOGGER_init__ gives it, which is why the tests that never set it count messages of level 2.
class Logger : public ::testing::Test {
protected:
    void SetUp() override {
        ResetLogCount();
        LOGGER_init__(&l, 0);
        set_string(l.MESSAGE, "hello");
    }
    // Writes TRIGGER again before each body call, so several cycles with 1 are one held level and
    // hold at most one rising edge.
    void run(IEC_BOOL trigger, int cycles = 1) {
        for (int i = 0; i < cycles; ++i) {
            l.TRIGGER.value = trigger;
            LOGGER_body__(&l);
        }
    }
    LOGGER l{};
};

TEST_F(Logger, TriggerHeldLogsOnceInTheFirstCycle) {
    run(1);
    EXPECT_EQ(GetLogCount(2), 1u);
    EXPECT_EQ(logged(2, 0).text, "hello");
    // TRIGGER_PREV has followed TRIGGER to 1, so five more runs see no edge. The run with 0 below
    // arms the block again for the second message.
    run(1, 5);
    EXPECT_EQ(GetLogCount(2), 1u);
    run(0);
    run(1);
    EXPECT_EQ(GetLogCount(2), 2u);
}

// A disabled run leaves TRIGGER_PREV at 0 instead of following the input. The trigger that is
// still held therefore looks like a fresh edge in the first enabled run, and the message is late
// rather than lost.
TEST_F(Logger, EdgeWhileDisabledLogsAtTheFirstEnabledRun) {
    l.EN.value = 0;
    run(1, 3);
    EXPECT_EQ(l.ENO.value, 0);
    EXPECT_EQ(l.TRIGGER_PREV.value, 0);
    EXPECT_EQ(GetLogCount(2), 0u);
    l.EN.value = 1;
    run(1);
    EXPECT_EQ(l.ENO.value, 1);
    EXPECT_EQ(GetLogCount(2), 1u);
}

TEST_F(Logger, ForcedTriggerPrevLogsEveryCycle) {
    // The force keeps the block from storing 1 in TRIGGER_PREV, so each of the four runs compares
    // TRIGGER 1 with 0 and finds an edge.
    l.TRIGGER_PREV.flags = FORCED_BIT;
    run(1, 4);
    EXPECT_EQ(GetLogCount(2), 4u);
    EXPECT_EQ(l.TRIGGER_PREV.value, 0);
}

// SEVERITY gives the level by its low 8 bits; a level above 3 is refused by
// the log. A MESSAGE whose nchars a host pushed beyond 126 logs 126 bytes.
TEST_F(Logger, LevelsLengthsAndBadInputs) {
    struct Case {
        int32_t severity;
        int nchars;  // -1: keep "hello"
        int level;   // level expected to receive it, -1: none
        uint32_t size;
    };
    // Two rows show the low byte at work: 257 is 0x101, so its low byte files the message under
    // level 1, and -1 has the low byte 255, which is above 3 and logs nothing.
    const Case cases[] = {
        {0, -1, 0, 5}, {3, -1, 3, 5},   {2, 0, 2, 0},      {256 + 1, -1, 1, 5},
        {4, -1, -1, 0}, {-1, -1, -1, 0}, {2, 126, 2, 126}, {2, 200, 2, 126},
    };
    for (const Case &c : cases) {
        ResetLogCount();
        LOGGER_init__(&l, 0);
        set_string(l.MESSAGE, "hello");
        if (c.nchars >= 0) {
            std::memset(l.MESSAGE.value.chars, 'm', sizeof l.MESSAGE.value.chars);
            // The length is written straight into the cell, so it can claim 200 characters while
            // the block is expected to log 126.
            l.MESSAGE.value.nchars = static_cast<uint8_t>(c.nchars);
        }
        l.SEVERITY.value = c.severity;
        run(1);
        // All four levels are counted, so a message filed under a wrong level fails too. For a
        // refused severity c.level is -1, which matches no lv, and every count must be 0.
        for (uint8_t lv = 0; lv < 4; ++lv) {
            uint32_t want = lv == c.level ? 1u : 0u;
            EXPECT_EQ(GetLogCount(lv), want) << "severity " << c.severity << " level " << int(lv);
        }
        if (c.level >= 0) {
            EXPECT_EQ(logged(static_cast<uint8_t>(c.level), 0).size, c.size);
        }
    }
}

// ---- Init rules ----

std::vector<uint8_t *> eval_flags(PYTHON_EVAL &p) {
    // The pointers lead into p itself, so a test can both preset and check the flags through them,
    // as long as p lives.
    return {&p.EN.flags,    &p.ENO.flags,      &p.TRIGGER.flags, &p.SCRIPT.flags,
            &p.READY.flags, &p.ANSWER.flags,   &p.PHASE.flags,   &p.EXCHANGE.flags,
            &p.PENDING.flags, &p.TRIGGER_PREV.flags, &p.LATCHED.flags};
}

TEST(FbInit, PythonBlocksResetValuesAndRetainAllElevenCells) {
    // One list can hold both functions because they have the same type, and one PYTHON_EVAL object
    // therefore serves for both.
    for (auto init : {PYTHON_EVAL_init__, PYTHON_POLL_init__}) {
        PYTHON_EVAL p;
        // The fill makes a forgotten cell show up, as it would keep 0x5A bytes. The flags then get
        // a known bit, because init has to preserve them and not clear them.
        std::memset(&p, 0x5A, sizeof p);
        for (uint8_t *f : eval_flags(p)) *f = TRACED_BIT;
        init(&p, 0);
        for (uint8_t *f : eval_flags(p)) EXPECT_EQ(*f, TRACED_BIT);
        EXPECT_EQ(p.EN.value, 1);
        EXPECT_EQ(p.ENO.value, 1);
        EXPECT_EQ(p.PHASE.value, PHASE_IDLE);
        EXPECT_EQ(p.LATCHED.value, 0);
        const IEC_STRING empty{};
        // The whole string value is compared, not just its length, so characters left over from
        // the fill behind nchars 0 would fail.
        for (STRING_CELL *s : {&p.SCRIPT, &p.ANSWER, &p.EXCHANGE, &p.PENDING})
            EXPECT_EQ(std::memcmp(&s->value, &empty, sizeof empty), 0);
        init(&p, 1);
        for (uint8_t *f : eval_flags(p)) EXPECT_EQ(*f, TRACED_BIT | RETAINED_BIT);
    }
}

TEST(FbInit, GearRetainsItsCellsAndTheEvaluators) {
    PYTHON_GEAR g{};
    std::memset(&g, 0x33, sizeof g);
    // The evaluator's cells get another flag pattern than the gear's own 0x33, so the checks below
    // tell apart what init did to the outer cells and to the nested block.
    for (uint8_t *f : eval_flags(g.EVALUATOR)) *f = FORCED_BIT;
    PYTHON_GEAR_init__(&g, 1);
    for (uint8_t *f : {&g.EN.flags, &g.ENO.flags, &g.PERIOD.flags, &g.TRIGGER.flags, &g.SCRIPT.flags,
                       &g.READY.flags, &g.ANSWER.flags, &g.CYCLES.flags, &g.COUNT_INC.flags,
                       &g.PERIOD_DUE.flags, &g.COUNT_NEXT.flags, &g.FIRE.flags})
        EXPECT_EQ(*f, 0x33 | RETAINED_BIT);
    for (uint8_t *f : eval_flags(g.EVALUATOR)) EXPECT_EQ(*f, FORCED_BIT | RETAINED_BIT);
    EXPECT_EQ(g.PERIOD.value, 0);
    EXPECT_EQ(g.CYCLES.value, 0);
    // This cell carried FORCED_BIT when init ran and still went from 0x33 to 1: initialisation
    // writes the value of a forced cell.
    EXPECT_EQ(g.EVALUATOR.EN.value, 1);
    EXPECT_EQ(g.EVALUATOR.PHASE.value, PHASE_IDLE);

    LOGGER l;
    std::memset(&l, 0x11, sizeof l);
    LOGGER_init__(&l, 1);
    EXPECT_EQ(l.SEVERITY.value, 2);
    EXPECT_EQ(l.EN.value, 1);
    EXPECT_EQ(l.MESSAGE.value.nchars, 0);
    for (uint8_t *f : {&l.EN.flags, &l.ENO.flags, &l.TRIGGER.flags, &l.MESSAGE.flags, &l.SEVERITY.flags,
                       &l.TRIGGER_PREV.flags})
        EXPECT_EQ(*f, 0x11 | RETAINED_BIT);
}

// ---- PYTHON_GEAR counting (no bridge lock: the evaluator only latches) ----

struct GearRun {
    uint16_t cycles;
    uint8_t fire;
};

// Continues from whatever state g is in, so a test can run some cycles, change an input and go on.
// Each entry is taken after the run, when a due run has already put CYCLES back to 0.
std::vector<GearRun> gear_runs(PYTHON_GEAR &g, int runs) {
    std::vector<GearRun> out;
    for (int i = 0; i < runs; ++i) {
        PYTHON_GEAR_body__(&g);
        out.push_back({g.CYCLES.value, g.FIRE.value});
    }
    return out;
}

TEST(Gear, PeriodThreeFiresEveryThirdRun) {
    PYTHON_GEAR g{};
    PYTHON_GEAR_init__(&g, 0);
    g.PERIOD.value = 3;
    g.TRIGGER.value = 1;
    auto r = gear_runs(g, 9);
    // With PERIOD 3 the incremented count goes 1, 2, 3. The 3 equals PERIOD, so the run is due and
    // 0 is stored instead, which is why 3 never appears here.
    const uint16_t cycles[] = {1, 2, 0, 1, 2, 0, 1, 2, 0};
    for (int i = 0; i < 9; ++i) {
        EXPECT_EQ(r[i].cycles, cycles[i]) << "run " << i + 1;
        EXPECT_EQ(r[i].fire, (i + 1) % 3 == 0 ? 1 : 0) << "run " << i + 1;
    }
    // Counting goes on without the trigger; FIRE needs both.
    g.TRIGGER.value = 0;
    r = gear_runs(g, 3);
    EXPECT_EQ(r[2].cycles, 0);
    EXPECT_EQ(r[2].fire, 0);
    EXPECT_EQ(g.PERIOD_DUE.value, 1);
}

// With PERIOD 1 every run counts from 0 to 1 and is due, so FIRE equals TRIGGER. Over the two
// neighbouring 1s the evaluator's TRIGGER does not drop, so they give it one edge and not two.
TEST(Gear, PeriodOneFollowsTheTriggerAndHoldsTheEvaluatorsTrigger) {
    PYTHON_GEAR g{};
    PYTHON_GEAR_init__(&g, 0);
    g.PERIOD.value = 1;
    const IEC_BOOL trig[] = {0, 1, 1, 0, 1};
    for (IEC_BOOL t : trig) {
        g.TRIGGER.value = t;
        PYTHON_GEAR_body__(&g);
        EXPECT_EQ(g.CYCLES.value, 0);
        EXPECT_EQ(g.FIRE.value, t);
        EXPECT_EQ(g.EVALUATOR.TRIGGER.value, t);
    }
}

// The count has 16 bits. After 65535 runs CYCLES is 65535, and the next increment wraps to 0,
// which equals PERIOD for the first time. The limit of 70000 ends the loop if that never happens.
TEST(Gear, PeriodZeroFirstDueAtRun65536) {
    PYTHON_GEAR g{};
    PYTHON_GEAR_init__(&g, 0);
    g.TRIGGER.value = 1;
    int first_due = 0;
    for (int run = 1; run <= 70000 && !first_due; ++run) {
        PYTHON_GEAR_body__(&g);
        if (g.PERIOD_DUE.value) first_due = run;
    }
    EXPECT_EQ(first_due, 65536);
    EXPECT_EQ(g.CYCLES.value, 0);
}

// CYCLES stays at 4, so each run computes 4 + 1 = 5, finds it equal to PERIOD and works out 0 as
// the next count. The force then blocks the store of that 0, and the next run repeats the same
// sum.
TEST(Gear, ForcedCyclesMakesEveryRunDue) {
    PYTHON_GEAR g{};
    PYTHON_GEAR_init__(&g, 0);
    g.CYCLES.value = 4;
    g.CYCLES.flags = FORCED_BIT;
    g.PERIOD.value = 5;
    g.TRIGGER.value = 1;
    for (int i = 0; i < 4; ++i) {
        PYTHON_GEAR_body__(&g);
        EXPECT_EQ(g.COUNT_INC.value, 5);
        EXPECT_EQ(g.PERIOD_DUE.value, 1);
        EXPECT_EQ(g.COUNT_NEXT.value, 0);
        EXPECT_EQ(g.CYCLES.value, 4);
    }
}

TEST(Gear, DisabledRunsHoldTheCount) {
    PYTHON_GEAR g{};
    PYTHON_GEAR_init__(&g, 0);
    g.PERIOD.value = 3;
    gear_runs(g, 2);
    g.EN.value = 0;
    auto r = gear_runs(g, 4);
    EXPECT_EQ(r.back().cycles, 2);
    EXPECT_EQ(g.ENO.value, 0);
    g.EN.value = 1;
    r = gear_runs(g, 1);
    // The two runs before the pause still count: this run makes the third, which is due and
    // returns CYCLES to 0.
    EXPECT_EQ(r[0].cycles, 0);
    EXPECT_EQ(g.PERIOD_DUE.value, 1);
    EXPECT_EQ(g.ENO.value, 1);
}

TEST(Gear, LoweringPeriodBelowTheCountRunsThroughTheWrap) {
    PYTHON_GEAR g{};
    PYTHON_GEAR_init__(&g, 0);
    g.PERIOD.value = 10;
    gear_runs(g, 5);  // CYCLES 5
    g.PERIOD.value = 3;
    int runs = 0;
    do {
        PYTHON_GEAR_body__(&g);
        ++runs;
    } while (!g.PERIOD_DUE.value);
    // Due means equal to PERIOD, not at or above it. From 5 it takes 65531 runs to wrap to 0 and 3
    // more to reach 3, which makes 65534.
    EXPECT_EQ(runs, 65536 - 5 + 3);
}

// BOOLs the gear copies from cells a host forced to another non-zero byte
// still go out as 0 or 1.
TEST(Gear, CopiedBoolsAreZeroOrOne) {
    PYTHON_GEAR g{};
    PYTHON_GEAR_init__(&g, 0);
    g.PERIOD.value = 1;
    g.FIRE.value = 0x40;
    g.FIRE.flags = FORCED_BIT;
    g.EVALUATOR.READY.value = 0x40;
    // The force keeps the evaluator from overwriting the 0x40 when it runs inside the gear's body,
    // so the gear's copy has an odd byte to turn into 1.
    g.EVALUATOR.READY.flags = FORCED_BIT;
    PYTHON_GEAR_body__(&g);
    EXPECT_EQ(g.EVALUATOR.TRIGGER.value, 1);
    EXPECT_EQ(g.READY.value, 1);
    g.FIRE.value = 0;
    PYTHON_GEAR_body__(&g);
    EXPECT_EQ(g.EVALUATOR.TRIGGER.value, 0);
}

// PYTHON_GEAR with a real host thread: each due run with TRIGGER TRUE is an
// edge for the evaluator; READY and ANSWER are copied after it has run.
TEST(Gear, EvaluatesEveryPeriodThroughTheBridge) {
    // startPLC creates the semaphores of the Python bridge, so it has to come before the host
    // thread starts.
    ASSERT_EQ(startPLC(0, nullptr), 0);
    pytest::PythonHost host;
    host.start();
    pytest::PythonHost::settle();
    PYTHON_GEAR g{};
    PYTHON_GEAR_init__(&g, 0);
    g.PERIOD.value = 2;
    g.TRIGGER.value = 1;
    set_string(g.SCRIPT, "tick");
    auto run = [&] { pytest::cycle([&] { PYTHON_GEAR_body__(&g); }); };
    run();  // run 1: not due
    EXPECT_EQ(g.EVALUATOR.PHASE.value, PHASE_IDLE);
    run();  // run 2: due, queued
    EXPECT_EQ(host.request(0), "tick");
    // The request names the evaluator inside the gear, not the gear, so g must outlive the host's
    // use of that pointer.
    EXPECT_EQ(host.instance(0), &g.EVALUATOR);
    host.answer("t1");
    run();  // run 3: not due, delivers
    EXPECT_EQ(g.READY.value, 1);
    EXPECT_EQ(get_string(g.ANSWER), "t1");
    // Run 3 was not due, so FIRE and the evaluator's TRIGGER fell to 0, and run 4 can raise a new
    // edge. The new script is set before that run because the edge is what queues it.
    set_string(g.SCRIPT, "tock");
    run();  // run 4: due, a new edge queues and resets READY
    EXPECT_EQ(g.READY.value, 0);
    EXPECT_EQ(host.request(1), "tock");
    stopPLC();
    host.finish_and_join();
}

}  // namespace
