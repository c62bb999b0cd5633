// A transport's own send path, for bulk uploads that run without the GIL.
//
// A transport that offers one returns it from its `_packet_sink()` method as a
// PyCapsule named kPacketSinkName holding a `PacketSink*` (the capsule owns
// it). An upload calls send() once per payload, from any thread, with or
// without the GIL; the sink frames the payload exactly as the transport's
// Python `send` would (Ethernet header, relay wrapping, one UDP datagram).
// Failures come back as values: no exception crosses from one extension
// module into another.
//
// A bulk send hands the sink a PacketSource (how many packets, how long each,
// and a way to write packet k to a given place) and `send_all` does the rest:
// batches of payloads laid out behind the sink's headroom, in order, stopping
// at the first failure. It touches no Python object, so it runs without the GIL.
//
// A packet that is mostly bytes the caller already holds (an image slice
// behind an address word) need not be copied: a source that can `split`
// packet k writes only its head, and names the rest (its body) where it lies;
// a sink that `gathers()` hands head and body to the system as two pieces of
// one datagram or frame. Other sinks get every packet written whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace tarn {

struct SinkResult {
    bool ok = true;
    int code = 0;         // errno value, 0 when the failure has none
    std::string message;  // the failure's text, as the transport's Python send reports it
};

// One payload of a batch: `size` bytes at `data`, followed by `body_size`
// bytes at `body` (only for a sink that gathers; else none). The `headroom()`
// bytes before `data` belong to the sink: it may write its framing there, in
// place. The payload's length is size + body_size.
struct SinkPacket {
    std::uint8_t* data;
    std::size_t size;
    const std::uint8_t* body = nullptr;
    std::size_t body_size = 0;
    std::size_t length() const { return size + body_size; }
};

class PacketSink {
public:
    virtual ~PacketSink() = default;
    virtual SinkResult send(const std::uint8_t* payload, std::size_t n) noexcept = 0;
    // Bytes the caller leaves free in front of every payload of send_many.
    virtual std::size_t headroom() const noexcept { return 0; }
    // Whether send_many takes payloads in two pieces (SinkPacket::body).
    virtual bool gathers() const noexcept { return false; }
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

// The packets of one bulk send, built on request: packet k is size(k) bytes,
// written by write(k, dst) (dst holds size(k) bytes). write may be called from
// a thread without the GIL and must not touch Python objects.
class PacketSource {
public:
    virtual ~PacketSource() = default;
    virtual std::size_t count() const = 0;
    virtual std::size_t size(std::size_t k) const = 0;
    virtual void write(std::size_t k, std::uint8_t* dst) const = 0;
    // Packet k as its head, written to `head`, and a body of the remaining
    // size(k) - head bytes that the source holds until the send ends (set
    // `body`, `body_size`): the head's length. nullopt when packet k has no
    // such form; it is then written whole. Same threading rule as write.
    virtual std::optional<std::size_t> split(std::size_t, std::uint8_t*, const std::uint8_t*&,
                                             std::size_t&) const {
        return std::nullopt;
    }
};

// A packet builder with count()/size(k)/write(k, dst) of its own, seen as a
// PacketSource (it must outlive the view).
template <class Packets>
class PacketsView final : public PacketSource {
public:
    explicit PacketsView(const Packets& packets) : p_(packets) {}
    std::size_t count() const override { return p_.count(); }
    std::size_t size(std::size_t k) const override { return p_.size(k); }
    void write(std::size_t k, std::uint8_t* dst) const override { p_.write(k, dst); }
    std::optional<std::size_t> split(std::size_t k, std::uint8_t* head, const std::uint8_t*& body,
                                     std::size_t& body_size) const override {
        if constexpr (requires { p_.split(k, head, body, body_size); })
            return p_.split(k, head, body, body_size);
        else
            return std::nullopt;
    }

private:
    const Packets& p_;
};

// Packets of one length laid out back to back in one buffer (which must
// outlive the source); a trailing partial packet is not one.
class FixedPackets final : public PacketSource {
public:
    FixedPackets(const std::uint8_t* data, std::size_t bytes, std::size_t packet_len)
        : data_(data), len_(packet_len), count_(packet_len ? bytes / packet_len : 0) {}
    std::size_t count() const override { return count_; }
    std::size_t size(std::size_t) const override { return len_; }
    void write(std::size_t k, std::uint8_t* dst) const override;

private:
    const std::uint8_t* data_;
    std::size_t len_, count_;
};

// Every packet of `packets` through `sink`, in order, in batches of up to
// kSendBatch (each payload behind the sink's headroom; split in head and body
// where both sides can). `sent` counts the packets that left; the result is
// the first failure, or ok when all left.
inline constexpr std::size_t kSendBatch = 32;
SinkResult send_all(PacketSink& sink, const PacketSource& packets, std::size_t& sent);

inline constexpr const char* kPacketSinkName = "tarn.PacketSink";

// Python's text of an OSError(code, message): "[Errno code] message".
inline std::string sink_error_text(const SinkResult& r) {
    if (r.code == 0) return r.message;
    return "[Errno " + std::to_string(r.code) + "] " + r.message;
}

}  // namespace tarn
