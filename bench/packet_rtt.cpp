// Bare request/reply round trip, the reference of the npcapport round-trip
// benchmark. One long-lived process with one Linux packet socket bound as the
// library's capture is: to the interface, every protocol, inbound frames only
// (PACKET_IGNORE_OUTGOING), so it never wakes for its own requests. It sends
// the 802.3 request on that socket and reads frames on the same thread until
// the reply from the board's MAC with the wanted length field comes. No
// capture ring, no second thread, no registry, no Python: the least a round
// trip over this link costs. (A single-threaded libpcap loop, inject and
// dispatch on one handle, measured 3-5x slower than this on the veth bench,
// slower than the library itself, so it would hide a regression.)
//   packet_rtt DEVICE BOARD_MAC_HEX HOST_MAC_HEX REQ_LEN REPLY_LEN
// Prints "ready" once bound; then reads block sizes N from standard input, one
// per line, and answers each with N lines (a round trip in microseconds, or
// "lost" after 1 s without the reply) and a line "done". Ends at end of input.
#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

static std::vector<unsigned char> unhex(const char* s) {
    std::vector<unsigned char> out;
    for (std::size_t i = 0; s[i] && s[i + 1]; i += 2) out.push_back(std::stoi(std::string(s + i, 2), nullptr, 16));
    return out;
}

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: packet_rtt DEVICE BOARD_MAC HOST_MAC REQ_LEN REPLY_LEN\n");
        return 2;
    }
    auto board = unhex(argv[2]), host = unhex(argv[3]);
    if (board.size() != 6 || host.size() != 6) {
        std::fprintf(stderr, "MACs are 12 hex digits\n");
        return 2;
    }
    const int req_len = std::atoi(argv[4]), reply_len = std::atoi(argv[5]);
    if (req_len < 4 || req_len > 1500) {
        std::fprintf(stderr, "REQ_LEN must lie in 4..1500\n");
        return 2;
    }
    int fd = socket(AF_PACKET, SOCK_RAW, htons(ETH_P_ALL));
    if (fd < 0) return perror("socket"), 1;
    sockaddr_ll sll{};
    sll.sll_family = AF_PACKET;
    sll.sll_protocol = htons(ETH_P_ALL);
    sll.sll_ifindex = static_cast<int>(if_nametoindex(argv[1]));
    if (bind(fd, reinterpret_cast<sockaddr*>(&sll), sizeof sll) != 0) return perror("bind"), 1;
    int one = 1;
    if (setsockopt(fd, SOL_PACKET, PACKET_IGNORE_OUTGOING, &one, sizeof one) != 0)
        return perror("PACKET_IGNORE_OUTGOING"), 1;

    unsigned char req[1514] = {};
    std::memcpy(req, board.data(), 6);
    std::memcpy(req + 6, host.data(), 6);
    req[12] = static_cast<unsigned char>(req_len >> 8);
    req[13] = static_cast<unsigned char>(req_len & 0xff);
    std::memcpy(req + 14, "REQ!", 4);
    const std::size_t req_size = 14 + static_cast<std::size_t>(req_len);
    static unsigned char buf[65536];
    std::printf("ready\n");
    std::fflush(stdout);

    char line[64];
    while (std::fgets(line, sizeof line, stdin)) {
        const int n = std::atoi(line);
        for (int i = 0; i < n; ++i) {
            while (recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
            }  // nothing stale answers this request
            const auto t0 = std::chrono::steady_clock::now();
            if (send(fd, req, req_size, 0) < 0) return perror("send"), 1;
            bool got = false;
            while (!got) {
                pollfd p{fd, POLLIN, 0};
                if (poll(&p, 1, 1000) <= 0) break;
                const ssize_t r = recv(fd, buf, sizeof buf, 0);
                if (r >= 14 && std::memcmp(buf + 6, board.data(), 6) == 0 && ((buf[12] << 8) | buf[13]) == reply_len)
                    got = true;
            }
            if (!got) {
                std::printf("lost\n");
                continue;
            }
            const double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
            std::printf("%.1f\n", us);
        }
        std::printf("done\n");
        std::fflush(stdout);
    }
    close(fd);
    return 0;
}
