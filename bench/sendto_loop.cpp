// Bare sendto loop for bench/mixtable_bench.py, loaded in-process with ctypes:
//   double sendto_loop(const char* ip, int port, const unsigned char* data,
//                      long count, long size)
// sends `count` datagrams of `size` bytes taken one after another from `data`
// to ip:port and returns the seconds it took (negative errno on failure).
#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

extern "C" double sendto_loop(const char* ip, int port, const unsigned char* data, long count, long size) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return -errno;
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, ip, &dst.sin_addr);
    auto t0 = std::chrono::steady_clock::now();
    for (long i = 0; i < count; ++i) {
        if (sendto(fd, data + i * size, static_cast<size_t>(size), 0, reinterpret_cast<sockaddr*>(&dst), sizeof dst) < 0) {
            int e = errno;
            close(fd);
            return -e;
        }
    }
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    close(fd);
    return s;
}
