// Frames as a board sends them, for the capture tests.
#pragma once

#include <tarn/capture.hpp>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace tarn::capture::board_frames {

// Source MAC `mac` with its last byte the board's, the length field `len`,
// then `payload` bytes of `fill` beginning with `seq` (when there is room).
inline std::vector<std::uint8_t> board_frame(const std::uint8_t (&mac)[6], std::uint8_t board, std::uint16_t len,
                                             std::uint32_t seq, std::size_t payload, std::uint8_t fill = 0) {
    std::uint8_t head[14] = {};
    std::memcpy(head + 6, mac, 6);
    head[11] = board;
    head[12] = static_cast<std::uint8_t>(len >> 8);
    head[13] = static_cast<std::uint8_t>(len & 0xFF);
    std::vector<std::uint8_t> f(head, head + 14);
    f.resize(14 + payload, fill);
    if (payload >= sizeof seq) std::memcpy(f.data() + 14, &seq, sizeof seq);
    return f;
}

// The task key of the board's frames of length `len`.
inline std::string board_key(const std::uint8_t (&mac)[6], std::uint8_t board, std::uint16_t len) {
    std::uint8_t m[6];
    std::memcpy(m, mac, 6);
    m[5] = board;
    return make_key(kEthernet, m, 6, len);
}

// The sequence number a payload begins with.
inline std::uint32_t seq_at(const void* payload) {
    std::uint32_t s;
    std::memcpy(&s, payload, sizeof s);
    return s;
}

}  // namespace tarn::capture::board_frames
