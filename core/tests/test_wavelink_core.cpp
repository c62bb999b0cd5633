// AWG driver arithmetic: parameter codes, idle counts and the zero-run scan
// (block scan against a plain element-by-element scan of the same rule).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "tarn/wavelink.hpp"

using namespace tarn::wavelink;

// Amplitude codes are the value times 32768, truncated and clamped to 0…32768. Offset codes are
// clamped to -32768…32767: -0.99999·32768 = -32767.67 truncates to -32767.
TEST(Codes, TruncateAndClamp) {
    EXPECT_EQ(amplitude_code(0.5), 16384);
    EXPECT_EQ(amplitude_code(0.99999), 32767);
    EXPECT_EQ(amplitude_code(1.0 / 32768), 1);
    EXPECT_EQ(amplitude_code(1.5), 32768);
    EXPECT_EQ(amplitude_code(-0.1), 0);
    EXPECT_EQ(amplitude_code(1e300), 32768);
    EXPECT_EQ(offset_code(1.0), 32767);
    EXPECT_EQ(offset_code(-1.0), -32768);
    EXPECT_EQ(offset_code(-0.99999), -32767);
    EXPECT_EQ(offset_code(-1e300), -32768);
    // Here 0.2/0.408·16384 ≈ 8031.4 matches the expected amplitude 8031.
    EXPECT_EQ(static_cast<long long>(amplitude_vpp_scaled(0.2, 0.408)), 8031);
    EXPECT_EQ(static_cast<long long>(offset_v_scaled(-0.2, 0.408)), -16063);
    EXPECT_EQ(static_cast<long long>(offset_v_scaled(0.0, 0.408)), 0);
}

// The count is floor((n−1)/P): 159/32 gives 4, 9199/8 gives 1149. With n = 0 it is -1, a floor
// rather than a truncation toward zero.
TEST(Idle, FloorOfLengthMinusOne) {
    EXPECT_EQ(idle_count(32 * 5, 32), 4);
    EXPECT_EQ(idle_count(32 * 5 + 1, 32), 5);
    EXPECT_EQ(idle_count(9200, 8), 1149);
    EXPECT_EQ(idle_count(8 * 1048575, 8), 1048574);
    EXPECT_EQ(idle_count(0, 8), -1);
}

// The step is 800 up to 400000 samples, 4000 up to 1000000, and 8000 above that.
TEST(Step, ByLength) {
    EXPECT_EQ(scan_step(400000), 800);
    EXPECT_EQ(scan_step(400001), 4000);
    EXPECT_EQ(scan_step(1000000), 4000);
    EXPECT_EQ(scan_step(1000001), 8000);
}

// The reference scan compares with `!=`, so -0.0 counts as zero and NaN counts as nonzero.
struct Plain {
    const std::vector<double>* w;
    std::int64_t first_nonzero(std::int64_t b, std::int64_t e) const {
        for (std::int64_t k = b; k < e; ++k)
            if ((*w)[k] != 0) return k;
        return e;
    }
};

// Masking off the sign bit makes -0.0 read as an all-zero word like 0.0. A NaN keeps nonzero bits,
// which matches the reference scan.
std::vector<Piece> words(const std::vector<double>& w, std::int64_t P) {
    WordSamples<std::uint64_t> s{reinterpret_cast<const unsigned char*>(w.data()), 1, ~(std::uint64_t(1) << 63)};
    return split_zero_runs(s, static_cast<std::int64_t>(w.size()), P);
}

bool same(const std::vector<Piece>& a, const std::vector<Piece>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i].flag != b[i].flag || a[i].start != b[i].start || a[i].end != b[i].end) return false;
    return true;
}

// The zero piece, 5600 to 14800, lies inside the 5000–15000 zeros; the pieces on either side take
// the rest.
TEST(Split, PartExample) {
    std::vector<double> w(20000, 1.0);
    for (int k = 5000; k < 15000; ++k) w[k] = 0;
    auto got = words(w, 2000);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].end, 5600);
    EXPECT_EQ(got[1].flag, 0);
    EXPECT_EQ(got[1].start, 5600);
    EXPECT_EQ(got[1].end, 14800);
    EXPECT_EQ(got[2].start, 14800);
}

TEST(Split, SignedZeroAndNaN) {
    std::vector<double> w(10000, 1.0);
    for (int k = 1000; k < 8000; ++k) w[k] = -0.0;
    EXPECT_TRUE(same(words(w, 500), split_zero_runs(Plain{&w}, 10000, 500)));
    w[5000] = std::numeric_limits<double>::quiet_NaN();
    EXPECT_TRUE(same(words(w, 500), split_zero_runs(Plain{&w}, 10000, 500)));
}

TEST(Split, RandomAgainstPlainScan) {
    std::mt19937_64 rng(5);
    for (int round = 0; round < 60; ++round) {
        // Lengths reach 450000, so both sides of the 400000 step change are scanned.
        const std::int64_t n = 1 + static_cast<std::int64_t>(rng() % 450000);
        std::vector<double> w(n);
        // Scattered single zeros come first, then up to six runs of up to 20000 zeros, about a
        // third of them -0.0.
        for (auto& x : w) x = (rng() % 5 == 0) ? 0.0 : 1.0;
        for (int r = 0; r < 6; ++r) {
            const std::int64_t a = static_cast<std::int64_t>(rng() % n);
            const std::int64_t len = static_cast<std::int64_t>(rng() % 20000);
            for (std::int64_t k = a; k < std::min(n, a + len); ++k) w[k] = (rng() % 3 == 0) ? -0.0 : 0.0;
        }
        // The third argument runs from 1 to 3000 and is passed the same way to both scans.
        const std::int64_t P = 1 + static_cast<std::int64_t>(rng() % 3000);
        EXPECT_TRUE(same(words(w, P), split_zero_runs(Plain{&w}, n, P))) << "round " << round;
    }
}
