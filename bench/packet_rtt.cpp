// Bare request/reply round trip over a Linux packet socket, the reference for
// the npcapport round-trip benchmark: sends an 802.3 request to the board and
// waits for the reply from the board's MAC with the wanted length field.
//   packet_rtt DEVICE BOARD_MAC_HEX HOST_MAC_HEX REQ_LEN REPLY_LEN N
// Prints one round trip in microseconds per line ("lost" for a missed reply).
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
    if (argc != 7) {
        std::fprintf(stderr, "usage: packet_rtt DEVICE BOARD_MAC HOST_MAC REQ_LEN REPLY_LEN N\n");
        return 2;
    }
    auto board = unhex(argv[2]), host = unhex(argv[3]);
    if (board.size() != 6 || host.size() != 6) {
        std::fprintf(stderr, "MACs are 12 hex digits\n");
        return 2;
    }
    int req_len = std::atoi(argv[4]), reply_len = std::atoi(argv[5]), n = std::atoi(argv[6]);
    int fd = socket(AF_PACKET, SOCK_RAW, htons(ETH_P_ALL));
    if (fd < 0) return perror("socket"), 1;
    sockaddr_ll sll{};
    sll.sll_family = AF_PACKET;
    sll.sll_protocol = htons(ETH_P_ALL);
    sll.sll_ifindex = if_nametoindex(argv[1]);
    if (bind(fd, reinterpret_cast<sockaddr*>(&sll), sizeof sll) != 0) return perror("bind"), 1;
    if (req_len < 4 || req_len > 1500) {
        std::fprintf(stderr, "REQ_LEN must lie in 4..1500\n");
        return 2;
    }
    unsigned char req[1514] = {};
    std::memcpy(req, board.data(), 6);
    std::memcpy(req + 6, host.data(), 6);
    req[12] = req_len >> 8;
    req[13] = req_len & 0xff;
    std::memcpy(req + 14, "REQ!", 4);
    const std::size_t req_size = 14 + static_cast<std::size_t>(req_len);
    unsigned char buf[65536];
    for (int i = 0; i < n; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        if (send(fd, req, req_size, 0) < 0) return perror("send"), 1;
        bool got = false;
        while (!got) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 1000) <= 0) break;
            sockaddr_ll from{};
            socklen_t fl = sizeof from;
            ssize_t r = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
            if (r < 14 || from.sll_pkttype == PACKET_OUTGOING) continue;
            if (std::memcmp(buf + 6, board.data(), 6) == 0 && ((buf[12] << 8) | buf[13]) == reply_len) got = true;
        }
        if (!got) {
            std::printf("lost\n");
            continue;
        }
        double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
        std::printf("%.1f\n", us);
    }
    return 0;
}
