// The batched bulk send over a transport's PacketSink (see tarn/packet_sink.hpp).
#include "tarn/packet_sink.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

namespace tarn {

// Packet k lies at k * len_ in one contiguous array of equal-length packets.
void FixedPackets::write(std::size_t k, std::uint8_t* dst) const { std::memcpy(dst, data_ + k * len_, len_); }

SinkResult send_all(PacketSink& sink, const PacketSource& packets, std::size_t& sent) {
    // sent counts packets the sink accepted, including those before a failure.
    sent = 0;
    const std::size_t count = packets.count();
    if (count == 0) return {};
    // One slot per payload of a batch: the sink's headroom, then the widest packet.
    const std::size_t room = sink.headroom();
    const bool gather = sink.gathers();
    std::size_t widest = 0;
    for (std::size_t k = 0; k < count; ++k) widest = std::max(widest, packets.size(k));
    // Each slot holds the headroom followed by the packet: with headroom 16 and widest 60, slots
    // are 76 bytes apart and packets start at offset 16.
    const std::size_t stride = room + widest;
    // Sized for one batch at most and reused for every batch.
    std::vector<std::uint8_t> area(stride * std::min(kSendBatch, count));
    SinkPacket batch[kSendBatch];
    while (sent < count) {
        const std::size_t n = std::min(kSendBatch, count - sent);
        for (std::size_t i = 0; i < n; ++i) {
            std::uint8_t* at = area.data() + i * stride + room;
            if (gather) {
                const std::uint8_t* body = nullptr;
                std::size_t body_size = 0;
                // When the sink gathers and split succeeds, only the head is written into the slot
                // and the body is passed by reference; otherwise the whole packet is copied.
                if (auto head = packets.split(sent + i, at, body, body_size)) {
                    batch[i] = {at, *head, body, body_size};
                    continue;
                }
            }
            packets.write(sent + i, at);
            batch[i] = {at, packets.size(sent + i)};
        }
        std::size_t done = 0;
        SinkResult r = sink.send_many(batch, n, done);
        // Clamped to n so a sink reporting too many cannot push sent past count.
        sent += std::min(done, n);
        if (!r.ok) return r;
    }
    return {};
}

}  // namespace tarn
