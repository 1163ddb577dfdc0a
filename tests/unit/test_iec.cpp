// IEC value cells, TIME arithmetic and the four standard functions, checked
// as tables of known answers. Runs on the test thread only.
#include <gtest/gtest.h>

#include <cstring>

#include "app/app.h"
#include "stdlib/iec_std.h"

namespace {

struct TimeCase {
    // sum is the expected a + b and difference the expected a - b, both after normalising.
    IEC_TIME a, b, sum, difference;
};

// Seconds and nanoseconds are combined separately and then normalised. For {2, 300000000} and {1,
// 800000000} the raw sum {3, 1100000000} carries to {4, 100000000}, and the raw difference {1,
// -500000000} borrows to {0, 500000000}.
TEST(IecTime, AddAndSubtractNormaliseOnce) {
    const TimeCase cases[] = {
        // Exactly one second of nanoseconds is not carried (strict bound).
        {{0, 500000000}, {0, 500000000}, {0, 1000000000}, {0, 0}},
        {{2, 300000000}, {1, 800000000}, {4, 100000000}, {0, 500000000}},
        {{0, 999000000}, {0, 500000000}, {1, 499000000}, {0, 499000000}},
        // Negative durations come out with both fields zero or negative.
        {{0, 0}, {1, 500000000}, {1, 500000000}, {-1, -500000000}},
        {{1, 0}, {0, 1}, {1, 1}, {0, 999999999}},
        {{0, 0}, {0, 1}, {0, 1}, {0, -1}},
        // tv_nsec below -1e9 borrows once.
        {{0, -600000000}, {0, -600000000}, {-1, -200000000}, {0, 0}},
    };
    for (const TimeCase &c : cases) {
        IEC_TIME s = iec_time_add(c.a, c.b), d = iec_time_sub(c.a, c.b);
        SCOPED_TRACE(testing::Message() << "(" << c.a.tv_sec << "," << c.a.tv_nsec << ") op (" << c.b.tv_sec
                                        << "," << c.b.tv_nsec << ")");
        // The fields are compared one by one because {0, 1000000000} and {1, 0} are the same
        // duration, yet the functions must return exactly the form in the table.
        EXPECT_EQ(s.tv_sec, c.sum.tv_sec);
        EXPECT_EQ(s.tv_nsec, c.sum.tv_nsec);
        EXPECT_EQ(d.tv_sec, c.difference.tv_sec);
        EXPECT_EQ(d.tv_nsec, c.difference.tv_nsec);
    }
}

// A carry or borrow needs a value strictly beyond one second: 1000000000 stays, 1000000001 becomes
// {1, 1}. Fields of opposite sign are made to agree, so {-1, 500000000}, half a second below zero,
// becomes {0, -500000000}.
TEST(IecTime, NormalisationStepsInOrder) {
    struct {
        IEC_TIME in, out;
    } cases[] = {
        {{-1, 500000000}, {0, -500000000}},
        {{1, -1}, {0, 999999999}},
        {{0, 1000000000}, {0, 1000000000}},
        {{0, 1000000001}, {1, 1}},
        {{0, -1000000000}, {0, -1000000000}},
        {{0, -1000000001}, {-1, -1}},
        // Each step applies at most once: the result may stay out of range.
        {{0, 2100000000}, {1, 1100000000}},
        {{0, -2100000000}, {-1, -1100000000}},
        // Seconds wrap in 32-bit two's complement.
        {{INT32_MIN, 1}, {INT32_MIN + 1, 1 - 1000000000}},
    };
    for (auto &c : cases) {
        IEC_TIME r = iec_time_normalize(c.in);
        EXPECT_EQ(r.tv_sec, c.out.tv_sec) << c.in.tv_sec << "," << c.in.tv_nsec;
        EXPECT_EQ(r.tv_nsec, c.out.tv_nsec) << c.in.tv_sec << "," << c.in.tv_nsec;
    }
}

// The arguments are EN, an optional pointer for ENO, the number of operands and the operands
// themselves. The other standard functions tested here are called the same way.
TEST(IecStd, LeTime) {
    struct {
        IEC_TIME a, b;
        IEC_BOOL le;
    } pairs[] = {
        {{0, 5}, {0, 5}, 1},
        {{1, 0}, {0, 999999999}, 0},
        {{0, 999999999}, {1, 0}, 1},
        // Field by field, no normalisation.
        {{0, 1000000000}, {1, 0}, 1},
        {{1, 0}, {0, 1000000000}, 0},
        {{-1, 0}, {0, 0}, 1},
        {{0, -1}, {0, 0}, 1},
        // Differences are judged by their 32-bit sign.
        {{INT32_MAX, 0}, {INT32_MIN, 0}, 1},
    };
    // Seconds decide first and nanoseconds matter when they are equal. INT32_MAX minus INT32_MIN
    // wraps to -1 in 32 bits, a negative difference, so the larger value counts as less or equal.
    for (auto &p : pairs) EXPECT_EQ(LE_TIME(1, nullptr, 2, p.a, p.b), p.le) << p.a.tv_sec << "," << p.a.tv_nsec;
    const IEC_TIME t0{0, 0}, t1{1, 0}, t2{2, 0};
    EXPECT_EQ(LE_TIME(1, nullptr, 1, t2), 1);
    EXPECT_EQ(LE_TIME(1, nullptr, 0, t2, t0), 1);  // count 0 ignores the rest
    EXPECT_EQ(LE_TIME(1, nullptr, 3, t0, t1, t2), 1);
    // Each operand is compared with its neighbour: 0 <= 2 holds, but 2 <= 1 does not, so a failure
    // in the last pair makes the whole result FALSE.
    EXPECT_EQ(LE_TIME(1, nullptr, 3, t0, t2, t1), 0);
}

TEST(IecStd, AddEqAnd) {
    EXPECT_EQ(ADD__UINT__UINT(1, nullptr, 2, IEC_UINT{65535}, IEC_UINT{1}), 0);
    // The sum is kept to 16 bits: 70000 - 65536 = 4464. In the next call 196605 - 2 * 65536 =
    // 65533.
    EXPECT_EQ(ADD__UINT__UINT(1, nullptr, 2, IEC_UINT{40000}, IEC_UINT{30000}), 4464);
    EXPECT_EQ(ADD__UINT__UINT(1, nullptr, 3, IEC_UINT{65535}, IEC_UINT{65535}, IEC_UINT{65535}), 65533);
    // The count decides how many operands are added, so the 100 that is passed here is ignored.
    // With count 0 the first operand still comes back.
    EXPECT_EQ(ADD__UINT__UINT(1, nullptr, 1, IEC_UINT{7}, IEC_UINT{100}), 7);
    EXPECT_EQ(ADD__UINT__UINT(1, nullptr, 0, IEC_UINT{7}), 7);

    // The first two operands are equal and only the third differs, so the comparison must go on
    // past the first pair.
    EXPECT_EQ(EQ__BOOL__UINT(1, nullptr, 3, IEC_UINT{7}, IEC_UINT{7}, IEC_UINT{8}), 0);
    EXPECT_EQ(EQ__BOOL__UINT(1, nullptr, 3, IEC_UINT{7}, IEC_UINT{7}, IEC_UINT{7}), 1);
    EXPECT_EQ(EQ__BOOL__UINT(1, nullptr, 1, IEC_UINT{7}), 1);
    EXPECT_EQ(EQ__BOOL__UINT(1, nullptr, 2, IEC_UINT{0}, IEC_UINT{65535}), 0);

    EXPECT_EQ(AND__BOOL__BOOL(1, nullptr, 2, IEC_BOOL{1}, IEC_BOOL{1}), 1);
    EXPECT_EQ(AND__BOOL__BOOL(1, nullptr, 2, IEC_BOOL{1}, IEC_BOOL{0}), 0);
    EXPECT_EQ(AND__BOOL__BOOL(1, nullptr, 2, IEC_BOOL{0}, IEC_BOOL{1}), 0);
    // Any non-zero operand is TRUE; the result is written as 1.
    EXPECT_EQ(AND__BOOL__BOOL(1, nullptr, 2, IEC_BOOL{5}, IEC_BOOL{9}), 1);
    // With one operand it comes back unchanged.
    EXPECT_EQ(AND__BOOL__BOOL(1, nullptr, 1, IEC_BOOL{5}), 5);
}

TEST(IecStd, EnableFalseGivesZeroAndEnoFalse) {
    const IEC_TIME t{3, 0};
    // 7 is neither FALSE nor TRUE as these functions write it, so each check proves that the call
    // stored ENO. It is set again before each call, or the previous result would hide a missing
    // store.
    IEC_BOOL eno = 7;
    // The operands of the four disabled calls would give a non-zero result if enabled (3 s <= 3 s,
    // 1 + 2, 4 = 4, TRUE AND TRUE), so the 0 comes from EN alone.
    EXPECT_EQ(LE_TIME(0, &eno, 2, t, t), 0);
    EXPECT_EQ(eno, 0);
    eno = 7;
    EXPECT_EQ(ADD__UINT__UINT(0, &eno, 2, IEC_UINT{1}, IEC_UINT{2}), 0);
    EXPECT_EQ(eno, 0);
    eno = 7;
    EXPECT_EQ(EQ__BOOL__UINT(0, &eno, 2, IEC_UINT{4}, IEC_UINT{4}), 0);
    EXPECT_EQ(eno, 0);
    eno = 7;
    EXPECT_EQ(AND__BOOL__BOOL(0, &eno, 2, IEC_BOOL{1}, IEC_BOOL{1}), 0);
    EXPECT_EQ(eno, 0);
    // Enabled: ENO TRUE even when the result is FALSE.
    eno = 7;
    EXPECT_EQ(EQ__BOOL__UINT(1, &eno, 2, IEC_UINT{4}, IEC_UINT{5}), 0);
    EXPECT_EQ(eno, 1);
    eno = 7;
    EXPECT_EQ(ADD__UINT__UINT(2, &eno, 1, IEC_UINT{4}), 4);  // any non-zero EN enables
    EXPECT_EQ(eno, 1);
}

TEST(IecCell, InitKeepsFlagsAndAddsRetain) {
    BOOL_CELL b{1, TRACED_BIT | FORCED_BIT};
    // Unlike a guarded assignment, iec_init changes the value although FORCED_BIT is set, and it
    // leaves the flags as they were when retain is 0.
    iec_init(b, IEC_BOOL{0}, 0);
    EXPECT_EQ(b.value, 0);
    EXPECT_EQ(b.flags, TRACED_BIT | FORCED_BIT);
    iec_init(b, IEC_BOOL{1}, 1);
    EXPECT_EQ(b.value, 1);
    EXPECT_EQ(b.flags, TRACED_BIT | FORCED_BIT | RETAINED_BIT);
}

TEST(IecCell, GuardedAssignmentSkipsForcedCellAndRightHandSide) {
    int evaluated = 0;
    // Counts its own calls, so the test sees both whether the right-hand side ran and, through the
    // value stored, how often.
    auto rhs = [&] { return static_cast<IEC_UINT>(++evaluated); };
    UINT_CELL c{9, FORCED_BIT};
    // IEC_SET has to check the flags before it evaluates its second operand. An ordinary function
    // would receive rhs() already evaluated, and evaluated would be 1 here.
    IEC_SET(c, rhs());
    EXPECT_EQ(c.value, 9);
    EXPECT_EQ(evaluated, 0);
    // Tracing and retaining do not block a write, only a force does. The stored 1 shows that this
    // is the first evaluation.
    c.flags = TRACED_BIT | RETAINED_BIT;
    IEC_SET(c, rhs());
    EXPECT_EQ(c.value, 1);
    EXPECT_EQ(c.flags, TRACED_BIT | RETAINED_BIT);
}

TEST(IecCell, StringAssignmentCopiesAllBytes) {
    STRING_CELL src{}, dst{};
    std::memset(src.value.chars, 'x', sizeof src.value.chars);
    // With length 0 a copy limited to nchars would leave the 'y' bytes in dst. The comparison of
    // the whole struct requires every byte to be copied, used or not.
    src.value.nchars = 0;
    std::memset(dst.value.chars, 'y', sizeof dst.value.chars);
    dst.value.nchars = 3;
    IEC_SET(dst, src.value);
    EXPECT_EQ(std::memcmp(&dst.value, &src.value, sizeof(IEC_STRING)), 0);
}

TEST(ProgramInit, InitialValuesAndRetainRule) {
    VORNAK1 p;
    // The fill reaches the flags too, and init keeps existing flag bits, so the three cells whose
    // flags are checked get known flags first.
    std::memset(&p, 0xFF, sizeof p);
    p.PULSE.flags = TRACED_BIT | FORCED_BIT;
    p.START_EDGE.CLK_LAST.flags = 0;
    p.OUT_1.flags = 0;
    VORNAK1_init__(&p, 0);
    EXPECT_EQ(p.PULSE.value, 0);
    EXPECT_EQ(p.PULSE.flags, TRACED_BIT | FORCED_BIT);
    EXPECT_EQ(p.OUT_1.flags, 0);
    // This cell is retained even though init was called with retain 0, while OUT_1 above stays
    // without the bit.
    EXPECT_EQ(p.START_EDGE.CLK_LAST.flags, RETAINED_BIT);
    EXPECT_EQ(p.PULSE_TIMER.EN.value, 1);
    EXPECT_EQ(p.PULSE_TIMER.ENO.value, 1);
    EXPECT_EQ(p.START_EDGE.EN.value, 1);
    EXPECT_EQ(p.START_EDGE.ENO.value, 1);
    EXPECT_EQ(p.PULSE_TIMER.TIMER_MODE.value, TIMER_IDLE);
    EXPECT_EQ(p.PULSE_TIMER.PT.value.tv_sec, 0);
    EXPECT_EQ(p.PULSE_TIMER.PT.value.tv_nsec, 0);
    EXPECT_EQ(p.VALUE_IN_6.value, 0);
    EXPECT_EQ(p.COPY_TMP_3.value, 0);

    // Starts with all flags 0, so the checks can demand exactly RETAINED_BIT. They cover a cell of
    // the program, one of the nested timer and a temporary.
    VORNAK1 q{};
    VORNAK1_init__(&q, 1);
    EXPECT_EQ(q.OUT_1.flags, RETAINED_BIT);
    EXPECT_EQ(q.PULSE_TIMER.STARTED_AT.flags, RETAINED_BIT);
    EXPECT_EQ(q.COPY_TMP_3.flags, RETAINED_BIT);
}

}  // namespace
