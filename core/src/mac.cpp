/*
 * Parses MAC-address text into bytes, and checks whether text has the exact 17-character shape of
 * six hex pairs joined by one separator.
 */
#include "tarn/mac.hpp"

#include <string>

namespace tarn {

MacParse mac_text_to_bytes(std::string_view text, Bytes& out, std::size_t& bad_pos) {
    // Any ':' in the text makes ':' the separator even if dashes also occur, so "aa-bb:cc" keeps
    // its dashes and they reach fromhex.
    char sep;
    if (text.find(':') != std::string_view::npos)
        sep = ':';
    else if (text.find('-') != std::string_view::npos)
        sep = '-';
    else
        return MacParse::NoSeparator;
    // fromhex sees the text with separators removed, so bad_pos refers to positions in that joined
    // string.
    std::string joined;
    joined.reserve(text.size());
    for (char c : text)
        if (c != sep) joined.push_back(c);
    if (!fromhex(joined, out, bad_pos)) return MacParse::BadHex;
    return MacParse::Ok;
}

bool is_mac_shaped(std::string_view t, char sep) {
    if (t.size() != 17) return false;
    for (std::size_t i = 0; i < 17; ++i) {
        const char c = t[i];
        // The separator must sit at positions 2, 5, 8, 11 and 14, as in "aa:bb:cc:dd:ee:ff".
        if (i % 3 == 2) {
            if (c != sep) return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
            return false;
        }
    }
    return true;
}

}  // namespace tarn
