// Core sample renderer and SRAM image assembly.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "tarn/sram.hpp"
#include "tarn/wave.hpp"

using tarn::wave::Curve;

namespace {

// One sample the plain way: scale, offset, limit, truncate, shift, marker.
std::int16_t expect_word(const Curve& c, std::size_t i) {
    // The curve repeats `unit` over all `count` samples, so sample i reads unit[i % len]; with len
    // 3, sample 7 reads unit[1].
    double v = c.unit[i % c.len] * c.amplitude + c.offset;
    // Clamping before the cast keeps the value in int16 range, so the cast is defined. With
    // amplitude 40000 and a unit value of 1.4 the product is 56000, which clamps to 32767.
    v = std::fmin(std::fmax(v, -32768.0), 32767.0);
    // The cast truncates toward zero, so an offset of -12.5 on a zero unit value gives -12.
    int s = static_cast<int>(v);
    // In rfsoc mode the clamped value is shifted right by two bits, so 32767 becomes 8191.
    if (c.rfsoc) s >>= 2;
    if (c.marker) {
        // Samples at or past `marker_len` take marker 0. With variant 2 this covers every sample
        // from len/2 on.
        std::int64_t m = i < c.marker_len ? c.marker[i] : 0;
        // The low bit of the sample is cleared and replaced by the marker, which is 0 or 1 in
        // these tests.
        s = (s & 0xFFFE) | static_cast<int>(m & 0xFFFF);
    }
    // Masking with 0xFFFE can leave values from 32768 to 65534; narrowing to int16 folds them back
    // to the negative words.
    return static_cast<std::int16_t>(s);
}

}  // namespace

TEST(Render, MatchesPlainArithmeticAcrossLengthsAndTails) {
    std::mt19937_64 rng(5);
    std::uniform_real_distribution<double> u(-1.4, 1.4);
    // The lengths sit on both sides of 8, 16 and 32. The counts cover empty, partial, exact and
    // repeated passes over `unit`.
    for (std::size_t len : {1u, 3u, 7u, 8u, 15u, 16u, 17u, 33u, 100u}) {
        std::vector<double> unit(len);
        for (auto& x : unit) x = u(rng);
        unit[0] = 0.5;
        // The table has 2·len+1 entries, so with count len·3+5 the samples past its end still read
        // marker 0.
        std::vector<std::int64_t> marker(len * 2 + 1);
        for (auto& m : marker) m = static_cast<std::int64_t>(rng() % 2);
        for (std::size_t count : {std::size_t{0}, len / 2, len, len * 3 + 5}) {
            for (int variant = 0; variant < 4; ++variant) {
                Curve c;
                c.unit = unit.data();
                c.len = len;
                c.count = count;
                // Bit 0 of `variant` pushes values past the clamp. Bit 1 adds the offset and the
                // marker. Variant 3 also shifts.
                c.amplitude = variant & 1 ? 40000.0 : 32767.0;
                c.offset = variant & 2 ? -12.5 : 0.0;
                c.rfsoc = variant == 3;
                if (variant >= 2) {
                    c.marker = marker.data();
                    c.marker_len = variant == 2 ? len / 2 : marker.size();
                }
                // The extra word is a sentinel that shows nothing is written past `count`.
                std::vector<std::int16_t> words(count + 1, 0x5555);
                ASSERT_EQ(tarn::wave::render_words(c, words.data()), tarn::wave::kAllFinite);
                for (std::size_t i = 0; i < count; ++i) ASSERT_EQ(words[i], expect_word(c, i)) << len << " " << i;
                EXPECT_EQ(words[count], 0x5555);  // nothing written past the end
                // Writing from byte 1 makes every word unaligned. Word i must land low byte first
                // at bytes 1+2i and 2+2i.
                std::vector<std::uint8_t> bytes(2 * count + 1, 0xAA);
                ASSERT_EQ(tarn::wave::render_le(c, bytes.data() + 1), tarn::wave::kAllFinite);  // unaligned
                for (std::size_t i = 0; i < count; ++i) {
                    auto w = static_cast<std::uint16_t>(expect_word(c, i));
                    ASSERT_EQ(bytes[1 + 2 * i], w & 0xFF);
                    ASSERT_EQ(bytes[2 + 2 * i], w >> 8);
                }
            }
        }
    }
}

// `unit` repeats every 40 samples, so the bad entry is met at samples 29 and 69; the first index,
// 29, is the one reported. Infinity times zero is also NaN and is reported the same way.
TEST(Render, ReportsTheFirstNaN) {
    std::vector<double> unit(40, 0.25);
    unit[29] = std::numeric_limits<double>::quiet_NaN();
    Curve c;
    c.unit = unit.data();
    c.len = unit.size();
    c.count = 100;
    std::vector<std::int16_t> words(100);
    EXPECT_EQ(tarn::wave::render_words(c, words.data()), 29u);
    unit[29] = INFINITY;
    c.amplitude = 0.0;  // inf * 0
    EXPECT_EQ(tarn::wave::render_words(c, words.data()), 29u);
}

// The padded size is the byte count rounded up to a multiple of twice the block: 2 bytes with
// block 8 becomes 16, 18 with block 32 becomes 64, and 0 stays 0.
TEST(Image, PaddingFillAndMarks) {
    EXPECT_EQ(tarn::sram::padded_size(0, 8), 0u);
    EXPECT_EQ(tarn::sram::padded_size(2, 8), 16u);
    EXPECT_EQ(tarn::sram::padded_size(16, 8), 16u);
    EXPECT_EQ(tarn::sram::padded_size(18, 32), 64u);

    std::vector<double> unit{0.5, -0.5, 0.25};
    tarn::sram::Segment a;
    a.rendered = true;
    a.curve.unit = unit.data();
    a.curve.len = unit.size();
    a.curve.count = 3;
    // Three samples fill 6 bytes, padded to 16 bytes, which is 8 words.
    a.size = 6;
    a.padded = tarn::sram::padded_size(6, 8);
    const std::uint8_t raw[4] = {1, 0, 2, 0};
    tarn::sram::Segment b;
    b.bytes = raw;
    b.size = 4;
    b.padded = tarn::sram::padded_size(4, 8);
    std::vector<std::uint8_t> img(64, 0xEE);
    ASSERT_EQ(tarn::sram::assemble({a, b}, img.data(), img.size()), tarn::sram::npos);
    auto word = [&](std::size_t i) { return static_cast<std::int16_t>(img[2 * i] | (img[2 * i + 1] << 8)); };
    // 0.5·32767 = 16383.5 truncates to 16383, and 0.25·32767 = 8191.75 truncates to 8191.
    EXPECT_EQ(word(0), 16383);
    EXPECT_EQ(word(2), 8191);
    for (int i = 3; i < 8; ++i) EXPECT_EQ(word(i), 8191);  // last word repeated
    // The raw bytes {1,0,2,0} read as the words 1 and 2; padding repeats the 2 up to word 15.
    EXPECT_EQ(word(8), 1);
    for (int i = 9; i < 16; ++i) EXPECT_EQ(word(i), 2);
    for (int i = 16; i < 32; ++i) EXPECT_EQ(word(i), 0);  // zero fill

    // Each pair is a 16-byte block and a bit value that replaces bit 0 of every word in that
    // block. Blocks 4 and ~0 lie past the 64-byte image and are skipped.
    tarn::sram::apply_marks(img.data(), img.size(), {{2, 1}, {1, 0}, {4, 1}, {~0ull, 1}});
    EXPECT_EQ(word(0), 16383);  // block 0 untouched
    EXPECT_EQ(word(1), -16383);
    EXPECT_EQ(word(8), 0);  // block 1: bit 0 cleared
    for (int i = 9; i < 16; ++i) EXPECT_EQ(word(i), 2);
    for (int i = 16; i < 24; ++i) EXPECT_EQ(word(i), 1);  // block 2 inside the fill
    for (int i = 24; i < 32; ++i) EXPECT_EQ(word(i), 0);  // block 4 lies past the end
    // With 21 bytes, block 1 covers bytes 16 to 31 and ends inside word 10.
    std::vector<std::uint8_t> cut(21, 0);  // a block cut inside a word is left alone
    tarn::sram::apply_marks(cut.data(), cut.size(), {{1, 1}});
    for (auto v : cut) EXPECT_EQ(v, 0);
}

TEST(Image, DataFileNamesMustBeBare) {
    using tarn::sram::is_bare_file_name;
    // Names with spaces or a leading ".." are accepted. The empty name, "." and "..", any slash or
    // backslash, and an embedded NUL are all refused.
    EXPECT_TRUE(is_bare_file_name("image.sram"));
    EXPECT_TRUE(is_bare_file_name("a b.sram"));
    EXPECT_TRUE(is_bare_file_name("..x"));
    for (const char* bad : {"", ".", "..", "../x.sram", "/etc/passwd", "sub/x", "sub\\x"})
        EXPECT_FALSE(is_bare_file_name(bad)) << bad;
    EXPECT_FALSE(is_bare_file_name(std::string_view("a\0b", 3)));
}
