// UDP sockets on IPv4, the 802.3 frame header, and the receive loops that pick
// datagrams by length. Plain C++: no Python here. Failures of the socket layer
// are thrown as SysError (errno) or ResolveError (getaddrinfo code).
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <atomic>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "tarn/owed_replies.hpp"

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

// ------------------------------------------------------------ receive buffers

// One datagram as a receive buffer holds it: a view, valid until that buffer
// receives again.
struct DatagramView {
    const std::uint8_t* data = nullptr;  // never null once read, also for an empty datagram
    std::size_t size = 0;      // bytes held: the datagram, or its first slot-length bytes
    std::size_t full_len = 0;  // the datagram's own length (may exceed size)
    in_addr_t from_addr = 0;   // network order
    std::uint16_t from_port = 0;  // host order
};

// Buffers a transport keeps for its receives: slots for several datagrams,
// filled by one system call (recvmmsg). A receive that picks datagrams by
// their length sizes the slots by that length: a datagram of any other length
// is passed over for its length alone, which the kernel reports (MSG_TRUNC)
// without its bytes, so no slot needs room for the largest datagram. The
// slots of one shape take at most kBudget bytes (one slot at least).
class RecvBuffers {
public:
    static constexpr std::size_t kSlots = 64;
    static constexpr std::size_t kBudget = std::size_t(1) << 20;

    RecvBuffers();
    RecvBuffers(const RecvBuffers&) = delete;
    RecvBuffers& operator=(const RecvBuffers&) = delete;

    // Readies up to `want` slots (at most kSlots, within kBudget) of
    // `slot_len` bytes each: how many one read may fill (at least 1).
    std::size_t shape(std::size_t slot_len, std::size_t want = kSlots);
    // Reads up to n queued datagrams (at most the slots of the shape) without
    // waiting: how many were read, 0 when none is queued. Throws SysError.
    std::size_t read(UdpSocket& sock, std::size_t n);
    // Datagram i of the last read.
    DatagramView view(std::size_t i) const;
    std::size_t slot_len() const { return slot_len_; }
    std::size_t bytes() const { return store_.size(); }

private:
    std::vector<std::uint8_t> store_;
    std::size_t slot_len_ = 0, slots_ = 0;
    std::vector<mmsghdr> msgs_;
    std::vector<iovec> iov_;
    std::vector<sockaddr_in> from_;
    std::uint8_t none_ = 0;  // where an empty slot points: never null
};

// The receive buffers of one transport: a receive leases a set for its
// duration, so receives running at once on one transport never share one.
class RecvBufferPool {
public:
    class Lease {
    public:
        Lease(RecvBufferPool& pool, std::unique_ptr<RecvBuffers> b) : pool_(pool), b_(std::move(b)) {}
        ~Lease() { pool_.give_back(std::move(b_)); }
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        RecvBuffers& operator*() const { return *b_; }
        RecvBuffers* operator->() const { return b_.get(); }

    private:
        RecvBufferPool& pool_;
        std::unique_ptr<RecvBuffers> b_;
    };
    Lease take();
    std::size_t idle() const;

private:
    static constexpr std::size_t kKept = 2;  // idle sets kept for later receives
    void give_back(std::unique_ptr<RecvBuffers> b);
    mutable std::mutex mu_;
    std::vector<std::unique_ptr<RecvBuffers>> free_;
};

// ------------------------------------------------------------ receive loops

// What a receive passes over, reported to the caller as it happens.
enum class Skip { WrongLength, ForeignSender };

struct RecvHooks {
    // Wait up to `limit` seconds for the socket to become readable; false when
    // it did not. May release locks, answer signals.
    std::function<bool(double limit)> wait;
    // A datagram passed over (optional).
    std::function<void(Skip, const DatagramView&)> skipped;
    // n queued datagrams were read without waiting (optional); lets the
    // caller answer signals during a long backlog.
    std::function<void(std::size_t n)> taken;
};

struct RecvRule {
    std::optional<std::size_t> want_len;  // nullopt: no length matches
    std::optional<in_addr_t> peer;        // accepted sender; nullopt: any sender
    std::size_t max_len = kMaxDatagram;   // a longer datagram never counts as one of its own length
    // Slot length for this rule: the wanted length, or 0 when nothing can match.
    std::size_t slot_len() const { return want_len && *want_len <= max_len ? *want_len : 0; }
};

// Datagrams a receive passed over for their length: how many, and how many of
// each length (the first kLengths distinct lengths; the rest only counted).
struct PassedOver {
    static constexpr std::size_t kLengths = 8;
    std::size_t total = 0;
    std::map<std::size_t, std::size_t> by_length;
    std::size_t other_lengths = 0;  // passed over with a length beyond the first kLengths

    void add(std::size_t len, std::size_t n = 1);  // n datagrams of length len
    bool empty() const { return total == 0; }
    void clear() { *this = PassedOver{}; }
    // "3 datagrams of another length than 4162 bytes passed over: 4096 bytes (2), 70 bytes (1)"
    std::string text(std::optional<std::size_t> wanted) const;
};

// An accepted datagram, handed over as soon as it is read (the view lives for
// the call only). It may throw; the receive then ends with that exception.
using TakeDatagram = std::function<void(const DatagramView&)>;

// Next datagram of the wanted length, handed to `take`: false on time-out.
// The limit is measured from the start of the call and checked before each
// wait; each wait may last the whole limit. Reads one datagram per system
// call, so nothing behind the one it takes leaves the socket's queue.
bool recv_by_length(UdpSocket& sock, RecvBuffers& bufs, const RecvRule& rule, double limit,
                    RecvHooks& hooks, const TakeDatagram& take);

struct BatchOutcome {
    std::size_t count = 0;  // datagrams handed to take
    bool timed_out = false;
};

// Up to `batch` datagrams of the wanted length, each handed to `take` in
// arrival order; the limit restarts after every read that brought one.
// Datagrams of other lengths do not restart it. A read never asks for more
// datagrams than the batch still lacks, so what the batch leaves stays queued
// for later receives.
BatchOutcome recv_batch_by_length(UdpSocket& sock, RecvBuffers& bufs, const RecvRule& rule,
                                  std::size_t batch, double limit, RecvHooks& hooks,
                                  const TakeDatagram& take);

// ------------------------------------------------------------ stale replies

// Keeps a drop of queued datagrams away from receives on the same socket: a
// receive enters the gate for as long as it reads, and a drop runs only while
// no receive is inside and no other drop runs; receives that come meanwhile
// wait at the gate until the drop is done. The gate's lock is held only to
// count, never while a drop runs or anyone waits, so a drop may take time
// (awaiting owed replies) and take other locks; a receive that may meet a
// drop enters without holding what the drop might want (such as the GIL).
class ReceiveGate {
public:
    void enter();  // waits while a drop runs
    void leave();
    // fn() as the one drop, when no receive is inside and no other drop runs;
    // nullopt (fn not run) otherwise.
    template <class F>
    auto if_idle(F&& fn) -> std::optional<decltype(fn())> {
        {
            std::lock_guard lk(mu_);
            if (receivers_ > 0 || dropping_) return std::nullopt;
            dropping_ = true;
        }
        struct Done {
            ReceiveGate& g;
            ~Done() { g.end_drop(); }
        } done{*this};
        return fn();
    }
    int receivers() const;
    bool dropping() const;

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
    void end_drop();
    mutable std::mutex mu_;
    std::condition_variable idle_;
    int receivers_ = 0;
    bool dropping_ = false;
};

struct Dropped {
    std::size_t count = 0;
    PassedOver lengths;    // what was dropped, by length
    std::size_t late = 0;  // of them, replies owed to receives that ended short
    void add(const Dropped& d);
};

// Reads and discards every datagram queued on the socket now (at most `cap`;
// datagrams that keep arriving do not hold it up for longer). A closed socket
// has nothing queued.
Dropped drop_queued(UdpSocket& sock, std::size_t cap = 1 << 16);

// drop_queued, with each datagram from `peer` (any sender when empty) settled
// against `owed` by its length: those that were owed are counted as late.
Dropped drain_owed(UdpSocket& sock, OwedReplies& owed, std::optional<in_addr_t> peer,
                   std::size_t cap = 1 << 16);

// The drop before a request: the replies `owed` to receives that ended short
// are taken as they come, each entry awaited until its due time plus `grace`,
// and whatever else is queued is dropped. With nothing owed it is one
// drain_owed and never waits. `unlocked(step)` runs `step()`, the
// non-blocking reads (a caller may release its locks for them); `wait(s)`
// waits up to s seconds for the socket to become readable (its result is not
// needed: the deadlines are checked after every wait).
template <class Unlocked, class Wait>
Dropped settle_owed(UdpSocket& sock, OwedReplies& owed, std::optional<in_addr_t> peer,
                    OwedReplies::Clock::duration grace, Unlocked&& unlocked, Wait&& wait,
                    std::size_t cap = 1 << 16) {
    Dropped total;
    owed.next_deadline(grace);  // entries past their due time plus the grace are forgotten first
    for (;;) {
        unlocked([&] { total.add(drain_owed(sock, owed, peer, cap)); });
        if (sock.closed()) return total;
        const auto next = owed.next_deadline(grace);
        if (!next) return total;
        const auto left = *next - OwedReplies::Clock::now();
        if (left > OwedReplies::Clock::duration::zero()) wait(std::chrono::duration<double>(left).count());
    }
}

}  // namespace tarn
