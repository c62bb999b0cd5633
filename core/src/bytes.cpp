/*
 * Converts between hexadecimal text and bytes. fromhex reads digit pairs, skipping ASCII
 * whitespace only between pairs, and reports where the first bad character is. hex_join writes
 * lowercase pairs with a separator between bytes.
 */
#include "tarn/bytes.hpp"

namespace tarn {

namespace {
int hexval(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
bool is_ascii_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}
}  // namespace

bool fromhex(std::string_view s, Bytes& out, std::size_t& bad_pos) {
    out.clear();
    std::size_t i = 0;
    const std::size_t n = s.size();
    while (i < n) {
        if (is_ascii_space(s[i])) {
            ++i;
            continue;
        }
        int hi = hexval(s[i]);
        if (hi < 0) {
            bad_pos = i;
            return false;
        }
        // A lone trailing digit reports bad_pos one past it, equal to s.size(). For example, "abc"
        // leaves {0xab} in out and sets bad_pos to 3, so out keeps whatever was decoded before the
        // failure.
        if (i + 1 >= n) {  // odd number of digits
            bad_pos = i + 1;
            return false;
        }
        int lo = hexval(s[i + 1]);
        if (lo < 0) {
            bad_pos = i + 1;
            return false;
        }
        out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
        i += 2;
    }
    return true;
}

std::string hex_join(const std::uint8_t* data, std::size_t n, char sep) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    // The output has two digits per byte and one separator between bytes, so {0x0a, 0xff} with ':'
    // gives 0a:ff.
    s.reserve(n * 3);
    for (std::size_t i = 0; i < n; ++i) {
        if (i) s.push_back(sep);
        s.push_back(digits[data[i] >> 4]);
        s.push_back(digits[data[i] & 15]);
    }
    return s;
}

}  // namespace tarn
