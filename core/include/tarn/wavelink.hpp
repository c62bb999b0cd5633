// AWG driver arithmetic: output parameter codes and the zero-run scan that
// compresses a waveform into wave segments and counted idle instructions.
//
// Parameter codes truncate toward zero (as converting a double to an integer
// does) and clamp: amplitude 0..32768 (32768 = full scale), offset
// -32768..32767. The callers check for NaN and infinity first.
//
// The scan: with P the shortest zero run worth an idle (samples) and S the
// scan step chosen from the waveform length, a window of P samples is tested
// every S samples from the start of the current segment; an all-zero window
// starts a zero run that is extended in steps of S while the window from its
// start to the step's end + P (cut at n) stays all zero. Each extension only
// reads the samples added since the previous one, and a window test stops at
// its first nonzero sample.
#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <vector>

namespace tarn::wavelink {

// ------------------------------------------------------------ parameter codes

inline constexpr long long kAmplitudeFull = 32768;
inline constexpr long long kOffsetMax = 32767;
inline constexpr long long kOffsetMin = -32768;

// trunc(value * 32768.0) clamped to 0..32768; `value` is finite.
long long amplitude_code(double value);
// trunc(value * 32768.0) clamped to -32768..32767; `value` is finite.
long long offset_code(double value);
// Clamp to 0..2*max_v, then trunc((32768 * a) / (2 * max_v)) as a double
// (the caller turns it into an integer, checking NaN/infinity).
double amplitude_vpp_scaled(double value, double max_v);
// Clamp to -max_v..max_v, then (32768 * o) / max_v - 0.5 as a double.
double offset_v_scaled(double value, double max_v);

// ----------------------------------------------------------------- zero runs

struct Piece {
    int flag;                 // 1 wave segment, 0 zero run
    std::int64_t start, end;  // sample positions, end exclusive (a final zero run may end past n)
};

// Scan step for a waveform of n samples: 800 up to 400,000 samples, 4000 up
// to 1,000,000, 8000 above.
std::int64_t scan_step(std::int64_t n);

// Idle count of a zero run of `length` samples at `per_cycle` samples per
// clock cycle: (length - 1) floor-divided by per_cycle.
std::int64_t idle_count(std::int64_t length, std::int64_t per_cycle);

// Index of the first nonzero sample in [begin, end), or `end`, for samples
// stored as `per` machine words each (a complex sample is two). A sample is
// nonzero when any of its words has a bit outside `mask`'s complement set:
// for IEEE floats the mask leaves out the sign bit, so -0.0 is zero and NaN
// is not; for integers the mask is all bits. Words are OR-ed block by block
// (blocks growing from 16 to 2048 samples, so a window that starts with a
// nonzero sample is decided at once) and only a block with a bit set is
// searched sample by sample.
template <class W>
struct WordSamples {
    const unsigned char* bytes;  // the samples, contiguous (read through memcpy: any element type)
    int per;
    W mask;

    static W load(const unsigned char* p, std::int64_t w) {
        W v;
        __builtin_memcpy(&v, p + w * static_cast<std::int64_t>(sizeof(W)), sizeof(W));
        return v;
    }
    bool nonzero_at(std::int64_t k) const {
        W acc = 0;
        for (int q = 0; q < per; ++q) acc |= load(bytes, k * per + q);
        return (acc & mask) != 0;
    }
    static W or_words(const unsigned char* p, std::int64_t count) {
        W a0 = 0, a1 = 0, a2 = 0, a3 = 0;
        std::int64_t w = 0;
        for (; w + 4 <= count; w += 4) {
            a0 |= load(p, w);
            a1 |= load(p, w + 1);
            a2 |= load(p, w + 2);
            a3 |= load(p, w + 3);
        }
        for (; w < count; ++w) a0 |= load(p, w);
        return a0 | a1 | a2 | a3;
    }
    std::int64_t first_nonzero(std::int64_t begin, std::int64_t end) const {
        std::int64_t k = begin, block = 16;
        while (k < end) {
            const std::int64_t stop = end - k < block ? end : k + block;
            if ((or_words(bytes + k * per * static_cast<std::int64_t>(sizeof(W)), (stop - k) * per) & mask) != 0) {
                for (std::int64_t j = k; j < stop; ++j)
                    if (nonzero_at(j)) return j;
            }
            k = stop;
            if (block < 2048) block *= 2;
        }
        return end;
    }
};

// The same for samples read one by one through a stride (element k at
// base + k * stride bytes).
template <class T>
struct StridedSamples {
    const unsigned char* base;
    std::ptrdiff_t stride;
    static bool nonzero(const T& v) {
        if constexpr (std::is_same_v<T, std::complex<float>> || std::is_same_v<T, std::complex<double>>)
            return v.real() != 0 || v.imag() != 0;  // NaN parts compare unequal: nonzero
        else
            return v != T(0);  // -0.0 is zero, NaN is not
    }
    std::int64_t first_nonzero(std::int64_t begin, std::int64_t end) const {
        for (std::int64_t k = begin; k < end; ++k) {
            T v;
            __builtin_memcpy(&v, base + k * stride, sizeof(T));
            if (nonzero(v)) return k;
        }
        return end;
    }
};

// The split list of a waveform of n samples (see the file comment); P >= 1.
// `samples.first_nonzero(begin, end)` gives the first nonzero position in
// [begin, end) or `end`.
template <class Samples>
std::vector<Piece> split_zero_runs(const Samples& samples, std::int64_t n, std::int64_t P) {
    std::vector<Piece> out;
    if (n <= P) {
        out.push_back({1, 0, n});
        return out;
    }
    const std::int64_t S = scan_step(n);
    std::int64_t start = 0, i = 0;
    while (i < n - P) {
        if (samples.first_nonzero(i, i + P) == i + P) {
            if (i > 0 && start != i) out.push_back({1, start, i});
            // [i, checked) is known to be zero
            std::int64_t checked = i + P;
            std::int64_t j = i + S;
            while (j < n) {
                const std::int64_t to = j + P < n ? j + P : n;
                if (to > checked) {
                    if (samples.first_nonzero(checked, to) != to) break;
                    checked = to;
                }
                j += S;
            }
            const std::int64_t e = j - S + P;
            out.push_back({0, i, e});
            i = start = e;
        } else {
            i += S;
        }
    }
    if (start < n) out.push_back({1, start, n});
    return out;
}

}  // namespace tarn::wavelink
