// Linux packet sockets (whole Ethernet frames, every protocol) and the receive
// loops of the packet-socket transport: a frame is taken apart (directly or
// behind a relay header), tested for arrival interface and addresses, and
// picked by its type/length field. Plain C++: no Python here. Socket failures
// are thrown as SysError (errno), as in udp.hpp.
#pragma once

#include <tarn/udp.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarn {

// Protocol number "every protocol" of packet sockets (host order).
constexpr int kEthPAll = 3;
// Largest number of bytes taken from one frame.
constexpr std::size_t kPacketReadMax = 4096;

struct PacketFrame {
    std::vector<std::uint8_t> data;  // at most the size asked for
    int ifindex = 0;                 // interface the frame was seen on
    std::uint8_t pkttype = 0;        // PACKET_HOST, PACKET_OUTGOING, ...
};

// Interface index of a host interface name. Throws SysError(ENODEV) when the
// host has no such interface.
int interface_index(const std::string& name);

class PacketSocket {
public:
    // PF_PACKET / SOCK_RAW socket for every protocol. Throws SysError.
    PacketSocket();
    ~PacketSocket();
    PacketSocket(const PacketSocket&) = delete;
    PacketSocket& operator=(const PacketSocket&) = delete;

    // Frames written leave through this interface (same protocol number).
    void bind(int ifindex);
    // Asks for a receive queue of `bytes` (beyond the system cap where the
    // privilege allows). Returns the size granted, as the system reports it.
    int grow_receive_buffer(int bytes);
    // One frame; returns the bytes written.
    std::size_t send(const void* data, std::size_t len);
    // Waits up to `limit` for a frame to read. False when none came.
    bool wait_readable(std::chrono::nanoseconds limit) const;
    // One frame of at most `max` bytes (a longer one is cut). With
    // `nonblocking`, nullopt when none is queued.
    std::optional<PacketFrame> recv(std::size_t max, bool nonblocking = false);
    // Idempotent; every later operation throws SysError(EBADF).
    void close();
    bool closed() const { return fd_.load() < 0; }

private:
    int checked_fd(const char* where) const;
    std::atomic<int> fd_{-1};
};

// ------------------------------------------------------------ frame tests

enum class FrameVerdict {
    Accepted,
    BadRelay,        // relay mode: no relay magic at the start of the payload
    OtherInterface,  // arrived on another interface
    NotForUs,        // addresses are not board -> host (or our own outgoing copy)
};

struct FrameFilter {
    std::string host;    // required destination MAC (as given: any length)
    std::string board;   // required source MAC (as given: any length)
    int ifindex = 0;     // required arrival interface
    std::string magic;   // relay magic the payload must begin with (relay mode)
    const std::atomic<bool>* relay = nullptr;  // relay mode, read at every frame
};

// Where the parts of an accepted frame lie in its data; fields cut short by
// the end of the frame are shorter (as slices are), never out of bounds.
struct FrameParts {
    FrameVerdict verdict = FrameVerdict::NotForUs;
    std::size_t type_off = 0, type_len = 0;
    std::size_t payload_off = 0;
};

// Tests in this order: relay magic (relay mode), arrival interface, addresses.
// In relay mode the interface and address tests look at the inner frame.
FrameParts judge_frame(const PacketFrame& f, const FrameFilter& filter, bool relay);

struct PacketReply {
    std::vector<std::uint8_t> payload;  // everything behind the (inner) header
    std::string type;                   // the (inner) type/length field, raw
};

PacketReply reply_of(const PacketFrame& f, const FrameParts& parts);

// ------------------------------------------------------------ receive loops

struct PacketHooks {
    // Wait up to `limit` seconds for a frame; false when none came. May answer
    // signals (throwing) and release locks.
    std::function<bool(double limit)> wait;
    // A frame rejected by judge_frame (optional).
    std::function<void(FrameVerdict)> rejected;
    // An accepted frame with another type field (optional).
    std::function<void()> wrong_type;
    // A queued frame was taken without waiting (optional); lets the caller
    // answer signals during a long backlog.
    std::function<void()> taken;
};

// The first accepted frame whose type field equals `want`. The limit is
// measured from the start of the call and checked before each wait; each wait
// may last the whole limit. nullopt on time-out.
std::optional<PacketReply> recv_packet_by_type(PacketSocket& sock, const FrameFilter& filter,
                                               std::string_view want, double limit, PacketHooks& hooks);

struct PacketBatch {
    std::vector<PacketReply> got;  // arrival order
    bool timed_out = false;
};

// Up to `batch` accepted frames of the wanted type field; the limit restarts
// after every one taken. Other frames do not restart it.
PacketBatch recv_packet_batch_by_type(PacketSocket& sock, const FrameFilter& filter, std::string_view want,
                                      std::size_t batch, double limit, PacketHooks& hooks);

}  // namespace tarn
