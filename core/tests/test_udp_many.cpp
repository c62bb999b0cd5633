// UdpSocket::send_many_to: datagrams in order, several per system call, heads
// and bodies gathered.
#include <tarn/udp.hpp>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <vector>

namespace {

// Binds `rx` to an ephemeral port of `ip` with room for a whole batch; the port.
std::uint16_t bind_receiver(tarn::UdpSocket& rx, in_addr_t ip) {
    // The receive buffer is enlarged before any traffic, so datagrams sent together stay queued
    // until they are read instead of being dropped.
    rx.set_int_option(SOL_SOCKET, SO_RCVBUF, 1 << 20);
    rx.bind(ip, 0);
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    // Port 0 lets the kernel pick a port; getsockname reads it back, and ntohs turns it from
    // network byte order.
    getsockname(rx.fd(), reinterpret_cast<sockaddr*>(&sa), &len);
    return ntohs(sa.sin_port);
}

}  // namespace

TEST(UdpSendMany, AllInOrder) {
    tarn::UdpSocket rx, tx;
    const in_addr_t ip = tarn::resolve_ipv4("127.0.0.1");
    const std::uint16_t port = bind_receiver(rx, ip);

    constexpr std::size_t kCount = 150;  // more than one batch
    std::vector<std::vector<std::uint8_t>> payloads(kCount);
    std::vector<const std::uint8_t*> data(kCount);
    std::vector<std::size_t> sizes(kCount);
    for (std::size_t i = 0; i < kCount; ++i) {
        // Payload i is 10 + i bytes long and every byte equals i, so lengths run from 10 to 159
        // and a swapped or merged datagram fails the comparison.
        payloads[i].assign(10 + i, static_cast<std::uint8_t>(i));
        data[i] = payloads[i].data();
        sizes[i] = payloads[i].size();
    }
    // The returned count must equal kCount, so every datagram was handed to the kernel.
    ASSERT_EQ(tx.send_many_to(data.data(), sizes.data(), kCount, ip, port), kCount);
    for (std::size_t i = 0; i < kCount; ++i) {
        ASSERT_TRUE(rx.wait_readable(std::chrono::seconds(2)));
        auto d = rx.recv(2048, true);
        ASSERT_TRUE(d.has_value());
        // The i-th datagram read must equal payload i, so the test demands arrival in send order.
        EXPECT_EQ(d->data, payloads[i]);
    }
}

TEST(UdpSendMany, ClosedSocketThrows) {
    tarn::UdpSocket tx;
    tx.close();
    const std::uint8_t byte = 0;
    const std::uint8_t* data[1] = {&byte};
    std::size_t sizes[1] = {1};
    EXPECT_THROW(tx.send_many_to(data, sizes, 1, tarn::resolve_ipv4("127.0.0.1"), 9), tarn::SysError);
}

// With bodies, each datagram is its head followed by its body (none where the
// body is null or empty).
TEST(UdpSendMany, HeadsAndBodiesJoined) {
    tarn::UdpSocket rx, tx;
    const in_addr_t ip = tarn::resolve_ipv4("127.0.0.1");
    const std::uint16_t port = bind_receiver(rx, ip);

    constexpr std::size_t kCount = 100;
    std::vector<std::uint8_t> shared(4096);
    // The byte values wrap at 256, and body i starts at offset i, so neighbouring bodies differ.
    for (std::size_t i = 0; i < shared.size(); ++i) shared[i] = static_cast<std::uint8_t>(i * 5 + 1);
    std::vector<std::vector<std::uint8_t>> heads(kCount);
    std::vector<const std::uint8_t*> data(kCount), bodies(kCount);
    std::vector<std::size_t> sizes(kCount), body_sizes(kCount);
    for (std::size_t i = 0; i < kCount; ++i) {
        heads[i].assign(2 + i % 3, static_cast<std::uint8_t>(i));
        data[i] = heads[i].data();
        sizes[i] = heads[i].size();
        // Every fourth body is null and every seventh size is zero; i = 0 gets both. The furthest
        // byte read is 99 + 199 = 298, well inside the 4096 shared bytes.
        bodies[i] = i % 4 == 0 ? nullptr : shared.data() + i;
        body_sizes[i] = i % 7 == 0 ? 0 : 100 + i;
    }
    ASSERT_EQ(tx.send_many_to(data.data(), sizes.data(), kCount, ip, port, bodies.data(), body_sizes.data()), kCount);
    std::vector<std::uint8_t> got(65536);
    for (std::size_t i = 0; i < kCount; ++i) {
        ASSERT_TRUE(rx.wait_readable(std::chrono::seconds(2)));
        // A raw non-blocking read into 64 KiB gives the datagram's whole length n, without the
        // wrapper's size limit.
        ssize_t n = ::recv(rx.fd(), got.data(), got.size(), MSG_DONTWAIT);
        ASSERT_GE(n, 0);
        std::vector<std::uint8_t> want = heads[i];
        // A null body adds nothing even with a nonzero size: for i = 4 the size is 104 but only
        // the head is expected.
        if (bodies[i]) want.insert(want.end(), bodies[i], bodies[i] + body_sizes[i]);
        EXPECT_EQ(std::vector<std::uint8_t>(got.begin(), got.begin() + n), want) << i;
    }
}
