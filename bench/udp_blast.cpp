// Bare UDP sender for bench/udp_bench.py.
//   udp_blast <dst_ip> <dst_port> <count> <size> [src_ip]
// Sends <count> datagrams of <size> bytes as fast as sendto allows (bound to
// src_ip when given) and prints the seconds it took.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: %s dst_ip dst_port count size [src_ip]\n", argv[0]);
        return 2;
    }
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return perror("socket"), 1;
    if (argc > 5) {
        sockaddr_in src{};
        src.sin_family = AF_INET;
        inet_pton(AF_INET, argv[5], &src.sin_addr);
        if (bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) return perror("bind"), 1;
    }
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[2])));
    inet_pton(AF_INET, argv[1], &dst.sin_addr);
    long count = std::atol(argv[3]);
    std::vector<char> payload(static_cast<size_t>(std::atol(argv[4])), 'b');
    auto t0 = std::chrono::steady_clock::now();
    for (long i = 0; i < count; ++i) {
        if (sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&dst), sizeof dst) < 0)
            return perror("sendto"), 1;
    }
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("%.6f\n", s);
    close(fd);
    return 0;
}
