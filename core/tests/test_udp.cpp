// The UDP socket, frame header and receive loops of the core, without Python.
#include <tarn/udp.hpp>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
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

// Datagram i of a numbered run: its index in the first 4 bytes.
std::string numbered(std::uint32_t i, std::size_t n) {
    std::string p(n, '\0');
    for (int k = 0; k < 4; ++k) p[k] = static_cast<char>(i >> (24 - 8 * k));
    return p;
}

std::uint32_t number_of(const std::string& p) {
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k) v = (v << 8) | static_cast<std::uint8_t>(p[k]);
    return v;
}

TEST_F(Pair, BatchEndsInTheMiddleOfAReadAndLeavesTheRestQueued) {
    // 150 wanted datagrams with one of another length after every tenth:
    // reads of up to 64 meet both kinds, and the batch of 95 ends inside one
    tarn::RecvRule rule{32, board_ip};
    for (std::uint32_t i = 0; i < 150; ++i) {
        auto p = numbered(i, 32);
        board.send_to(p.data(), p.size(), host_ip, host_port);
        if (i % 10 == 9) from(board, 7);
    }
    std::this_thread::sleep_for(50ms);
    auto [got, timed_out] = batch(rule, 95, 1.0);
    ASSERT_EQ(got.size(), 95u);
    EXPECT_FALSE(timed_out);
    for (std::uint32_t i = 0; i < 95; ++i) EXPECT_EQ(number_of(got[i]), i);
    EXPECT_EQ(skipped_len, 9);  // those before datagram 94 only
    // behind datagram 94 the queue is as it was: the 7-byte one after 99 comes after 95..99
    auto rest = batch(rule, 5, 1.0).first;
    ASSERT_EQ(rest.size(), 5u);
    EXPECT_EQ(number_of(rest.front()), 95u);
    tarn::RecvRule seven{7, board_ip};
    EXPECT_TRUE(one(seven, 1.0));
    EXPECT_EQ(skipped_len, 9);
    EXPECT_EQ(batch(rule, 50, 1.0).first.size(), 50u);
    auto left = tarn::drop_queued(host);  // the 7-byte one behind the last datagram, no more
    EXPECT_EQ(left.count, 1u);
    EXPECT_EQ(left.lengths.by_length.count(7), 1u);
}

TEST_F(Pair, MixedLengthsAndSendersInOneRead) {
    tarn::RecvRule rule{16, board_ip};
    from(board, 16, 'a');
    from(board, 3);
    from(other, 16, 'o');
    from(board, 5000);  // longer than a slot: passed over by its length alone
    from(board, 0);
    from(board, 16, 'b');
    from(board, 16, 'c');
    std::size_t longest = 0;
    std::vector<std::size_t> held;
    hooks.skipped = [&](tarn::Skip why, const tarn::DatagramView& d) {
        (why == tarn::Skip::WrongLength ? skipped_len : skipped_peer)++;
        longest = std::max(longest, d.full_len);
        held.push_back(d.size);
    };
    std::this_thread::sleep_for(50ms);
    auto [got, timed_out] = batch(rule, 3, 1.0);
    EXPECT_EQ(got, (std::vector<std::string>{std::string(16, 'a'), std::string(16, 'b'), std::string(16, 'c')}));
    EXPECT_FALSE(timed_out);
    EXPECT_EQ(skipped_len, 3);
    EXPECT_EQ(skipped_peer, 1);
    EXPECT_EQ(longest, 5000u);  // its own length, though its slot held 16 bytes of it at most
    for (std::size_t h : held) EXPECT_LE(h, 16u);
    EXPECT_EQ(bufs.slot_len(), 16u);
    EXPECT_LE(bufs.bytes(), tarn::RecvBuffers::kSlots * 16);
}

TEST_F(Pair, BatchTimeOutKeepsWhatCame) {
    tarn::RecvRule rule{8, board_ip};
    from(board, 8, '1');
    from(board, 8, '2');
    const auto t = std::chrono::steady_clock::now();
    auto [got, timed_out] = batch(rule, 4, 0.2);
    EXPECT_TRUE(timed_out);
    EXPECT_EQ(got, (std::vector<std::string>{std::string(8, '1'), std::string(8, '2')}));
    EXPECT_GE(std::chrono::steady_clock::now() - t, 190ms);
    EXPECT_EQ(batch(rule, 0, 0.2).first.size(), 0u);  // an empty batch reads nothing
}

TEST_F(Pair, EmptyDatagramsAndAWantedLengthBeyondTheLargest) {
    from(board, 0);
    from(board, 1);
    from(board, 0);
    std::this_thread::sleep_for(20ms);
    auto [got, timed_out] = batch(tarn::RecvRule{0, board_ip}, 2, 1.0);
    EXPECT_EQ(got, (std::vector<std::string>{"", ""}));
    EXPECT_EQ(bufs.slot_len(), 0u);
    from(board, 20);
    tarn::RecvRule beyond{70000, std::nullopt};  // no datagram is that long: nothing matches
    EXPECT_EQ(beyond.slot_len(), 0u);
    EXPECT_FALSE(one(beyond, 0.1));
}

TEST_F(Pair, DropWaitsUntilABatchReceiveEnds) {
    tarn::ReceiveGate gate;
    std::atomic<bool> inside{false};
    std::vector<std::string> got;
    std::thread receiver([&] {
        tarn::ReceiveGate::Inside in(gate);
        inside = true;
        got = batch(tarn::RecvRule{24, board_ip}, 30, 2.0).first;
    });
    while (!inside) std::this_thread::yield();
    std::size_t dropped = 0;
    int refused = 0;
    for (std::uint32_t i = 0; i < 30; ++i) {
        auto p = numbered(i, 24);
        board.send_to(p.data(), p.size(), host_ip, host_port);
        if (auto d = gate.if_idle([&] { return tarn::drop_queued(host); }))
            dropped += d->count;
        else
            ++refused;
    }
    receiver.join();
    EXPECT_EQ(dropped, 0u);
    EXPECT_GT(refused, 0);
    ASSERT_EQ(got.size(), 30u);
    for (std::uint32_t i = 0; i < 30; ++i) EXPECT_EQ(number_of(got[i]), i);
    EXPECT_TRUE(gate.if_idle([] { return 0; }));  // idle again once it left
}

TEST(RecvBuffers, SlotsWithinTheBudget) {
    tarn::RecvBuffers b;
    EXPECT_EQ(b.shape(2626), tarn::RecvBuffers::kSlots);
    EXPECT_EQ(b.shape(65535), tarn::RecvBuffers::kBudget / 65535);
    EXPECT_LE(b.bytes(), tarn::RecvBuffers::kBudget);
    EXPECT_EQ(b.shape(0), tarn::RecvBuffers::kSlots);
    EXPECT_EQ(b.shape(1 << 21), 1u);  // one slot at least, whatever its length
    EXPECT_EQ(b.shape(100, 1), 1u);
    tarn::UdpSocket s;
    s.close();
    EXPECT_THROW(b.read(s, 1), tarn::SysError);
}

TEST(RecvBufferPool, ReceivesAtOnceNeverShare) {
    tarn::RecvBufferPool pool;
    {
        auto a = pool.take();
        auto b = pool.take();
        auto c = pool.take();
        EXPECT_NE(&*a, &*b);
        EXPECT_NE(&*b, &*c);
    }
    EXPECT_EQ(pool.idle(), 2u);  // a few kept for later receives
    auto again = pool.take();
    EXPECT_EQ(pool.idle(), 1u);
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

// The drop before a request: the replies owed to a receive that ended short
// are taken as they come, up to their due time plus the grace, and nothing
// else is taken for them.
TEST_F(Pair, DropTakesTheOwedRepliesAsTheyCome) {
    tarn::OwedReplies owed;
    owed.owe(tarn::length_key(72), 2);
    from(board, 40);  // queued: dropped, not owed
    std::atomic<int> waits{0};
    std::thread late([&] {
        while (waits == 0) std::this_thread::yield();  // the drop now waits for them
        from(other, 72);  // another sender: dropped, not owed
        from(board, 72);
        std::this_thread::sleep_for(40ms);
        from(board, 72);
    });
    const auto start = std::chrono::steady_clock::now();
    auto d = tarn::settle_owed(
        host, owed, board_ip, std::chrono::seconds(20), [](auto&& step) { step(); },
        [&](double s) {
            ++waits;
            hooks.wait(s);
        });
    const auto took = std::chrono::steady_clock::now() - start;
    late.join();
    EXPECT_EQ(d.late, 2u);
    EXPECT_EQ(d.count, 4u);
    EXPECT_EQ(d.lengths.by_length.at(72), 3u);
    EXPECT_TRUE(owed.empty());
    EXPECT_GT(waits, 0);
    EXPECT_LT(took, 15s);  // it ended when the last owed reply came, not at the deadline
    // the next request's reply, sent after the drop, stays for its receive
    from(board, 72);
    EXPECT_TRUE(one(tarn::RecvRule{72, board_ip}, 2.0));
}

TEST_F(Pair, DropWithNothingOwedNeverWaits) {
    tarn::OwedReplies owed;
    from(board, 72);
    ASSERT_TRUE(host.wait_readable(2s));  // queued
    int waits = 0;
    auto d = tarn::settle_owed(
        host, owed, board_ip, std::chrono::seconds(20), [](auto&& step) { step(); }, [&](double) { ++waits; });
    EXPECT_EQ(d.count, 1u);
    EXPECT_EQ(d.late, 0u);
    EXPECT_EQ(waits, 0);
}

TEST_F(Pair, OwedRepliesThatNeverComeAreGivenUpAtTheirDeadline) {
    tarn::OwedReplies owed;
    owed.owe(tarn::length_key(72), 1, std::chrono::steady_clock::now() - 1h);  // long past: forgotten at once
    owed.owe(tarn::length_key(16), 1);
    from(board, 72);  // queued: only dropped, since its entry is past
    ASSERT_TRUE(host.wait_readable(2s));
    auto d = tarn::settle_owed(
        host, owed, board_ip, std::chrono::milliseconds(100), [](auto&& step) { step(); },
        [&](double s) { hooks.wait(s); });
    EXPECT_EQ(d.count, 1u);
    EXPECT_EQ(d.late, 0u);
    EXPECT_TRUE(owed.empty());
}

// A receive that comes while a drop runs waits at the gate until the drop is
// done, then gets what comes after it.
TEST_F(Pair, ReceiveWaitsForADropInProgress) {
    tarn::ReceiveGate gate;
    std::atomic<bool> dropping{false}, entered{false};
    std::thread drop([&] {
        gate.if_idle([&] {
            dropping = true;
            std::this_thread::sleep_for(100ms);
            EXPECT_FALSE(entered.load());
            return 0;
        });
    });
    while (!dropping) std::this_thread::yield();
    EXPECT_FALSE(gate.if_idle([] { return 0; }));  // one drop at a time
    {
        tarn::ReceiveGate::Inside in(gate);
        entered = true;
        EXPECT_FALSE(gate.dropping());
    }
    drop.join();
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
