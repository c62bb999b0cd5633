// Stress of the capture task registry and token queues: many receivers and a
// capture thread meeting in one scheduler. Meant for ThreadSanitizer too (see
// tools/tsan.sh); under a normal build it checks the hand-over's results.
#include <gtest/gtest.h>

#include "board_frames.hpp"

#include <tarn/capture.hpp>
#include <tarn/pcap_handler.hpp>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace tarn::capture;
using namespace std::chrono_literals;

namespace {

constexpr std::uint8_t kMac[6] = {0x02, 0, 0, 0, 0, 0};

std::vector<std::uint8_t> make_frame(std::uint8_t board, std::uint16_t len, std::uint32_t seq) {
    return board_frames::board_frame(kMac, board, len, seq, 8);
}
std::string key_of(std::uint8_t board, std::uint16_t len) { return board_frames::board_key(kMac, board, len); }
std::uint32_t seq_of(const std::string& payload) { return board_frames::seq_at(payload.data()); }

}  // namespace

TEST(TokenQueue, BoundedHandOver) {
    auto q = std::make_shared<TokenQueue>(4);
    constexpr int kTokens = 20000;
    std::thread producer([&] {
        for (int i = 0; i < kTokens; ++i) q->put_token();
    });
    int got = 0;
    while (got < kTokens) {
        ASSERT_TRUE(q->get(2s));
        ++got;
        EXPECT_LE(q->size(), 4u);
    }
    producer.join();
    EXPECT_FALSE(q->get(Clock::duration::zero()));
}

// Receivers on several threads register tasks (some sharing keys, so some
// registrations are refused), wait on their queues and take the payloads,
// while one capture thread routes frames for every key.
TEST(Registry, ReceiversAndCaptureThread) {
    auto sched = std::make_shared<TaskScheduler>(kEthernet, BacklogLimits{50ms, 64, 512, 1 << 20});
    constexpr int kReceivers = 8;
    constexpr int kRounds = 150;
    std::atomic<bool> done{false};
    std::thread capture([&] {
        std::uint32_t seq = 0;
        while (!done.load()) {
            for (std::uint8_t b = 0; b < kReceivers / 2; ++b)
                for (std::uint16_t len : {16, 17}) {
                    auto f = make_frame(b, len, seq);
                    sched->on_frame(f.data(), f.size(), FrameInfo{});
                }
            ++seq;
            if (seq % 64 == 0) std::this_thread::yield();
        }
    });
    std::atomic<long> total{0}, refused{0};
    std::vector<std::thread> receivers;
    for (int r = 0; r < kReceivers; ++r) {
        receivers.emplace_back([&, r] {
            const std::uint8_t board = static_cast<std::uint8_t>(r / 2);  // two receivers per key
            for (int round = 0; round < kRounds; ++round) {
                const long n = 1 + round % 5;
                auto q = std::make_shared<TokenQueue>(static_cast<std::size_t>(n));
                auto task = std::make_shared<CaptureTask>(key_of(board, 16), n, q);
                if (!sched->registry(task)) ++refused;
                long tokens = 0;
                while (tokens < n && q->get(20ms)) ++tokens;
                auto got = task->get_cache();
                const long size = task->get_size();
                EXPECT_EQ(static_cast<long>(got.size()), size);
                EXPECT_LE(size, n);
                EXPECT_LE(tokens, size);
                for (std::size_t i = 1; i < got.size(); ++i) EXPECT_LT(seq_of(got[i - 1]), seq_of(got[i]));
                total += size;
            }
        });
    }
    for (auto& t : receivers) t.join();
    done = true;
    capture.join();
    EXPECT_GT(total.load(), 0);
    auto st = sched->stats();
    EXPECT_EQ(st.failed, 0u);
    EXPECT_LE(sched->backlog_frames(), 512u);
}

// Every frame routed after a registration reaches that task, none twice.
TEST(Registry, NothingLostOrDuplicated) {
    TaskScheduler sched(kEthernet, BacklogLimits{0s, 0, 0, 0});
    constexpr long kFrames = 20000;
    auto q = std::make_shared<TokenQueue>(kFrames);
    auto task = std::make_shared<CaptureTask>(key_of(7, 1024), kFrames, q);
    ASSERT_TRUE(sched.registry(task));
    std::thread capture([&] {
        for (std::uint32_t i = 0; i < kFrames; ++i) {
            auto f = make_frame(7, 1024, i);
            sched.on_frame(f.data(), f.size(), FrameInfo{});
            auto other = make_frame(8, 1024, i);
            sched.on_frame(other.data(), other.size(), FrameInfo{});
        }
    });
    long tokens = 0;
    while (tokens < kFrames && q->get(5s)) ++tokens;
    capture.join();
    auto got = task->get_cache();
    ASSERT_EQ(tokens, kFrames);
    ASSERT_EQ(static_cast<long>(got.size()), kFrames);
    for (std::uint32_t i = 0; i < kFrames; ++i) ASSERT_EQ(seq_of(got[i]), i);
    EXPECT_EQ(sched.table().size(), 1u);
    EXPECT_EQ(sched.table()[0].second, nullptr);  // emptied when complete
}

// The receiver takes payloads while the capture thread stores more: each
// once, intact, in order; chunks whose payloads are taken are used again, so
// a long batch taken as it comes holds little memory at any time.
TEST(CaptureTask, TakenWhileStoring) {
    constexpr long kFrames = 30000;
    auto q = std::make_shared<TokenQueue>(kFrames);
    auto task = std::make_shared<CaptureTask>(key_of(3, 1024), kFrames, q);
    auto payload = [](std::uint32_t i) {
        // lengths from 0 to 3000 bytes, some longer than the rest of a chunk
        std::string p(i % 3001, static_cast<char>(i & 0xFF));
        if (p.size() >= 4) std::memcpy(p.data(), &i, 4);
        return p;
    };
    std::thread capture([&] {
        for (std::uint32_t i = 0; i < kFrames; ++i) {
            auto p = payload(i);
            task->store_live(reinterpret_cast<const std::uint8_t*>(p.data()), p.size());
            task->signal();
        }
    });
    std::uint32_t next = 0;
    std::size_t most = 0;
    auto check = [&](const std::uint8_t* p, std::size_t n) {
        auto want = payload(next++);
        ASSERT_EQ(n, want.size());
        ASSERT_EQ(std::memcmp(p, want.data(), n), 0);
    };
    long tokens = 0;
    while (tokens < kFrames) {
        const std::size_t got = q->take(static_cast<std::size_t>(kFrames - tokens), 5s);
        ASSERT_GT(got, 0u);
        tokens += static_cast<long>(got);
        task->take_new(check);
        most = std::max(most, task->held_bytes());
    }
    capture.join();
    EXPECT_EQ(task->take_rest(check), 0u);  // all taken on the way
    EXPECT_EQ(next, static_cast<std::uint32_t>(kFrames));
    EXPECT_EQ(task->get_size(), kFrames);
    EXPECT_TRUE(task->is_terminated());
    // ~45 MB went through; taken chunks were freed or kept to be used again
    // (sixteen spares), the one being filled stays: nothing else is held
    EXPECT_LE(task->held_bytes(), std::size_t(17) * (256 << 10));
    EXPECT_GT(most, 0u);
    std::uint8_t x = 1;
    EXPECT_EQ(task->store_live(&x, 1), CaptureTask::Stored::Terminated);
}

TEST(CaptureTask, CacheVisitsWithoutTakingAndRestTakesTheRest) {
    auto q = std::make_shared<TokenQueue>(0);
    CaptureTask t(key_of(1, 4), 4, q);
    const std::uint8_t a[] = {1, 2}, b[] = {3};
    t.store(a, 2);
    std::vector<std::string> seen;
    auto collect = [&](const std::uint8_t* p, std::size_t n) { seen.emplace_back(reinterpret_cast<const char*>(p), n); };
    EXPECT_EQ(t.take_new(collect), 1u);
    t.store(b, 1);
    t.store(a, 0);
    EXPECT_EQ(t.get_cache(), (std::vector<std::string>{"\x03", ""}));  // ends it; not taken
    EXPECT_EQ(t.get_cache(), (std::vector<std::string>{"\x03", ""}));  // the same again
    EXPECT_EQ(t.snapshot().size(), 2u);
    EXPECT_EQ(t.take_rest(collect), 2u);
    EXPECT_EQ(seen, (std::vector<std::string>{"\x01\x02", "\x03", ""}));
    EXPECT_TRUE(t.get_cache().empty());
    EXPECT_EQ(t.get_size(), 3);
    t.store(b, 1);
    EXPECT_THROW(t.store(b, 1), TaskFull);
}

// Frames a capture loop delivers in one go hand their tokens over at the
// end of it, each task's in one put; frames routed outside such a bracket
// (or on another thread) hand theirs over at once.
TEST(TaskScheduler, TokensOfOneReadAtItsEnd) {
    TaskScheduler sched(kEthernet, BacklogLimits{0s, 0, 0, 0});
    auto q1 = std::make_shared<TokenQueue>(100);
    auto q2 = std::make_shared<TokenQueue>(100);
    auto t1 = std::make_shared<CaptureTask>(key_of(1, 16), 100, q1);
    auto t2 = std::make_shared<CaptureTask>(key_of(2, 16), 100, q2);
    ASSERT_TRUE(sched.registry(t1));
    ASSERT_TRUE(sched.registry(t2));
    sched.begin_frames();
    for (std::uint32_t i = 0; i < 10; ++i) {
        auto f = make_frame(static_cast<std::uint8_t>(1 + i % 2), 16, i);
        sched.on_frame(f.data(), f.size(), FrameInfo{});
    }
    std::thread other([&] {  // another thread's frames are not held back
        auto f = make_frame(1, 16, 99);
        sched.on_frame(f.data(), f.size(), FrameInfo{});
    });
    other.join();
    EXPECT_EQ(q1->size(), 1u);
    EXPECT_EQ(q2->size(), 0u);
    EXPECT_EQ(t1->get_size(), 6);  // stored at once, signalled later
    sched.end_frames();
    EXPECT_EQ(q1->size(), 6u);
    EXPECT_EQ(q2->size(), 5u);
    auto f = make_frame(2, 16, 50);
    sched.on_frame(f.data(), f.size(), FrameInfo{});
    EXPECT_EQ(q2->size(), 6u);
    sched.end_frames();  // without a begin: nothing
    EXPECT_EQ(q2->size(), 6u);
}

TEST(TokenQueue, TakeSeveralAtOnce) {
    TokenQueue q(0);
    EXPECT_EQ(q.take(5, 10ms), 0u);
    for (int i = 0; i < 7; ++i) q.put_token();
    EXPECT_EQ(q.take(5, Clock::duration::zero()), 5u);
    EXPECT_EQ(q.take(5, Clock::duration::zero()), 2u);
    EXPECT_EQ(q.take(0, std::nullopt), 0u);
    TokenQueue small(3);
    std::thread putter([&] { small.put_tokens(7); });  // waits for room as it goes
    std::size_t taken = 0;
    while (taken < 7) taken += small.take(7, 2s);
    putter.join();
    EXPECT_EQ(taken, 7u);
    std::thread later([&] {
        std::this_thread::sleep_for(20ms);
        q.put_token();
    });
    EXPECT_EQ(q.take(3, std::nullopt), 1u);
    later.join();
}

// get_cache() ends a task at once: nothing is stored after it, however many
// frames with its key the capture thread routes meanwhile.
TEST(Registry, NothingStoredAfterGetCache) {
    auto sched = std::make_shared<TaskScheduler>(kEthernet, BacklogLimits{0s, 0, 0, 0});
    std::atomic<bool> done{false};
    std::thread capture([&] {
        std::uint32_t seq = 0;
        while (!done.load()) {
            auto f = make_frame(5, 99, seq++);
            sched->on_frame(f.data(), f.size(), FrameInfo{});
        }
    });
    for (int round = 0; round < 300; ++round) {
        auto q = std::make_shared<TokenQueue>(1 << 20);
        auto task = std::make_shared<CaptureTask>(key_of(5, 99), 1 << 20, q);
        ASSERT_TRUE(sched->registry(task));
        for (int i = 0; i < round % 7; ++i) ASSERT_TRUE(q->get(2s));
        auto got = task->get_cache();
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        EXPECT_EQ(task->get_size(), static_cast<long>(got.size()));
        EXPECT_EQ(task->get_cache().size(), got.size());
    }
    done = true;
    capture.join();
}

// Frames that arrive before their task is registered are handed over first,
// while live frames keep coming from the capture thread.
TEST(Registry, BacklogThenLiveInOrder) {
    TaskScheduler sched(kEthernet, BacklogLimits{5s, 4096, 4096, 16 << 20});
    for (std::uint32_t i = 0; i < 100; ++i) {
        auto f = make_frame(3, 64, i);
        sched.process(f.data(), f.size());
    }
    auto q = std::make_shared<TokenQueue>(1000);
    auto task = std::make_shared<CaptureTask>(key_of(3, 64), 1000, q);
    std::thread capture([&] {
        for (std::uint32_t i = 100; i < 1000; ++i) {
            auto f = make_frame(3, 64, i);
            sched.on_frame(f.data(), f.size(), FrameInfo{});
        }
    });
    ASSERT_TRUE(sched.registry(task));
    capture.join();
    long tokens = 0;
    while (tokens < 1000 && q->get(1s)) ++tokens;
    auto got = task->get_cache();
    // frames routed before the registration wait in the backlog and come first
    ASSERT_EQ(static_cast<long>(got.size()), 1000);
    for (std::uint32_t i = 0; i < 1000; ++i) ASSERT_EQ(seq_of(got[i]), i);
}

// drop_backlog discards the frames no receive took, never those of a live task.
TEST(TaskScheduler, DropBacklogKeepsLiveTasks) {
    TaskScheduler sched;
    for (std::uint32_t i = 0; i < 3; ++i) {
        auto f = make_frame(4, 64, i);
        sched.process(f.data(), f.size());
    }
    auto q = std::make_shared<TokenQueue>(2);
    auto task = std::make_shared<CaptureTask>(key_of(5, 64), 2, q);
    ASSERT_TRUE(sched.registry(task));
    auto f = make_frame(5, 64, 7);
    sched.process(f.data(), f.size());
    EXPECT_EQ(sched.backlog_frames(), 3u);
    EXPECT_EQ(sched.drop_backlog(), 3u);
    EXPECT_EQ(sched.backlog_frames(), 0u);
    EXPECT_EQ(sched.drop_backlog(), 0u);
    auto g = make_frame(5, 64, 8);
    sched.process(g.data(), g.size());
    ASSERT_TRUE(q->get(1s) && q->get(1s));
    auto got = task->get_cache();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(seq_of(got[0]), 7u);
    EXPECT_EQ(seq_of(got[1]), 8u);
    // a later receive for the dropped key finds nothing waiting
    auto q2 = std::make_shared<TokenQueue>(1);
    auto late = std::make_shared<CaptureTask>(key_of(4, 64), 1, q2);
    ASSERT_TRUE(sched.registry(late));
    EXPECT_FALSE(q2->get(0ms));
}

// Closing a handler while its loop runs on another thread, and sending from
// several threads meanwhile, on the loopback device (skipped without rights).
TEST(PcapHandler, CloseWhileCapturing) {
    if (!have_pcap()) GTEST_SKIP() << "no libpcap";
    for (int round = 0; round < 10; ++round) {
        auto h = std::make_shared<PcapHandler>("lo");
        try {
            h->open();
        } catch (const CaptureError& e) {
            GTEST_SKIP() << e.what();
        }
        auto sched = std::make_shared<TaskScheduler>();
        std::thread loop([h, sched] {
            try {
                h->run(*sched);
            } catch (...) {
                ADD_FAILURE() << "run failed";
            }
        });
        std::vector<std::thread> senders;
        for (int s = 0; s < 3; ++s)
            senders.emplace_back([h] {
                auto f = make_frame(9, 8, 0);
                for (int i = 0; i < 50; ++i) {
                    try {
                        h->send(f.data(), f.size());
                    } catch (const CaptureError&) {
                        return;  // closed under us: fine
                    }
                }
            });
        std::this_thread::sleep_for(2ms);
        h->close();
        EXPECT_FALSE(h->running());
        for (auto& t : senders) t.join();
        loop.join();
        h.reset();  // last owner may be any thread
    }
}
