// The standard function blocks run by hand on cycle time stamps the test
// sets (to the millisecond): timers as tables of (time, IN) steps with the
// Q and ET expected after each, counters at the ends of their types, the
// bistables' dominance, the edge detectors and the shared init and enable
// rules.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "cell_access.h"
#include "stdlib/std_fbs.h"

namespace {

constexpr int32_t kEpoch = 1700000000;  // wall-clock seconds of the first stamp

void stamp_ms(int64_t ms) {
    plc_store_current_time({static_cast<int32_t>(kEpoch + ms / 1000), static_cast<int32_t>(ms % 1000 * 1000000)});
}

int64_t ms_of(const IEC_TIME &t) { return int64_t(t.tv_sec) * 1000 + t.tv_nsec / 1000000; }
IEC_TIME time_ms(int64_t ms) { return {static_cast<int32_t>(ms / 1000), static_cast<int32_t>(ms % 1000 * 1000000)}; }

// ---- Timers ----

struct TimerStep {
    int64_t at_ms;
    bool in;
    bool q;
    int64_t et_ms;
};

struct TimerCase {
    const char *what;
    int64_t pt_ms;
    std::vector<TimerStep> steps;
};

template <typename T>
void run_timer_table(void (*init)(T *, uint8_t), void (*body)(T *), const std::vector<TimerCase> &cases) {
    for (const TimerCase &c : cases) {
        T t{};
        init(&t, 0);
        t.PT.value = time_ms(c.pt_ms);
        for (size_t i = 0; i < c.steps.size(); ++i) {
            const TimerStep &s = c.steps[i];
            stamp_ms(s.at_ms);
            t.IN.value = s.in;
            body(&t);
            EXPECT_EQ(t.Q.value, s.q) << c.what << ", step " << i << " at " << s.at_ms << " ms";
            EXPECT_EQ(ms_of(t.ET.value), s.et_ms) << c.what << ", step " << i << " at " << s.at_ms << " ms";
        }
    }
}

TEST(StdTimers, Pulse) {
    run_timer_table<TP>(TP_init__, TP_body__, {
        {"a pulse of PT from the rising edge, ET held while IN stays TRUE",
         100,
         {{0, false, false, 0}, {10, true, true, 0}, {60, true, true, 50}, {109, true, true, 99},
          {110, true, false, 100}, {300, true, false, 100}, {310, false, false, 0}}},
        {"IN falling during the pulse does not shorten it; ET drops once it ended",
         100,
         {{0, true, true, 0}, {20, false, true, 20}, {40, true, true, 40}, {99, false, true, 99},
          {100, false, false, 0}}},
        {"an edge during the pulse does not restart it; the next edge after does",
         50,
         {{0, true, true, 0}, {20, false, true, 20}, {30, true, true, 30}, {50, true, false, 50},
          {60, false, false, 0}, {70, true, true, 0}, {120, true, false, 50}}},
        {"PT T#0s gives no pulse", 0, {{0, true, false, 0}, {10, true, false, 0}}},
    });
}

TEST(StdTimers, OnDelay) {
    run_timer_table<TON>(TON_init__, TON_body__, {
        {"Q after IN held for PT, ET counts up to PT",
         100,
         {{0, true, false, 0}, {40, true, false, 40}, {99, true, false, 99}, {100, true, true, 100},
          {500, true, true, 100}, {520, false, false, 0}}},
        {"IN dropping early restarts the delay from the next rising edge",
         100,
         {{0, true, false, 0}, {80, false, false, 0}, {90, true, false, 0}, {180, true, false, 90},
          {190, true, true, 100}}},
    });
}

TEST(StdTimers, OffDelay) {
    run_timer_table<TOF>(TOF_init__, TOF_body__, {
        {"Q follows IN up and stays PT after the falling edge",
         100,
         {{0, false, false, 0}, {10, true, true, 0}, {50, false, true, 0}, {120, false, true, 70},
          {149, false, true, 99}, {150, false, false, 100}, {400, false, false, 100}}},
        {"a rising edge during the delay cancels it",
         100,
         {{0, true, true, 0}, {10, false, true, 0}, {60, true, true, 0}, {70, false, true, 0},
          {169, false, true, 99}, {170, false, false, 100}}},
        {"PT T#0s: Q falls with IN", 0, {{0, true, true, 0}, {10, false, false, 0}}},
    });
}

TEST(StdTimers, EnableFalseFreezesTheTimer) {
    TON t{};
    TON_init__(&t, 0);
    t.PT.value = time_ms(100);
    t.IN.value = 1;
    stamp_ms(0);
    TON_body__(&t);
    t.EN.value = 0;
    TON before;
    std::memcpy(&before, &t, sizeof t);
    stamp_ms(500);
    TON_body__(&t);
    EXPECT_EQ(t.ENO.value, 0);
    before.ENO.value = 0;
    EXPECT_EQ(std::memcmp(&before, &t, sizeof t), 0) << "a disabled run changed more than ENO";
    t.EN.value = 1;
    TON_body__(&t);  // the time stamp has run on meanwhile
    EXPECT_EQ(t.Q.value, 1);
    EXPECT_EQ(t.ENO.value, 1);
}

// ---- Counters ----

TEST(StdCounters, UpCountsRisingEdgesAndStopsAtTheTypesEnd) {
    CTU c{};
    CTU_init__(&c, 0);
    c.PV.value = 3;
    for (int i = 0; i < 3; ++i) {
        c.CU.value = 1;
        CTU_body__(&c);
        CTU_body__(&c);  // held: no second count
        c.CU.value = 0;
        CTU_body__(&c);
    }
    EXPECT_EQ(c.CV.value, 3);
    EXPECT_EQ(c.Q.value, 1);
    c.R.value = 1;
    c.CU.value = 1;
    CTU_body__(&c);  // reset wins over an edge
    EXPECT_EQ(c.CV.value, 0);
    EXPECT_EQ(c.Q.value, 0);

    c.R.value = 0;
    c.CV.value = 32767;
    c.CU.value = 0;
    CTU_body__(&c);
    c.CU.value = 1;
    CTU_body__(&c);
    EXPECT_EQ(c.CV.value, 32767) << "CTU wrapped at the end of INT";

    CTU_ULINT u{};
    CTU_ULINT_init__(&u, 0);
    u.CV.value = UINT64_MAX;
    u.PV.value = UINT64_MAX;
    u.CU.value = 1;
    CTU_ULINT_body__(&u);
    EXPECT_EQ(u.CV.value, UINT64_MAX);
    EXPECT_EQ(u.Q.value, 1);
}

TEST(StdCounters, DownLoadsPvAndStopsAtTheTypesEnd) {
    CTD_UDINT d{};
    CTD_UDINT_init__(&d, 0);
    d.PV.value = 2;
    d.LD.value = 1;
    CTD_UDINT_body__(&d);
    EXPECT_EQ(d.CV.value, 2u);
    EXPECT_EQ(d.Q.value, 0);
    d.LD.value = 0;
    for (int i = 0; i < 4; ++i) {
        d.CD.value = 1;
        CTD_UDINT_body__(&d);
        d.CD.value = 0;
        CTD_UDINT_body__(&d);
    }
    EXPECT_EQ(d.CV.value, 0u) << "CTD_UDINT wrapped below 0";
    EXPECT_EQ(d.Q.value, 1);

    CTD s{};
    CTD_init__(&s, 0);
    s.CV.value = -32768;
    s.CD.value = 1;
    CTD_body__(&s);
    EXPECT_EQ(s.CV.value, -32768);
}

TEST(StdCounters, UpDownResetBeforeLoadAndSimultaneousEdgesCancel) {
    CTUD_DINT c{};
    CTUD_DINT_init__(&c, 0);
    c.PV.value = 5;
    auto step = [&](bool cu, bool cd) {
        c.CU.value = cu;
        c.CD.value = cd;
        CTUD_DINT_body__(&c);
    };
    step(true, false);
    step(false, false);
    step(true, false);
    EXPECT_EQ(c.CV.value, 2);
    step(false, true);
    EXPECT_EQ(c.CV.value, 1);
    step(true, true);  // CD held, CU rises: counts up
    EXPECT_EQ(c.CV.value, 2);
    step(false, false);
    step(true, true);  // both rise together: no change
    EXPECT_EQ(c.CV.value, 2);
    EXPECT_EQ(c.QU.value, 0);
    EXPECT_EQ(c.QD.value, 0);
    c.LD.value = 1;
    step(false, false);
    EXPECT_EQ(c.CV.value, 5);
    EXPECT_EQ(c.QU.value, 1);
    c.R.value = 1;
    step(false, false);
    EXPECT_EQ(c.CV.value, 0) << "reset wins over load";
    EXPECT_EQ(c.QD.value, 1);
}

// ---- Bistables and edges ----

TEST(StdBistables, SetDominantAndResetDominant) {
    struct Row {
        bool set, reset, sr_q1, rs_q1;
    } rows[] = {
        {true, false, true, true}, {false, false, true, true}, {true, true, true, false},
        {false, true, false, false}, {false, false, false, false},
    };
    SR sr{};
    RS rs{};
    SR_init__(&sr, 0);
    RS_init__(&rs, 0);
    for (const Row &r : rows) {
        sr.S1.value = r.set;
        sr.R.value = r.reset;
        rs.S.value = r.set;
        rs.R1.value = r.reset;
        SR_body__(&sr);
        RS_body__(&rs);
        EXPECT_EQ(sr.Q1.value, r.sr_q1) << "S " << r.set << " R " << r.reset;
        EXPECT_EQ(rs.Q1.value, r.rs_q1) << "S " << r.set << " R " << r.reset;
    }
}

TEST(StdEdges, RisingAndFallingEdgesOncePerChange) {
    R_TRIG r{};
    F_TRIG f{};
    R_TRIG_init__(&r, 0);
    F_TRIG_init__(&f, 0);
    const bool clk[] = {false, true, true, false, false, true};
    const bool rising[] = {false, true, false, false, false, true};
    const bool falling[] = {false, false, false, true, false, false};
    for (size_t i = 0; i < std::size(clk); ++i) {
        r.CLK.value = clk[i];
        f.CLK.value = clk[i];
        R_TRIG_body__(&r);
        F_TRIG_body__(&f);
        EXPECT_EQ(r.Q.value, rising[i]) << "run " << i;
        EXPECT_EQ(f.Q.value, falling[i]) << "run " << i;
    }
}

// ---- Init rule ----

TEST(StdInit, InitialValuesRetainArgumentAndDeclaredRetainedCells) {
    F_TRIG f;
    std::memset(&f, 0xFF, sizeof f);
    f.CLK.flags = TRACED_BIT | FORCED_BIT;
    f.Q.flags = 0;
    f.CLK_LAST.flags = 0;
    F_TRIG_init__(&f, 0);
    EXPECT_EQ(f.EN.value, 1);
    EXPECT_EQ(f.CLK.value, 0);
    EXPECT_EQ(f.CLK.flags, TRACED_BIT | FORCED_BIT) << "init cleared a flag";
    EXPECT_EQ(f.Q.flags, 0) << "retain FALSE set a flag";
    EXPECT_EQ(f.CLK_LAST.flags, RETAINED_BIT) << "CLK_LAST is declared retained";

    TOF t{};
    TOF_init__(&t, 1);
    for (uint8_t flags : {t.EN.flags, t.PT.flags, t.TIMER_MODE.flags, t.STARTED_AT.flags})
        EXPECT_EQ(flags, RETAINED_BIT);
    EXPECT_EQ(ms_of(t.PT.value), 0);
}

}  // namespace
