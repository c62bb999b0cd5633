#include "tarn/mixtable.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <limits>

namespace tarn::adc::mix {

// The count is the floor of window_len / step, for example 1.0 / 0.3 gives 3; 0/0 gives the NaN
// case and a nonzero window over a zero step gives the infinite case; n is written only on ok.
EntryCount entry_count(double window_len, double step, long long& n) {
    const double q = window_len / step;
    if (std::isnan(q)) return EntryCount::not_finite_nan;
    if (std::isinf(q)) return EntryCount::not_finite_inf;
    const double f = std::floor(q);
    // Floors outside the range of long long would make the cast undefined, so they are reported
    // instead; negative counts pass through.
    if (f >= 9.2233720368547758e18 || f < -9.2233720368547758e18) return EntryCount::too_large;
    n = static_cast<long long>(f);
    return EntryCount::ok;
}

bool compute_table(double freq, double phase, double step, std::size_t n, std::int64_t* i, std::int64_t* q) {
    // The unscaled values are kept in the outputs' own storage (same size as
    // doubles) until the peak is known.
    static_assert(sizeof(double) == sizeof(std::int64_t));
    const double omega = 2.0 * M_PI * freq;
    double peak = -std::numeric_limits<double>::infinity();
    for (std::size_t k = 0; k < n; ++k) {
        // Phase of sample k: omega * k * step plus the starting phase.
        const double x = omega * static_cast<double>(k) * step + phase;
        // exp(-0.0 - j*x) == (cos x, -sin x) from the same libm NumPy's exp uses
        const std::complex<double> w = std::exp(std::complex<double>(-0.0, -x));
        const double re = w.real(), im = w.imag();
        if (!std::isfinite(re) || !std::isfinite(im)) return false;
        const double mag = std::hypot(re, im);
        if (mag > peak) peak = mag;
        // The raw doubles are parked bit for bit in the output arrays until the second pass scales
        // them.
        std::memcpy(&i[k], &re, sizeof re);
        std::memcpy(&q[k], &im, sizeof im);
    }
    // Also fails when n is 0, since the peak then stays at minus infinity.
    if (!(peak > 0.0)) return false;
    for (std::size_t k = 0; k < n; ++k) {
        double re, im;
        std::memcpy(&re, &i[k], sizeof re);
        std::memcpy(&im, &q[k], sizeof im);
        // |value| <= 127 (1 ulp above at most): the conversion is defined
        i[k] = static_cast<std::int64_t>(std::trunc(re / peak * SCALE));
        q[k] = static_cast<std::int64_t>(std::trunc(im / peak * SCALE));
    }
    return true;
}

void append_point_packets(std::vector<std::uint8_t>& out, unsigned channel, unsigned f, const std::uint8_t* image,
                          std::size_t image_len) {
    const std::size_t base = out.size();
    // The resize zero-fills, so bytes past the end of the image stay zero in every packet.
    out.resize(base + std::size_t(PIECES) * PACKET_LEN, 0);
    for (unsigned p = 0; p < static_cast<unsigned>(PIECES); ++p) {
        std::uint8_t* pkt = out.data() + base + std::size_t(p) * PACKET_LEN;
        const std::uint16_t number = packet_number(channel, f, p);
        // The packet number goes high byte first, so 0x0102 is stored as 01 02.
        pkt[0] = static_cast<std::uint8_t>(number >> 8);
        pkt[1] = static_cast<std::uint8_t>(number & 0xFF);
        const std::size_t from = std::size_t(p) * CHUNK;
        // Pieces wholly past the image keep an all-zero payload; a final partial piece copies only
        // the remainder, e.g. image_len = CHUNK + 10 copies 10 bytes into piece 1.
        if (from < image_len) {
            const std::size_t len = std::min<std::size_t>(CHUNK, image_len - from);
            std::memcpy(pkt + 2, image + from, len);
        }
    }
}

}  // namespace tarn::adc::mix
