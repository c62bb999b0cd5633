// ADC result frame conversion and packet-number ordering (core, no Python).
// Run under ASan and TSan too: the large case takes the threaded path.
#include <gtest/gtest.h>

#include <cstdint>
#include <algorithm>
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

// Two frames of 4 values each behind a 2-byte header: 1, 2, 3, -1 and 5, 6, 7, -32768.
struct TwoFrames {
    std::vector<std::uint8_t> a, b;
    TwoFrames() : a(be({1, 2, 3, -1})), b(be({5, 6, 7, -32768})) {
        a.insert(a.begin(), {0xAA, 0xBB});
        b.insert(b.begin(), {0xCC, 0xDD});
    }
};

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
    TwoFrames two;
    auto &fa = two.a, &fb = two.b;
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

TEST(Frames, SlotWriterAsTheFramesCome) {
    TwoFrames two;
    auto &fa = two.a, &fb = two.b;
    std::vector<double> out(7, 99.0);
    tarn::frames::SlotWriter w(out.data(), 2, 2, 3);
    EXPECT_FALSE(w.put(fa.data(), 2 + 5));  // too short for 3 values: no slot used
    EXPECT_TRUE(w.put(fa.data(), fa.size()));
    EXPECT_TRUE(w.put(fb.data(), fb.size()));
    EXPECT_FALSE(w.put(fb.data(), fb.size()));  // every slot filled
    EXPECT_EQ(w.count(), 2u);
    EXPECT_EQ(out, (std::vector<double>{1, 2, 3, 5, 6, 7, 99}));
    // the same as decode_slots of the same frames
    Span spans[] = {{fa.data(), fa.size()}, {fb.data(), fb.size()}};
    std::vector<double> whole(6);
    tarn::frames::decode_slots(spans, 2, 2, 3, whole.data(), 6);
    EXPECT_TRUE(std::equal(whole.begin(), whole.end(), out.begin()));
    EXPECT_EQ(tarn::frames::demod_count_message(1, 2),
              "1 frame for 2 triggers: the decoder needs exactly 2 (one per trigger)");
    EXPECT_EQ(tarn::frames::demod_count_message(0, 1),
              "0 frames for 1 trigger: the decoder needs exactly 1 (one per trigger)");
}

TEST(Frames, DecodeThreads) {
    EXPECT_EQ(tarn::frames::decode_threads(10, 512, 5120), 1u);  // small: this thread
    EXPECT_EQ(tarn::frames::decode_threads(10, 0, 0), 1u);
    const std::size_t big = tarn::frames::decode_threads(10000, 1280, 12800000);  // 102 MB of result
    EXPECT_GE(big, 1u);
    EXPECT_LE(big, 4u);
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

// ---------------------------------------------------------------- lengths

namespace {

using tarn::frames::Generation;
using tarn::frames::Mode;

// A frame of `len` bytes filled with `fill`, with `value` (big-endian) at byte `at`.
std::vector<std::uint8_t> frame_with(std::size_t len, std::size_t at, std::uint16_t value, std::uint8_t fill = 0x5A) {
    std::vector<std::uint8_t> f(len, fill);
    f[at] = static_cast<std::uint8_t>(value >> 8);
    f[at + 1] = static_cast<std::uint8_t>(value & 0xFF);
    return f;
}

}  // namespace

// One row per generation and mode: the version text, the length the receive
// selects by, where the values start.
TEST(FrameLengths, AverageAndRaw) {
    struct Row {
        const char* version;
        Mode mode;
        long length;
    };
    const Row rows[] = {
        {"v5", Mode::average, 1026}, {"v5", Mode::raw, 1282},   {"v9", Mode::average, 1024},
        {"v9", Mode::raw, 1024},     {"v7", Mode::average, 1024}, {"v3", Mode::raw, 1024},
        {"V5", Mode::raw, 1024},  // the version text is compared exactly
    };
    for (const Row& r : rows)
        EXPECT_EQ(tarn::frames::frame_length(tarn::frames::generation_of(r.version), r.mode), r.length) << r.version;
    EXPECT_EQ(tarn::frames::kRawPoints, 80u);
    EXPECT_EQ(tarn::frames::Demodulation_MODE_DATA_LEN, 88);
}

TEST(FrameLengths, Demodulation) {
    struct Row {
        Generation g;
        long long windows, points, length;
        std::size_t offset;
    };
    const Row rows[] = {
        {Generation::v5, 2, 16, 1090, 2},  {Generation::v5, 5, 16, 2626, 2}, {Generation::v5, 0, 16, 66, 2},
        {Generation::v5, 1, 0, 66, 2},     {Generation::v9, 3, 20, 248, 0},  {Generation::v9, 0, 16, 8, 0},
        {Generation::other, 1, 16, 84, 0}, {Generation::other, 3, 7, 244, 0},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(tarn::frames::demod_frame_length(r.g, r.windows, r.points), r.length) << r.windows << " " << r.points;
        EXPECT_EQ(tarn::frames::demod_layout(r.g).offset, r.offset);
    }
    EXPECT_EQ(tarn::frames::demod_frame_length(Generation::v5, -1, 16), std::nullopt);
    EXPECT_EQ(tarn::frames::demod_frame_length(Generation::v9, 1, -1), std::nullopt);
    EXPECT_EQ(tarn::frames::demod_frame_length(Generation::v5, 1LL << 40, 1LL << 30), std::nullopt);
    EXPECT_EQ(tarn::frames::demod_frame_length(Generation::other, (1LL << 62), 1), std::nullopt);
}

// Golden frames read back at the offsets the lengths imply.
TEST(FrameLengths, GoldenFramesDecodeAtTheirOffsets) {
    // "v5" demodulation, 2 windows x 16 points x 8 channels: window 1, point 3,
    // channel 5, Q lies at bytes 632-633; the last 64 bytes are not values.
    const auto l = tarn::frames::demod_layout(Generation::v5);
    auto demod = frame_with(1090, 632, 0x1234);
    const std::size_t values = (1090 - static_cast<std::size_t>(l.fixed)) / 2;
    ASSERT_EQ(values, 512u);
    Span s{demod.data(), demod.size()};
    std::vector<double> out(values);
    tarn::frames::decode_slots(&s, 1, l.offset, values, out.data(), values);
    EXPECT_EQ(out[((1 * 16 + 3) * 8 + 5) * 2 + 1], 0x1234);
    EXPECT_EQ(l.offset + 2 * values + 64, demod.size());

    // "v5" raw, packet number 7: time point 5 of channel 3 at bytes 2 + 16 * 5 + 2 * 3.
    auto raw = frame_with(tarn::frames::RAW_MODE_DATA_LEN_V5, 2 + 16 * 5 + 2 * 3, 0xFFFE);
    raw[0] = 0;
    raw[1] = 7;
    Span r{raw.data(), raw.size()};
    auto order = tarn::frames::order_by_number(&r, 1);
    EXPECT_EQ(order.lowest, 7u);
    std::vector<double> points(tarn::frames::kRawBody / 2);
    tarn::frames::decode_slots(&r, 1, tarn::frames::kPacketNumberLen, points.size(), points.data(), points.size());
    EXPECT_EQ(points[8 * 5 + 3], -2.0);

    // "v9" demodulation, 3 windows of 20 points x 1 channel: 248 bytes, values from byte 0.
    auto v9 = frame_with(248, 4 * (2 * 20 + 7), 0x0102);
    Span n{v9.data(), v9.size()};
    std::vector<double> iq(3 * 20 * 2);
    tarn::frames::decode_slots(&n, 1, tarn::frames::demod_layout(Generation::v9).offset, iq.size(), iq.data(),
                               iq.size());
    EXPECT_EQ(iq[(2 * 20 + 7) * 2], 0x0102);
}
