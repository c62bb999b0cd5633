// Demodulation coefficient tables (mix tables) of the ADC boards: the table
// of one frequency over a window, and the coefficient packets that carry one
// channel's tables to the board. Plain C++.
//
// Table: w_k = exp(-j * x_k), x_k = ((2*pi*f) * k) * step + phase, evaluated
// in exactly this order; every w_k divided by the largest |w_k| (hypot), times
// 127 and truncated toward zero. The exponential and the magnitude come from
// the platform's libm (cexp, hypot), so the result matches NumPy's
// exp(-1j * x) and hypot(re, im) bit for bit.
//
// Packets: 1026 bytes, big-endian packet number (channel << 13) + (f << 5) + p
// in bytes 0-1, then image bytes 1024*p .. 1024*p + 1023 of frequency point f
// (zero past the image's end); 24 packets per frequency point.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tarn::adc::mix {

constexpr int SCALE = 127;
constexpr int PACKET_LEN = 1026;
constexpr int CHUNK = 1024;
constexpr int PIECES = 24;
constexpr int POINT_SHIFT = 5;
constexpr int CHANNEL_SHIFT = 13;
constexpr int MAX_POINTS = 20;                        // frequency points 0..19
constexpr std::size_t MAX_IMAGE = std::size_t(PIECES) * CHUNK;  // 24576 bytes
constexpr std::size_t MAX_PAIRS = MAX_IMAGE / 2;      // 12288

enum class EntryCount { ok, not_finite_inf, not_finite_nan, too_large };

// N = floor(window_len / step), as Python's int(floor(q)). `n` may come out
// zero or negative (the caller refuses both).
EntryCount entry_count(double window_len, double step, long long& n);

// The table of one frequency into i[0..n) and q[0..n). Returns false (the
// outputs undefined) when a value is not finite (frequency or phase NaN or
// infinite), or when every magnitude is zero. n must be > 0.
bool compute_table(double freq, double phase, double step, std::size_t n, std::int64_t* i, std::int64_t* q);

// Packet number of piece p of frequency point f on channel part `channel`
// (0 on generations that ignore the channel).
constexpr std::uint16_t packet_number(unsigned channel, unsigned f, unsigned p) {
    return static_cast<std::uint16_t>((channel << CHANNEL_SHIFT) + (f << POINT_SHIFT) + p);
}

// The 24 packets of one frequency point, appended to `out` (24 * 1026 bytes).
// Image bytes past MAX_IMAGE are not sent.
void append_point_packets(std::vector<std::uint8_t>& out, unsigned channel, unsigned f, const std::uint8_t* image,
                          std::size_t image_len);

}  // namespace tarn::adc::mix
