// Four-channel AWG driver arithmetic (see tarn/burstlink.hpp).
#include <tarn/burstlink.hpp>

#include <cfloat>
#include <cmath>

namespace tarn::burst {

namespace {
inline double clamp1(double v) { return v > 1.0 ? 1.0 : (v < -1.0 ? -1.0 : v); }
}  // namespace

std::size_t scale_clip(const double* in, std::size_t n, double factor, double* out) {
    // One pass that the compiler vectorises: every product is written and the
    // finiteness of the inputs is OR-ed up; only when that finds a bad value
    // is it searched for.
    unsigned bad = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double v = in[i];
        bad |= static_cast<unsigned>(!(std::fabs(v) <= DBL_MAX));
        out[i] = clamp1(v * factor);
    }
    if (!bad) return npos;
    for (std::size_t i = 0; i < n; ++i)
        if (!std::isfinite(in[i])) return i;
    return npos;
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
