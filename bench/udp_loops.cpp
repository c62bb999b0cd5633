// Bare send loops for bench/udp_bench.py, loaded in-process with ctypes. Both
// send `count` datagrams of `size` bytes taken one after another from `data`
// to ip:port from a socket bound to src_ip (any port; unbound when null), as
// a board link's socket is bound to its own address, and return the seconds
// they took (negative errno on failure):
//   double sendto_loop_from(const char* ip, int port, const unsigned char* data,
//                           long count, long size, const char* src_ip)
//     one sendto per datagram;
//   double sendmmsg_loop(const char* ip, int port, const unsigned char* data,
//                        long count, long size, long batch, const char* src_ip)
//     `batch` datagrams per sendmmsg call.
#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <vector>

namespace {

// A datagram socket bound to src_ip (when given), or -errno.
int open_socket(const char* src_ip) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return -errno;
    if (src_ip) {
        sockaddr_in src{};
        src.sin_family = AF_INET;
        inet_pton(AF_INET, src_ip, &src.sin_addr);
        if (bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) {
            int e = errno;
            close(fd);
            return -e;
        }
    }
    return fd;
}

sockaddr_in destination(const char* ip, int port) {
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, ip, &dst.sin_addr);
    return dst;
}

}  // namespace

extern "C" double sendto_loop_from(const char* ip, int port, const unsigned char* data, long count, long size,
                                   const char* src_ip) {
    int fd = open_socket(src_ip);
    if (fd < 0) return fd;
    sockaddr_in dst = destination(ip, port);
    auto t0 = std::chrono::steady_clock::now();
    for (long i = 0; i < count; ++i) {
        if (sendto(fd, data + i * size, static_cast<size_t>(size), 0, reinterpret_cast<sockaddr*>(&dst),
                   sizeof dst) < 0) {
            if (errno == EINTR) {
                --i;
                continue;
            }
            int e = errno;
            close(fd);
            return -e;
        }
    }
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    close(fd);
    return s;
}

extern "C" double sendmmsg_loop(const char* ip, int port, const unsigned char* data, long count, long size,
                                long batch, const char* src_ip) {
    int fd = open_socket(src_ip);
    if (fd < 0) return fd;
    sockaddr_in dst = destination(ip, port);
    std::vector<mmsghdr> msgs(static_cast<size_t>(batch));
    std::vector<iovec> iov(static_cast<size_t>(batch));
    auto t0 = std::chrono::steady_clock::now();
    for (long sent = 0; sent < count;) {
        const long n = std::min(batch, count - sent);
        for (long i = 0; i < n; ++i) {
            iov[i].iov_base = const_cast<unsigned char*>(data + (sent + i) * size);
            iov[i].iov_len = static_cast<size_t>(size);
            msgs[i] = mmsghdr{};
            msgs[i].msg_hdr.msg_name = &dst;
            msgs[i].msg_hdr.msg_namelen = sizeof dst;
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
        }
        int r = sendmmsg(fd, msgs.data(), static_cast<unsigned>(n), 0);
        if (r < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            close(fd);
            return -e;
        }
        sent += r;
    }
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    close(fd);
    return s;
}
