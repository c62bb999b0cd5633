/*
 * Non-blocking IPv4 TCP helpers that return an errno value, or 0 on success, instead of throwing.
 * They fit the usual non-blocking connect order: stream_socket creates the socket, connect_start
 * begins the connect, wait_ready polls for writability in slices, connect_result reads the
 * outcome, then send_some and recv_some move data and close_fd releases the socket.
 */
#include "tarn/stream_socket.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tarn::net {

// On any failure fd ends as -1 and no descriptor is left open.
int stream_socket(int& fd) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return errno;
    int one = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
        int err = errno;
        ::close(fd);
        fd = -1;
        return err;
    }
    return 0;
}

int connect_start(int fd, const std::string& host, std::uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    // A host that is not dotted-quad text is resolved, and only the first result is used; any
    // resolve failure is reported as EHOSTUNREACH.
    if (::inet_pton(AF_INET, host.c_str(), &sa.sin_addr) != 1) {
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* res = nullptr;
        if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res) return EHOSTUNREACH;
        sa.sin_addr = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr;
        ::freeaddrinfo(res);
    }
    // On a non-blocking socket this usually returns EINPROGRESS, which the caller receives as the
    // result.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) return 0;
    return errno;
}

int wait_ready(int fd, short events, std::chrono::nanoseconds slice, bool& ready) {
    pollfd p{fd, events, 0};
    // The slice is cut to whole milliseconds, and a negative value becomes 0, because a negative
    // poll timeout would block with no limit.
    int ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(slice).count());
    int r = ::poll(&p, 1, ms < 0 ? 0 : ms);
    if (r < 0) {
        ready = false;
        // An interrupted poll counts as a slice with no event, not as an error.
        return errno == EINTR ? 0 : errno;
    }
    if (r > 0 && (p.revents & POLLNVAL)) {
        ready = false;
        return EBADF;
    }
    ready = r > 0;
    return 0;
}

int connect_result(int fd) {
    int err = 0;
    socklen_t len = sizeof err;
    // SO_ERROR holds the pending result of the connect: 0 means it succeeded.
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
    return err;
}

int send_some(int fd, const void* data, std::size_t len, std::size_t& n) {
    n = 0;
    ssize_t r = ::send(fd, data, len, MSG_NOSIGNAL | MSG_DONTWAIT);
    // EWOULDBLOCK is folded into EAGAIN so callers test one value; MSG_NOSIGNAL turns a closed
    // peer into EPIPE instead of a SIGPIPE signal.
    if (r < 0) return errno == EWOULDBLOCK ? EAGAIN : errno;
    n = static_cast<std::size_t>(r);
    return 0;
}

int recv_some(int fd, void* data, std::size_t len, std::size_t& n) {
    n = 0;
    ssize_t r = ::recv(fd, data, len, MSG_DONTWAIT);
    if (r < 0) return errno == EWOULDBLOCK ? EAGAIN : errno;
    // On a stream socket, 0 bytes with a 0 result means the peer has closed.
    n = static_cast<std::size_t>(r);
    return 0;
}

void close_fd(int fd) {
    if (fd >= 0) ::close(fd);
}

}  // namespace tarn::net
