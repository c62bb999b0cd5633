/*
 * Wraps a Linux AF_PACKET raw socket and filters frames into typed replies. PacketSocket keeps its
 * descriptor in an atomic that close() swaps to -1, and every operation first checks it, failing
 * with EBADF once closed. judge_frame decides whether a received frame is from the board to this
 * host, optionally behind an outer relay header, and records where its type and payload lie.
 * reply_of cuts those out. The receive loops combine next_frame, which reads at once or after
 * waiting through hooks, with take, which filters by verdict and type, until a wanted reply
 * arrives or the time limit passes.
 */
#include <tarn/packet.hpp>

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tarn {

int interface_index(const std::string& name) {
    unsigned idx = ::if_nametoindex(name.c_str());
    // if_nametoindex returns 0 for an unknown name; that becomes ENODEV.
    if (idx == 0) throw SysError(ENODEV, "if_nametoindex");
    return static_cast<int>(idx);
}

PacketSocket::PacketSocket() {
    int fd = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(kEthPAll));
    if (fd < 0) throw SysError(errno, "socket");
    fd_.store(fd);
}

PacketSocket::~PacketSocket() { close(); }

// Each socket operation goes through this check, so calls after close() throw EBADF rather than
// use a stale descriptor.
int PacketSocket::checked_fd(const char* where) const {
    int fd = fd_.load();
    if (fd < 0) throw SysError(EBADF, where);
    return fd;
}

void PacketSocket::bind(int ifindex) {
    int fd = checked_fd("bind");
    sockaddr_ll sll{};
    sll.sll_family = AF_PACKET;
    sll.sll_protocol = htons(kEthPAll);
    sll.sll_ifindex = ifindex;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sll), sizeof sll) != 0) throw SysError(errno, "bind");
}

int PacketSocket::grow_receive_buffer(int bytes) {
    int fd = checked_fd("setsockopt");
    // SO_RCVBUFFORCE passes the system cap (needs CAP_NET_ADMIN); otherwise
    // take what SO_RCVBUF allows.
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0)
        (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
    // Returns the size the kernel reports back, which can differ from the bytes asked for.
    int granted = 0;
    socklen_t len = sizeof granted;
    if (::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &granted, &len) != 0) throw SysError(errno, "getsockopt");
    return granted;
}

std::size_t PacketSocket::send(const void* data, std::size_t len) {
    int fd = checked_fd("send");
    for (;;) {
        ssize_t n = ::send(fd, data, len, 0);
        if (n >= 0) return static_cast<std::size_t>(n);
        // Only EINTR is retried; any other error throws.
        if (errno != EINTR) throw SysError(errno, "send");
    }
}

bool PacketSocket::wait_readable(std::chrono::nanoseconds limit) const {
    int fd = checked_fd("poll");
    // A negative limit becomes zero, so ppoll only checks and returns at once.
    if (limit.count() < 0) limit = std::chrono::nanoseconds(0);
    pollfd p{fd, POLLIN, 0};
    // Splits nanoseconds into seconds and remainder: 1.5e9 ns gives {1, 500000000}.
    timespec ts{static_cast<time_t>(limit.count() / 1000000000), static_cast<long>(limit.count() % 1000000000)};
    int rc = ::ppoll(&p, 1, &ts, nullptr);
    if (rc < 0) {
        // An interrupted wait is reported as not readable; the caller's loop decides whether to
        // wait again.
        if (errno == EINTR) return false;
        throw SysError(errno, "poll");
    }
    // POLLNVAL means the descriptor was no longer valid during the wait.
    if (rc > 0 && (p.revents & POLLNVAL)) throw SysError(EBADF, "poll");
    return rc > 0;
}

std::optional<PacketFrame> PacketSocket::recv(std::size_t max, bool nonblocking) {
    int fd = checked_fd("recvfrom");
    // One buffer per thread, grown but never shrunk, and reused across calls.
    thread_local std::vector<std::uint8_t> scratch;
    if (scratch.size() < max) scratch.resize(max);
    for (;;) {
        sockaddr_ll from{};
        socklen_t flen = sizeof from;
        ssize_t n = ::recvfrom(fd, scratch.data(), max, nonblocking ? MSG_DONTWAIT : 0,
                               reinterpret_cast<sockaddr*>(&from), &flen);
        if (n >= 0) {
            PacketFrame f;
            // Copies only the bytes received, capped at max.
            f.data.assign(scratch.begin(), scratch.begin() + std::min<std::ptrdiff_t>(n, static_cast<std::ptrdiff_t>(max)));
            f.ifindex = from.sll_ifindex;
            f.pkttype = from.sll_pkttype;
            return f;
        }
        if (errno == EINTR) continue;
        // In nonblocking mode an empty queue yields nullopt instead of an error.
        if (nonblocking && (errno == EAGAIN || errno == EWOULDBLOCK)) return std::nullopt;
        throw SysError(errno, "recvfrom");
    }
}

void PacketSocket::close() {
    // The exchange lets only one caller see the real descriptor, so concurrent close() calls and
    // the destructor close it once.
    int fd = fd_.exchange(-1);
    if (fd >= 0) ::close(fd);
}

// ------------------------------------------------------------ frame tests

namespace {

// data[a:b] as a slice: clipped to the data, never out of bounds.
std::string_view slice(const std::vector<std::uint8_t>& d, std::size_t a, std::size_t b) {
    // Example: with 10 bytes of data, a = 14 and b = 22 both clip to 10, giving an empty view.
    a = std::min(a, d.size());
    b = std::min(std::max(a, b), d.size());
    return {reinterpret_cast<const char*>(d.data()) + a, b - a};
}

std::string_view prefix(std::string_view s, std::size_t n) { return s.substr(0, std::min(n, s.size())); }

}  // namespace

// Checks run in order: relay magic, interface, then direction and addresses. Relative to base,
// bytes 0 to 6 must equal filter.host, bytes 6 to 12 filter.board, bytes 12 to 14 are the type and
// the rest is payload.
FrameParts judge_frame(const PacketFrame& f, const FrameFilter& filter, bool relay) {
    FrameParts p;
    std::size_t base = 0;  // start of the (inner) header
    if (relay) {
        // the payload behind the outer header must open with the relay magic
        std::string_view head = slice(f.data, 14, 14 + 8);
        if (head != prefix(filter.magic, 8)) {
            p.verdict = FrameVerdict::BadRelay;
            return p;
        }
        // The inner header starts after the 14-byte outer header and 20 more bytes, so the inner
        // type sits at offset 46.
        base = 14 + 20;
    }
    if (f.ifindex != filter.ifindex) {
        p.verdict = FrameVerdict::OtherInterface;
        return p;
    }
    // A copy of a frame this host sent is never a reply, whatever it carries.
    if (f.pkttype == PACKET_OUTGOING || slice(f.data, base, base + 6) != filter.host ||
        slice(f.data, base + 6, base + 12) != filter.board) {
        p.verdict = FrameVerdict::NotForUs;
        return p;
    }
    p.verdict = FrameVerdict::Accepted;
    // Offsets are clipped to the frame size, so a short frame gives a type of 0 or 1 bytes and an
    // empty payload rather than reads past the end.
    p.type_off = std::min(base + 12, f.data.size());
    p.type_len = slice(f.data, base + 12, base + 14).size();
    p.payload_off = std::min(base + 14, f.data.size());
    return p;
}

PacketReply reply_of(const PacketFrame& f, const FrameParts& parts) {
    PacketReply r;
    // Relies on parts computed by judge_frame for this same frame.
    r.type.assign(reinterpret_cast<const char*>(f.data.data()) + parts.type_off, parts.type_len);
    r.payload.assign(f.data.begin() + static_cast<std::ptrdiff_t>(parts.payload_off), f.data.end());
    return r;
}

// ------------------------------------------------------------ receive loops

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// The next frame: taken at once when one is queued, else after a wait of up
// to `limit`. nullopt when the wait ends without one.
std::optional<PacketFrame> next_frame(PacketSocket& sock, double limit, PacketHooks& hooks) {
    // A frame already queued is taken without waiting, and only that path reports the taken hook.
    if (auto f = sock.recv(kPacketReadMax, true)) {
        if (hooks.taken) hooks.taken();
        return f;
    }
    for (;;) {
        // Each wait is given the full limit; the caller checks the overall time only between
        // frames.
        if (!hooks.wait(limit)) return std::nullopt;
        if (auto f = sock.recv(kPacketReadMax, true)) return f;
        // read by another reader meanwhile: wait again
    }
}

// The frame's reply when it is accepted and of the wanted type; reports what
// it passes over.
std::optional<PacketReply> take(const PacketFrame& f, const FrameFilter& filter, std::string_view want,
                                PacketHooks& hooks) {
    // The relay flag is read for each frame, so a change applies from the next frame on.
    const bool relay = filter.relay && filter.relay->load();
    FrameParts parts = judge_frame(f, filter, relay);
    if (parts.verdict != FrameVerdict::Accepted) {
        if (hooks.rejected) hooks.rejected(parts.verdict);
        return std::nullopt;
    }
    PacketReply r = reply_of(f, parts);
    if (r.type != want) {
        if (hooks.wrong_type) hooks.wrong_type();
        return std::nullopt;
    }
    return r;
}

}  // namespace

// Rejected and wrong-type frames do not restart the clock; the limit counts from the call.
std::optional<PacketReply> recv_packet_by_type(PacketSocket& sock, const FrameFilter& filter,
                                               std::string_view want, double limit, PacketHooks& hooks) {
    const auto start = Clock::now();
    for (;;) {
        if (seconds_since(start) > limit) return std::nullopt;
        auto f = next_frame(sock, limit, hooks);
        if (!f) return std::nullopt;
        if (auto r = take(*f, filter, want, hooks)) return r;
    }
}

PacketBatch recv_packet_batch_by_type(PacketSocket& sock, const FrameFilter& filter, std::string_view want,
                                      std::size_t batch, double limit, PacketHooks& hooks) {
    PacketBatch b;
    // A zero batch returns at once with nothing received and timed_out unset.
    if (batch == 0) return b;
    auto start = Clock::now();
    for (;;) {
        std::optional<PacketFrame> f;
        if (seconds_since(start) > limit || !(f = next_frame(sock, limit, hooks))) {
            b.timed_out = true;
            return b;
        }
        if (auto r = take(*f, filter, want, hooks)) {
            b.got.push_back(std::move(*r));
            if (b.got.size() >= batch) return b;
            // The clock restarts after each accepted reply, so the limit bounds each gap between
            // replies rather than the whole batch.
            start = Clock::now();
        }
    }
}

}  // namespace tarn
