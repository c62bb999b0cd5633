// The demodulation window planner's runs against a scan of every point.
#include <gtest/gtest.h>

#include <tarn/demod_plan.hpp>

#include <algorithm>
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
