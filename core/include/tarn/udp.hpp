// UDP sockets on IPv4, the 802.3 frame header, and the receive loops that pick
// datagrams by length. Plain C++: no Python here. Failures of the socket layer
// are thrown as SysError (errno) or ResolveError (getaddrinfo code).
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tarn {

// An operating-system failure; `err` is the errno value.
struct SysError : std::runtime_error {
    int err;
    explicit SysError(int e, const std::string& where);
};

// Name resolution failure; `code` is the getaddrinfo result (EAI_*).
struct ResolveError : std::runtime_error {
    int code;
    explicit ResolveError(int c);
};

// ------------------------------------------------------------ frame header

constexpr std::size_t kFrameHeaderLen = 14;

// Destination MAC, source MAC (each padded with zeros or cut to 6 bytes) and
// the payload length, big-endian. Throws std::out_of_range when the length does
// not fit in 16 bits.
std::array<std::uint8_t, kFrameHeaderLen> frame_header(std::string_view dst, std::string_view src,
                                                       std::size_t payload_len);

// ------------------------------------------------------------------ addresses

// IPv4 address text to a network-order address: dotted form, "" (any address),
// "<broadcast>", or a host name (resolved). Throws ResolveError.
in_addr_t resolve_ipv4(const std::string& host);

// True for 255.255.255.255 and for the broadcast address of any local interface.
bool is_broadcast_ipv4(in_addr_t addr);

std::string ipv4_text(in_addr_t addr);

// ------------------------------------------------------------------- socket

// Largest payload of one UDP datagram (IPv4 allows 65507, IPv6 65527): a
// receive that takes this many bytes always gets the whole datagram.
constexpr std::size_t kMaxDatagram = 65535;

struct Datagram {
    std::vector<std::uint8_t> data;  // at most the size asked for
    std::size_t full_len = 0;        // the datagram's own length (may exceed data.size())
    in_addr_t from_addr = 0;         // network order
    std::uint16_t from_port = 0;     // host order
};

class UdpSocket {
public:
    // AF_INET / SOCK_DGRAM socket. Throws SysError.
    UdpSocket();
    ~UdpSocket();
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;

    void set_int_option(int level, int name, int value);
    int get_int_option(int level, int name) const;
    void bind(in_addr_t addr, std::uint16_t port);
    // One datagram; returns the bytes sent.
    std::size_t send_to(const void* data, std::size_t len, in_addr_t addr, std::uint16_t port);
    // Datagrams data[i] of sizes[i] bytes, in order, in as few system calls as
    // the kernel allows (sendmmsg). Returns how many left; throws SysError
    // when the first of them cannot be sent. With `bodies`, datagram i is
    // data[i] followed by bodies[i] (body_sizes[i] bytes; none when null),
    // gathered by the kernel: neither piece is copied here.
    std::size_t send_many_to(const std::uint8_t* const* data, const std::size_t* sizes, std::size_t count,
                             in_addr_t addr, std::uint16_t port, const std::uint8_t* const* bodies = nullptr,
                             const std::size_t* body_sizes = nullptr);
    // Waits up to `limit` for a datagram to read. False when none came.
    bool wait_readable(std::chrono::nanoseconds limit) const;
    // One datagram of at most `max` bytes. With `nonblocking`, nullopt when none is queued.
    std::optional<Datagram> recv(std::size_t max, bool nonblocking = false);
    void close();
    bool closed() const { return fd_.load() < 0; }
    int fd() const { return fd_.load(); }

private:
    int checked_fd(const char* where) const;
    std::atomic<int> fd_{-1};
};

// ------------------------------------------------------------ receive loops

// What a receive passes over, reported to the caller as it happens.
enum class Skip { WrongLength, ForeignSender };

struct RecvHooks {
    // Wait up to `limit` seconds for the socket to become readable; false when
    // it did not. Called once per datagram; may release locks, answer signals.
    std::function<bool(double limit)> wait;
    // A datagram passed over (optional).
    std::function<void(Skip, const Datagram&)> skipped;
    // A queued datagram was taken without waiting (optional); lets the caller
    // answer signals during a long backlog.
    std::function<void()> taken;
};

struct RecvRule {
    std::optional<std::size_t> want_len;  // nullopt: no length matches
    std::optional<in_addr_t> peer;        // accepted sender; nullopt: any sender
    std::size_t max_len = kMaxDatagram;   // largest number of bytes taken from one datagram
};

// Datagrams a receive passed over for their length: how many, and how many of
// each length (the first kLengths distinct lengths; the rest only counted).
struct PassedOver {
    static constexpr std::size_t kLengths = 8;
    std::size_t total = 0;
    std::map<std::size_t, std::size_t> by_length;
    std::size_t other_lengths = 0;  // passed over with a length beyond the first kLengths

    void add(std::size_t len);
    bool empty() const { return total == 0; }
    void clear() { *this = PassedOver{}; }
    // "3 datagrams of another length than 4162 bytes passed over: 4096 bytes (2), 70 bytes (1)"
    std::string text(std::optional<std::size_t> wanted) const;
};

// Next datagram of the wanted length. The limit is measured from the start of
// the call and checked before each wait; each wait may last the whole limit.
// nullopt on time-out.
std::optional<Datagram> recv_by_length(UdpSocket& sock, const RecvRule& rule, double limit,
                                       RecvHooks& hooks);

struct BatchResult {
    std::vector<Datagram> got;  // arrival order
    bool timed_out = false;
};

// Up to `batch` datagrams of the wanted length; the limit restarts after every
// accepted datagram. Datagrams of other lengths do not restart it.
BatchResult recv_batch_by_length(UdpSocket& sock, const RecvRule& rule, std::size_t batch,
                                 double limit, RecvHooks& hooks);

// ------------------------------------------------------------ stale replies

// Keeps a drop of queued datagrams away from receives on the same socket: a
// receive enters the gate for as long as it reads, and a drop runs only while
// no receive is inside, holding the gate so that none can start meanwhile.
// The gate's lock is never held while waiting for anything but the lock itself.
class ReceiveGate {
public:
    void enter();
    void leave();
    // fn() under the gate when no receive is inside; nullopt (fn not run) otherwise.
    template <class F>
    auto if_idle(F&& fn) -> std::optional<decltype(fn())> {
        std::lock_guard lk(mu_);
        if (receivers_ > 0) return std::nullopt;
        return fn();
    }
    int receivers() const;

    // A receive inside the gate for the life of the guard.
    class Inside {
    public:
        explicit Inside(ReceiveGate& g) : g_(g) { g_.enter(); }
        ~Inside() { g_.leave(); }
        Inside(const Inside&) = delete;
        Inside& operator=(const Inside&) = delete;

    private:
        ReceiveGate& g_;
    };

private:
    mutable std::mutex mu_;
    int receivers_ = 0;
};

struct Dropped {
    std::size_t count = 0;
    PassedOver lengths;  // what was dropped, by length
};

// Reads and discards every datagram queued on the socket now (at most `cap`;
// datagrams that keep arriving do not hold it up for longer). A closed socket
// has nothing queued.
Dropped drop_queued(UdpSocket& sock, std::size_t cap = 1 << 16);

}  // namespace tarn
