// Core mix tables: the table of one frequency and the coefficient packets.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "tarn/mixtable.hpp"

namespace mx = tarn::adc::mix;

// At 0.25 cycles per sample, i follows 127·cos and q follows −127·sin of a phase that advances a
// quarter turn each sample.
TEST(MixTable, QuarterTurnPerSample) {
    std::vector<std::int64_t> i(4), q(4);
    ASSERT_TRUE(mx::compute_table(0.25, 0.0, 1.0, 4, i.data(), q.data()));
    EXPECT_EQ(i, (std::vector<std::int64_t>{127, 0, -127, 0}));
    EXPECT_EQ(q, (std::vector<std::int64_t>{0, -127, 0, 127}));
}

TEST(MixTable, EntryCountByDivision) {
    long long n = -1;
    // The count is the first argument divided by the second: 1000 / (1 / 2.56) = 2560. A negative
    // result is returned as it is, and an infinite input is refused.
    ASSERT_EQ(mx::entry_count(1000, 1.0 / 2.56, n), mx::EntryCount::ok);
    EXPECT_EQ(n, 2560);
    ASSERT_EQ(mx::entry_count(-10, 1.0, n), mx::EntryCount::ok);
    EXPECT_EQ(n, -10);
    EXPECT_EQ(mx::entry_count(1.0 / 0.0, 1.0, n), mx::EntryCount::not_finite_inf);
}

TEST(MixTable, NotFinite) {
    std::vector<std::int64_t> i(3), q(3);
    EXPECT_FALSE(mx::compute_table(1.0 / 0.0, 0.0, 1.0, 3, i.data(), q.data()));
}

TEST(MixTable, PacketsOfOnePoint) {
    // The 1500-byte image goes into 1026-byte packets, each a 2-byte header and a 1024-byte body.
    // Image byte 1499 lands at offset 1024 + 475 in packet 1, and the rest of that packet is zero.
    // The headers' second byte runs from 0x20 in packet 0 to 0x37 in packet 23.
    std::vector<std::uint8_t> image(1500, 0x7f), out;
    mx::append_point_packets(out, 3, 1, image.data(), image.size());
    ASSERT_EQ(out.size(), 24u * 1026u);
    EXPECT_EQ(out[0], 0x60);
    EXPECT_EQ(out[1], 0x20);
    EXPECT_EQ(out[23 * 1026], 0x60);
    EXPECT_EQ(out[23 * 1026 + 1], 0x37);
    EXPECT_EQ(out[2], 0x7f);
    EXPECT_EQ(out[1026 + 2 + 475], 0x7f);  // image byte 1499
    EXPECT_EQ(out[1026 + 2 + 476], 0x00);
    EXPECT_EQ(mx::packet_number(7, 19, 23), 0xE277);
}
