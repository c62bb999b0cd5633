// The demodulation window planner: the windows derived from their description
// and checked (golden tables), and the runs against a scan of every point.
#include <gtest/gtest.h>

#include <tarn/demod_plan.hpp>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <vector>

using namespace tarn::demod;

namespace {

ChannelPlan scan(const std::vector<long long>& starts, const std::vector<long long>& widths, long long maxlen) {
    ChannelPlan p;
    p.seat_of.assign(starts.size(), kNoSeat);
    if (starts.empty()) return p;
    std::map<long long, std::vector<std::size_t>> occ;
    long long first = *std::min_element(starts.begin(), starts.end());
    for (std::size_t i = 0; i < starts.size(); ++i)
        for (long long q = starts[i]; q <= starts[i] + widths[i]; ++q) occ[q].push_back(i);
    long long seat = 0, open = first;
    bool flag = true;
    for (long long q = first; q < maxlen; ++q) {
        auto it = occ.find(q);
        if (it == occ.end()) {
            if (flag) {
                ++seat;
                p.seats.push_back({open, (q - 1) - open});
            }
            flag = false;
            open = maxlen;
        } else {
            open = std::min(open, q);
            for (auto i : it->second) p.seat_of[i] = seat;
            flag = true;
        }
    }
    return p;
}

TEST(DemodPlan, Examples) {
    auto p = plan_runs(std::vector<long long>{1000, 1150}, std::vector<long long>{200, 100}, 600000);
    EXPECT_EQ(p.seats, (std::vector<Seat>{{1000, 250}}));
    p = plan_runs(std::vector<long long>{1000, 1202}, std::vector<long long>{200, 100}, 600000);
    EXPECT_EQ(p.seats, (std::vector<Seat>{{1000, 200}, {1202, 100}}));
    std::vector<Seat> one{{1000, 200}};
    add_fillers(one, 4);
    EXPECT_EQ(one, (std::vector<Seat>{{1000, 200}, {1280, 20}, {1480, 20}, {1780, 20}}));
}

TEST(DemodPlan, EqualsPointScan) {
    std::mt19937 rng(5);
    for (int round = 0; round < 2000; ++round) {
        const long long maxlen = 300 + rng() % 300;
        const std::size_t n = rng() % 7;
        std::vector<long long> s(n), w(n);
        for (std::size_t i = 0; i < n; ++i) {
            s[i] = static_cast<long long>(rng() % (maxlen + 40)) - 20;
            w[i] = static_cast<long long>(rng() % 80) - 3;
        }
        auto want = scan(s, w, maxlen);
        auto got = plan_runs(s, w, maxlen);
        ASSERT_EQ(got.seats, want.seats) << "round " << round;
        ASSERT_EQ(got.seat_of, want.seat_of) << "round " << round;
    }
}

}  // namespace

// ---------------------------------------------------------------- windows

namespace {

// A window description in seconds (and the rate its width counts) against
// the whole-ns start and width the readout derives, as Python computes them.
struct WindowRow {
    bool demodulation;
    double trigger_delay, t0, begin, end, rate;
    double start, width;
};

}  // namespace

TEST(DemodWindows, DerivedGolden) {
    const WindowRow rows[] = {
        {false, 0, 1e-6, 0, 200e-9, 1, 1000, 200},        // points 1000 to 1200
        {false, 0, 1.15e-6, 0, 100e-9, 1, 1150, 100},
        {false, 0, 1.201e-6, 0, 100e-9, 1, 1201, 100},
        {false, 0, 1.202e-6, 0, 100e-9, 1, 1202, 100},
        {false, 0, 1e-6, 3e-6, 3.2e-6, 1, 1000, 199},     // just below 200 ns in seconds: truncated
        {false, 0, 1e-6, 0, 5e-6, 1, 1000, 4000},         // cut to 4 us
        {false, 0, 1e-6, 0, 0.5e-9, 1, 1000, 0},          // below 1 ns: one point
        {false, 0, 1.0000000001e-6, 0, 1e-7, 1, 1001, 100},  // the start's ceiling
        {true, 0.5e-6, 1e-6, 0, 0.2e-6, 2.56, 1500, 512},  // the delay in the start, the width in samples
        {true, 0.5e-6, 1.3e-6, 0, 0.2e-6, 2.56, 1800, 512},
        {true, 0.5e-6, 1e-6, 0, 5e-6, 2.56, 1500, 10240},
        {true, 0, 3e-6, 3e-6, 3.2e-6, 1.0, 3000, 199},
    };
    for (const WindowRow& r : rows) {
        const WholeNs start = r.demodulation ? demod_start(r.trigger_delay, r.t0) : iq_start(r.t0);
        const WholeNs width = window_width(window_length(r.begin, r.end), r.rate);
        ASSERT_EQ(start.status, Whole::ok);
        ASSERT_EQ(width.status, Whole::ok);
        EXPECT_EQ(start.value, r.start) << r.t0;
        EXPECT_EQ(width.value, r.width) << r.t0;
    }
    EXPECT_EQ(frequency_ghz(1e8), 0.1);
    EXPECT_EQ(iq_start(std::nan("")).status, Whole::nan);
    EXPECT_EQ(iq_start(HUGE_VAL).status, Whole::infinite);
    EXPECT_EQ(window_width(window_length(0, std::nan("")), 1).status, Whole::nan);
    EXPECT_EQ(window_width(window_length(0, -1e300), 2.56).status, Whole::infinite);
    // beyond 64 bits: the exact whole value, for the checks to name
    EXPECT_EQ(iq_start(1e20).value, 1e29);
}

// One row per refusal, and the windows that pass (then or now).
TEST(DemodWindows, ChecksGolden) {
    struct Row {
        std::vector<Window> windows;
        long long maxlen;
        Refusal refusal;
        std::size_t window;
    };
    const Window ok{1000, 200, 1}, ok2{3000, 100, 2.56};
    const std::vector<Row> rows = {
        {{ok, ok2}, kIqMaxlen, Refusal::none, 0},
        {std::vector<Window>(16, ok), kIqMaxlen, Refusal::none, 0},
        {std::vector<Window>(17, ok), kIqMaxlen, Refusal::too_many, 17},
        {{ok, {1000, 0, 1}}, kIqMaxlen, Refusal::too_short, 1},
        {{{1000, -5, 1}}, kIqMaxlen, Refusal::too_short, 0},
        {{{1000, 1e20, 1}}, kIqMaxlen, Refusal::too_short, 0},
        {{{599998 - 200, 200, 1}}, kIqMaxlen, Refusal::none, 0},  // ends on the last point
        {{{599998 - 199, 200, 1}}, kIqMaxlen, Refusal::ends_late, 0},
        {{{599998 - 199, 200, 1}}, kDemodMaxlen, Refusal::none, 0},
        {{{1e20, 200, 1}}, kDemodMaxlen, Refusal::ends_late, 0},
        {{{-4503599627370497.0, 200, 1}}, kIqMaxlen, Refusal::starts_early, 0},
        {{{-4503599627370496.0, 200, 1}}, kIqMaxlen, Refusal::none, 0},
        {{{1000, 4800, 2.56}}, kDemodMaxlen, Refusal::none, 0},  // 12288 pairs: the most a table holds
        {{ok, {1000, 4801, 2.56}}, kDemodMaxlen, Refusal::table_too_long, 1},
    };
    for (const Row& r : rows) {
        const Verdict v = check_windows(r.windows, r.maxlen);
        EXPECT_EQ(v.refusal, r.refusal) << r.windows.size();
        if (r.refusal != Refusal::none) {
            EXPECT_EQ(v.window, r.window);
        }
    }
    EXPECT_EQ(check_windows(std::vector<Window>{{1000, 4801, 2.56}}, kDemodMaxlen).entries, 12290.0);
}

// The IQ readout's phase turn: each clock-period ceiling on its own.
TEST(DemodWindows, PhaseTurnGolden) {
    // 0.1 GHz, start delay 1501 ns, t0 1.001 us, period 4: 376 + 251 = 627 periods, 2508 ns
    const Turn t = phase_turn(0.1, 1501, 1.001e-6, 4);
    ASSERT_FALSE(t.zero_division);
    ASSERT_EQ(t.status, Whole::ok);
    EXPECT_EQ(t.value, 2 * 3.141592653589793 * 0.1 * 627 * 4);
    EXPECT_EQ(t.value, 1575.8228750406402);
    EXPECT_EQ(phase_turn(0.1, 1500, 1e-6, 4).value, 2 * 3.141592653589793 * 0.1 * 625 * 4);
    EXPECT_TRUE(phase_turn(0.1, 1500, 1e-6, 0).zero_division);
    EXPECT_EQ(phase_turn(0.1, std::nan(""), 1e-6, 4).status, Whole::nan);
    EXPECT_EQ(phase_turn(0.1, 1500, HUGE_VAL, 4).status, Whole::infinite);
    EXPECT_EQ(phase_turn(0.1, 1.7e308, 1.7e299, 1).status, Whole::too_large);
}
