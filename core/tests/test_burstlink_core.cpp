// Four-channel AWG driver arithmetic: sample scaling, image layout, offset codes, idle plan.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "tarn/burstlink.hpp"

using namespace tarn::burst;

// All samples finite: npos comes back, and 50000 * f, about 1.18, clips to 1.
TEST(ScaleClip, ScalesClipsAndFindsBadSamples) {
    std::vector<double> in{0.0, 1000.0, -1000.0, 50000.0, -50000.0, 42461.54};
    std::vector<double> out(in.size());
    const double f = 2.355072463768116e-05;
    EXPECT_EQ(scale_clip(in.data(), in.size(), f, out.data()), npos);
    for (std::size_t i = 0; i < in.size(); ++i) {
        const double want = std::fmin(1.0, std::fmax(-1.0, in[i] * f));
        EXPECT_EQ(out[i], want) << i;
    }
    for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(),
                       -std::numeric_limits<double>::infinity()}) {
        std::vector<double> big(5000, 1.0);
        big[4321] = bad;
        std::vector<double> o(big.size());
        // A NaN or either infinity is reported by the index of that sample, 4321, in a 5000-sample
        // buffer.
        EXPECT_EQ(scale_clip(big.data(), big.size(), f, o.data()), 4321u);
    }
    // in place
    EXPECT_EQ(scale_clip(in.data(), in.size(), 1.0, in.data()), npos);
    // With factor 1 and the output aliasing the input, 1000 clamps to 1 in place.
    EXPECT_EQ(in[1], 1.0);
    EXPECT_EQ(scale_clip(nullptr, 0, 1.0, nullptr), npos);
}

TEST(OffsetCode, ClampsAndTruncates) {
    EXPECT_EQ(offset_code(0.0), 0);
    // Half scale is 16383.5 codes, truncated to 16383.
    EXPECT_EQ(offset_code(0.5), 16383);
    EXPECT_EQ(offset_code(-0.5), -16383);
    EXPECT_EQ(offset_code(1.0), 32767);
    EXPECT_EQ(offset_code(7.0), 32767);
    // Clamping is symmetric: the negative end stops at -32767, not -32768.
    EXPECT_EQ(offset_code(-7.0), -32767);
    EXPECT_EQ(offset_code(std::numeric_limits<double>::infinity()), 32767);
}

TEST(IdlePlan, FullIdlesThenRemainder) {
    EXPECT_EQ(delay_cycles(3), 0);
    EXPECT_EQ(delay_cycles(7), 1);
    EXPECT_EQ(idle_counts(0), std::vector<std::int64_t>{});
    EXPECT_EQ(idle_counts(25), std::vector<std::int64_t>{25});
    // The expected values match delay_cycles dividing by 4 and dropping the remainder: 131068
    // gives one full idle of 32767, 131072 a full idle plus 1.
    EXPECT_EQ(idle_counts(delay_cycles(131068)), std::vector<std::int64_t>{32767});
    EXPECT_EQ(idle_counts(delay_cycles(131072)), (std::vector<std::int64_t>{32767, 1}));
    EXPECT_EQ(idle_counts(delay_cycles(262136)), (std::vector<std::int64_t>{32767, 32767}));
    EXPECT_EQ(idle_counts(50000), (std::vector<std::int64_t>{32767, 17233}));
    // idle_entries must equal the length of idle_counts at 0 and around each multiple of 32767.
    for (std::int64_t m : {0LL, 1LL, 32766LL, 32767LL, 32768LL, 65534LL, 65535LL, 1000000LL})
        EXPECT_EQ(idle_entries(m), static_cast<std::int64_t>(idle_counts(m).size())) << m;
}

// Each segment padded to whole addresses (8 samples here), then its blank of
// 64 - n % 32 samples padded the same way; the zero fill to whole packets.
TEST(ImagePlan, SegmentsThenBlanksInWholeAddresses) {
    struct Case {
        std::vector<std::size_t> samples;
        ImagePlan want;
    };
    // The expected numbers count 2 bytes per sample and 16 per address: in {9, 100} the first
    // segment is 32 bytes and its blank of 55 samples 112, so the second starts at 144.
    const Case cases[] = {
        {{}, {{}, {}, 0}},
        {{1}, {{0}, {16}, 16 + 128}},
        {{32}, {{0}, {64}, 64 + 128}},
        {{9, 100}, {{0, 144}, {32, 208}, 32 + 112 + 208 + 128}},
    };
    for (const Case& c : cases) EXPECT_EQ(plan_image(c.samples, 8), c.want) << c.samples.size();
    // packet_fill gives the zero bytes up to the next multiple of 1024: 1500 needs 548.
    for (auto [size, fill] : {std::pair<std::size_t, std::size_t>{0, 0}, {1, 1023}, {1024, 0}, {1500, 548}})
        EXPECT_EQ(packet_fill(size), fill) << size;
}
