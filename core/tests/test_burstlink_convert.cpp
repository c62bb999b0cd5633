// The one-pass upload conversion against the two steps it replaces: the unit
// values of scale_clip, then the words of the waveform renderer (amplitude
// 32767, offset 0), bit for bit, for every vector form the machine has.
#include <gtest/gtest.h>

#include <cfenv>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "tarn/burstlink.hpp"
#include "tarn/sram.hpp"
#include "tarn/wave.hpp"
#include "tarn/workpool.hpp"

using namespace tarn::burst;

namespace {

constexpr double kFactor = 2.355072463768116e-05;
const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

std::uint64_t bits(double v) {
    std::uint64_t b;
    std::memcpy(&b, &v, sizeof(b));
    return b;
}

// The two steps of before: scale_clip, then render_words of the unit values.
struct Reference {
    std::vector<double> unit;
    std::vector<std::int16_t> words;
    std::size_t bad;
};

Reference two_steps(const std::vector<double>& in, double factor) {
    Reference r;
    r.unit.resize(in.size());
    r.words.resize(in.size());
    r.bad = scale_clip(in.data(), in.size(), factor, r.unit.data());
    if (r.bad == npos && !in.empty()) {
        tarn::wave::Curve c;
        c.unit = r.unit.data();
        c.len = c.count = in.size();
        EXPECT_EQ(tarn::wave::render_words(c, r.words.data()), tarn::wave::kAllFinite);
    }
    return r;
}

// Samples that cover the clip edges, signed zeros, tiny and huge values.
std::vector<double> edges(double factor) {
    const double e = 1.0 / factor;
    std::vector<double> v{0.0, -0.0, 1.0, -1.0, e, -e, std::nextafter(e, 0.0), std::nextafter(-e, 0.0),
                          std::nextafter(e, kInf), std::nextafter(-e, -kInf), 0.5 / factor, -0.5 / factor,
                          1e-310, -1e-310, DBL_MIN, -DBL_MIN, 1e300, -1e300, DBL_MAX, -DBL_MAX,
                          42461.54, -42461.54, 50000.0, -50000.0, 1000.5, -1000.5};
    for (int k = 1; k < 40; ++k) {  // codes near each truncation step
        const double code = 32767.0 * k / 40.0;
        v.push_back(code / 32767.0 / factor);
        v.push_back(-std::nextafter(code / 32767.0 / factor, 0.0));
    }
    return v;
}

std::vector<double> random_samples(std::size_t n, unsigned seed) {
    std::mt19937_64 g(seed);
    std::uniform_real_distribution<double> d(-50000.0, 50000.0);
    const std::vector<double> e = edges(kFactor);
    std::vector<double> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = (i % 7 == 3) ? e[i % e.size()] : d(g);
    return v;
}

std::vector<tarn::burst::Kernel> kernels() {
    std::vector<Kernel> out;
    for (Kernel k : {Kernel::scalar, Kernel::sse2, Kernel::avx2})
        if (kernel_available(k)) out.push_back(k);
    return out;
}

// Bytes a segment of n samples takes in an image of 8 samples per address.
std::size_t padded(std::size_t n) { return tarn::sram::padded_size(2 * n, 8); }

std::int16_t word_at(const std::uint8_t* p) {
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(p[0] | (p[1] << 8)));
}

void expect_same(const Reference& ref, const std::vector<double>& unit, const std::uint8_t* words,
                 std::size_t n, const char* what) {
    for (std::size_t i = 0; i < n; ++i) {
        ASSERT_EQ(bits(unit[i]), bits(ref.unit[i])) << what << " unit " << i;
        ASSERT_EQ(word_at(words + 2 * i), ref.words[i]) << what << " word " << i;
    }
}

}  // namespace

// Lengths around every vector width and block, each offset of the words
// (odd addresses too) and of the unit image (on and off 32-byte lines).
TEST(Convert, EqualsTheTwoStepsForEveryKernel) {
    for (Kernel k : kernels()) {
        for (std::size_t n : {0u, 1u, 2u, 3u, 4u, 5u, 7u, 8u, 9u, 15u, 16u, 17u, 31u, 32u, 33u, 63u, 64u, 65u,
                              100u, 1000u, 4097u}) {
            const std::vector<double> in = random_samples(n, static_cast<unsigned>(n));
            const Reference ref = two_steps(in, kFactor);
            for (std::size_t unit_shift : {0u, 1u, 2u, 3u}) {
                for (std::size_t word_shift : {0u, 1u}) {
                    std::vector<double> unit_buf(n + 4);
                    std::vector<std::uint8_t> word_buf(2 * n + 2);
                    std::vector<double> unit;
                    const std::size_t bad = convert_run(in.data(), n, kFactor, unit_buf.data() + unit_shift,
                                                        word_buf.data() + word_shift, k);
                    EXPECT_EQ(bad, npos) << kernel_name(k) << " n " << n;
                    unit.assign(unit_buf.begin() + static_cast<std::ptrdiff_t>(unit_shift),
                                unit_buf.begin() + static_cast<std::ptrdiff_t>(unit_shift + n));
                    expect_same(ref, unit, word_buf.data() + word_shift, n, kernel_name(k));
                }
            }
        }
    }
}

TEST(Convert, EdgeValuesAndFactors) {
    for (double factor : {kFactor, 1.0, -kFactor, 0.0, 1e-300, 1e300, 3.0517578125e-05}) {
        const std::vector<double> in = edges(kFactor);
        const Reference ref = two_steps(in, factor);
        ASSERT_EQ(ref.bad, npos);
        for (Kernel k : kernels()) {
            std::vector<double> unit(in.size());
            std::vector<std::uint8_t> words(2 * in.size());
            EXPECT_EQ(convert_run(in.data(), in.size(), factor, unit.data(), words.data(), k), npos);
            expect_same(ref, unit, words.data(), in.size(), kernel_name(k));
        }
    }
    // the codes the board plays at the ends and in the middle
    const std::vector<double> in{50000.0, -50000.0, 0.0, -0.0, 0.5 / kFactor, -0.5 / kFactor};
    std::vector<double> unit(in.size());
    std::vector<std::uint8_t> w(2 * in.size());
    ASSERT_EQ(convert_run(in.data(), in.size(), kFactor, unit.data(), w.data()), npos);
    EXPECT_EQ(word_at(&w[0]), 32767);
    EXPECT_EQ(word_at(&w[2]), -32767);
    EXPECT_EQ(word_at(&w[4]), 0);
    EXPECT_EQ(word_at(&w[6]), 0);
    EXPECT_EQ(bits(unit[3]), bits(-0.0));  // the unit image keeps the sign of zero, as np.clip does
}

// The first NaN or infinite input is found wherever it lies: in a head
// before the vector lines, inside a vector block, in the tail.
TEST(Convert, FindsTheFirstBadSample) {
    for (Kernel k : kernels()) {
        for (std::size_t n : {1u, 5u, 16u, 17u, 100u, 1000u}) {
            for (std::size_t at : {std::size_t{0}, n / 2, n - 1}) {
                for (double bad : {kNaN, kInf, -kInf}) {
                    std::vector<double> in = random_samples(n, 3);
                    in[at] = bad;
                    if (at + 2 < n) in[at + 2] = kNaN;  // a later one does not hide the first
                    std::vector<double> unit(n + 1);
                    std::vector<std::uint8_t> words(2 * n);
                    EXPECT_EQ(convert_run(in.data(), n, kFactor, unit.data() + 1, words.data(), k), at)
                        << kernel_name(k) << " n " << n << " at " << at;
                    EXPECT_EQ(convert_run(in.data(), n, kFactor, nullptr, words.data(), k), at);
                }
            }
        }
    }
}

// Segments as write_wave hands them over: padded to whole addresses with the
// last word; large jobs split over the pool, the first bad sample of each
// segment found in whichever part it lies.
TEST(Convert, SegmentsPaddedAndSplit) {
    const std::size_t sizes[] = {1, 9, 8191, kParallelSamples + 3, 300007, 5};
    std::vector<std::vector<double>> inputs;
    for (std::size_t n : sizes) inputs.push_back(random_samples(n, static_cast<unsigned>(n)));
    std::vector<double> unit_block;
    std::size_t total = 0, bytes = 0;
    for (std::size_t n : sizes) {
        total += n;
        bytes += padded(n);
    }
    unit_block.resize(total);
    std::vector<std::uint8_t> image(bytes + 1);
    std::vector<Segment> segs;
    std::size_t at = 0, byte = 1;  // words at an odd address
    for (std::size_t k = 0; k < inputs.size(); ++k) {
        Segment s;
        s.in = inputs[k].data();
        s.unit = unit_block.data() + at;
        s.words = image.data() + byte;
        s.n = sizes[k];
        s.padded = padded(sizes[k]);
        segs.push_back(s);
        at += s.n;
        byte += s.padded;
    }
    const unsigned long long jobs = tarn::pool::stats().jobs;
    convert(segs.data(), segs.size(), kFactor);
    if (tarn::pool::max_width() > 1) {
        EXPECT_GT(tarn::pool::stats().jobs, jobs);  // the pool took it
    }
    for (std::size_t k = 0; k < inputs.size(); ++k) {
        const Reference ref = two_steps(inputs[k], kFactor);
        EXPECT_EQ(segs[k].bad, npos);
        std::vector<double> unit(segs[k].unit, segs[k].unit + segs[k].n);
        expect_same(ref, unit, segs[k].words, segs[k].n, "segment");
        for (std::size_t b = 2 * segs[k].n; b < segs[k].padded; b += 2)
            ASSERT_EQ(word_at(segs[k].words + b), ref.words.back()) << "padding of segment " << k;
    }
    // bad samples: one in the second part of a split segment, one in a small segment
    inputs[3][kParallelSamples] = kNaN;
    inputs[3][kParallelSamples + 1] = kInf;
    inputs[1][8] = -kInf;
    for (std::size_t k = 0; k < inputs.size(); ++k) segs[k].in = inputs[k].data();
    convert(segs.data(), segs.size(), kFactor);
    EXPECT_EQ(segs[3].bad, kParallelSamples);
    EXPECT_EQ(segs[1].bad, 8u);
    EXPECT_EQ(segs[0].bad, npos);
    EXPECT_EQ(segs[4].bad, npos);
}

// The pool's workers compute in the caller's rounding mode: a large job
// under FE_UPWARD gives what the caller's own thread gives under it.
TEST(Convert, WorkersUseTheCallersRoundingMode) {
    const std::size_t n = 4 * kParallelSamples + 11;
    const std::vector<double> in = random_samples(n, 11);
    std::vector<double> unit(n), mine(n);
    std::vector<std::uint8_t> words(2 * n), my_words(2 * n);
    const int saved = std::fegetround();
    ASSERT_EQ(std::fesetround(FE_UPWARD), 0);
    ASSERT_EQ(convert_run(in.data(), n, kFactor, mine.data(), my_words.data()), npos);
    Segment s;
    s.in = in.data();
    s.unit = unit.data();
    s.words = words.data();
    s.n = n;
    convert(&s, 1, kFactor);
    std::fesetround(saved);
    EXPECT_EQ(s.bad, npos);
    std::size_t differ_from_nearest = 0;
    for (std::size_t i = 0; i < n; ++i) {
        ASSERT_EQ(bits(unit[i]), bits(mine[i])) << i;
        ASSERT_EQ(words[2 * i], my_words[2 * i]) << i;
        ASSERT_EQ(words[2 * i + 1], my_words[2 * i + 1]) << i;
        differ_from_nearest += bits(unit[i]) != bits(std::fmin(1.0, std::fmax(-1.0, in[i] * kFactor)));
    }
    EXPECT_GT(differ_from_nearest, 0u);  // the mode did change some products
}

// A pass begun and finished later: every segment's last sample (unit, word,
// padding) is there as soon as it begins; after finish() everything equals
// convert's result, bad samples found as convert finds them.
TEST(Convert, PassBegunThenFinished) {
    const std::size_t sizes[] = {3, kParallelSamples + 5, 70001, 1};
    for (int with_bad = 0; with_bad < 2; ++with_bad) {
        std::vector<std::vector<double>> inputs;
        std::size_t total = 0, bytes = 0;
        for (std::size_t n : sizes) {
            inputs.push_back(random_samples(n, static_cast<unsigned>(n + 1)));
            total += n;
            bytes += padded(n);
        }
        if (with_bad) {
            inputs[1][100] = kNaN;
            inputs[1].back() = kInf;  // the last sample too: the first one wins
            inputs[2].back() = -kInf;
        }
        std::vector<double> units(total), ref_units(total);
        std::vector<std::uint8_t> image(bytes), ref_image(bytes);
        std::vector<Segment> segs, ref;
        std::size_t at = 0, byte = 0;
        for (std::size_t k = 0; k < inputs.size(); ++k) {
            Segment s;
            s.in = inputs[k].data();
            s.n = sizes[k];
            s.padded = padded(sizes[k]);
            Segment r = s;
            s.unit = units.data() + at;
            s.words = image.data() + byte;
            r.unit = ref_units.data() + at;
            r.words = ref_image.data() + byte;
            segs.push_back(s);
            ref.push_back(r);
            at += s.n;
            byte += s.padded;
        }
        convert(ref.data(), ref.size(), kFactor);
        {
            Pass pass(segs.data(), segs.size(), kFactor);
            for (std::size_t k = 0; k < segs.size(); ++k) {  // before the finish
                const std::size_t last = segs[k].n - 1;
                EXPECT_EQ(bits(segs[k].unit[last]), bits(ref[k].unit[last])) << k;
                for (std::size_t b = 2 * last; b < segs[k].padded; ++b)
                    ASSERT_EQ(segs[k].words[b], ref[k].words[b]) << k << " byte " << b;
            }
            pass.finish();
        }
        for (std::size_t k = 0; k < segs.size(); ++k) EXPECT_EQ(segs[k].bad, ref[k].bad) << k;
        if (with_bad) {
            EXPECT_EQ(segs[1].bad, 100u);
            EXPECT_EQ(segs[2].bad, sizes[2] - 1);
            continue;
        }
        EXPECT_EQ(image, ref_image);
        for (std::size_t i = 0; i < total; ++i) ASSERT_EQ(bits(units[i]), bits(ref_units[i])) << i;
    }
}
