// AWG upload packets and checks: address words, image split, jump table blocks.
#include <gtest/gtest.h>

#include "tarn/awg_upload.hpp"

#include <numeric>
#include <vector>

namespace awg = tarn::awg;

// Each byte is i*7+3 cut to 8 bits, so neighbouring bytes differ and a shifted or misplaced copy
// fails the comparisons; i=37 gives 262, stored as 6.
static std::vector<std::uint8_t> ramp(std::size_t n) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 7 + 3);
    return v;
}

TEST(AwgUpload, ChannelBits) {
    // In these rows the value ORed in (3, 16, 2047) comes back unchanged in the low bits, so
    // channel_bits leaves those bits clear here.
    EXPECT_EQ(awg::channel_bits(true, 5, true) | 3, 0xB003u);
    EXPECT_EQ(awg::channel_bits(true, 9, false, true), 0x2C00u);
    EXPECT_EQ(awg::channel_bits(false, 2, false) | 16, 0x8010u);
    EXPECT_EQ(awg::channel_bits(false, 3, true) | 2047, 0xE7FFu);
    EXPECT_EQ(awg::channel_bits(false, 1, false, true), 0x4000u);  // no IQ bit off RFSoC
    // Channel 15 is still accepted; 16 is the first one flagged.
    EXPECT_FALSE(awg::channel_problem(15));
    EXPECT_TRUE(awg::channel_problem(16));
}

// Builds the expected image by hand: kPrefixLength zero bytes, the content, then zeros up to a
// whole packet, and checks that each written packet is that image cut into pkt-byte pieces behind
// a two-byte word.
TEST(AwgUpload, SramImageSplitMatchesThePreparedImage) {
    for (std::size_t pkt : {512u, 1024u}) {
        for (std::size_t len : {0u, 1u, 1000u, 1024u, 3000u, 5000u}) {
            auto content = ramp(len);
            std::vector<std::uint8_t> image(awg::kPrefixLength + content.size(), 0);
            std::copy(content.begin(), content.end(), image.begin() + awg::kPrefixLength);
            // Rounds the image up to a multiple of pkt; a 1300-byte image with pkt 512 becomes
            // 1536.
            if (image.size() % pkt) image.resize(image.size() + pkt - image.size() % pkt, 0);
            awg::SramPackets packets(content.data(), content.size(), 0x4000, pkt);
            ASSERT_EQ(packets.count(), image.size() / pkt);
            // One buffer of size(0) serves every packet, so each packet must be as long as the
            // first.
            std::vector<std::uint8_t> out(packets.size(0));
            for (std::size_t n = 0; n < packets.count(); ++n) {
                packets.write(n, out.data());
                // The word is little-endian and counts the packet index up from the 0x4000 base
                // given to the constructor.
                EXPECT_EQ(out[0] | out[1] << 8, static_cast<int>(0x4000 | n));
                EXPECT_TRUE(std::equal(out.begin() + 2, out.end(), image.begin() + n * pkt)) << len << " " << n;
                // packet() must return the same bytes that write() puts into a buffer.
                EXPECT_EQ(packets.packet(n), out);
            }
        }
    }
}

// The head-and-body form is the written packet, and exists exactly for the
// packets whose image bytes all lie in the content.
TEST(AwgUpload, SramPacketsSplitIntoWordAndContent) {
    for (std::size_t pkt : {512u, 1024u}) {
        for (std::size_t len : {0u, 1000u, 1024u, 3000u, 4096u, 5000u}) {
            auto content = ramp(len);
            awg::SramPackets packets(content.data(), content.size(), 0x4000, pkt);
            for (std::size_t n = 0; n < packets.count(); ++n) {
                // head is sized for the whole packet because the head length is only known after
                // split, then cut to *h below.
                std::vector<std::uint8_t> whole(packets.size(n)), head(packets.size(n));
                packets.write(n, whole.data());
                const std::uint8_t* body = nullptr;
                std::size_t body_size = 0;
                auto h = packets.split(n, head.data(), body, body_size);
                // A packet has a head-and-body form only when its pkt image bytes start past the
                // prefix and end within the content; with pkt 1024 and len 1000 no packet
                // qualifies.
                const bool inside = n * pkt >= awg::kPrefixLength && n * pkt - awg::kPrefixLength + pkt <= len;
                ASSERT_EQ(h.has_value(), inside) << pkt << " " << len << " " << n;
                if (!h) continue;
                EXPECT_EQ(*h + body_size, whole.size());
                // The body points into the caller's content rather than into a copy.
                EXPECT_TRUE(body >= content.data() && body + body_size <= content.data() + content.size());
                head.resize(*h);
                head.insert(head.end(), body, body + body_size);
                EXPECT_EQ(head, whole) << pkt << " " << len << " " << n;
            }
        }
    }
}

TEST(AwgUpload, JumpPacketsSplitIntoWordAndContent) {
    auto content = ramp(16 + 576 * 3);
    awg::JumpPackets packets(content.data(), content.size(), 0x8000, 128);
    for (std::size_t k = 0; k < 3; ++k) {
        std::vector<std::uint8_t> whole(packets.size(k)), head(2);
        packets.write(k, whole.data());
        const std::uint8_t* body = nullptr;
        std::size_t body_size = 0;
        // For jump packets the head is always just the two-byte address word.
        ASSERT_EQ(packets.split(k, head.data(), body, body_size), std::optional<std::size_t>(2));
        head.insert(head.end(), body, body + body_size);
        EXPECT_EQ(head, whole) << k;
    }
}

TEST(AwgUpload, FitLimit) {
    // 2047*1024 = 2096128 bytes is the largest image one upload takes; one byte more is refused
    // and the message names the channel and both sizes.
    EXPECT_FALSE(awg::sram_fit_problem(0, 2047 * 1024));
    auto p = awg::sram_fit_problem(3, 2047 * 1024 + 1);
    ASSERT_TRUE(p);
    EXPECT_EQ(*p, "SRAM image of channel 3 is 2096129 bytes, more than the 2096128 bytes one upload holds");
    // The largest image takes 2048 packets of 1024, one more than its content alone fills.
    EXPECT_EQ(awg::sram_packet_count(2047 * 1024, 1024), 2048u);
}

TEST(AwgUpload, JumpTableBlocks) {
    auto content = ramp(16 + 576 * 3);
    awg::JumpPackets packets(content.data(), content.size(), 0x8000, 128);
    ASSERT_EQ(packets.count(), 3u);
    // The first block is 2 + 16 + 576 bytes, carrying the 16 leading bytes; later blocks are 2 +
    // 576.
    EXPECT_EQ(packets.size(0), 594u);
    EXPECT_EQ(packets.size(1), 578u);
    for (std::size_t k = 0; k < 3; ++k) {
        std::vector<std::uint8_t> out(packets.size(k));
        packets.write(k, out.data());
        // The address advances 64 per block from the base 128; block 2 gets 0x8000 | 256.
        EXPECT_EQ(out[0] | out[1] << 8, static_cast<int>(0x8000 | (128 + 64 * k)));
        const std::size_t from = k == 0 ? 0 : 16 + 576 * k;
        EXPECT_TRUE(std::equal(out.begin() + 2, out.end(), content.begin() + from));
    }
    // 591 bytes fall short of the 592 the first block needs, so there is no packet.
    EXPECT_EQ(awg::jump_packet_count(591), 0u);
    EXPECT_FALSE(awg::jump_length_problem(0));
    EXPECT_FALSE(awg::jump_length_problem(16));
    EXPECT_TRUE(awg::jump_length_problem(600));
    EXPECT_FALSE(awg::jump_range_problem(0, 4, 255));
    EXPECT_TRUE(awg::jump_range_problem(64, 4, 255));
    // A negative start is flagged.
    EXPECT_TRUE(awg::jump_range_problem(-64, 1, 2047));
}
