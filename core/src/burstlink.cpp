// Four-channel AWG driver arithmetic (see tarn/burstlink.hpp).
#include <tarn/burstlink.hpp>

#include <tarn/sram.hpp>
#include <tarn/wave.hpp>
#include <tarn/workpool.hpp>

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace tarn::burst {

namespace {
inline double clamp1(double v) { return v > 1.0 ? 1.0 : (v < -1.0 ? -1.0 : v); }

std::size_t first_bad(const double* in, std::size_t n) {
    for (std::size_t k = 0; k < n; ++k)
        if (!std::isfinite(in[k])) return k;
    return npos;
}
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
    return bad ? first_bad(in, n) : npos;
}

// ------------------------------------------------------------ one pass

namespace {

// Little-endian store of one word, for any alignment and byte order.
inline void put_word(std::uint8_t* p, int w) {
    const auto u = static_cast<std::uint16_t>(static_cast<std::int16_t>(w));
    p[0] = static_cast<std::uint8_t>(u & 0xFF);
    p[1] = static_cast<std::uint8_t>(u >> 8);
}

// The reference steps, one sample at a time; true when an input was bad.
template <bool Unit>
bool run_scalar(const double* in, std::size_t n, double f, double* unit, std::uint8_t* words) {
    bool bad = false;
    for (std::size_t k = 0; k < n; ++k) {
        const double x = in[k];
        bad |= !(std::fabs(x) <= DBL_MAX);
        const double u = clamp1(x * f);
        if constexpr (Unit) unit[k] = u;
        const double c = u * kFullScale;
        put_word(words + 2 * k, c == c ? static_cast<int>(c) : 0);  // toward zero; NaN only from a bad input
    }
    return bad;
}

#if defined(__x86_64__) || defined(__i386__)
// min/max clamp exactly as clamp1 does every value that is not NaN (a NaN
// comes only from a bad input, which is reported); the product by 32767 is
// within the int32 range, so the truncating conversion is exact, and the
// packing to int16 saturates nothing.
#if defined(__SSE2__)
template <bool Unit>
bool run_sse2(const double* in, std::size_t n, double f, double* unit, std::uint8_t* words) {
    const __m128d vf = _mm_set1_pd(f), lo = _mm_set1_pd(-1.0), hi = _mm_set1_pd(1.0);
    const __m128d full = _mm_set1_pd(kFullScale), largest = _mm_set1_pd(DBL_MAX);
    const __m128d magnitude = _mm_castsi128_pd(_mm_set1_epi64x(0x7fffffffffffffffLL));
    __m128d acc = _mm_setzero_pd();
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        __m128i r[4];
        for (int q = 0; q < 4; ++q) {
            const __m128d x = _mm_loadu_pd(in + i + 2 * q);
            acc = _mm_or_pd(acc, _mm_cmpnle_pd(_mm_and_pd(x, magnitude), largest));  // NaN or infinite
            const __m128d u = _mm_min_pd(_mm_max_pd(_mm_mul_pd(x, vf), lo), hi);
            if constexpr (Unit) _mm_storeu_pd(unit + i + 2 * q, u);
            r[q] = _mm_cvttpd_epi32(_mm_mul_pd(u, full));
        }
        const __m128i w = _mm_packs_epi32(_mm_unpacklo_epi64(r[0], r[1]), _mm_unpacklo_epi64(r[2], r[3]));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(words + 2 * i), w);
    }
    const bool tail = run_scalar<Unit>(in + i, n - i, f, Unit ? unit + i : nullptr, words + 2 * i);
    return tail || _mm_movemask_pd(acc) != 0;
}
#endif

template <bool Unit>
[[gnu::target("avx2")]] bool run_avx2(const double* in, std::size_t n, double f, double* unit,
                                      std::uint8_t* words) {
    // The unit image is not read again soon: with Unit, it is written with
    // streaming stores (no read of the lines first, no cache lines taken
    // from the inputs and words), from its first 32-byte boundary on.
    std::size_t i = 0;
    bool bad = false;
    if constexpr (Unit) {
        const auto at = reinterpret_cast<std::uintptr_t>(unit);
        if (at % sizeof(double)) return run_scalar<Unit>(in, n, f, unit, words);  // off its natural alignment
        i = std::min(n, (32 - at % 32) % 32 / sizeof(double));
        bad = run_scalar<Unit>(in, i, f, unit, words);
    }
    const __m256d vf = _mm256_set1_pd(f), lo = _mm256_set1_pd(-1.0), hi = _mm256_set1_pd(1.0);
    const __m256d full = _mm256_set1_pd(kFullScale), largest = _mm256_set1_pd(DBL_MAX);
    const __m256d magnitude = _mm256_castsi256_pd(_mm256_set1_epi64x(0x7fffffffffffffffLL));
    __m256d acc = _mm256_setzero_pd();
    for (; i + 16 <= n; i += 16) {
        __m128i r[4];
        for (int q = 0; q < 4; ++q) {
            const __m256d x = _mm256_loadu_pd(in + i + 4 * q);
            acc = _mm256_or_pd(acc, _mm256_cmp_pd(_mm256_and_pd(x, magnitude), largest, _CMP_NLE_UQ));
            const __m256d u = _mm256_min_pd(_mm256_max_pd(_mm256_mul_pd(x, vf), lo), hi);
            if constexpr (Unit) _mm256_stream_pd(unit + i + 4 * q, u);
            r[q] = _mm256_cvttpd_epi32(_mm256_mul_pd(u, full));
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(words + 2 * i), _mm_packs_epi32(r[0], r[1]));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(words + 2 * i + 16), _mm_packs_epi32(r[2], r[3]));
    }
    if constexpr (Unit) _mm_sfence();  // the streamed lines are visible before the part counts as done
    const bool tail = run_scalar<Unit>(in + i, n - i, f, Unit ? unit + i : nullptr, words + 2 * i);
    return bad || tail || _mm256_movemask_pd(acc) != 0;
}

Kernel best_kernel() {
    if constexpr (std::endian::native != std::endian::little) return Kernel::scalar;
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2")) return Kernel::avx2;
#if defined(__SSE2__)
    return Kernel::sse2;
#else
    return Kernel::scalar;
#endif
}
#else
Kernel best_kernel() { return Kernel::scalar; }
#endif

const Kernel kBest = best_kernel();

template <bool Unit>
bool run_with(Kernel k, const double* in, std::size_t n, double f, double* unit, std::uint8_t* words) {
#if defined(__x86_64__) || defined(__i386__)
    switch (k) {
    case Kernel::avx2: return run_avx2<Unit>(in, n, f, unit, words);
#if defined(__SSE2__)
    case Kernel::sse2: return run_sse2<Unit>(in, n, f, unit, words);
#endif
    default: break;
    }
#else
    (void)k;
#endif
    return run_scalar<Unit>(in, n, f, unit, words);
}

// Parts of a large job: about this many samples each (in + unit + words:
// 1.1 MB), small enough to balance the threads, large enough that taking one
// costs nothing.
constexpr std::size_t kPartSamples = 1 << 16;
// Threads a job uses: one per this many samples, up to the pool's width.
constexpr std::size_t kSamplesPerThread = 1 << 17;
// The passes are bound by memory: more threads than this do not pay.
constexpr unsigned kMaxThreads = 4;

struct Part {
    std::size_t segment, begin, end;
    std::size_t bad;
};

void pad(Segment& s) {
    if (s.n && s.padded > 2 * s.n) tarn::wave::repeat_last_word(s.words, 2 * s.n, s.padded);
}

void convert_serial(Segment* segments, std::size_t count, double factor) {
    for (std::size_t k = 0; k < count; ++k) {
        Segment& s = segments[k];
        s.bad = convert_run(s.in, s.n, factor, s.unit, s.words);
        pad(s);
    }
}

// The parts of a large job: runs of at most kPartSamples within each segment,
// up to `limit[k]` samples of segment k.
std::vector<Part> split(std::size_t count, const std::size_t* limit) {
    std::vector<Part> parts;
    for (std::size_t k = 0; k < count; ++k)
        for (std::size_t b = 0; b < limit[k]; b += kPartSamples)
            parts.push_back({k, b, std::min(limit[k], b + kPartSamples), npos});
    return parts;
}

void run_part(Part& p, const Segment* segments, double factor) {
    const Segment& s = segments[p.segment];
    const std::size_t bad = convert_run(s.in + p.begin, p.end - p.begin, factor, s.unit ? s.unit + p.begin : nullptr,
                                        s.words + 2 * p.begin);
    p.bad = bad == npos ? npos : p.begin + bad;
}

unsigned width_for(std::size_t total) {
    return static_cast<unsigned>(std::min<std::size_t>(
        {tarn::pool::max_width(), kMaxThreads, std::max<std::size_t>(2, total / kSamplesPerThread)}));
}

}  // namespace

struct Pass::State {
    Segment* segments;
    std::size_t count;
    double factor;
    std::vector<Part> parts;
    std::vector<std::size_t> last_bad;  // per segment: its last sample's answer
    std::function<void(std::size_t)> fn;
    std::optional<tarn::pool::Running> running;
    bool finished = false;
};

Pass::Pass(Segment* segments, std::size_t count, double factor) : state_(nullptr) {
    std::size_t total = 0;
    for (std::size_t k = 0; k < count; ++k) total += segments[k].n;
    const unsigned width = width_for(total);
    try {
        if (total >= kParallelSamples && width >= 2) {
            auto st = std::make_unique<State>();
            st->segments = segments;
            st->count = count;
            st->factor = factor;
            std::vector<std::size_t> limit(count);
            st->last_bad.assign(count, npos);
            for (std::size_t k = 0; k < count; ++k) {
                Segment& s = segments[k];
                if (!s.n) continue;
                limit[k] = s.n - 1;
                // the last sample here and now, then the padding behind it
                if (convert_run(s.in + s.n - 1, 1, factor, s.unit ? s.unit + s.n - 1 : nullptr,
                                s.words + 2 * (s.n - 1)) != npos)
                    st->last_bad[k] = s.n - 1;
                pad(s);
            }
            st->parts = split(count, limit.data());
            State* raw = st.get();
            st->fn = [raw](std::size_t i) { run_part(raw->parts[i], raw->segments, raw->factor); };
            st->running.emplace(tarn::pool::start(st->parts.size(), width, st->fn));
            state_ = st.release();
            return;
        }
    } catch (...) {  // no memory for the part list: all of it on this thread, now
    }
    convert_serial(segments, count, factor);
}

void Pass::finish() noexcept {
    if (!state_ || state_->finished) return;
    State& st = *state_;
    st.finished = true;
    try {
        if (st.running) st.running->join();
    } catch (...) {  // the parts do not throw
    }
    for (std::size_t k = 0; k < st.count; ++k) st.segments[k].bad = st.last_bad[k];
    for (const Part& p : st.parts) st.segments[p.segment].bad = std::min(st.segments[p.segment].bad, p.bad);
}

Pass::~Pass() {
    finish();
    delete state_;
}

std::size_t convert_run(const double* in, std::size_t n, double factor, double* unit, std::uint8_t* words,
                        Kernel kernel) {
    if (!kernel_available(kernel)) kernel = Kernel::scalar;
    const bool bad = unit ? run_with<true>(kernel, in, n, factor, unit, words)
                          : run_with<false>(kernel, in, n, factor, nullptr, words);
    return bad ? first_bad(in, n) : npos;
}

std::size_t convert_run(const double* in, std::size_t n, double factor, double* unit, std::uint8_t* words) {
    return convert_run(in, n, factor, unit, words, kBest);
}

bool kernel_available(Kernel k) {
    switch (k) {
    case Kernel::scalar: return true;
#if defined(__x86_64__) || defined(__i386__)
#if defined(__SSE2__)
    case Kernel::sse2: return std::endian::native == std::endian::little;
#endif
    case Kernel::avx2: return kBest == Kernel::avx2;
#endif
    default: return false;
    }
}

const char* kernel_name(Kernel k) {
    switch (k) {
    case Kernel::avx2: return "avx2";
    case Kernel::sse2: return "sse2";
    default: return "scalar";
    }
}

void convert(Segment* segments, std::size_t count, double factor) noexcept {
    std::size_t total = 0;
    for (std::size_t k = 0; k < count; ++k) total += segments[k].n;
    const unsigned width = width_for(total);
    if (total < kParallelSamples || width < 2) return convert_serial(segments, count, factor);
    try {
        std::vector<std::size_t> limit(count);
        for (std::size_t k = 0; k < count; ++k) limit[k] = segments[k].n;
        std::vector<Part> parts = split(count, limit.data());
        tarn::pool::run(parts.size(), width, [&](std::size_t i) { run_part(parts[i], segments, factor); });
        for (std::size_t k = 0; k < count; ++k) segments[k].bad = npos;
        for (const Part& p : parts) segments[p.segment].bad = std::min(segments[p.segment].bad, p.bad);
        for (std::size_t k = 0; k < count; ++k) pad(segments[k]);
    } catch (...) {  // no memory for the part list: one thread does it all
        convert_serial(segments, count, factor);
    }
}

ImagePlan plan_image(const std::vector<std::size_t>& samples, std::size_t words_per_address) {
    ImagePlan plan;
    for (const std::size_t n : samples) {
        plan.offsets.push_back(plan.size);
        plan.padded.push_back(tarn::sram::padded_size(2 * n, words_per_address));
        plan.size += plan.padded.back() + tarn::sram::padded_size(2 * (kBlankSamples - n % 32), words_per_address);
    }
    return plan;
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
