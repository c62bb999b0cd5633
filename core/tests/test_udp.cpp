// The UDP socket, frame header and receive loops of the core, without Python.
#include <tarn/udp.hpp>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <optional>
#include <utility>
#include <vector>
#include <random>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;

in_addr_t random_loopback() {
    std::random_device rd;
    std::uniform_int_distribution<int> d(16, 250);
    std::string ip = "127." + std::to_string(d(rd)) + "." + std::to_string(d(rd)) + "." + std::to_string(d(rd));
    return tarn::resolve_ipv4(ip);
}

std::uint16_t bound_port(tarn::UdpSocket& s) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    getsockname(s.fd(), reinterpret_cast<sockaddr*>(&sa), &len);
    return ntohs(sa.sin_port);
}

struct Pair : ::testing::Test {
    tarn::UdpSocket host, board, other;
    in_addr_t host_ip = random_loopback(), board_ip = random_loopback(), other_ip = random_loopback();
    std::uint16_t host_port = 0;
    tarn::RecvHooks hooks;
    tarn::RecvBuffers bufs;
    int skipped_len = 0, skipped_peer = 0;

    void SetUp() override {
        host.bind(host_ip, 0);
        board.bind(board_ip, 0);
        other.bind(other_ip, 0);
        host_port = bound_port(host);
        hooks.wait = [this](double limit) {
            return host.wait_readable(std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::duration<double>(limit)));
        };
        hooks.skipped = [this](tarn::Skip why, const tarn::DatagramView&) {
            (why == tarn::Skip::WrongLength ? skipped_len : skipped_peer)++;
        };
    }
    void from(tarn::UdpSocket& s, std::size_t n, char c = 'x') {
        std::string p(n, c);
        s.send_to(p.data(), p.size(), host_ip, host_port);
    }
    // One datagram by the rule, copied out; nullopt on time-out.
    std::optional<std::string> one(const tarn::RecvRule& rule, double limit) {
        std::string got;
        if (!tarn::recv_by_length(host, bufs, rule, limit, hooks, [&](const tarn::DatagramView& d) {
                got.assign(reinterpret_cast<const char*>(d.data), d.size);
            }))
            return std::nullopt;
        return got;
    }
    // A batch by the rule: the datagrams copied out, and whether it timed out.
    std::pair<std::vector<std::string>, bool> batch(const tarn::RecvRule& rule, std::size_t n, double limit) {
        std::vector<std::string> got;
        auto r = tarn::recv_batch_by_length(host, bufs, rule, n, limit, hooks, [&](const tarn::DatagramView& d) {
            got.emplace_back(reinterpret_cast<const char*>(d.data), d.size);
        });
        EXPECT_EQ(r.count, got.size());
        return {got, r.timed_out};
    }
};

TEST(FrameHeader, LayoutPaddingAndLimit) {
    auto h = tarn::frame_header(std::string("\x00\x11\x22\x33\x44\x55", 6), "\x66\x77", 10);
    const std::uint8_t want[] = {0, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0, 0, 0, 0, 0, 10};
    EXPECT_TRUE(std::equal(h.begin(), h.end(), want));
    auto big = tarn::frame_header("12345678", "", 65535);
    EXPECT_EQ(big[5], '6');
    EXPECT_EQ(big[12], 0xFF);
    EXPECT_EQ(big[13], 0xFF);
    EXPECT_THROW(tarn::frame_header("", "", 65536), std::out_of_range);
}

TEST_F(Pair, PicksByLengthAndSender) {
    tarn::RecvRule rule{72, board_ip, 4096};
    from(board, 70);
    from(other, 72);
    from(board, 72, 'y');
    auto d = one(rule, 1.0);
    ASSERT_TRUE(d);
    EXPECT_EQ(*d, std::string(72, 'y'));
    EXPECT_EQ(skipped_len, 1);
    EXPECT_EQ(skipped_peer, 1);
}

TEST_F(Pair, TimeOutWithoutDatagrams) {
    tarn::RecvRule rule{8, std::nullopt, 4096};
    auto t = std::chrono::steady_clock::now();
    EXPECT_FALSE(one(rule, 0.2));
    EXPECT_GE(std::chrono::steady_clock::now() - t, 190ms);
}

TEST_F(Pair, BatchLimitRestartsPerAcceptedDatagram) {
    std::thread t([this] {
        for (int i = 0; i < 4; ++i) {
            std::this_thread::sleep_for(120ms);
            from(board, 16);
            from(board, 3);
        }
    });
    tarn::RecvRule rule{16, board_ip, 4096};
    auto [got, timed_out] = batch(rule, 4, 0.3);
    t.join();
    EXPECT_FALSE(timed_out);
    EXPECT_EQ(got.size(), 4u);
    auto [none, short_timed_out] = batch(rule, 2, 0.1);
    EXPECT_TRUE(short_timed_out);
    EXPECT_TRUE(none.empty());
}

TEST_F(Pair, CutDatagramNeverMatches) {
    tarn::RecvRule rule{4096, std::nullopt, 4096};
    from(board, 5000);
    from(board, 4096, 'k');
    auto d = one(rule, 1.0);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->front(), 'k');
    EXPECT_EQ(skipped_len, 1);
}

TEST_F(Pair, WholeDatagramsByDefault) {
    tarn::RecvRule rule{65507, std::nullopt};
    from(board, 65507, 'w');
    auto d = one(rule, 1.0);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->size(), 65507u);
    EXPECT_EQ(*d, std::string(65507, 'w'));
}

TEST(PassedOver, TextNamesCountsAndLengths) {
    tarn::PassedOver p;
    EXPECT_TRUE(p.empty());
    p.add(4096);
    EXPECT_EQ(p.text(4162), "1 datagram of another length than 4162 bytes passed over: 4096 bytes (1)");
    p.add(70);
    p.add(4096);
    EXPECT_EQ(p.text(std::nullopt), "3 datagrams of another length passed over: 70 bytes (1), 4096 bytes (2)");
    for (std::size_t n = 1; n <= 10; ++n) p.add(n);
    EXPECT_EQ(p.total, 13u);
    EXPECT_EQ(p.by_length.size(), tarn::PassedOver::kLengths);
    EXPECT_EQ(p.other_lengths, 4u);
    EXPECT_NE(p.text(1).find(", other lengths (4)"), std::string::npos);
}

TEST_F(Pair, DropTakesWhatIsQueuedAndSparesAWaitingReceive) {
    from(board, 72);
    from(board, 8258);
    std::this_thread::sleep_for(50ms);
    tarn::ReceiveGate gate;
    auto dropped = gate.if_idle([&] { return tarn::drop_queued(host); });
    ASSERT_TRUE(dropped);
    EXPECT_EQ(dropped->count, 2u);
    EXPECT_EQ(dropped->lengths.by_length.at(8258), 1u);
    EXPECT_FALSE(host.recv(16, true));
    {
        tarn::ReceiveGate::Inside inside(gate);
        from(board, 16);
        std::this_thread::sleep_for(50ms);
        EXPECT_FALSE(gate.if_idle([&] { return tarn::drop_queued(host); }));
    }
    EXPECT_TRUE(host.recv(16, true));
    host.close();
    EXPECT_EQ(tarn::drop_queued(host).count, 0u);
}

TEST_F(Pair, ClosedSocketFails) {
    host.close();
    try {
        host.send_to("x", 1, board_ip, 1);
        FAIL();
    } catch (const tarn::SysError& e) {
        EXPECT_EQ(e.err, EBADF);
    }
}

}  // namespace
