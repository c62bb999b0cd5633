// Payload memory of the capture tasks: the chunk pool a scheduler keeps for
// its tasks (taken again by the next task instead of fresh memory, bounded),
// and early replies adopted from the backlog as they were kept. Also run under
// ThreadSanitizer and AddressSanitizer (tools/tsan.sh, tools/asan.sh).
#include <gtest/gtest.h>

#include "board_frames.hpp"

#include <tarn/capture.hpp>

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

constexpr std::size_t kChunk = ChunkPool::kChunkBytes;

constexpr std::uint8_t kMac[6] = {0x02, 0, 0, 0, 0, 0};

// Its payload filled with seq's low byte, so a payload that moved shows.
std::vector<std::uint8_t> make_frame(std::uint8_t board, std::uint16_t len, std::uint32_t seq,
                                     std::size_t payload = 8) {
    return board_frames::board_frame(kMac, board, len, seq, payload, static_cast<std::uint8_t>(seq));
}
std::string key_of(std::uint8_t board, std::uint16_t len) { return board_frames::board_key(kMac, board, len); }
std::uint32_t seq_of(const std::string& payload) { return board_frames::seq_at(payload.data()); }

// One receive of `n` frames for `key` through `sched`, the frames routed by
// the calling thread; the payloads taken as a receiver takes them.
std::vector<std::string> receive_routed(TaskScheduler& sched, std::uint8_t board, std::uint16_t len, long n,
                                        std::size_t payload) {
    auto q = std::make_shared<TokenQueue>(static_cast<std::size_t>(n));
    auto task = std::make_shared<CaptureTask>(key_of(board, len), n, q);
    EXPECT_TRUE(sched.registry(task));
    std::vector<std::string> got;
    auto take = [&](const std::uint8_t* p, std::size_t k) { got.emplace_back(reinterpret_cast<const char*>(p), k); };
    for (long i = 0; i < n; ++i) {
        auto f = make_frame(board, len, static_cast<std::uint32_t>(i), payload);
        sched.process(f.data(), f.size());
        if (i % 100 == 99) task->take_new(take);
    }
    task->take_rest(take);
    return got;
}

}  // namespace

TEST(ChunkPool, KeepsWhatIsGivenBackUpToItsBound) {
    ChunkPool pool(2, 2);
    auto a = pool.take();
    auto b = pool.take();
    auto c = pool.take();
    const std::uint8_t* pb = b.get();
    const std::uint8_t* pc = c.get();
    EXPECT_EQ(pool.stats().fresh, 3u);
    pool.give(std::move(a));
    pool.give(std::move(c));
    pool.give(std::move(b));  // beyond the bound: the coldest, a, is freed
    auto st = pool.stats();
    EXPECT_EQ(st.kept, 2u);
    EXPECT_EQ(st.freed, 1u);
    EXPECT_EQ(pool.take().get(), pb);  // the one given back last comes first
    EXPECT_EQ(pool.take().get(), pc);
    st = pool.stats();
    EXPECT_EQ(st.reused, 2u);
    EXPECT_EQ(st.kept, 0u);
    pool.give(nullptr);  // nothing to keep
    EXPECT_EQ(pool.stats().kept, 0u);
}

// More out at once than the lasting bound: for a while the pool keeps up to
// the busy bound, then what goes beyond the lasting one is freed (the
// coldest first) as chunks come back.
TEST(ChunkPool, KeepsMoreForAWhileAfterManyWereOut) {
    auto cycle = [](ChunkPool& pool, int n) {
        std::vector<std::unique_ptr<std::uint8_t[]>> out;
        for (int i = 0; i < n; ++i) out.push_back(pool.take());
        for (auto& c : out) pool.give(std::move(c));
    };
    ChunkPool busy(2, 4, std::chrono::hours(1));
    cycle(busy, 5);
    auto st = busy.stats();
    EXPECT_EQ(st.kept, 4u);
    EXPECT_EQ(st.freed, 1u);
    EXPECT_EQ(st.out, 0u);
    cycle(busy, 4);
    EXPECT_EQ(busy.stats().fresh, 5u);  // all four from the pool

    ChunkPool never(2, 4, Clock::duration::zero());
    cycle(never, 5);
    EXPECT_EQ(never.stats().kept, 2u);
    EXPECT_EQ(never.stats().freed, 3u);

    ChunkPool lapse(2, 4, 20ms);
    cycle(lapse, 5);  // kept: 4 if the chunks came back within 20 ms
    std::this_thread::sleep_for(50ms);
    auto c = lapse.take();   // only one out: no new busy spell
    const std::uint8_t* warm = c.get();
    lapse.give(std::move(c));
    st = lapse.stats();
    EXPECT_EQ(st.kept, 2u);
    EXPECT_EQ(st.fresh, 5u);
    EXPECT_EQ(lapse.take().get(), warm);  // the warmest stayed
}

// A receive after another on the same scheduler fills the chunks the first
// gave back: no fresh memory for the second, however long.
TEST(ChunkPool, NextTaskTakesTheChunksOfTheLast) {
    TaskScheduler sched(kEthernet, BacklogLimits{0s, 0, 0, 0});
    auto first = receive_routed(sched, 1, 1024, 2000, 1024);  // ~2 MB through 8 chunks
    ASSERT_EQ(first.size(), 2000u);
    const auto after_first = sched.stats().chunks;
    EXPECT_GT(after_first.fresh, 0u);
    EXPECT_EQ(after_first.kept, after_first.fresh);  // all given back
    for (int round = 0; round < 3; ++round) {
        auto got = receive_routed(sched, 2, 1024, 2000, 1024);
        ASSERT_EQ(got.size(), 2000u);
        for (std::uint32_t i = 0; i < 2000; ++i) ASSERT_EQ(seq_of(got[i]), i);
    }
    const auto st = sched.stats().chunks;
    EXPECT_EQ(st.fresh, after_first.fresh);
    EXPECT_GT(st.reused, 0u);
    EXPECT_EQ(st.freed, 0u);
}

// What a task holds beyond the bound is freed, not kept: a receiver far
// behind leaves the pool at its bound.
TEST(ChunkPool, BoundHoldsWhenATaskHeldMore) {
    TaskScheduler sched(kEthernet, BacklogLimits{0s, 0, 0, 0}, std::make_shared<ChunkPool>(4, 4));
    const long n = 3000;  // ~3 MB, 12 chunks, none taken before the end
    auto q = std::make_shared<TokenQueue>(static_cast<std::size_t>(n));
    auto task = std::make_shared<CaptureTask>(key_of(3, 1024), n, q);
    ASSERT_TRUE(sched.registry(task));
    for (long i = 0; i < n; ++i) {
        auto f = make_frame(3, 1024, static_cast<std::uint32_t>(i), 1024);
        sched.process(f.data(), f.size());
    }
    EXPECT_GE(task->held_bytes(), std::size_t(12) * kChunk);
    std::size_t taken = 0;
    task->take_rest([&](const std::uint8_t*, std::size_t) { ++taken; });
    EXPECT_EQ(taken, static_cast<std::size_t>(n));
    task.reset();  // the last owner gives its chunks back
    const auto st = sched.stats().chunks;
    EXPECT_EQ(st.kept, 4u);
    EXPECT_EQ(st.freed, st.fresh - 4);
}

// A payload longer than a chunk gets memory of its own, never pooled; a task
// that was never registered allocates its own chunks.
TEST(ChunkPool, OversizedPayloadsAndUnregisteredTasksKeepOutOfThePool) {
    TaskScheduler sched(kEthernet, BacklogLimits{0s, 0, 0, 0});
    auto got = receive_routed(sched, 4, 9000, 3, kChunk + 100);
    ASSERT_EQ(got.size(), 3u);
    for (std::uint32_t i = 0; i < 3; ++i) {
        ASSERT_EQ(got[i].size(), kChunk + 100);
        EXPECT_EQ(seq_of(got[i]), i);
    }
    auto st = sched.stats().chunks;
    EXPECT_EQ(st.fresh + st.reused, 0u);
    EXPECT_EQ(st.kept, 0u);

    CaptureTask alone(key_of(4, 8), 2, std::make_shared<TokenQueue>(0));
    const std::uint8_t p[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    alone.store(p, 8);
    EXPECT_EQ(alone.held_bytes(), kChunk);
    EXPECT_EQ(sched.stats().chunks.fresh, 0u);
}

// Receivers on several threads, one capture thread, one pool: every payload
// reaches its task intact and in order, and the pool never keeps more than
// its bound.
TEST(ChunkPool, SharedByReceiversOnSeveralThreads) {
    auto sched = std::make_shared<TaskScheduler>(kEthernet, BacklogLimits{0s, 0, 0, 0},
                                                 std::make_shared<ChunkPool>(6, 6));
    constexpr int kReceivers = 4;
    constexpr long kFrames = 3000;
    std::atomic<int> registered{0};
    std::vector<std::shared_ptr<CaptureTask>> tasks(kReceivers);
    std::vector<std::shared_ptr<TokenQueue>> queues(kReceivers);
    for (int r = 0; r < kReceivers; ++r) {
        queues[r] = std::make_shared<TokenQueue>(kFrames);
        tasks[r] = std::make_shared<CaptureTask>(key_of(static_cast<std::uint8_t>(10 + r), 512), kFrames, queues[r]);
    }
    std::vector<std::thread> receivers;
    std::vector<int> bad(kReceivers, 0);
    for (int r = 0; r < kReceivers; ++r) {
        receivers.emplace_back([&, r] {
            EXPECT_TRUE(sched->registry(tasks[r]));
            ++registered;
            std::uint32_t next = 0;
            auto check = [&](const std::uint8_t* p, std::size_t n) {
                std::uint32_t s;
                std::memcpy(&s, p, sizeof s);
                if (n != 512 || s != next) ++bad[r];
                ++next;
            };
            long tokens = 0;
            while (tokens < kFrames) {
                const std::size_t got = queues[r]->take(static_cast<std::size_t>(kFrames - tokens), 5s);
                if (got == 0) break;
                tokens += static_cast<long>(got);
                tasks[r]->take_new(check);
            }
            tasks[r]->take_rest(check);
            EXPECT_EQ(next, static_cast<std::uint32_t>(kFrames));
            tasks[r].reset();
        });
    }
    while (registered.load() < kReceivers) std::this_thread::yield();
    std::thread capture([&] {
        for (std::uint32_t i = 0; i < kFrames; ++i)
            for (int r = 0; r < kReceivers; ++r) {
                auto f = make_frame(static_cast<std::uint8_t>(10 + r), 512, i, 512);
                sched->on_frame(f.data(), f.size(), FrameInfo{});
            }
    });
    capture.join();
    for (auto& t : receivers) t.join();
    for (int r = 0; r < kReceivers; ++r) EXPECT_EQ(bad[r], 0);
    const auto st = sched->stats().chunks;
    EXPECT_LE(st.kept, 6u);
    EXPECT_EQ(st.fresh, st.kept + st.freed);  // every chunk went back
    EXPECT_EQ(st.out, 0u);
}

// Frames kept in the backlog before their receive registered are adopted
// as they were kept: the task takes no chunk for them, and their bytes come
// out unchanged, before the live ones.
TEST(Backlog, EarlyRepliesAdoptedNotCopied) {
    TaskScheduler sched(kEthernet, BacklogLimits{5s, 64, 64, 1 << 20});
    for (std::uint32_t i = 0; i < 3; ++i) {
        auto f = make_frame(5, 64, i, 100);
        sched.process(f.data(), f.size());
    }
    auto empty = make_frame(5, 64, 0, 0);  // an empty payload among them
    sched.process(empty.data(), empty.size());
    ASSERT_EQ(sched.backlog_frames(), 4u);
    auto q = std::make_shared<TokenQueue>(5);
    auto task = std::make_shared<CaptureTask>(key_of(5, 64), 5, q);
    ASSERT_TRUE(sched.registry(task));
    EXPECT_EQ(q->size(), 4u);
    EXPECT_EQ(task->held_bytes(), 300u);  // the kept payloads themselves, no chunk
    EXPECT_EQ(sched.stats().chunks.fresh, 0u);
    auto live = make_frame(5, 64, 7, 100);
    sched.process(live.data(), live.size());
    EXPECT_EQ(task->held_bytes(), 300u + kChunk);
    std::vector<std::string> got;
    auto take = [&](const std::uint8_t* p, std::size_t n) { got.emplace_back(reinterpret_cast<const char*>(p), n); };
    task->take_new(take);
    task->take_rest(take);
    ASSERT_EQ(got.size(), 5u);
    for (std::uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(got[i].size(), 100u);
        EXPECT_EQ(seq_of(got[i]), i);
        EXPECT_EQ(static_cast<std::uint8_t>(got[i].back()), static_cast<std::uint8_t>(i));
    }
    EXPECT_EQ(got[3], "");
    EXPECT_EQ(seq_of(got[4]), 7u);
    EXPECT_EQ(task->held_bytes(), kChunk);  // taken adopted payloads are freed; the chunk being filled stays
}
