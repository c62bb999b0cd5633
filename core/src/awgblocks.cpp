// Number conversions of the AWG parameter blocks and the pulse-width reply decoder.
#include "tarn/awgblocks.hpp"

#include <cmath>
#include <stdexcept>

#include "tarn/bytes.hpp"

namespace tarn::awg {

namespace {
// Sorts an input into NaN, infinite or finite. Non-finite inputs carry value 0. A finite input
// passes through unrounded, so truncate and round_even round only when the status is ok.
IntResult classify(double x) {
    if (std::isnan(x)) return {Conv::nan, 0};
    if (std::isinf(x)) return {Conv::inf, 0};
    return {Conv::ok, x};
}
}  // namespace

IntResult truncate(double x) {
    IntResult r = classify(x);
    // Rounds toward zero: 2.7 gives 2 and -2.7 gives -2.
    if (r.status == Conv::ok) r.value = std::trunc(x);
    return r;
}

IntResult round_even(double x) {
    IntResult r = classify(x);
    if (r.status == Conv::ok) r.value = std::nearbyint(x);  // default mode: half to even
    return r;
}

// Truncates, but steps up to the next integer when the quotient lies within a relative 1e-9 below
// it. For example, 2.9999999999 truncates to 2, up is 3, and 3 - 2.9999999999 = 1e-10 <= 3e-9, so
// the result is 3. Quotients below 1 and non-finite ones are only truncated.
IntResult clkout_divider(double quotient) {
    IntResult r = truncate(quotient);
    if (r.status != Conv::ok || quotient < 1) return r;
    const double up = r.value + 1;
    if (up - quotient <= 1e-9 * up) r.value = up;
    return r;
}

// Scales degrees to a fraction of kTurn and truncates toward zero. Negative degrees give negative
// words, and 360 gives exactly kTurn.
long long dds_param_phase_word(long long phase_deg) {
    return static_cast<long long>(std::trunc(static_cast<double>(phase_deg) / 360.0 * kTurn));
}

long long dds_table_phase_word(long long phase_deg) {
    const long long w = dds_param_phase_word(phase_deg);
    // Only exactly one full turn (360) wraps to 0. 720 still gives twice kTurn.
    return w == static_cast<long long>(kTurn) ? 0 : w;
}

IntResult rfsoc_freq_word(double quotient) { return truncate(quotient * kTurn); }

IntResult fir_tap_code(double x) { return round_even(x * kFirScale); }
IntResult iir_coe_code(double x) { return round_even(x * kIirScale); }

// Accepts only exactly kPulseReplyLen bytes. It emits 20 single-byte ODELAY rows, 20 four-byte
// DELAY rows in two runs, then 6 status rows. A span label's end is one past the last byte, so
// bytes 20..23 read "D(20-24)".
std::vector<PulseRow> decode_pulse_reply(const std::uint8_t* d, std::size_t n) {
    if (n != kPulseReplyLen) throw std::invalid_argument("pulse-width reply must be 113 bytes");
    std::vector<PulseRow> rows;
    rows.reserve(kPulseRows);
    auto one = [](std::size_t a) { return "D(" + std::to_string(a) + ")"; };
    auto span = [](std::size_t a, std::size_t b) {
        return "D(" + std::to_string(a) + "-" + std::to_string(b) + ")";
    };
    auto word = [d](std::size_t a) { return static_cast<std::uint32_t>(get_le(d + a, 4)); };

    for (std::size_t i = 0; i < 20; ++i) rows.push_back({one(i), "ODELAY" + std::to_string(i + 1), d[i]});
    for (std::size_t j = 0; j < 6; ++j) {
        // The six words DELAY1..DELAY6 fill bytes 20..43, just ahead of the status bytes at 44.
        const std::size_t a = 20 + 4 * j;
        rows.push_back({span(a, a + 4), "DELAY" + std::to_string(j + 1), word(a)});
    }
    for (std::size_t k = 0; k < 14; ++k) {
        // DELAY7..DELAY20 start at byte 57. The last one spans bytes 109..112, the final bytes of
        // the reply.
        const std::size_t a = 57 + 4 * k;
        rows.push_back({span(a, a + 4), "DELAY" + std::to_string(k + 7), word(a)});
    }
    // Status bytes; bytes 45, 47..50, 54 and 56 are not decoded.
    rows.push_back({span(44, 45), "START_UP", d[44]});
    rows.push_back({span(46, 47), "START_END", d[46]});
    rows.push_back({one(51), "BUILD", d[51]});
    rows.push_back({one(52), "SYNC_FAIL", d[52]});
    rows.push_back({span(53, 54), "FAIL_TIME", d[53]});
    rows.push_back({span(55, 56), "CNT_VALUE_OUT", d[55]});
    return rows;
}

}  // namespace tarn::awg
