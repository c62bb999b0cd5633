// Fuzz target: MAC address text of the boards file and the host's interfaces
// through mac_text_to_bytes, fromhex, is_mac_shaped and hex_join.
//
// The input is the text. mac_text_to_bytes must split at ':' (else '-') and
// read the joined pieces as bytes.fromhex does (pairs of hex digits, ASCII
// whitespace between pairs; the position of the first bad character); bytes
// it reads, written back with hex_join, read back the same. is_mac_shaped
// holds exactly for six two-digit groups.
#include "fuzz.hpp"

#include <tarn/bytes.hpp>
#include <tarn/mac.hpp>

#include <cctype>
#include <string>
#include <string_view>

using tarn::fuzz::Bytes;

namespace {

bool hex_digit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }
int hex_value(char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; }
bool space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// bytes.fromhex: Ok, or the position of the first character it stops at.
bool reference_fromhex(std::string_view s, Bytes& out, std::size_t& bad) {
    out.clear();
    std::size_t i = 0;
    for (;;) {
        while (i < s.size() && space(s[i])) ++i;
        if (i == s.size()) return true;
        if (!hex_digit(s[i])) {
            bad = i;
            return false;
        }
        if (i + 1 == s.size() || !hex_digit(s[i + 1])) {
            bad = i + 1;
            return false;
        }
        out.push_back(static_cast<std::uint8_t>(hex_value(s[i]) * 16 + hex_value(s[i + 1])));
        i += 2;
    }
}

bool reference_shaped(std::string_view t, char sep) {
    if (t.size() != 17) return false;
    for (std::size_t g = 0; g < 6; ++g) {
        if (!hex_digit(t[3 * g]) || !hex_digit(t[3 * g + 1])) return false;
        if (g < 5 && t[3 * g + 2] != sep) return false;
    }
    return true;
}

std::vector<Bytes> seeds() {
    std::vector<Bytes> out;
    for (const char* s : {"00:1a:2b:3c:4d:5e", "00-1A-2B-3C-4D-5F", "0:1:2:3:4:5", " 0a:0b \t:0c\n", "0a-0b:0c",
                          "00:1g:2b", "abc", "::", "12-"})
        out.push_back(tarn::fuzz::bytes_of(s));
    return out;
}

}  // namespace

TARN_FUZZ_SEEDS(seeds)

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t n) {
    const std::string owned(reinterpret_cast<const char*>(data), n);  // exactly the text
    const std::string_view text(owned);

    Bytes got, want;
    std::size_t bad = 0, want_bad = 0;
    const bool hex_ok = tarn::fromhex(text, got, bad);
    FUZZ_CHECK(hex_ok == reference_fromhex(text, want, want_bad));
    if (hex_ok) FUZZ_CHECK(got == want);
    else FUZZ_CHECK(bad == want_bad);

    const tarn::MacParse r = tarn::mac_text_to_bytes(text, got, bad);
    const char sep = text.find(':') != std::string_view::npos ? ':' : '-';
    if (text.find(sep) == std::string_view::npos) {
        FUZZ_CHECK(r == tarn::MacParse::NoSeparator);
    } else {
        std::string joined;
        for (char c : text)
            if (c != sep) joined.push_back(c);
        const bool ok = reference_fromhex(joined, want, want_bad);
        FUZZ_CHECK((r == tarn::MacParse::Ok) == ok);
        if (ok) {
            FUZZ_CHECK(got == want);
        } else {
            FUZZ_CHECK(r == tarn::MacParse::BadHex && bad == want_bad);
        }
    }
    if (r == tarn::MacParse::Ok && got.size() >= 2) {
        // written back as text and read again: the same bytes
        for (char s : {':', '-'}) {
            const std::string back = tarn::hex_join(got.data(), got.size(), s);
            FUZZ_CHECK(back.size() == 3 * got.size() - 1);
            FUZZ_CHECK(tarn::is_mac_shaped(back, s) == (got.size() == 6));
            Bytes again;
            FUZZ_CHECK(tarn::mac_text_to_bytes(back, again, bad) == tarn::MacParse::Ok && again == got);
        }
    }
    for (char s : {':', '-'}) FUZZ_CHECK(tarn::is_mac_shaped(text, s) == reference_shaped(text, s));
    return 0;
}
