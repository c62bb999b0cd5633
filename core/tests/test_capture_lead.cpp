// A receiver that waits for a frame reads the capture itself
// (PcapHandler::lead) while the capture loop runs: it gets its frame without
// a hand-over from the loop, frames for others still reach them in order, the
// loop takes over again afterwards, and close() waits for a leader. On the
// loopback device, where a frame the handler sends comes back inbound
// (skipped without the rights to capture). Also run under ThreadSanitizer and
// AddressSanitizer (tools/tsan.sh, tools/asan.sh).
#include <gtest/gtest.h>

#include "board_frames.hpp"

#include <tarn/capture.hpp>
#include <tarn/pcap_handler.hpp>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace tarn::capture;
using namespace std::chrono_literals;
using Lead = PcapHandler::Lead;

namespace {

// A board MAC of this run's own, so frames of other programs on the loopback
// device never match.
std::uint8_t g_mac[6];

std::vector<std::uint8_t> make_frame(std::uint8_t board, std::uint16_t len, std::uint32_t seq) {
    return board_frames::board_frame(g_mac, board, len, seq, len);
}
std::string key_of(std::uint8_t board, std::uint16_t len) { return board_frames::board_key(g_mac, board, len); }
std::uint32_t seq_of(const std::uint8_t* p) { return board_frames::seq_at(p); }

// A handler on "lo" with its loop running on a thread of its own. Its frames
// are short, so a snapshot of 256 bytes lets the kernel ring hold thousands of
// them (lo's MTU would make slots of 64 KiB: about a hundred frames, which a
// busy machine's scheduler can let overflow while the reader waits for a CPU).
class Bench {
public:
    Bench() : sched(std::make_shared<TaskScheduler>()), h(std::make_shared<PcapHandler>("lo", options())) {}
    static CaptureOptions options() {
        CaptureOptions o;
        o.snaplen = 256;
        return o;
    }
    bool start() {
        try {
            h->open();
        } catch (const CaptureError& e) {
            why = e.what();
            return false;
        }
        loop = std::thread([h = h, s = sched] {
            try {
                h->run(*s);
            } catch (const CaptureError& e) {
                ADD_FAILURE() << "run failed: " << e.what();
            }
        });
        while (!h->running()) std::this_thread::sleep_for(1ms);
        return true;
    }
    ~Bench() {
        h->close();
        if (loop.joinable()) loop.join();
    }
    void send(const std::vector<std::uint8_t>& f) { h->send(f.data(), f.size()); }

    std::shared_ptr<TaskScheduler> sched;
    std::shared_ptr<PcapHandler> h;
    std::thread loop;
    std::string why;
};

// Leads until one token came or `limit` ran out, as a receive does.
Lead lead_for_one(PcapHandler& h, TaskScheduler& s, TokenQueue& q, std::chrono::nanoseconds limit) {
    return h.lead(s, limit, [&] { return q.take(1, Clock::duration::zero()) > 0; });
}

class CaptureLead : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        std::random_device rd;
        for (auto& b : g_mac) b = static_cast<std::uint8_t>(rd());
        g_mac[0] = static_cast<std::uint8_t>((g_mac[0] & 0xFC) | 0x02);
    }
    void SetUp() override {
        if (!have_pcap()) GTEST_SKIP() << "no libpcap";
        if (!b.start()) GTEST_SKIP() << b.why;
    }
    Bench b;
};

}  // namespace

// The waiting receiver reads its reply itself: the frame is counted as led,
// its payload is whole, and the loop captures again afterwards.
TEST_F(CaptureLead, ReceiverReadsItsOwnFrame) {
    for (std::uint32_t round = 0; round < 20; ++round) {
        auto q = std::make_shared<TokenQueue>(1);
        auto task = std::make_shared<CaptureTask>(key_of(1, 64), 1, q);
        ASSERT_TRUE(b.sched->registry(task));
        std::atomic<bool> reading{false};  // the receiver leads: its first done() came
        std::thread board([&] {
            // at most 5 s: a receive that never led still gets its frame from the loop
            const auto until = std::chrono::steady_clock::now() + 5s;
            while (!reading.load() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(100us);
            b.send(make_frame(1, 64, round));
        });
        Lead r = Lead::TimedOut;
        for (int slice = 0; slice < 100 && r != Lead::Done; ++slice)
            r = b.h->lead(*b.sched, 50ms, [&] {
                reading = true;
                return q->take(1, Clock::duration::zero()) > 0;
            });
        board.join();
        ASSERT_EQ(r, Lead::Done);
        std::vector<std::uint32_t> got;
        task->take_rest([&](const std::uint8_t* p, std::size_t n) {
            EXPECT_EQ(n, 64u);
            got.push_back(seq_of(p));
        });
        ASSERT_EQ(got, std::vector<std::uint32_t>{round});
    }
    EXPECT_GT(b.h->stats().led, 0u);
    // the loop alone again: a receive that only waits on its queue gets its frame
    auto q = std::make_shared<TokenQueue>(1);
    auto task = std::make_shared<CaptureTask>(key_of(2, 64), 1, q);
    ASSERT_TRUE(b.sched->registry(task));
    b.send(make_frame(2, 64, 99));
    ASSERT_TRUE(q->get(5s));
}

// Only one thread leads at a time, only while the loop runs, and only for
// the loop's own sink.
TEST_F(CaptureLead, NotLedWhereItCannotBe) {
    TaskScheduler other;
    auto q = std::make_shared<TokenQueue>(1);
    EXPECT_EQ(lead_for_one(*b.h, other, *q, 10ms), Lead::NotLed);

    std::atomic<bool> leading{false}, release{false};
    std::thread first([&] {
        b.h->lead(*b.sched, 10s, [&] {
            leading = true;
            return release.load();
        });
    });
    while (!leading.load()) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(lead_for_one(*b.h, *b.sched, *q, 10ms), Lead::NotLed);
    release = true;
    b.send(make_frame(3, 64, 0));  // wakes the first leader, which then asks done() again
    first.join();

    PcapHandler idle("lo");  // never opened, no loop
    EXPECT_EQ(lead_for_one(idle, *b.sched, *q, 10ms), Lead::NotLed);
}

// While one receiver leads, frames for a batch receive on another thread
// reach that batch, all of them and in order; after the lead the loop
// delivers the rest.
TEST_F(CaptureLead, OthersFramesStillArriveInOrder) {
    constexpr long kBatch = 400;
    auto bq = std::make_shared<TokenQueue>(kBatch);
    auto batch = std::make_shared<CaptureTask>(key_of(4, 100), kBatch, bq);
    ASSERT_TRUE(b.sched->registry(batch));
    auto q = std::make_shared<TokenQueue>(1);
    auto single = std::make_shared<CaptureTask>(key_of(5, 64), 1, q);
    ASSERT_TRUE(b.sched->registry(single));
    std::thread board([&] {
        for (std::uint32_t i = 0; i < kBatch; ++i) {
            b.send(make_frame(4, 100, i));
            if (i == kBatch / 2) b.send(make_frame(5, 64, 7));
            if (i % 50 == 0) std::this_thread::sleep_for(1ms);
        }
    });
    Lead r = Lead::TimedOut;
    for (int slice = 0; slice < 100 && r != Lead::Done; ++slice) r = lead_for_one(*b.h, *b.sched, *q, 50ms);
    EXPECT_EQ(r, Lead::Done);
    long tokens = 0;
    while (tokens < kBatch) {
        const std::size_t got = bq->take(static_cast<std::size_t>(kBatch - tokens), 5s);
        if (got == 0) break;
        tokens += static_cast<long>(got);
    }
    board.join();
    const auto st = b.h->stats();
    EXPECT_EQ(tokens, kBatch) << "kernel drops " << st.dropped << ", led " << st.led << " of " << st.delivered;
    std::uint32_t next = 0;
    batch->take_rest([&](const std::uint8_t* p, std::size_t n) {
        EXPECT_EQ(n, 100u);
        EXPECT_EQ(seq_of(p), next);
        ++next;
    });
    EXPECT_EQ(next, static_cast<std::uint32_t>(kBatch));
    std::uint32_t one = 0;
    single->take_rest([&](const std::uint8_t* p, std::size_t) { one = seq_of(p); });
    EXPECT_EQ(one, 7u);
}

// Receivers on several threads lead by turns (one at a time, the others
// wait on their queues) while a board answers each; every receive gets its
// own reply, once.
TEST_F(CaptureLead, ManyReceiversByTurns) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 60;
    std::atomic<int> failures{0};
    std::vector<std::thread> receivers;
    for (int t = 0; t < kThreads; ++t) {
        receivers.emplace_back([&, t] {
            const auto board = static_cast<std::uint8_t>(10 + t);
            for (int round = 0; round < kRounds; ++round) {
                auto q = std::make_shared<TokenQueue>(1);
                auto task = std::make_shared<CaptureTask>(key_of(board, 64), 1, q);
                if (!b.sched->registry(task)) {
                    ++failures;
                    continue;
                }
                b.send(make_frame(board, 64, static_cast<std::uint32_t>(round)));
                bool got = false;
                for (int slice = 0; slice < 100 && !got; ++slice) {
                    const Lead r = lead_for_one(*b.h, *b.sched, *q, 50ms);
                    got = r == Lead::Done || (r != Lead::TimedOut && q->get(50ms));
                }
                std::vector<std::uint32_t> seqs;
                task->take_rest([&](const std::uint8_t* p, std::size_t) { seqs.push_back(seq_of(p)); });
                if (!got || seqs != std::vector<std::uint32_t>{static_cast<std::uint32_t>(round)}) ++failures;
            }
        });
    }
    for (auto& r : receivers) r.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(b.sched->stats().full, 0u);
}

// close() while a receiver leads: the leader leaves (Stopped), close()
// waits for it before the capture is closed, and a later lead is refused.
TEST_F(CaptureLead, CloseWaitsForTheLeader) {
    auto q = std::make_shared<TokenQueue>(1);
    std::atomic<bool> in{false};
    Lead r = Lead::NotLed;
    std::thread leader([&] {
        r = b.h->lead(*b.sched, 10s, [&] {
            in = true;
            return q->take(1, Clock::duration::zero()) > 0;
        });
    });
    while (!in.load()) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(5ms);
    b.h->close();
    leader.join();
    EXPECT_EQ(r, Lead::Stopped);
    EXPECT_FALSE(b.h->is_open());
    EXPECT_EQ(lead_for_one(*b.h, *b.sched, *q, 10ms), Lead::NotLed);
}
