/*
 * Builds a memory image from segments. padded_size rounds a byte size up to whole addresses of
 * 2-byte words; assemble writes each segment, rendered from its curve or copied from its bytes, at
 * running padded offsets and zero-fills the rest up to total; apply_marks stamps markers onto
 * blocks; is_bare_file_name accepts only names without path parts.
 */
#include <tarn/sram.hpp>

#include <cstring>

namespace tarn::sram {

// Example: size 10 with 4 words per address is 5 words, rounded up to 2 addresses, giving 16
// bytes; an odd size drops its last byte before rounding, so 7 gives 8; zero for either argument
// returns size unchanged.
std::size_t padded_size(std::size_t size, std::size_t words_per_address) {
    if (words_per_address == 0 || size == 0) return size;
    const std::size_t words = size / 2;
    const std::size_t addresses = (words + words_per_address - 1) / words_per_address;
    return addresses * words_per_address * 2;
}

std::size_t assemble(const std::vector<Segment>& segments, std::uint8_t* out, std::size_t total) {
    std::size_t at = 0;
    for (std::size_t k = 0; k < segments.size(); ++k) {
        const Segment& p = segments[k];
        if (p.rendered) {
            // Returns the index of the first segment whose curve is not all finite, leaving the
            // rest of out unwritten.
            if (wave::render_le(p.curve, out + at) != wave::kAllFinite) return k;
        } else if (p.size) {
            std::memcpy(out + at, p.bytes, p.size);
        }
        wave::repeat_last_word(out + at, p.size, p.padded);
        at += p.padded;
    }
    // Zeroes whatever lies between the last padded segment and total.
    if (at < total) std::memset(out + at, 0, total - at);
    return npos;
}

void apply_marks(std::uint8_t* image, std::size_t size, const std::vector<Mark>& marks) {
    // Example: size 32 gives 3 blocks, so marks for block 3 or higher are skipped.
    const std::uint64_t blocks = size / 16 + 1;
    for (const Mark& m : marks) {
        if (m.block >= blocks) continue;
        wave::mark_block(image, size, static_cast<std::size_t>(m.block), m.marker);
    }
}

bool is_bare_file_name(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    for (char ch : name)
        if (ch == '/' || ch == '\\' || ch == '\0') return false;
#if defined(_WIN32)
    // Such a name would be resolved against a drive's current directory rather than taken as a
    // bare name.
    if (name.size() >= 2 && name[1] == ':') return false;  // "C:x" is drive-relative
#endif
    return true;
}

}  // namespace tarn::sram
