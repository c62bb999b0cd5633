// Fixed-width integer <-> byte helpers shared by every packet and image builder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarn {

using Bytes = std::vector<std::uint8_t>;

// Write the low `width` bytes of `v`, least significant first.
inline void put_le(std::uint8_t* out, std::uint64_t v, std::size_t width) {
    for (std::size_t i = 0; i < width; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
// Write the low `width` bytes of `v`, most significant first.
inline void put_be(std::uint8_t* out, std::uint64_t v, std::size_t width) {
    for (std::size_t i = 0; i < width; ++i)
        out[i] = static_cast<std::uint8_t>(v >> (8 * (width - 1 - i)));
}
inline std::uint64_t get_le(const std::uint8_t* in, std::size_t width) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < width; ++i) v |= std::uint64_t(in[i]) << (8 * i);
    return v;
}
inline std::uint64_t get_be(const std::uint8_t* in, std::size_t width) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < width; ++i) v = (v << 8) | in[i];
    return v;
}

// Python's bytes.fromhex: pairs of hex digits, ASCII whitespace allowed
// between pairs. On failure returns false and sets `bad_pos` to the offending
// position (Python reports the same position in its message).
bool fromhex(std::string_view text, Bytes& out, std::size_t& bad_pos);

// Lower-case hexadecimal groups joined by `sep` ("00:1a:2b").
std::string hex_join(const std::uint8_t* data, std::size_t n, char sep);

}  // namespace tarn
