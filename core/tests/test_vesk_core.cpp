// DC bias core: operation words, time tables, compilation, memory packets and
// readback decoding (run under ASan to see that no byte beyond a buffer is read).
#include <gtest/gtest.h>

#include "tarn/vesk.hpp"

#include <cstdint>
#include <random>
#include <vector>

namespace vk = tarn::vesk;

namespace {

// Every length is marked as an integer.
vk::Sequence seq(int ch, std::vector<long long> levels, std::vector<double> lens) {
    vk::Sequence s;
    s.channel = ch;
    s.levels = std::move(levels);
    s.lens = std::move(lens);
    s.len_is_int.assign(s.lens.size(), 1);
    return s;
}

}  // namespace

TEST(VeskCore, Words) {
    // The word is the first argument shifted left by 20 bits, ORed with the 20-bit value: 3 << 20
    // | 0x80000 = 0x380000, 13 << 20 | 0xFFFFF = 0xDFFFFF.
    EXPECT_EQ(*vk::make_word(3, -524288 & vk::kValueMask), 0x380000);
    EXPECT_EQ(*vk::make_word(13, 0xFFFFF), 0xDFFFFF);
    // The first argument is accepted at 2047 and refused at 2048 and at -2049.
    EXPECT_TRUE(vk::make_word(2047, 0).has_value());
    EXPECT_FALSE(vk::make_word(2048, 0).has_value());
    EXPECT_FALSE(vk::make_word(-2049, 0).has_value());
    // The ends of the voltage range map to the ends of the signed 20-bit range.
    EXPECT_EQ(vk::level_code(5.0), 524287);
    EXPECT_EQ(vk::level_code(-5.0), -524288);
}

TEST(VeskCore, DelaySplit) {
    vk::OpTable t;
    t.insert_delay_cycles(25000000);
    ASSERT_EQ(t.size(), 24u);
    long long sum = 0;
    for (auto v : t.values) sum += v;
    EXPECT_EQ(sum, 25000000);
    // The split is 23 full words of 0xFFFFF (24,117,225 cycles) plus the remainder 25,000,000 −
    // 24,117,225 = 882,775.
    EXPECT_EQ(t.values.back(), 882775);
    t.reset();
    // A zero delay still takes one three-byte word.
    t.insert_delay_cycles(0);
    EXPECT_EQ(t.size(), 1u);
    EXPECT_EQ(t.bytes.size(), 3u);
}

TEST(VeskCore, WorkedExample) {
    std::vector<vk::Sequence> seqs{seq(2, {104857, -104858}, {400, 800}), seq(5, {52429, 0, 209715}, {400, 400, 200})};
    auto tt = vk::make_time_table(seqs);
    ASSERT_EQ(tt.slots.size(), 4u);
    EXPECT_EQ(tt.slots.back().count, 0u);
    vk::OpTable t;
    ASSERT_TRUE(vk::compile(tt, t));
    // The compiled table is compared byte for byte: 39 bytes, thirteen three-byte words.
    const tarn::Bytes want{0x00, 0x00, 0x00, 0x99, 0x99, 0x21, 0xCD, 0xCC, 0x50, 0x12, 0x00, 0xC0, 0x0A,
                           0x00, 0xD0, 0x66, 0x66, 0x2E, 0x00, 0x00, 0x50, 0x12, 0x00, 0xC0, 0x0A, 0x00,
                           0xD0, 0x33, 0x33, 0x53, 0x10, 0x00, 0xC0, 0x0A, 0x00, 0xD0, 0x00, 0x00, 0xF0};
    EXPECT_EQ(t.bytes, want);
}

TEST(VeskCore, EmptyAndShortSequences) {
    vk::OpTable t;
    t.insert(0, 0);
    // A word inserted beforehand is gone after compile fails, so the result does not keep earlier
    // contents.
    EXPECT_FALSE(vk::compile(vk::make_time_table({}), t));
    EXPECT_EQ(t.size(), 0u);
    EXPECT_FALSE(vk::compile(vk::make_time_table({seq(1, {}, {})}), t));
    // One level with two lengths is refused with out_of_range.
    EXPECT_THROW(vk::make_time_table({seq(1, {1}, {40, 40})}), std::out_of_range);
    // negative lengths: stable-sorted, not merged as runs
    auto tt = vk::make_time_table({seq(1, {1, 2, 3}, {400, -300, 0})});
    ASSERT_TRUE(vk::compile(tt, t));
    EXPECT_EQ(t.ops.front(), vk::NOP);
    EXPECT_EQ(t.ops.back(), vk::FINAL);
}

TEST(VeskCore, TableWordsCountWhatCompileBuilds) {
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> pick(0, 9);
    // At a 40 ns clock, 41,943,000 ns is exactly 0xFFFFF cycles, one full delay word, and
    // 41,943,040 ns is one cycle more. Fractional, negative, zero and very large lengths are mixed
    // in.
    const double lens_of[] = {0, 40, 20, 60, 0.5, 123.25, -80, 41943000, 41943040, 1e11};
    for (int round = 0; round < 300; ++round) {
        std::vector<vk::Sequence> seqs;
        for (int ch = 1; ch <= 8; ++ch) {
            if (pick(rng) < 4) continue;
            const int n = pick(rng) * pick(rng) / 3;
            std::vector<long long> levels(static_cast<std::size_t>(n), ch * 1000);
            std::vector<double> lens;
            for (int k = 0; k < n; ++k) lens.push_back(lens_of[pick(rng)]);
            seqs.push_back(seq(ch, levels, lens));
        }
        const auto tt = vk::make_time_table(seqs);
        for (long long clock : {40LL, 33LL}) {
            vk::OpTable t(clock);
            vk::compile(tt, t);
            // table_words must predict the size compile builds, for every random table and both
            // clock periods.
            EXPECT_EQ(vk::table_words(tt, clock), t.size()) << "round " << round << " clock " << clock;
        }
    }
    // a wait of 1e15 ns is 2.5e13 cycles: 23,841,858 DELAY words, counted, not built
    auto long_wait = vk::make_time_table({seq(3, {104857}, {1e15})});
    EXPECT_EQ(vk::table_words(long_wait, 40), 2u + 2u + 25000000000000ULL / 0xFFFFF + 1u);
    // Such a table exceeds the board's memory, which is known before anything is built.
    EXPECT_GT(vk::table_words(long_wait, 40), vk::kMemoryWords);
    // a wait compile() refuses as out of range
    EXPECT_EQ(vk::table_words(vk::make_time_table({seq(1, {0}, {1e30})}), 40), UINT64_MAX);
    EXPECT_EQ(vk::table_words(vk::TimeTable{}, 40), 0u);
}

TEST(VeskCore, MemoryPackets) {
    tarn::Bytes table(768 + 3, 0xAB);
    // Packets carry 768 table bytes each, so 771 bytes need two.
    ASSERT_EQ(vk::memory_packet_count(table.size()), 2u);
    EXPECT_EQ(vk::memory_packet_count(0), 0u);
    EXPECT_EQ(vk::memory_packet_count(768), 1u);
    std::uint8_t out[vk::kMemoryPacket];
    vk::memory_packet(table, 5, 1, out);
    // Byte 0 holds the first argument; the table bytes follow from byte 1. Packet 1 holds only the
    // last 3 bytes, so out[1..3] are 0xAB and the rest is zero-filled.
    EXPECT_EQ(out[0], 5);
    EXPECT_EQ(out[1], 0xAB);
    EXPECT_EQ(out[3], 0xAB);
    EXPECT_EQ(out[4], 0);
    EXPECT_EQ(out[768], 0);
    vk::memory_packet(table, 0, 7, out);  // past the end: all zero
    EXPECT_EQ(out[1], 0);
}

TEST(VeskCore, Readback) {
    const std::uint8_t r[5] = {5, 0x10, 0, 0, 0};
    // Four bytes are too short: a readback needs one version byte and a four-byte count.
    EXPECT_FALSE(vk::decode_readback(r, 4).has_value());
    auto d = vk::decode_readback(r, 5);
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->version, 5);
    // The count bytes 0x10, 0, 0, 0 read as 16, lowest byte first.
    EXPECT_EQ(d->count, 16u);
    const std::uint8_t m[5] = {3, 0xFF, 0xFF, 0xFF, 0xFF};
    // An all-ones count decodes to the largest 32-bit value without overflow.
    EXPECT_EQ(vk::decode_readback(m, 5)->count, 4294967295u);
}
