// AWG driver arithmetic (see tarn/wavelink.hpp).
#include <tarn/wavelink.hpp>

#include <cmath>

namespace tarn::wavelink {

namespace {
// Truncates toward zero, then clamps in double so the conversion gets an in-range value.
long long clamp_trunc(double scaled, double lo, double hi) {
    double k = std::trunc(scaled);
    if (k > hi) k = hi;  // also keeps huge values away from the integer conversion
    if (k < lo) k = lo;
    return static_cast<long long>(k);
}
}  // namespace

// Scales by 32768 and limits to [0, kAmplitudeFull]; 0.25 gives 8192, and any negative value gives
// 0.
long long amplitude_code(double value) {
    return clamp_trunc(value * 32768.0, 0.0, static_cast<double>(kAmplitudeFull));
}

// Uses the same scaling into [kOffsetMin, kOffsetMax]; -0.1 gives -3276.8, truncated toward zero
// to -3276.
long long offset_code(double value) {
    return clamp_trunc(value * 32768.0, static_cast<double>(kOffsetMin), static_cast<double>(kOffsetMax));
}

double amplitude_vpp_scaled(double value, double max_v) {
    double a = value;
    if (a < 0)
        a = 0;
    else if (a > 2 * max_v)
        a = 2 * max_v;
    // The value is clamped to [0, 2*max_v] and mapped onto 0..32768; with max_v 1, a value of 1
    // gives 16384.
    return (32768 * a) / (2 * max_v);
}

double offset_v_scaled(double value, double max_v) {
    double o = value;
    if (o < -max_v)
        o = -max_v;
    else if (o > max_v)
        o = max_v;
    // The value is clamped to ±max_v, scaled to ±32768 and lowered by 0.5; with max_v 2, a value
    // of 1 gives 16383.5.
    return (32768 * o) / max_v - 0.5;
}

std::int64_t scan_step(std::int64_t n) {
    if (n <= 400000) return 800;
    if (n <= 1000000) return 4000;
    return 8000;
}

std::int64_t idle_count(std::int64_t length, std::int64_t per_cycle) {
    const std::int64_t x = length - 1;
    std::int64_t q = x / per_cycle;
    // C++ division truncates, so the quotient drops by one when the remainder is nonzero and the
    // signs differ. Length 0 with per_cycle 4 gives -1, and length 9 gives 2.
    if ((x % per_cycle != 0) && ((x < 0) != (per_cycle < 0))) --q;  // floor, as Python's //
    return q;
}

}  // namespace tarn::wavelink
