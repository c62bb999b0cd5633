// AWG SRAM image and jump table uploads: the address word, the checks that
// refuse an upload before anything is sent, and the packets, built one after
// the other in one reused buffer.
//
// SRAM packet n: address word (2 bytes, little-endian) = channel bits | n, then
// chunk n of the prepared image (1024 zero bytes, the content, zero padding to
// a whole number of chunks). Jump table packet k: address word = channel bits |
// (adstart + 64k), then content[0:592] for k = 0 and content[16+576k : +576]
// after it. Channel bits: (channel mod 8) << S | (channel div 8) << 11, the
// ping-pong bit 1 << (S-1), the IQ bit 1 << (S-3) (RFSoC only); S = 13 on
// RFSoC ("v5") boards and 14 on the others.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tarn::awg {

inline constexpr std::size_t kPrefixLength = 1024;
inline constexpr std::size_t kSramPacketsMax = 2048;
inline constexpr std::size_t kIqPacketsMax = 1024;  // the IQ bit is bit 10 of the packet number
inline constexpr std::size_t kJumpHeader = 16;
inline constexpr std::size_t kJumpBlock = 576;      // 64 entries of 9 bytes
inline constexpr std::size_t kJumpEntries = 64;
inline constexpr std::uint64_t kChannelsMax = 16;   // channel div 8 has the one bit 11

inline int channel_shift(bool rfsoc) { return rfsoc ? 13 : 14; }

// Channel bits of the address word (channel < kChannelsMax).
std::uint32_t channel_bits(bool rfsoc, std::uint64_t channel, bool ping_pong, bool iq = false);

// Channels from 16 up would spill channel div 8 past bit 11.
std::optional<std::string> channel_problem(long long channel);

// Packets an SRAM upload of `content_len` bytes takes (prefix and padding included).
std::size_t sram_packet_count(std::size_t content_len, std::size_t pkt_size);

// The image-fit rule: nullopt when the content fits one upload of 2048
// packets; else the message naming channel, size and limit.
std::optional<std::string> sram_fit_problem(long long channel, std::size_t content_len,
                                            std::size_t pkt_size = 1024);

// Jump table content must be empty or 16 + 576k bytes long.
std::optional<std::string> jump_length_problem(std::size_t content_len);

// The blocks must land inside the entry memory: 0 <= adstart and
// adstart + 64 * blocks <= max_index + 1.
std::optional<std::string> jump_range_problem(long long adstart, std::size_t blocks, long long max_index);

// Number of whole jump table blocks (packets) in `content_len` bytes.
inline std::size_t jump_packet_count(std::size_t content_len) {
    return content_len < kJumpHeader + kJumpBlock ? 0 : (content_len - kJumpHeader) / kJumpBlock;
}

class SramPackets {
public:
    SramPackets(const std::uint8_t* content, std::size_t len, std::uint32_t bits, std::size_t pkt_size);
    std::size_t count() const { return count_; }
    std::uint32_t word(std::size_t n) const { return bits_ | static_cast<std::uint32_t>(n); }
    // Packet n (2 + pkt_size bytes) in the reused buffer; valid until the next call.
    const std::vector<std::uint8_t>& packet(std::size_t n);
    std::size_t size(std::size_t) const { return 2 + pkt_size_; }
    // Packet n written to `out` (size(n) bytes).
    void write(std::size_t n, std::uint8_t* out) const;
    // Packet n as its address word (2 bytes to `head`) and a slice of the
    // content, when the packet's image bytes all lie in the content (not the
    // zero prefix or padding): 2; else nullopt (see PacketSource::split).
    std::optional<std::size_t> split(std::size_t n, std::uint8_t* head, const std::uint8_t*& body,
                                     std::size_t& body_size) const;

private:
    const std::uint8_t* content_;
    std::size_t len_, pkt_size_, count_;
    std::uint32_t bits_;
    std::vector<std::uint8_t> buf_;
};

class JumpPackets {
public:
    JumpPackets(const std::uint8_t* content, std::size_t len, std::uint32_t bits, long long adstart);
    std::size_t count() const { return count_; }
    std::uint32_t word(std::size_t k) const {
        return bits_ | static_cast<std::uint32_t>(adstart_ + static_cast<long long>(kJumpEntries * k));
    }
    const std::vector<std::uint8_t>& packet(std::size_t k);
    std::size_t size(std::size_t k) const { return 2 + (k == 0 ? kJumpHeader + kJumpBlock : kJumpBlock); }
    void write(std::size_t k, std::uint8_t* out) const;
    // Packet k as its address word (2 bytes to `head`) and its bytes of the
    // content: 2 (see PacketSource::split).
    std::optional<std::size_t> split(std::size_t k, std::uint8_t* head, const std::uint8_t*& body,
                                     std::size_t& body_size) const;

private:
    const std::uint8_t* content_;
    std::size_t count_;  // whole blocks of the content: no packet reads past it
    std::uint32_t bits_;
    long long adstart_;
    std::vector<std::uint8_t> buf_;
};

}  // namespace tarn::awg
