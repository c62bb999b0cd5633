// ADC command packets: conversions and the readback decoder (see adc_packets.hpp).
#include "tarn/adc_packets.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>

#include "tarn/bytes.hpp"

namespace tarn::adc {

namespace {

constexpr double kTwo63 = 9223372036854775808.0;
constexpr long long kTwo53 = 1LL << 53;

// int(x) / math.ceil(x) once x is whole: the status for values no long long holds.
Cycles whole(double x) {
    if (std::isnan(x)) return {CycleStatus::nan, 0};
    if (std::isinf(x)) return {CycleStatus::infinite, x > 0 ? 1 : -1};
    if (x >= kTwo63 || x < -kTwo63) return {CycleStatus::huge, x > 0 ? 1 : -1};
    return {CycleStatus::ok, static_cast<long long>(x)};
}

// a / b of two integers as Python's int true division gives it: the quotient
// rounded once to a double. Exact for operands up to 2**53 (every time a
// window field can hold); beyond that the 64-bit long double quotient is
// rounded to a double.
double int_quotient(long long a, long long b) {
    if (std::llabs(a) <= kTwo53 && std::llabs(b) <= kTwo53 && a != LLONG_MIN && b != LLONG_MIN)
        return static_cast<double>(a) / static_cast<double>(b);
    return static_cast<double>(static_cast<long double>(a) / static_cast<long double>(b));
}

bool is_zero(const Number& n) { return n.integer ? n.i == 0 : n.d == 0.0; }

}  // namespace

Cycles ceil_real(double q) {
    if (std::isnan(q) || std::isinf(q)) return whole(q);
    return whole(std::ceil(q));
}

Cycles ceil_cycles(Number t, Number period) {
    if (is_zero(period)) return {CycleStatus::zero_division, 0};
    const double q = (t.integer && period.integer) ? int_quotient(t.i, period.i)
                                                   : t.as_double() / period.as_double();
    return ceil_real(q);
}

Cycles quarter_cycles(Number t) {
    constexpr double four = static_cast<double>(regmap::OLD_CYCLE_NS);
    double x;
    if (t.integer) {
        const double q = static_cast<double>(t.i) / four;  // dividing by 4 is exact
        x = (t.i % regmap::OLD_CYCLE_NS == 0) ? q : q + 1.0;
    } else {
        // Python's float % 4 is zero exactly when fmod is; inf and nan never are.
        const bool multiple = std::isfinite(t.d) && std::fmod(t.d, four) == 0.0;
        x = multiple ? t.d / four : t.d / four + 1.0;
    }
    if (std::isnan(x) || std::isinf(x)) return whole(x);
    return whole(std::trunc(x));
}

bool parse_readback(const std::uint8_t* data, std::size_t n, Readback& out) {
    if (n < kReadbackMinLen) return false;
    const std::size_t ip = regmap::UDP_IP_READBACK;
    for (std::size_t k = 0; k < 4; ++k) out.udp_ip[k] = data[ip + 3 - k];
    for (std::size_t f = 0; f < kReadbackFields.size(); ++f) {
        const auto off = static_cast<std::size_t>(kReadbackFields[f].offset);
        const auto width = static_cast<std::size_t>(kReadbackFields[f].width);
        const std::size_t have = off >= n ? 0 : std::min(width, n - off);
        out.values[f] = static_cast<std::uint32_t>(get_le(data + (have ? off : 0), have));
    }
    return true;
}

Cycles avg_frame_count(double width_ns, double rate_gsps) {
    return ceil_real(width_ns * rate_gsps * board::FREQ_WIDTH / board::AVG_MODE_PKT_LENGTH);
}

Cycles raw_frame_count(double width_ns, double rate_gsps) {
    return ceil_real(board::ADC_N_CHANNELS * width_ns * rate_gsps * board::FREQ_WIDTH / board::RAW_MODE_PKT_LENGTH);
}

}  // namespace tarn::adc
