// SRAM image assembly: segments laid out one after another in one buffer.
//
// Each segment starts at the first byte of an SRAM address: a segment whose
// sample count is not a whole number of addresses is padded to the next whole
// address by repeating its last sample word (the sequencer plays the whole
// last address). The image is then filled with zero bytes to a whole number
// of upload packets, and marker bits are set block by block.
#pragma once

#include <tarn/wave.hpp>

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace tarn::sram {

struct Segment {
    bool rendered = false;            // true: `curve` gives the words; false: `bytes`
    wave::Curve curve;                // words to render (rendered segments)
    const std::uint8_t* bytes = nullptr;  // ready little-endian words (other segments)
    std::size_t size = 0;             // content bytes (even)
    std::size_t padded = 0;           // bytes taken in the image (whole addresses)
};

// Bytes a segment of `size` content bytes takes at `words_per_address`
// samples per address: whole addresses, at least the content.
std::size_t padded_size(std::size_t size, std::size_t words_per_address);

// Lay the segments out from byte 0 of `out` (`total` bytes: the sum of the
// padded sizes plus the zero fill). Returns the index of the segment whose
// rendering met a NaN value, or npos when all went well.
inline constexpr std::size_t npos = static_cast<std::size_t>(-1);
std::size_t assemble(const std::vector<Segment>& segments, std::uint8_t* out, std::size_t total);

// One marker record: the block number (SRAM address minus the image's base
// address; 16 bytes a block) and the bit for bit 0 of its eight words.
struct Mark {
    std::uint64_t block;
    int marker;
};
void apply_marks(std::uint8_t* image, std::size_t size, const std::vector<Mark>& marks);

// The "datafile" of an SRAM configuration names a file in the configuration's
// own folder: a bare file name, not empty, not "." or "..", without a path
// separator ('/' or '\\'), NUL, or (on Windows) a drive prefix. Every reader
// of configurations applies this rule; writeSram only ever writes such names.
bool is_bare_file_name(std::string_view name);

}  // namespace tarn::sram
