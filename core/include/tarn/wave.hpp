// Waveform sample rendering: unit-range samples to signed 16-bit SRAM words.
//
// One pass over the unit samples: value i is unit[i % len] * amplitude + offset,
// limited to [-32768, 32767], truncated toward zero, optionally shifted right
// by two bits (the RFSoC sample form), optionally with a marker bit merged
// into bit 0. Plain double arithmetic without contraction, so the results
// match the same steps done with NumPy on float64 arrays bit for bit.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarn::wave {

struct Curve {
    const double* unit = nullptr;  // one period of unit samples
    std::size_t len = 0;           // elements of `unit`
    std::size_t count = 0;         // samples to produce (repeats `unit` as needed)
    double amplitude = 32767.0;
    double offset = 0.0;
    bool rfsoc = false;            // shift every word right by 2 bits (sign kept)
    const std::int64_t* marker = nullptr;  // bit-0 overlay; null: no overlay
    std::size_t marker_len = 0;    // marker entries; words beyond get marker 0
};

// Sentinel returned by the renderers when every sample was finite.
inline constexpr std::size_t kAllFinite = static_cast<std::size_t>(-1);

// Render `c.count` words into `out` in host order. Returns the index of the
// first NaN sample (output then incomplete) or kAllFinite.
std::size_t render_words(const Curve& c, std::int16_t* out);

// The same, written as little-endian bytes (2 * c.count bytes).
std::size_t render_le(const Curve& c, std::uint8_t* out);

// Merge a marker array into bit 0 of `n` little-endian words in place:
// word = (word & 0xFFFE) | marker[i] (low 16 bits), marker 0 past its end.
void overlay_marker_le(std::uint8_t* words, std::size_t n, const std::int64_t* marker,
                       std::size_t marker_len);

// Write `n` host-order words as little-endian bytes.
void store_le(const std::int16_t* words, std::size_t n, std::uint8_t* out);

// Repeat the last little-endian word of `bytes[0, used)` until `total` bytes
// are filled (used and total even, used >= 2). Used to pad a segment to whole
// SRAM addresses.
void repeat_last_word(std::uint8_t* bytes, std::size_t used, std::size_t total);

// Marker block of an SRAM image: set bit 0 of the eight little-endian words
// of the 16-byte block number `block` to `marker` (0 or 1). Blocks past the
// end of the image change nothing; a block cut by the end marks the words
// it holds (none when it ends inside a word).
void mark_block(std::uint8_t* image, std::size_t size, std::size_t block, int marker);

}  // namespace tarn::wave
