#include <tarn/wave.hpp>

#include <algorithm>
#include <bit>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

// GCC vectorises the two short loops marked so only at -O3; clang does at -O2
// and knows no per-function optimisation level.
#if defined(__GNUC__) && !defined(__clang__)
#define TARN_VECTORIZE [[gnu::optimize("O3", "tree-vectorize")]]
#else
#define TARN_VECTORIZE
#endif

namespace tarn::wave {

namespace {

// v = u * amplitude + offset (not NaN), limited, truncated, optionally shifted.
inline std::int16_t to_word(double v, bool rfsoc) {
    v = v < -32768.0 ? -32768.0 : v;
    v = v > 32767.0 ? 32767.0 : v;
    std::int16_t s = static_cast<std::int16_t>(static_cast<int>(v));  // toward zero
    if (rfsoc) s = static_cast<std::int16_t>(s >> 2);  // arithmetic shift
    return s;
}

inline std::int16_t with_marker(std::int16_t s, std::int64_t m) {
    auto w = static_cast<std::uint16_t>((static_cast<std::uint16_t>(s) & 0xFFFEu) |
                                        (static_cast<std::uint64_t>(m) & 0xFFFFu));
    return static_cast<std::int16_t>(w);
}

inline void put_word(std::uint8_t* p, std::int16_t s) {
    auto w = static_cast<std::uint16_t>(s);
    p[0] = static_cast<std::uint8_t>(w & 0xFF);
    p[1] = static_cast<std::uint8_t>(w >> 8);
}

// The hot loop: d[k] = word(u[k] * a + o) for one run of unit samples; true
// when a value was NaN. The vector forms do the same IEEE double multiply and
// add (never fused), clamp with max/min (exact for non-NaN values), truncate
// toward zero and pack; packing saturates nothing because the values are
// already limited.
template <bool Rfsoc>
bool kernel_scalar(const double* u, std::size_t n, double a, double o, std::int16_t* d) {
    bool nan = false;
    for (std::size_t k = 0; k < n; ++k) {
        double v = u[k] * a + o;
        nan |= (v != v);
        v = v > -32768.0 ? v : -32768.0;  // NaN becomes -32768 here; reported
        v = v < 32767.0 ? v : 32767.0;
        int s = static_cast<int>(v);
        if constexpr (Rfsoc) s >>= 2;
        d[k] = static_cast<std::int16_t>(s);
    }
    return nan;
}

#if defined(__x86_64__)
template <bool Rfsoc>
bool kernel_sse2(const double* u, std::size_t n, double a, double o, std::int16_t* d) {
    __m128d nan = _mm_setzero_pd();
    const __m128d va = _mm_set1_pd(a), vo = _mm_set1_pd(o);
    const __m128d lo = _mm_set1_pd(-32768.0), hi = _mm_set1_pd(32767.0);
    std::size_t k = 0;
    for (; k + 8 <= n; k += 8) {
        __m128i r[4];
        for (int q = 0; q < 4; ++q) {
            __m128d v = _mm_loadu_pd(u + k + 2 * q);
            v = _mm_add_pd(_mm_mul_pd(v, va), vo);
            nan = _mm_or_pd(nan, _mm_cmpunord_pd(v, v));
            v = _mm_min_pd(_mm_max_pd(v, lo), hi);  // max gives lo for NaN
            r[q] = _mm_cvttpd_epi32(v);
        }
        __m128i w = _mm_packs_epi32(_mm_unpacklo_epi64(r[0], r[1]), _mm_unpacklo_epi64(r[2], r[3]));
        if constexpr (Rfsoc) w = _mm_srai_epi16(w, 2);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d + k), w);
    }
    bool tail = kernel_scalar<Rfsoc>(u + k, n - k, a, o, d + k);
    return tail || _mm_movemask_pd(nan) != 0;
}

template <bool Rfsoc>
[[gnu::target("avx2")]] bool kernel_avx2(const double* u, std::size_t n, double a, double o,
                                         std::int16_t* d) {
    __m256d nan = _mm256_setzero_pd();
    const __m256d va = _mm256_set1_pd(a), vo = _mm256_set1_pd(o);
    const __m256d lo = _mm256_set1_pd(-32768.0), hi = _mm256_set1_pd(32767.0);
    std::size_t k = 0;
    for (; k + 16 <= n; k += 16) {
        __m128i r[4];
        for (int q = 0; q < 4; ++q) {
            __m256d v = _mm256_loadu_pd(u + k + 4 * q);
            v = _mm256_add_pd(_mm256_mul_pd(v, va), vo);
            nan = _mm256_or_pd(nan, _mm256_cmp_pd(v, v, _CMP_UNORD_Q));
            v = _mm256_min_pd(_mm256_max_pd(v, lo), hi);  // max gives lo for NaN
            r[q] = _mm256_cvttpd_epi32(v);
        }
        __m128i w0 = _mm_packs_epi32(r[0], r[1]);
        __m128i w1 = _mm_packs_epi32(r[2], r[3]);
        if constexpr (Rfsoc) {
            w0 = _mm_srai_epi16(w0, 2);
            w1 = _mm_srai_epi16(w1, 2);
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d + k), w0);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d + k + 8), w1);
    }
    bool tail = kernel_scalar<Rfsoc>(u + k, n - k, a, o, d + k);
    return tail || _mm256_movemask_pd(nan) != 0;
}

const bool kHaveAvx2 = __builtin_cpu_supports("avx2");
#endif

// Returns true when some value was NaN (its word is then meaningless).
template <bool Rfsoc>
bool kernel(const double* u, std::size_t n, double a, double o, std::int16_t* d) {
#if defined(__x86_64__)
    if (kHaveAvx2) return kernel_avx2<Rfsoc>(u, n, a, o, d);
    return kernel_sse2<Rfsoc>(u, n, a, o, d);
#else
    return kernel_scalar<Rfsoc>(u, n, a, o, d);
#endif
}

// Marker bit over a run of words already rendered (in cache).
TARN_VECTORIZE void merge_marker(const std::int64_t* __restrict m,
                                                            std::size_t n,
                                                            std::int16_t* __restrict d) {
    for (std::size_t k = 0; k < n; ++k)
        d[k] = static_cast<std::int16_t>((d[k] & 0xFFFE) | static_cast<int>(m[k] & 0xFFFF));
}

void clear_marker(std::size_t n, std::int16_t* d) {
    for (std::size_t k = 0; k < n; ++k) d[k] = static_cast<std::int16_t>(d[k] & 0xFFFE);
}

// Index of the first unit sample (among the first `n`) whose scaled value is
// NaN, or kAllFinite. Every output sample is the scaled value of one of them.
TARN_VECTORIZE std::size_t scan_nan(const double* __restrict u,
                                                               std::size_t n, double a, double o) {
    bool any = false;
    for (std::size_t k = 0; k < n; ++k) {
        double v = u[k] * a + o;
        any |= (v != v);
    }
    if (!any) return kAllFinite;
    for (std::size_t k = 0; k < n; ++k) {
        double v = u[k] * a + o;
        if (v != v) return k;
    }
    return kAllFinite;
}

}  // namespace

std::size_t render_words(const Curve& c, std::int16_t* out) {
    if (c.count == 0) return kAllFinite;
    if (c.len == 0) return 0;  // callers never ask for samples of an empty period
    // walk the output in runs of at most one period and at most one block,
    // so the marker merge works on words still in cache; the marker covers
    // the output from its first sample and is 0 past its end
    constexpr std::size_t kBlock = 4096;
    const std::size_t marked = c.marker ? std::min(c.marker_len, c.count) : 0;
    std::size_t i = 0;
    while (i < c.count) {
        std::size_t j = i % c.len;
        std::size_t run = std::min({c.len - j, c.count - i, kBlock});
        bool nan = c.rfsoc ? kernel<true>(c.unit + j, run, c.amplitude, c.offset, out + i)
                           : kernel<false>(c.unit + j, run, c.amplitude, c.offset, out + i);
        if (nan) {
            std::size_t at = scan_nan(c.unit, std::min(c.len, c.count), c.amplitude, c.offset);
            return at == kAllFinite ? 0 : at;
        }
        if (c.marker) {
            std::size_t with = i < marked ? std::min(run, marked - i) : 0;
            if (with) merge_marker(c.marker + i, with, out + i);
            if (with < run) clear_marker(run - with, out + i + with);
        }
        i += run;
    }
    return kAllFinite;
}

std::size_t render_le(const Curve& c, std::uint8_t* out) {
    if constexpr (std::endian::native == std::endian::little) {
        // the words land in place
        if (reinterpret_cast<std::uintptr_t>(out) % alignof(std::int16_t) == 0)
            return render_words(c, reinterpret_cast<std::int16_t*>(out));
    }
    if (c.count == 0) return kAllFinite;
    if (c.len == 0 || c.amplitude != c.amplitude || c.offset != c.offset) return 0;
    // portable path: render in blocks, then store little-endian
    constexpr std::size_t kBlock = 4096;
    std::int16_t tmp[kBlock];
    for (std::size_t from = 0; from < c.count; from += kBlock) {
        std::size_t n = std::min(kBlock, c.count - from);
        std::size_t j = c.len ? from % c.len : 0;
        for (std::size_t k = 0; k < n; ++k) {
            double u = c.unit[(j + k) % c.len];
            double v = u * c.amplitude + c.offset;
            if (v != v) return from + k;
            std::int16_t s = to_word(v, c.rfsoc);
            if (c.marker) s = with_marker(s, from + k < c.marker_len ? c.marker[from + k] : 0);
            tmp[k] = s;
        }
        store_le(tmp, n, out + 2 * from);
    }
    return kAllFinite;
}

void overlay_marker_le(std::uint8_t* words, std::size_t n, const std::int64_t* marker,
                       std::size_t marker_len) {
    for (std::size_t i = 0; i < n; ++i) {
        std::int64_t m = i < marker_len ? marker[i] : 0;
        std::uint8_t* p = words + 2 * i;
        auto w = static_cast<std::int16_t>(p[0] | (p[1] << 8));
        put_word(p, with_marker(w, m));
    }
}

void store_le(const std::int16_t* words, std::size_t n, std::uint8_t* out) {
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(out, words, 2 * n);
    } else {
        for (std::size_t i = 0; i < n; ++i) put_word(out + 2 * i, words[i]);
    }
}

void repeat_last_word(std::uint8_t* bytes, std::size_t used, std::size_t total) {
    if (used < 2) return;
    const std::uint8_t lo = bytes[used - 2], hi = bytes[used - 1];
    for (std::size_t i = used; i + 1 < total; i += 2) {
        bytes[i] = lo;
        bytes[i + 1] = hi;
    }
}

void mark_block(std::uint8_t* image, std::size_t size, std::size_t block, int marker) {
    if (block >= size / 16 + 1) return;
    std::size_t at = block * 16;
    if (at >= size) return;
    std::size_t avail = std::min<std::size_t>(16, size - at);
    if (avail % 2) return;  // a cut block of half a word cannot be read as words
    std::size_t words = avail / 2;
    for (std::size_t k = 0; k < words; ++k) {
        std::uint8_t* p = image + at + 2 * k;
        p[0] = static_cast<std::uint8_t>((p[0] & 0xFE) | (marker & 1));
    }
}

}  // namespace tarn::wave
