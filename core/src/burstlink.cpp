// Four-channel AWG driver arithmetic (see tarn/burstlink.hpp).
#include <tarn/burstlink.hpp>

#include <cfloat>
#include <cmath>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tarn::burst {

namespace {
inline double clamp1(double v) { return v > 1.0 ? 1.0 : (v < -1.0 ? -1.0 : v); }
}  // namespace

std::size_t scale_clip(const double* in, std::size_t n, double factor, double* out) {
    // Every product is written and the inputs' finiteness is OR-ed up; only
    // when that finds a bad value is it searched for. min/max give exactly
    // the clamp of clamp1 for every value that is not NaN (none is: the
    // inputs are finite, or the call reports them).
    std::size_t i = 0;
    bool bad = false;
#if defined(__SSE2__)
    const __m128d f = _mm_set1_pd(factor), hi = _mm_set1_pd(1.0), lo = _mm_set1_pd(-1.0);
    const __m128d largest = _mm_set1_pd(DBL_MAX);
    const __m128d magnitude = _mm_castsi128_pd(_mm_set1_epi64x(0x7fffffffffffffffLL));
    __m128d acc = _mm_setzero_pd();
    for (; i + 4 <= n; i += 4) {
        const __m128d v0 = _mm_loadu_pd(in + i), v1 = _mm_loadu_pd(in + i + 2);
        acc = _mm_or_pd(acc, _mm_cmpnle_pd(_mm_and_pd(v0, magnitude), largest));  // NaN or infinite
        acc = _mm_or_pd(acc, _mm_cmpnle_pd(_mm_and_pd(v1, magnitude), largest));
        _mm_storeu_pd(out + i, _mm_min_pd(_mm_max_pd(_mm_mul_pd(v0, f), lo), hi));
        _mm_storeu_pd(out + i + 2, _mm_min_pd(_mm_max_pd(_mm_mul_pd(v1, f), lo), hi));
    }
    bad = _mm_movemask_pd(acc) != 0;
#endif
    for (; i < n; ++i) {
        const double v = in[i];
        bad |= !(std::fabs(v) <= DBL_MAX);
        out[i] = clamp1(v * factor);
    }
    if (!bad) return npos;
    for (std::size_t k = 0; k < n; ++k)
        if (!std::isfinite(in[k])) return k;
    return npos;
}

void scale_clip_spans(ScaleSpan* spans, std::size_t count, double factor) noexcept {
    for (std::size_t i = 0; i < count; ++i) spans[i].bad = scale_clip(spans[i].in, spans[i].n, factor, spans[i].out);
}

long long offset_code(double t) {
    return static_cast<long long>(std::trunc(clamp1(t) * kFullScale));
}

std::vector<std::int64_t> idle_counts(std::int64_t cycles) {
    std::vector<std::int64_t> out;
    if (cycles <= 0) return out;
    out.assign(static_cast<std::size_t>(cycles / kIdleMax), kIdleMax);
    if (cycles % kIdleMax) out.push_back(cycles % kIdleMax);
    return out;
}

}  // namespace tarn::burst
