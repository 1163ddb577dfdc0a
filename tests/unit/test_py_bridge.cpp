// Python bridge with a real host Python thread: request life in both modes,
// locked-out cycles, answer and request texts at their limits, forced cells,
// the one slot shared by two instances, and stop and restart.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "../support/test_py_host.h"

namespace {

using pytest::get_string;
using pytest::PythonHost;
using pytest::set_string;

void eval_cycle(PYTHON_EVAL &fb) {
    pytest::cycle([&] { PYTHON_EVAL_body__(&fb); });
}
void poll_cycle(PYTHON_EVAL &fb) {
    pytest::cycle([&] { PYTHON_POLL_body__(&fb); });
}

class Bridge : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(startPLC(0, nullptr), 0);
        PYTHON_EVAL_init__(&fb, 0);
        PYTHON_EVAL_init__(&other, 0);
    }
    void TearDown() override {
        stopPLC();
        host.finish_and_join();
    }
    // Starts the host thread and waits until it blocks for a request.
    void start_host(const char *first_answer = nullptr) {
        host.start(first_answer);
        PythonHost::settle();
    }
    PythonHost host;
    PYTHON_EVAL fb{};
    PYTHON_EVAL other{};
};

TEST_F(Bridge, EvalWithTriggerHeldSendsOneRequestAndKeepsReady) {
    start_host();
    set_string(fb.SCRIPT, "1+1");
    fb.TRIGGER.value = 1;
    eval_cycle(fb);
    EXPECT_EQ(host.request(0), "1+1");
    EXPECT_EQ(host.instance(0), &fb);
    host.answer("2");
    for (int i = 0; i < 5; ++i) {
        eval_cycle(fb);
        EXPECT_EQ(fb.READY.value, 1) << i;
        EXPECT_EQ(get_string(fb.ANSWER), "2");
        EXPECT_EQ(fb.PHASE.value, PHASE_IDLE);
        EXPECT_EQ(fb.LATCHED.value, 0);
    }
    EXPECT_EQ(host.requests(), 1u);
    fb.TRIGGER.value = 0;
    eval_cycle(fb);
    EXPECT_EQ(fb.READY.value, 0);
}

TEST_F(Bridge, EvalEdgesWhileOutstandingAndInTheDeliveryCycleAreLost) {
    set_string(fb.SCRIPT, "first");
    fb.TRIGGER.value = 1;
    eval_cycle(fb);
    ASSERT_EQ(fb.PHASE.value, PHASE_QUEUED);
    // An edge while queued.
    fb.TRIGGER.value = 0;
    eval_cycle(fb);
    set_string(fb.SCRIPT, "second");
    fb.TRIGGER.value = 1;
    eval_cycle(fb);
    EXPECT_EQ(get_string(fb.PENDING), "first");
    host.start();  // finds the request queued
    EXPECT_EQ(host.request(0), "first");
    // An edge while running.
    fb.TRIGGER.value = 0;
    eval_cycle(fb);
    fb.TRIGGER.value = 1;
    eval_cycle(fb);
    EXPECT_EQ(get_string(fb.PENDING), "first");
    fb.TRIGGER.value = 0;
    eval_cycle(fb);
    host.answer("done");
    // An edge in the very cycle that delivers.
    fb.TRIGGER.value = 1;
    eval_cycle(fb);
    EXPECT_EQ(fb.READY.value, 1);
    EXPECT_EQ(get_string(fb.ANSWER), "done");
    EXPECT_EQ(fb.PHASE.value, PHASE_IDLE);
    EXPECT_EQ(fb.LATCHED.value, 0);
    // The first edge after the delivery starts a new request; queueing
    // resets READY.
    fb.TRIGGER.value = 0;
    eval_cycle(fb);
    fb.TRIGGER.value = 1;
    eval_cycle(fb);
    EXPECT_EQ(fb.READY.value, 0);
    EXPECT_EQ(host.request(1), "second");
    EXPECT_EQ(host.requests(), 2u);
}

TEST_F(Bridge, PollRequestsFollowOneAnotherWithTheScriptOfTheCycleAfterQueueing) {
    start_host();
    fb.TRIGGER.value = 1;
    set_string(fb.SCRIPT, "s1");
    poll_cycle(fb);  // latches and queues s1
    EXPECT_EQ(fb.LATCHED.value, 0);
    EXPECT_EQ(host.request(0), "s1");
    set_string(fb.SCRIPT, "s2");
    poll_cycle(fb);  // latches s2; nothing delivered
    EXPECT_EQ(fb.READY.value, 0);
    EXPECT_EQ(fb.LATCHED.value, 1);
    set_string(fb.SCRIPT, "s3");
    poll_cycle(fb);  // already latched: s3 is not taken
    EXPECT_EQ(get_string(fb.PENDING), "s2");
    host.answer("a1");
    set_string(fb.SCRIPT, "s4");
    poll_cycle(fb);  // delivers a1 and queues s2 in the same call
    EXPECT_EQ(fb.READY.value, 1);
    EXPECT_EQ(get_string(fb.ANSWER), "a1");
    EXPECT_EQ(host.request(1), "s2");
    poll_cycle(fb);  // locked, nothing delivered
    EXPECT_EQ(fb.READY.value, 0);
    EXPECT_EQ(get_string(fb.PENDING), "s4");
    host.answer("a2");
    poll_cycle(fb);
    EXPECT_EQ(fb.READY.value, 1);
    EXPECT_EQ(get_string(fb.ANSWER), "a2");
    EXPECT_EQ(host.request(2), "s4");
    fb.TRIGGER.value = 0;
    poll_cycle(fb);
    EXPECT_EQ(fb.READY.value, 0);
}

// While the host holds python_sem a cycle neither delivers nor queues, but
// latching goes on; the request carries the text of latch time.
TEST_F(Bridge, CycleWithoutTheLockOnlyLatches) {
    start_host();
    set_string(fb.SCRIPT, "a");
    fb.TRIGGER.value = 1;
    eval_cycle(fb);
    EXPECT_EQ(host.request(0), "a");
    host.answer("A");

    ASSERT_EQ(TryLockPython(), 1);  // the host side holds the exchange
    set_string(other.SCRIPT, "old");
    other.TRIGGER.value = 1;
    pytest::cycle([&] { PYTHON_EVAL_body__(&fb); }, [&] { PYTHON_EVAL_body__(&other); });
    EXPECT_EQ(fb.PHASE.value, PHASE_ANSWERED);
    EXPECT_EQ(fb.READY.value, 0);
    EXPECT_EQ(other.LATCHED.value, 1);
    EXPECT_EQ(other.PHASE.value, PHASE_IDLE);
    UnLockPython();

    set_string(other.SCRIPT, "new");
    pytest::cycle([&] { PYTHON_EVAL_body__(&fb); }, [&] { PYTHON_EVAL_body__(&other); });
    EXPECT_EQ(fb.READY.value, 1);
    EXPECT_EQ(get_string(fb.ANSWER), "A");
    EXPECT_EQ(host.request(1), "old");
    EXPECT_EQ(host.instance(1), &other);
}

// One slot: a second instance must not overwrite the slot of a request that
// is still outstanding; it stays latched and queues once the slot is free.
TEST_F(Bridge, SecondInstanceWaitsForTheSlot) {
    set_string(fb.SCRIPT, "A");
    set_string(other.SCRIPT, "B");
    fb.TRIGGER.value = 1;
    other.TRIGGER.value = 1;
    auto both = [&] {
        pytest::cycle([&] { PYTHON_EVAL_body__(&fb); }, [&] { PYTHON_EVAL_body__(&other); });
    };
    both();
    EXPECT_EQ(fb.PHASE.value, PHASE_QUEUED);
    EXPECT_EQ(other.PHASE.value, PHASE_IDLE);
    EXPECT_EQ(other.LATCHED.value, 1);
    host.start();  // finds A queued
    EXPECT_EQ(host.request(0), "A");
    both();  // A running: B still waits
    EXPECT_EQ(other.PHASE.value, PHASE_IDLE);
    host.answer("ra");
    both();
    EXPECT_EQ(get_string(fb.ANSWER), "ra");
    EXPECT_EQ(host.request(1), "B");
    EXPECT_EQ(host.instance(1), &other);
    host.answer("rb");
    both();
    EXPECT_EQ(get_string(other.ANSWER), "rb");
    EXPECT_EQ(other.READY.value, 1);
    EXPECT_EQ(host.requests(), 2u);
}

// The one slot goes round: three PYTHON_POLL blocks with their triggers held
// share it in turns, although the first in the cycle finds it free first.
TEST_F(Bridge, HeldPollsShareTheSlotInTurns) {
    PYTHON_EVAL third{};
    PYTHON_POLL_init__(&third, 0);
    PYTHON_EVAL *polls[3] = {&fb, &other, &third};
    for (PYTHON_EVAL *p : polls) {
        set_string(p->SCRIPT, "p");
        p->TRIGGER.value = 1;
    }
    start_host();
    const size_t turns = 300;
    size_t served[3] = {};
    for (size_t i = 0; i < turns; ++i) {
        pytest::cycle([&] { PYTHON_POLL_body__(&fb); }, [&] { PYTHON_POLL_body__(&other); },
                      [&] { PYTHON_POLL_body__(&third); });
        host.request(i);
        for (int k = 0; k < 3; ++k) served[k] += host.instance(i) == polls[k];
        host.answer("a");
    }
    for (int k = 0; k < 3; ++k) EXPECT_GE(served[k], turns / 3 - 1) << "instance " << k;
}

// A PYTHON_POLL whose trigger stays held does not keep a PYTHON_EVAL's
// request waiting, whichever of the two runs first in the cycle.
class HeldPoll : public Bridge, public testing::WithParamInterface<bool> {};

TEST_P(HeldPoll, LetsAnEvalRequestThrough) {
    const bool eval_first = GetParam();
    PYTHON_POLL_init__(&fb, 0);
    set_string(fb.SCRIPT, "poll");
    set_string(other.SCRIPT, "eval");
    fb.TRIGGER.value = 1;
    auto run = [&] {
        if (eval_first)
            pytest::cycle([&] { PYTHON_EVAL_body__(&other); }, [&] { PYTHON_POLL_body__(&fb); });
        else
            pytest::cycle([&] { PYTHON_POLL_body__(&fb); }, [&] { PYTHON_EVAL_body__(&other); });
    };
    start_host();
    run();
    host.request(0);  // the poll's first request
    other.TRIGGER.value = 1;
    size_t i = 0;
    for (; other.READY.value == 0 && i < 10; ++i) {
        host.answer(host.instance(i) == &other ? "done" : "again");
        run();
        host.request(i + 1);
    }
    EXPECT_LE(i, 3u) << "turns until the eval's answer";
    EXPECT_EQ(get_string(other.ANSWER), "done");
}

INSTANTIATE_TEST_SUITE_P(Bridge, HeldPoll, testing::Bool(),
                         [](const testing::TestParamInfo<bool> &p) { return p.param ? "EvalFirst" : "PollFirst"; });

TEST_F(Bridge, AnswerLengthsAndNullAnswer) {
    struct Case {
        std::optional<std::string> answer;
        std::string delivered;
    };
    const Case cases[] = {
        {std::string(126, 'x'), std::string(126, 'x')},
        {std::string(127, 'y'), std::string(126, 'y')},
        {std::string(400, 'z'), std::string(126, 'z')},
        {std::string("short"), "short"},
        {std::nullopt, ""},
        {std::string(""), ""},
    };
    start_host();
    set_string(fb.SCRIPT, "q");
    size_t n = 0;
    for (const Case &c : cases) {
        fb.TRIGGER.value = 0;
        eval_cycle(fb);
        fb.TRIGGER.value = 1;
        eval_cycle(fb);
        EXPECT_EQ(host.request(n++), "q");
        host.answer(c.answer);
        eval_cycle(fb);
        EXPECT_EQ(fb.READY.value, 1);
        EXPECT_EQ(get_string(fb.ANSWER), c.delivered) << c.delivered.size();
    }
}

// A request filling all 126 characters, and the empty request, reach the host
// zero-terminated without the terminator landing on EXCHANGE's flags byte.
TEST_F(Bridge, RequestTextsAlwaysZeroTerminated) {
    start_host();
    fb.EXCHANGE.flags = TRACED_BIT;
    const std::string texts[] = {std::string(126, 'r'), "", std::string(125, 's')};
    size_t n = 0;
    for (const std::string &t : texts) {
        set_string(fb.SCRIPT, t);
        fb.TRIGGER.value = 0;
        eval_cycle(fb);
        fb.TRIGGER.value = 1;
        eval_cycle(fb);
        EXPECT_EQ(host.request(n++), t);
        EXPECT_EQ(fb.EXCHANGE.flags, TRACED_BIT);
        host.answer("ok");
        eval_cycle(fb);
        EXPECT_EQ(fb.EXCHANGE.flags, TRACED_BIT);
    }
}

// A forced EXCHANGE: the host gets the forced text zero-terminated without
// any write to the cell; the answer is copied into chars within the forced
// nchars (the one unguarded write), padded with zero bytes.
TEST_F(Bridge, ForcedExchange) {
    start_host();
    std::memset(fb.EXCHANGE.value.chars, 'x', sizeof fb.EXCHANGE.value.chars);
    std::memcpy(fb.EXCHANGE.value.chars, "forced", 6);
    fb.EXCHANGE.value.nchars = 6;
    fb.EXCHANGE.flags = FORCED_BIT;
    set_string(fb.SCRIPT, "script");
    fb.TRIGGER.value = 1;
    eval_cycle(fb);
    EXPECT_EQ(host.request(0), "forced");
    EXPECT_EQ(fb.EXCHANGE.value.chars[6], 'x');
    host.answer("abcdefgh");
    eval_cycle(fb);
    EXPECT_EQ(fb.EXCHANGE.value.nchars, 6);
    EXPECT_EQ(get_string(fb.ANSWER), "abcdef");
    EXPECT_EQ(fb.EXCHANGE.value.chars[6], 'x');

    fb.TRIGGER.value = 0;
    eval_cycle(fb);
    fb.TRIGGER.value = 1;
    eval_cycle(fb);
    EXPECT_EQ(host.request(1), "abcdef");
    host.answer("ab");
    eval_cycle(fb);
    EXPECT_EQ(std::string(fb.ANSWER.value.chars, 6), std::string("ab\0\0\0\0", 6));
    EXPECT_EQ(fb.EXCHANGE.flags, FORCED_BIT);
}

// Forced cells keep their values: a forced ANSWER and READY are not
// delivered into, while the request still completes.
TEST_F(Bridge, ForcedOutputsAreLeftAlone) {
    start_host();
    set_string(fb.ANSWER, "kept");
    fb.ANSWER.flags = FORCED_BIT;
    fb.READY.flags = FORCED_BIT;
    set_string(fb.SCRIPT, "s");
    fb.TRIGGER.value = 1;
    eval_cycle(fb);
    EXPECT_EQ(host.request(0), "s");
    host.answer("new");
    eval_cycle(fb);
    EXPECT_EQ(get_string(fb.ANSWER), "kept");
    EXPECT_EQ(fb.READY.value, 0);
    EXPECT_EQ(fb.PHASE.value, PHASE_IDLE);
}

TEST_F(Bridge, AnswerWithNothingRunningIsIgnored) {
    start_host("stray");
    set_string(fb.SCRIPT, "s");
    fb.TRIGGER.value = 1;
    eval_cycle(fb);
    EXPECT_EQ(host.request(0), "s");
    EXPECT_EQ(fb.PHASE.value, PHASE_RUNNING);
    host.answer("real");
    eval_cycle(fb);
    EXPECT_EQ(get_string(fb.ANSWER), "real");
}

TEST_F(Bridge, DisabledBlockRunsNoRequestLogic) {
    set_string(fb.SCRIPT, "s");
    fb.TRIGGER.value = 1;
    fb.EN.value = 0;
    eval_cycle(fb);
    EXPECT_EQ(fb.ENO.value, 0);
    EXPECT_EQ(fb.LATCHED.value, 0);
    EXPECT_EQ(fb.TRIGGER_PREV.value, 0);
    fb.EN.value = 1;
    eval_cycle(fb);
    EXPECT_EQ(fb.ENO.value, 1);
    EXPECT_EQ(fb.PHASE.value, PHASE_QUEUED);
}

TEST(BridgeLifecycle, StopReleasesTheHostAndLaterCallsReturnNullUntilTheNextStart) {
    void *inst = &inst;
    EXPECT_EQ(PythonIterator("x", &inst), nullptr);  // before any start
    ASSERT_EQ(startPLC(0, nullptr), 0);
    PythonHost first;
    first.start();
    PythonHost::settle();
    stopPLC();
    first.join();
    EXPECT_TRUE(first.ended());
    EXPECT_EQ(first.requests(), 0u);
    EXPECT_EQ(PythonIterator("x", &inst), nullptr);
    EXPECT_EQ(PythonIterator(nullptr, nullptr), nullptr);
    EXPECT_EQ(inst, &inst);

    ASSERT_EQ(startPLC(0, nullptr), 0);
    PYTHON_EVAL fb{};
    PYTHON_EVAL_init__(&fb, 0);
    PythonHost second;
    second.start();
    PythonHost::settle();
    set_string(fb.SCRIPT, "again");
    fb.TRIGGER.value = 1;
    eval_cycle(fb);
    EXPECT_EQ(second.request(0), "again");
    stopPLC();
    second.finish_and_join();
    EXPECT_TRUE(second.ended());
}

}  // namespace
