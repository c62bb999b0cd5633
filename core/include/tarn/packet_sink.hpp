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

class PacketSink {
public:
    virtual ~PacketSink() = default;
    virtual SinkResult send(const std::uint8_t* payload, std::size_t n) noexcept = 0;
};

inline constexpr const char* kPacketSinkName = "tarn.PacketSink";

// Python's text of an OSError(code, message): "[Errno code] message".
inline std::string sink_error_text(const SinkResult& r) {
    if (r.code == 0) return r.message;
    return "[Errno " + std::to_string(r.code) + "] " + r.message;
}

}  // namespace tarn
