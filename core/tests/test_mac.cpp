// Core MAC text and hexadecimal helpers.
#include <gtest/gtest.h>

#include "tarn/bytes.hpp"
#include "tarn/mac.hpp"

using tarn::Bytes;
using tarn::MacParse;

// Both colons and dashes are accepted as separators, and the hex digits may be in either case.
TEST(MacText, BothSeparators) {
    Bytes out;
    std::size_t bad = 0;
    ASSERT_EQ(tarn::mac_text_to_bytes("00:1a:2b:3c:4d:5e", out, bad), MacParse::Ok);
    EXPECT_EQ(out, (Bytes{0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e}));
    ASSERT_EQ(tarn::mac_text_to_bytes("00-1A-2B-3C-4D-5E", out, bad), MacParse::Ok);
    EXPECT_EQ(out, (Bytes{0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e}));
}

// The separators are removed and the remaining digits are read in pairs, so single-digit groups
// give three bytes, not six.
TEST(MacText, DigitsJoinedWithoutGroupCheck) {
    Bytes out;
    std::size_t bad = 0;
    ASSERT_EQ(tarn::mac_text_to_bytes("0:1:2:3:4:5", out, bad), MacParse::Ok);
    EXPECT_EQ(out, (Bytes{0x01, 0x23, 0x45}));
}

TEST(MacText, Failures) {
    Bytes out;
    std::size_t bad = 0;
    EXPECT_EQ(tarn::mac_text_to_bytes("001a2b3c4d5e", out, bad), MacParse::NoSeparator);
    EXPECT_EQ(tarn::mac_text_to_bytes("0:1a:2b:3c:4d:5e", out, bad), MacParse::BadHex);
    // Removing the colons leaves 11 digits, and the bad position reported is 11, one past the last
    // digit.
    EXPECT_EQ(bad, 11u);  // odd digit count: reported past the end, as bytes.fromhex does
    // Only ':' is removed here, so the dash stays at index 4 of "001a-2b3c4d5e", and that is the
    // position reported.
    EXPECT_EQ(tarn::mac_text_to_bytes("00:1a-2b:3c:4d:5e", out, bad), MacParse::BadHex);
    EXPECT_EQ(bad, 4u);
}

// The text must use the given separator and split into six two-digit groups.
TEST(MacText, Shape) {
    EXPECT_TRUE(tarn::is_mac_shaped("00:1a:2b:3c:4d:5e", ':'));
    EXPECT_FALSE(tarn::is_mac_shaped("00:1a:2b:3c:4d:5e", '-'));
    EXPECT_FALSE(tarn::is_mac_shaped("fe80::1:2:3:4:abc", ':'));
    EXPECT_FALSE(tarn::is_mac_shaped("00:1a:2b:3c:4d:5", ':'));
}

TEST(Hex, FromhexWhitespaceAndJoin) {
    Bytes out;
    std::size_t bad = 0;
    ASSERT_TRUE(tarn::fromhex(" 0a\t0B ", out, bad));
    EXPECT_EQ(out, (Bytes{0x0a, 0x0b}));
    // Whitespace may fall between byte pairs but not inside one; the space at index 1 splits the
    // pair.
    EXPECT_FALSE(tarn::fromhex("0 a", out, bad));
    EXPECT_EQ(bad, 1u);
    EXPECT_EQ(tarn::hex_join(out.data(), 0, ':'), "");
    const std::uint8_t mac[] = {0x00, 0x1a, 0xff};
    EXPECT_EQ(tarn::hex_join(mac, 3, ':'), "00:1a:ff");
}
