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

ResolveError::ResolveError(int c) : std::runtime_error(gai_strerror(c)), code(c) {}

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
    fd_.store(fd);
}

UdpSocket::~UdpSocket() {
    int fd = fd_.exchange(-1);
    if (fd >= 0) ::close(fd);
}

int UdpSocket::checked_fd(const char* where) const {
    int fd = fd_.load();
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
    for (;;) {
        ssize_t n = ::sendto(fd, data, len, 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) throw SysError(errno, "sendto");
    }
}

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
    if (limit.count() < 0) limit = std::chrono::nanoseconds(0);
    pollfd p{fd, POLLIN, 0};
    timespec ts{static_cast<time_t>(limit.count() / 1000000000),
                static_cast<long>(limit.count() % 1000000000)};
    int rc = ::ppoll(&p, 1, &ts, nullptr);
    if (rc < 0) {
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
            d.data.assign(scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(std::min(d.full_len, max)));
            d.from_addr = sa.sin_addr.s_addr;
            d.from_port = ntohs(sa.sin_port);
            return d;
        }
        if (errno == EINTR) continue;
        if (nonblocking && (errno == EAGAIN || errno == EWOULDBLOCK)) return std::nullopt;
        throw SysError(errno, "recvfrom");
    }
}

void UdpSocket::close() {
    int fd = fd_.exchange(-1);
    if (fd >= 0) ::close(fd);
}

void PassedOver::add(std::size_t len) {
    ++total;
    auto it = by_length.find(len);
    if (it != by_length.end()) {
        ++it->second;
    } else if (by_length.size() < kLengths) {
        by_length.emplace(len, 1);
    } else {
        ++other_lengths;
    }
}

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
    std::lock_guard lk(mu_);
    ++receivers_;
}

void ReceiveGate::leave() {
    std::lock_guard lk(mu_);
    --receivers_;
}

int ReceiveGate::receivers() const {
    std::lock_guard lk(mu_);
    return receivers_;
}

Dropped drop_queued(UdpSocket& sock, std::size_t cap) {
    Dropped d;
    const int fd = sock.fd();
    if (fd < 0) return d;
    char none = 0;
    while (d.count < cap) {
        // No room asked for: MSG_TRUNC gives the datagram's length and the
        // kernel discards it whole.
        ssize_t n = ::recv(fd, &none, 0, MSG_TRUNC | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;  // nothing queued (EAGAIN), or the socket was closed meanwhile
        }
        ++d.count;
        d.lengths.add(static_cast<std::size_t>(n));
    }
    return d;
}

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// Length and sender test. Returns the reason to pass the datagram over, if any.
std::optional<Skip> judge(const Datagram& d, const RecvRule& rule) {
    if (rule.peer && d.from_addr != *rule.peer) return Skip::ForeignSender;
    // A datagram cut to max_len never counts as one of its own length.
    if (!rule.want_len || d.full_len > rule.max_len || d.full_len != *rule.want_len)
        return Skip::WrongLength;
    return std::nullopt;
}

}  // namespace

// The next datagram: taken at once when one is queued (no wait needed), else
// after a wait of up to `limit`. nullopt when the wait ends without one.
std::optional<Datagram> next_datagram(UdpSocket& sock, const RecvRule& rule, double limit,
                                      RecvHooks& hooks) {
    if (auto d = sock.recv(rule.max_len, true)) {
        if (hooks.taken) hooks.taken();
        return d;
    }
    for (;;) {
        if (!hooks.wait(limit)) return std::nullopt;
        if (auto d = sock.recv(rule.max_len, true)) return d;
        // taken by another reader meanwhile: wait again
    }
}

std::optional<Datagram> recv_by_length(UdpSocket& sock, const RecvRule& rule, double limit,
                                       RecvHooks& hooks) {
    const auto start = Clock::now();
    for (;;) {
        if (seconds_since(start) > limit) return std::nullopt;
        auto d = next_datagram(sock, rule, limit, hooks);
        if (!d) return std::nullopt;
        if (auto why = judge(*d, rule)) {
            if (hooks.skipped) hooks.skipped(*why, *d);
            continue;
        }
        return d;
    }
}

BatchResult recv_batch_by_length(UdpSocket& sock, const RecvRule& rule, std::size_t batch,
                                 double limit, RecvHooks& hooks) {
    BatchResult r;
    if (batch == 0) return r;
    r.got.reserve(std::min<std::size_t>(batch, 1 << 16));
    auto start = Clock::now();
    for (;;) {
        std::optional<Datagram> d;
        if (seconds_since(start) > limit || !(d = next_datagram(sock, rule, limit, hooks))) {
            r.timed_out = true;
            return r;
        }
        if (auto why = judge(*d, rule)) {
            if (hooks.skipped) hooks.skipped(*why, *d);
            continue;
        }
        r.got.push_back(std::move(*d));
        if (r.got.size() >= batch) return r;
        start = Clock::now();
    }
}

}  // namespace tarn
