// A transport's own send path, for bulk uploads that run without the GIL.
//
// A transport that offers one returns it from its `_packet_sink()` method as a
// PyCapsule named kPacketSinkName holding a `PacketSink*` (the capsule owns
// it). An upload calls send() once per payload, from any thread, with or
// without the GIL; the sink frames the payload exactly as the transport's
// Python `send` would (Ethernet header, relay wrapping, one UDP datagram).
// Failures come back as values: no exception crosses from one extension
// module into another.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tarn {

struct SinkResult {
    bool ok = true;
    int code = 0;         // errno value, 0 when the failure has none
    std::string message;  // the failure's text, as the transport's Python send reports it
};

// One payload of a batch. The `headroom()` bytes before `data` belong to the
// sink: it may write its framing there, in place.
struct SinkPacket {
    std::uint8_t* data;
    std::size_t size;
};

class PacketSink {
public:
    virtual ~PacketSink() = default;
    virtual SinkResult send(const std::uint8_t* payload, std::size_t n) noexcept = 0;
    // Bytes the caller leaves free in front of every payload of send_many.
    virtual std::size_t headroom() const noexcept { return 0; }
    // Sends the payloads in order; `sent` counts those that left (all of them
    // when the result is ok).
    virtual SinkResult send_many(const SinkPacket* packets, std::size_t count, std::size_t& sent) noexcept {
        for (sent = 0; sent < count; ++sent) {
            SinkResult r = send(packets[sent].data, packets[sent].size);
            if (!r.ok) return r;
        }
        return {};
    }
};

inline constexpr const char* kPacketSinkName = "tarn.PacketSink";

// Python's text of an OSError(code, message): "[Errno code] message".
inline std::string sink_error_text(const SinkResult& r) {
    if (r.code == 0) return r.message;
    return "[Errno " + std::to_string(r.code) + "] " + r.message;
}

}  // namespace tarn
