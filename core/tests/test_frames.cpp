// ADC result frame conversion and packet-number ordering (core, no Python).
// Run under ASan and TSan too: the large case takes the threaded path.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "tarn/frames.hpp"

using tarn::frames::Span;

namespace {

std::vector<std::uint8_t> be(const std::vector<int>& values) {
    std::vector<std::uint8_t> out;
    for (int v : values) {
        auto u = static_cast<std::uint16_t>(static_cast<std::int16_t>(v));
        out.push_back(static_cast<std::uint8_t>(u >> 8));
        out.push_back(static_cast<std::uint8_t>(u & 0xFF));
    }
    return out;
}

}  // namespace

TEST(Frames, EveryValueAndEveryTailLength) {
    std::vector<int> all;
    for (int v = -32768; v <= 32767; ++v) all.push_back(v);
    auto bytes = be(all);
    // counts around the 8- and 16-value steps, at odd starting positions
    for (std::size_t start : {0u, 1u, 7u, 33u}) {
        for (std::size_t count : {0u, 1u, 7u, 8u, 9u, 15u, 16u, 17u, 31u, 40u, 1000u, 65536u - 33u}) {
            std::vector<double> out(count + 1, 99.0);
            tarn::frames::be16_to_f64(bytes.data() + 2 * start, count, out.data());
            for (std::size_t i = 0; i < count; ++i) ASSERT_EQ(out[i], static_cast<double>(all[start + i]));
            EXPECT_EQ(out[count], 99.0);  // nothing written past the count
        }
    }
}

TEST(Frames, SlotsOffsetAndLimit) {
    auto a = be({1, 2, 3, -1});
    auto b = be({5, 6, 7, -32768});
    std::vector<std::uint8_t> fa(a), fb(b);
    fa.insert(fa.begin(), {0xAA, 0xBB});
    fb.insert(fb.begin(), {0xCC, 0xDD});
    Span spans[] = {{fa.data(), fa.size()}, {fb.data(), fb.size()}};
    std::vector<double> out(8, 0.0);
    tarn::frames::decode_slots(spans, 2, 2, 3, out.data(), 6);
    EXPECT_EQ(out, (std::vector<double>{1, 2, 3, 5, 6, 7, 0, 0}));
    std::fill(out.begin(), out.end(), 0.0);
    tarn::frames::decode_slots(spans, 2, 2, 4, out.data(), 5);  // cut inside frame 1
    EXPECT_EQ(out, (std::vector<double>{1, 2, 3, -1, 5, 0, 0, 0}));
    tarn::frames::decode_slots(spans, 2, 2, 0, out.data(), 5);  // nothing per frame: nothing read
}

TEST(Frames, LargeResultSplitOverThreads) {
    const std::size_t per = 512, n = 5000;  // 20 MB of float64: several threads
    std::vector<std::vector<std::uint8_t>> frames(n);
    std::vector<Span> spans(n);
    for (std::size_t i = 0; i < n; ++i) {
        std::vector<int> v(per);
        for (std::size_t k = 0; k < per; ++k) v[k] = static_cast<int>((i * 7 + k * 13) % 65536) - 32768;
        frames[i] = be(v);
        spans[i] = {frames[i].data(), frames[i].size()};
    }
    for (std::size_t limit : {n * per, n * per - 100, std::size_t(1234567)}) {
        std::vector<double> out(n * per + 1, 99.0);
        tarn::frames::decode_slots(spans.data(), n, 0, per, out.data(), limit);
        for (std::size_t j = 0; j < limit; ++j) {
            std::size_t i = j / per, k = j % per;
            ASSERT_EQ(out[j], static_cast<double>(static_cast<int>((i * 7 + k * 13) % 65536) - 32768)) << j;
        }
        EXPECT_EQ(out[limit], 99.0);
    }
}

TEST(Frames, OrderByNumber) {
    std::vector<std::vector<std::uint8_t>> f = {{0, 2, 'a'}, {0, 0, 'b'}, {0, 2, 'c'}, {0, 5}, {0, 1, 'e'}};
    std::vector<Span> spans;
    for (auto& x : f) spans.push_back({x.data(), x.size()});
    auto o = tarn::frames::order_by_number(spans.data(), spans.size(), 1);
    EXPECT_EQ(o.index, (std::vector<std::size_t>{1, 4, 2, 3}));  // the later frame 2 wins
    EXPECT_EQ(o.repeated, 1u);
    EXPECT_EQ(o.repeated_first, (std::vector<std::uint16_t>{2}));
    EXPECT_EQ(o.missing, 2u);  // 3, 4
    EXPECT_EQ(o.missing_first, (std::vector<std::uint16_t>{3}));  // first few: 1
    EXPECT_EQ(o.lowest, 0u);
    EXPECT_EQ(o.highest, 5u);

    auto none = tarn::frames::order_by_number(nullptr, 0);
    EXPECT_TRUE(none.index.empty());
    EXPECT_EQ(none.missing, 0u);

    std::vector<std::uint8_t> hi = {0xFF, 0xFF}, lo = {0x00, 0x00};
    Span ends[] = {{hi.data(), 2}, {lo.data(), 2}};
    auto e = tarn::frames::order_by_number(ends, 2);
    EXPECT_EQ(e.index, (std::vector<std::size_t>{1, 0}));
    EXPECT_EQ(e.missing, 65534u);
    EXPECT_EQ(e.missing_first.size(), 8u);
}
