// Paced UDP frame sender for bench/adc_readout_bench.py.
//   frame_sender <dst_ip> <dst_port> <src_ip> <frame_file> <frame_size> <rate>
// Sends the fixed-size frames of <frame_file> in order from <src_ip> at
// <rate> frames per second (0: as fast as sendmmsg allows) and prints, on
// CLOCK_MONOTONIC (Python's time.monotonic()), when the first frame left and
// when the last one did: "FIRST LAST" in seconds. The benchmark times both
// readouts from FIRST, so the sender's start-up counts for neither.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <algorithm>
#include <vector>

static double mono() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

int main(int argc, char** argv) {
    if (argc < 7) {
        std::fprintf(stderr, "usage: %s dst_ip dst_port src_ip frame_file frame_size rate\n", argv[0]);
        return 2;
    }
    std::ifstream in(argv[4], std::ios::binary | std::ios::ate);
    std::vector<char> data(static_cast<std::size_t>(std::max<std::streamoff>(0, in.tellg())));
    in.seekg(0);
    in.read(data.data(), static_cast<std::streamsize>(data.size()));
    const std::size_t size = std::strtoul(argv[5], nullptr, 10);
    const double rate = std::atof(argv[6]);
    if (size == 0 || data.size() % size != 0) return std::fprintf(stderr, "bad frame file\n"), 2;
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return perror("socket"), 1;
    int buf = 8 << 20;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
    sockaddr_in src{};
    src.sin_family = AF_INET;
    inet_pton(AF_INET, argv[3], &src.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) return perror("bind"), 1;
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[2])));
    inet_pton(AF_INET, argv[1], &dst.sin_addr);
    using clock = std::chrono::steady_clock;
    const auto t0 = clock::now();
    double first = 0;
    const std::size_t n = data.size() / size;
    // Batches of up to 64 per sendmmsg call: as many as are due (paced), or
    // 64 at a time at full speed, so the sender outruns either receiver.
    constexpr std::size_t kBatch = 64;
    std::vector<mmsghdr> msgs(kBatch);
    std::vector<iovec> iov(kBatch);
    std::size_t sent = 0;
    while (sent < n) {
        std::size_t due = n;
        if (rate > 0) {
            const double t = std::chrono::duration<double>(clock::now() - t0).count();
            due = std::min(n, static_cast<std::size_t>(t * rate) + 1);
            if (due <= sent) continue;  // busy wait: the schedule is finer than a sleep
        }
        const std::size_t k = std::min(kBatch, due - sent);
        for (std::size_t j = 0; j < k; ++j) {
            iov[j].iov_base = data.data() + (sent + j) * size;
            iov[j].iov_len = size;
            msgs[j] = mmsghdr{};
            msgs[j].msg_hdr.msg_name = &dst;
            msgs[j].msg_hdr.msg_namelen = sizeof dst;
            msgs[j].msg_hdr.msg_iov = &iov[j];
            msgs[j].msg_hdr.msg_iovlen = 1;
        }
        if (sent == 0) first = mono();
        const int r = sendmmsg(fd, msgs.data(), static_cast<unsigned>(k), 0);
        if (r < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == ENOBUFS) continue;
            return perror("sendmmsg"), 1;
        }
        sent += static_cast<std::size_t>(r);
    }
    std::printf("%.9f %.9f\n", first, mono());
    close(fd);
    return 0;
}
