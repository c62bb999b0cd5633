/*
 * UDP transport on POSIX sockets: frame headers and IPv4 helpers, a UdpSocket wrapper that throws
 * SysError, and batched sending and receiving. RecvBuffers holds the slots that one recvmmsg call
 * fills and is lent out by RecvBufferPool. recv_by_length and recv_batch_by_length read through
 * next_datagrams, which calls hooks.wait between empty reads, and they keep only datagrams of the
 * wanted sender and length, reporting the others. drain_owed and drop_queued discard whatever is
 * queued, settling late replies against OwedReplies.
 */
#include <tarn/udp.hpp>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tarn {

SysError::SysError(int e, const std::string& where)
    : std::runtime_error(where + ": " + std::strerror(e)), err(e) {}

// The message is getaddrinfo's own text for code c.
ResolveError::ResolveError(int c) : std::runtime_error(gai_strerror(c)), code(c) {}

// dst and src are copied up to 6 bytes each, and shorter ones leave zeros behind them; the length
// is stored big-endian in bytes 12 and 13, so 1500 gives 0x05 then 0xDC.
std::array<std::uint8_t, kFrameHeaderLen> frame_header(std::string_view dst, std::string_view src,
                                                       std::size_t payload_len) {
    if (payload_len > 0xFFFF) throw std::out_of_range("payload length above 65535");
    std::array<std::uint8_t, kFrameHeaderLen> h{};
    std::memcpy(h.data(), dst.data(), std::min<std::size_t>(dst.size(), 6));
    std::memcpy(h.data() + 6, src.data(), std::min<std::size_t>(src.size(), 6));
    h[12] = static_cast<std::uint8_t>(payload_len >> 8);
    h[13] = static_cast<std::uint8_t>(payload_len & 0xFF);
    return h;
}

in_addr_t resolve_ipv4(const std::string& host) {
    // Every result is in network byte order: an empty host gives any-address, the marker text
    // gives broadcast, numeric text is parsed, and any other name takes its first IPv4 lookup
    // result.
    if (host.empty()) return htonl(INADDR_ANY);
    if (host == "<broadcast>") return htonl(INADDR_BROADCAST);
    in_addr a{};
    if (inet_pton(AF_INET, host.c_str(), &a) == 1) return a.s_addr;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* res = nullptr;
    int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
    if (rc != 0) throw ResolveError(rc);
    in_addr_t out = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr.s_addr;
    freeaddrinfo(res);
    return out;
}

// Besides the limited broadcast address, matches the broadcast address of any interface that has
// one; a failing interface query gives false.
bool is_broadcast_ipv4(in_addr_t addr) {
    if (addr == htonl(INADDR_BROADCAST)) return true;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return false;
    bool found = false;
    for (ifaddrs* i = list; i && !found; i = i->ifa_next) {
        if (!(i->ifa_flags & IFF_BROADCAST) || !i->ifa_broadaddr) continue;
        if (i->ifa_broadaddr->sa_family != AF_INET) continue;
        found = reinterpret_cast<sockaddr_in*>(i->ifa_broadaddr)->sin_addr.s_addr == addr;
    }
    freeifaddrs(list);
    return found;
}

std::string ipv4_text(in_addr_t addr) {
    char buf[INET_ADDRSTRLEN] = {};
    in_addr a{};
    a.s_addr = addr;
    inet_ntop(AF_INET, &a, buf, sizeof buf);
    return buf;
}

UdpSocket::UdpSocket() {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw SysError(errno, "socket");
    // The descriptor is held atomically, so close and the destructor each exchange in -1 and only
    // one of them closes it.
    fd_.store(fd);
}

UdpSocket::~UdpSocket() {
    int fd = fd_.exchange(-1);
    if (fd >= 0) ::close(fd);
}

int UdpSocket::checked_fd(const char* where) const {
    int fd = fd_.load();
    // A closed socket reports EBADF under the name of the call that was attempted.
    if (fd < 0) throw SysError(EBADF, where);
    return fd;
}

void UdpSocket::set_int_option(int level, int name, int value) {
    int fd = checked_fd("setsockopt");
    if (::setsockopt(fd, level, name, &value, sizeof value) != 0) throw SysError(errno, "setsockopt");
}

int UdpSocket::get_int_option(int level, int name) const {
    int fd = checked_fd("getsockopt");
    int value = 0;
    socklen_t len = sizeof value;
    if (::getsockopt(fd, level, name, &value, &len) != 0) throw SysError(errno, "getsockopt");
    return value;
}

void UdpSocket::bind(in_addr_t addr, std::uint16_t port) {
    int fd = checked_fd("bind");
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = addr;
    sa.sin_port = htons(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) throw SysError(errno, "bind");
}

std::size_t UdpSocket::send_to(const void* data, std::size_t len, in_addr_t addr,
                               std::uint16_t port) {
    int fd = checked_fd("sendto");
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = addr;
    sa.sin_port = htons(port);
    // Only EINTR is retried; every other failure throws.
    for (;;) {
        ssize_t n = ::sendto(fd, data, len, 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) throw SysError(errno, "sendto");
    }
}

// Sends in rounds of at most 64 messages per sendmmsg call, each message being a header plus an
// optional body joined by two iovecs, and continues from wherever the kernel stopped. A failure
// after some messages have gone returns that count; a failure before any throws.
std::size_t UdpSocket::send_many_to(const std::uint8_t* const* data, const std::size_t* sizes, std::size_t count,
                                    in_addr_t addr, std::uint16_t port, const std::uint8_t* const* bodies,
                                    const std::size_t* body_sizes) {
    int fd = checked_fd("sendmmsg");
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = addr;
    sa.sin_port = htons(port);
    constexpr std::size_t kMax = 64;
    mmsghdr msgs[kMax];
    iovec iov[2 * kMax];
    std::size_t sent = 0;
    while (sent < count) {
        const std::size_t n = std::min(kMax, count - sent);
        for (std::size_t i = 0; i < n; ++i) {
            iovec* v = &iov[2 * i];
            v[0].iov_base = const_cast<std::uint8_t*>(data[sent + i]);
            v[0].iov_len = sizes[sent + i];
            std::size_t parts = 1;
            // A body is attached only when the bodies array exists and its entry is non-null with
            // a non-zero size.
            if (bodies && bodies[sent + i] && body_sizes[sent + i]) {
                v[1].iov_base = const_cast<std::uint8_t*>(bodies[sent + i]);
                v[1].iov_len = body_sizes[sent + i];
                parts = 2;
            }
            msgs[i] = mmsghdr{};
            msgs[i].msg_hdr.msg_name = &sa;
            msgs[i].msg_hdr.msg_namelen = sizeof sa;
            msgs[i].msg_hdr.msg_iov = v;
            msgs[i].msg_hdr.msg_iovlen = parts;
        }
        int r = ::sendmmsg(fd, msgs, static_cast<unsigned>(n), 0);
        if (r < 0) {
            if (errno == EINTR) continue;
            if (sent) return sent;
            throw SysError(errno, "sendmmsg");
        }
        sent += static_cast<std::size_t>(r);
    }
    return sent;
}

bool UdpSocket::wait_readable(std::chrono::nanoseconds limit) const {
    int fd = checked_fd("poll");
    // A negative limit becomes a single check that does not wait.
    if (limit.count() < 0) limit = std::chrono::nanoseconds(0);
    pollfd p{fd, POLLIN, 0};
    timespec ts{static_cast<time_t>(limit.count() / 1000000000),
                static_cast<long>(limit.count() % 1000000000)};
    int rc = ::ppoll(&p, 1, &ts, nullptr);
    if (rc < 0) {
        // An interrupted wait reports nothing readable, as a timeout does.
        if (errno == EINTR) return false;
        throw SysError(errno, "poll");
    }
    if (rc > 0 && (p.revents & POLLNVAL)) throw SysError(EBADF, "poll");
    return rc > 0;
}

std::optional<Datagram> UdpSocket::recv(std::size_t max, bool nonblocking) {
    int fd = checked_fd("recvfrom");
    // Received into scratch space, then copied out at its own size: a batch of
    // small datagrams does not hold `max` bytes each.
    thread_local std::vector<std::uint8_t> scratch;
    if (scratch.size() < max) scratch.resize(max);
    sockaddr_in sa{};
    for (;;) {
        socklen_t slen = sizeof sa;
        // MSG_TRUNC: the result is the datagram's own length even when it was cut.
        ssize_t n = ::recvfrom(fd, scratch.data(), max, MSG_TRUNC | (nonblocking ? MSG_DONTWAIT : 0),
                               reinterpret_cast<sockaddr*>(&sa), &slen);
        if (n >= 0) {
            Datagram d;
            d.full_len = static_cast<std::size_t>(n);
            // Copies at most max bytes; full_len above data's size shows that the datagram was
            // cut.
            d.data.assign(scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(std::min(d.full_len, max)));
            d.from_addr = sa.sin_addr.s_addr;
            d.from_port = ntohs(sa.sin_port);
            return d;
        }
        if (errno == EINTR) continue;
        // Only a non-blocking receive turns an empty queue into nullopt.
        if (nonblocking && (errno == EAGAIN || errno == EWOULDBLOCK)) return std::nullopt;
        throw SysError(errno, "recvfrom");
    }
}

void UdpSocket::close() {
    int fd = fd_.exchange(-1);
    if (fd >= 0) ::close(fd);
}

// Keeps separate counts for up to kLengths distinct lengths; later new lengths are summed into
// other_lengths, and total counts everything.
void PassedOver::add(std::size_t len, std::size_t n) {
    total += n;
    auto it = by_length.find(len);
    if (it != by_length.end()) {
        it->second += n;
    } else if (by_length.size() < kLengths) {
        by_length.emplace(len, n);
    } else {
        other_lengths += n;
    }
}

// Example: total 3, wanted 8, with lengths 4 seen twice and 6 once gives "3 datagrams of another
// length than 8 bytes passed over: 4 bytes (2), 6 bytes (1)", in the container's iteration order.
std::string PassedOver::text(std::optional<std::size_t> wanted) const {
    std::string out = std::to_string(total) + (total == 1 ? " datagram" : " datagrams") + " of another length";
    if (wanted) out += " than " + std::to_string(*wanted) + " bytes";
    out += " passed over:";
    const char* sep = " ";
    for (const auto& [len, n] : by_length) {
        out += sep + std::to_string(len) + " bytes (" + std::to_string(n) + ")";
        sep = ", ";
    }
    if (other_lengths) out += sep + std::string("other lengths (") + std::to_string(other_lengths) + ")";
    return out;
}

void ReceiveGate::enter() {
    std::unique_lock lk(mu_);
    // Blocks for as long as a drop is in progress, then counts this thread as a receiver.
    idle_.wait(lk, [this] { return !dropping_; });
    ++receivers_;
}

void ReceiveGate::leave() {
    std::lock_guard lk(mu_);
    --receivers_;
}

void ReceiveGate::end_drop() {
    {
        std::lock_guard lk(mu_);
        dropping_ = false;
    }
    // Notified after the lock is released so that woken enter calls can take it at once.
    idle_.notify_all();
}

int ReceiveGate::receivers() const {
    std::lock_guard lk(mu_);
    return receivers_;
}

bool ReceiveGate::dropping() const {
    std::lock_guard lk(mu_);
    return dropping_;
}

// Known lengths are passed through add, which respects the kLengths cap and raises total itself;
// d's other_lengths has no single length to add, so it goes to both total and other_lengths
// directly.
void Dropped::add(const Dropped& d) {
    count += d.count;
    late += d.late;
    for (const auto& [len, n] : d.lengths.by_length) lengths.add(len, n);
    lengths.total += d.lengths.other_lengths;
    lengths.other_lengths += d.lengths.other_lengths;
}

Dropped drop_queued(UdpSocket& sock, std::size_t cap) {
    OwedReplies nothing_owed;
    // With nothing owed and no peer, every queued datagram is counted and none is late.
    return drain_owed(sock, nothing_owed, std::nullopt, cap);
}

// Discards up to cap queued datagrams without copying them. Each one from peer, or each one at all
// when peer is empty, settles an owed reply keyed by its length, and late adds up what settle
// reports. It stops at the first empty read or error.
Dropped drain_owed(UdpSocket& sock, OwedReplies& owed, std::optional<in_addr_t> peer, std::size_t cap) {
    Dropped d;
    const int fd = sock.fd();
    if (fd < 0) return d;
    char none = 0;
    while (d.count < cap) {
        sockaddr_in from{};
        socklen_t flen = sizeof from;
        // No room asked for: MSG_TRUNC gives the datagram's length and the
        // kernel discards it whole.
        ssize_t n = ::recvfrom(fd, &none, 0, MSG_TRUNC | MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &flen);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;  // nothing queued (EAGAIN), or the socket was closed meanwhile
        }
        ++d.count;
        d.lengths.add(static_cast<std::size_t>(n));
        if (!peer || from.sin_addr.s_addr == *peer) d.late += owed.settle(length_key(static_cast<std::size_t>(n)));
    }
    return d;
}

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

}  // namespace

RecvBuffers::RecvBuffers() : msgs_(kSlots), iov_(kSlots), from_(kSlots) {}

std::size_t RecvBuffers::shape(std::size_t slot_len, std::size_t want) {
    // Example: want 0 still gives 1 slot. The slot count is then limited to kBudget / slot_len,
    // but never below 1, so even a slot larger than kBudget gets one; store_ only grows.
    std::size_t slots = std::clamp<std::size_t>(want, 1, kSlots);
    if (slot_len > 0) slots = std::clamp<std::size_t>(std::min(slots, kBudget / slot_len), 1, kSlots);
    if (store_.size() < slots * slot_len) store_.resize(slots * slot_len);
    slot_len_ = slot_len;
    slots_ = slots;
    return slots;
}

std::size_t RecvBuffers::read(UdpSocket& sock, std::size_t n) {
    const int fd = sock.fd();
    if (fd < 0) throw SysError(EBADF, "recvmmsg");
    // At most as many datagrams as the last shape allowed.
    n = std::min(n, slots_);
    if (n == 0) return 0;
    for (std::size_t i = 0; i < n; ++i) {
        // A zero-length slot still needs a valid address: the kernel writes nothing there.
        iov_[i].iov_base = slot_len_ ? store_.data() + i * slot_len_ : &none_;
        iov_[i].iov_len = slot_len_;
        // Each header is reset on every call because recvmmsg writes msg_len and the address
        // length into it.
        msgs_[i] = mmsghdr{};
        msgs_[i].msg_hdr.msg_name = &from_[i];
        msgs_[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
        msgs_[i].msg_hdr.msg_iov = &iov_[i];
        msgs_[i].msg_hdr.msg_iovlen = 1;
    }
    for (;;) {
        // MSG_TRUNC: msg_len is each datagram's own length even when its slot
        // held less (or nothing).
        int r = ::recvmmsg(fd, msgs_.data(), static_cast<unsigned>(n), MSG_DONTWAIT | MSG_TRUNC, nullptr);
        if (r >= 0) return static_cast<std::size_t>(r);
        if (errno == EINTR) continue;
        // An empty queue reads as 0 datagrams instead of an error.
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        throw SysError(errno, "recvmmsg");
    }
}

// i must be below the count returned by the last read; size is full_len capped at slot_len, so
// full_len above size means the datagram was cut.
DatagramView RecvBuffers::view(std::size_t i) const {
    DatagramView v;
    v.full_len = msgs_[i].msg_len;
    v.size = std::min(v.full_len, slot_len_);
    v.data = slot_len_ ? store_.data() + i * slot_len_ : &none_;
    v.from_addr = from_[i].sin_addr.s_addr;
    v.from_port = ntohs(from_[i].sin_port);
    return v;
}

RecvBufferPool::Lease RecvBufferPool::take() {
    std::unique_ptr<RecvBuffers> b;
    {
        std::lock_guard lk(mu_);
        // The lock covers only the free list; a new buffer is made outside it when none is free.
        if (!free_.empty()) {
            b = std::move(free_.back());
            free_.pop_back();
        }
    }
    if (!b) b = std::make_unique<RecvBuffers>();
    return Lease(*this, std::move(b));
}

void RecvBufferPool::give_back(std::unique_ptr<RecvBuffers> b) {
    if (!b) return;
    std::lock_guard lk(mu_);
    // At most kKept buffers are kept, and any beyond that are destroyed here.
    if (free_.size() < kKept) free_.push_back(std::move(b));
}

std::size_t RecvBufferPool::idle() const {
    std::lock_guard lk(mu_);
    return free_.size();
}

namespace {

// Length and sender test. Returns the reason to pass the datagram over, if any.
std::optional<Skip> judge(const DatagramView& d, const RecvRule& rule) {
    // The sender is checked before the length; a rule with no wanted length passes over every
    // datagram as WrongLength.
    if (rule.peer && d.from_addr != *rule.peer) return Skip::ForeignSender;
    // A datagram longer than max_len never counts as one of its own length.
    if (!rule.want_len || d.full_len > rule.max_len || d.full_len != *rule.want_len) return Skip::WrongLength;
    return std::nullopt;
}

// Reads up to n datagrams: at once when some are queued (no wait needed),
// else after a wait of up to `limit`. 0 when the wait ends without one.
std::size_t next_datagrams(UdpSocket& sock, RecvBuffers& bufs, std::size_t n, double limit, RecvHooks& hooks) {
    if (std::size_t got = bufs.read(sock, n)) {
        // taken is reported only for datagrams that were already queued, not for those read after
        // a wait.
        if (hooks.taken) hooks.taken(got);
        return got;
    }
    for (;;) {
        // A false result from hooks.wait ends the read with 0.
        if (!hooks.wait(limit)) return 0;
        if (std::size_t got = bufs.read(sock, n)) return got;
        // taken by another reader meanwhile: wait again
    }
}

}  // namespace

// Reads one datagram at a time until one passes judge, hands it to take and returns true. The
// deadline is checked only before each read, and each wait may itself last up to limit.
bool recv_by_length(UdpSocket& sock, RecvBuffers& bufs, const RecvRule& rule, double limit, RecvHooks& hooks,
                    const TakeDatagram& take) {
    bufs.shape(rule.slot_len(), 1);
    const auto start = Clock::now();
    for (;;) {
        if (seconds_since(start) > limit) return false;
        if (next_datagrams(sock, bufs, 1, limit, hooks) == 0) return false;
        const DatagramView d = bufs.view(0);
        if (auto why = judge(d, rule)) {
            if (hooks.skipped) hooks.skipped(*why, d);
            continue;
        }
        take(d);
        return true;
    }
}

// Reads at most the remaining batch count each time, so count stops exactly at batch. Whenever a
// read accepts at least one datagram the clock restarts, so limit bounds the gap between accepted
// datagrams rather than the whole batch; an expired limit or a failed wait returns with timed_out
// set.
BatchOutcome recv_batch_by_length(UdpSocket& sock, RecvBuffers& bufs, const RecvRule& rule, std::size_t batch,
                                  double limit, RecvHooks& hooks, const TakeDatagram& take) {
    BatchOutcome r;
    if (batch == 0) return r;
    const std::size_t slots = bufs.shape(rule.slot_len());
    auto start = Clock::now();
    for (;;) {
        std::size_t n = 0;
        if (seconds_since(start) > limit ||
            (n = next_datagrams(sock, bufs, std::min(slots, batch - r.count), limit, hooks)) == 0) {
            r.timed_out = true;
            return r;
        }
        bool accepted = false;
        for (std::size_t i = 0; i < n; ++i) {
            const DatagramView d = bufs.view(i);
            if (auto why = judge(d, rule)) {
                if (hooks.skipped) hooks.skipped(*why, d);
                continue;
            }
            take(d);
            ++r.count;
            accepted = true;
        }
        if (r.count >= batch) return r;
        if (accepted) start = Clock::now();
    }
}

}  // namespace tarn
