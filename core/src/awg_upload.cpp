// AWG upload packets and checks (see tarn/awg_upload.hpp).
#include <tarn/awg_upload.hpp>

#include <algorithm>
#include <cstring>

namespace tarn::awg {

// Channel modulo 8 goes at bit s and channel / 8 at bit 11; for example, channel 10 gives (2 << s)
// | (1 << 11). Ping-pong sets bit s - 1. The IQ bit s - 3 is set only on RFSoC boards.
std::uint32_t channel_bits(bool rfsoc, std::uint64_t channel, bool ping_pong, bool iq) {
    const int s = channel_shift(rfsoc);
    std::uint32_t bits = static_cast<std::uint32_t>(((channel % 8) << s) | ((channel / 8) << 11));
    if (ping_pong) bits |= 1u << (s - 1);
    if (iq && rfsoc) bits |= 1u << (s - 3);
    return bits;
}

std::optional<std::string> channel_problem(long long channel) {
    // Accepts channels 0 to kChannelsMax - 1; anything else yields the message.
    if (channel >= 0 && static_cast<std::uint64_t>(channel) < kChannelsMax) return std::nullopt;
    return "channel " + std::to_string(channel) + " cannot be addressed: an upload names channels 0 to " +
           std::to_string(kChannelsMax - 1);
}

std::size_t sram_packet_count(std::size_t content_len, std::size_t pkt_size) {
    const std::size_t total = kPrefixLength + content_len;
    // Ceiling division of prefix plus content by the packet size. With a total of pkt_size + 1
    // bytes, this gives 2 packets.
    return total / pkt_size + (total % pkt_size ? 1 : 0);
}

std::optional<std::string> sram_fit_problem(long long channel, std::size_t content_len, std::size_t pkt_size) {
    if (sram_packet_count(content_len, pkt_size) <= kSramPacketsMax) return std::nullopt;
    // The largest content that still fits kSramPacketsMax packets once the prefix is counted.
    const std::size_t limit = kSramPacketsMax * pkt_size - kPrefixLength;
    return "SRAM image of channel " + std::to_string(channel) + " is " + std::to_string(content_len) +
           " bytes, more than the " + std::to_string(limit) + " bytes one upload holds";
}

std::optional<std::string> jump_length_problem(std::size_t len) {
    // An empty table is accepted; otherwise the length must be the header plus whole blocks.
    if (len == 0 || (len >= kJumpHeader && (len - kJumpHeader) % kJumpBlock == 0)) return std::nullopt;
    return "jump table of " + std::to_string(len) + " bytes: its length must be 16 + 576 * k bytes";
}

std::optional<std::string> jump_range_problem(long long adstart, std::size_t blocks, long long max_index) {
    // end is one past the last entry written, with kJumpEntries entries for each block.
    const long long end = adstart + static_cast<long long>(kJumpEntries * blocks);
    if (adstart >= 0 && end <= max_index + 1) return std::nullopt;
    return "jump table entries " + std::to_string(adstart) + " to " + std::to_string(end - 1) +
           " are outside the entry memory (0 to " + std::to_string(max_index) + ")";
}

SramPackets::SramPackets(const std::uint8_t* content, std::size_t len, std::uint32_t bits, std::size_t pkt_size)
    : content_(content), len_(len), pkt_size_(pkt_size), count_(sram_packet_count(len, pkt_size)), bits_(bits),
      buf_(2 + pkt_size) {}

// Returns the shared buffer, so the next call overwrites the packet returned before.
const std::vector<std::uint8_t>& SramPackets::packet(std::size_t n) {
    write(n, buf_.data());
    return buf_;
}

// The image is a zero prefix of kPrefixLength bytes, then the content, then zero padding to a
// whole packet. Packet n carries image bytes [n * P, (n + 1) * P) after its 2-byte header word.
void SramPackets::write(std::size_t n, std::uint8_t* packet) const {
    const std::uint32_t w = word(n);
    packet[0] = static_cast<std::uint8_t>(w);
    packet[1] = static_cast<std::uint8_t>(w >> 8);
    std::uint8_t* out = packet + 2;
    // image bytes [n * P, (n + 1) * P): prefix, then content, then padding
    const std::size_t begin = n * pkt_size_, end = begin + pkt_size_;
    std::size_t at = begin;
    // Only the first packets overlap the prefix; that part is zeros.
    if (at < kPrefixLength) {
        const std::size_t z = std::min(end, kPrefixLength) - at;
        std::memset(out, 0, z);
        out += z;
        at += z;
    }
    if (at < end) {
        const std::size_t from = at - kPrefixLength;
        // If from is past the content, take is 0 and the rest of the packet is padding.
        const std::size_t take = from < len_ ? std::min(len_ - from, end - at) : 0;
        if (take) std::memcpy(out, content_ + from, take);
        out += take;
        at += take;
        if (at < end) std::memset(out, 0, end - at);
    }
}

// Zero-copy form: it succeeds only when the packet lies wholly inside the content, touching
// neither prefix nor padding. Otherwise it returns nullopt, and write must be used instead. The
// returned value is the header length.
std::optional<std::size_t> SramPackets::split(std::size_t n, std::uint8_t* head, const std::uint8_t*& body,
                                              std::size_t& body_size) const {
    const std::size_t begin = n * pkt_size_;
    if (begin < kPrefixLength || begin - kPrefixLength + pkt_size_ > len_) return std::nullopt;
    const std::uint32_t w = word(n);
    head[0] = static_cast<std::uint8_t>(w);
    head[1] = static_cast<std::uint8_t>(w >> 8);
    body = content_ + (begin - kPrefixLength);
    body_size = pkt_size_;
    return 2;
}

JumpPackets::JumpPackets(const std::uint8_t* content, std::size_t len, std::uint32_t bits, long long adstart)
    : content_(content), count_(jump_packet_count(len)), bits_(bits), adstart_(adstart) {}

const std::vector<std::uint8_t>& JumpPackets::packet(std::size_t k) {
    buf_.resize(size(k));
    write(k, buf_.data());
    return buf_;
}

void JumpPackets::write(std::size_t k, std::uint8_t* out) const {
    const std::uint32_t w = word(k);
    // Packet 0 starts at the table start; packet k > 0 starts at kJumpHeader + kJumpBlock * k.
    const std::size_t from = k == 0 ? 0 : kJumpHeader + kJumpBlock * k;
    out[0] = static_cast<std::uint8_t>(w);
    out[1] = static_cast<std::uint8_t>(w >> 8);
    std::memcpy(out + 2, content_ + from, size(k) - 2);
}

// Like write, but without copying: body points into the content. Unlike SramPackets::split, this
// always succeeds.
std::optional<std::size_t> JumpPackets::split(std::size_t k, std::uint8_t* head, const std::uint8_t*& body,
                                              std::size_t& body_size) const {
    const std::uint32_t w = word(k);
    head[0] = static_cast<std::uint8_t>(w);
    head[1] = static_cast<std::uint8_t>(w >> 8);
    body = content_ + (k == 0 ? 0 : kJumpHeader + kJumpBlock * k);
    body_size = size(k) - 2;
    return 2;
}

}  // namespace tarn::awg
