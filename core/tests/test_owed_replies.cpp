// The ledger of replies owed to receives that ended short, without Python.
#include <tarn/owed_replies.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = tarn::OwedReplies::Clock;

// Owing again under the same key adds to its count and keeps the later due time, while a count of
// zero creates no entry.
TEST(OwedReplies, EntriesOfOneKeyMerge) {
    tarn::OwedReplies owed;
    const auto t0 = Clock::now();
    owed.owe(tarn::length_key(72), 1, t0);
    owed.owe(tarn::length_key(72), 2, t0 + 100ms);
    owed.owe(tarn::length_key(1026), 3, t0);
    owed.owe(tarn::length_key(8), 0, t0);  // nothing owed: no entry
    auto open = owed.open(1s, t0);
    ASSERT_EQ(open.size(), 2u);
    EXPECT_EQ(open[0].count, 3u);
    EXPECT_EQ(open[0].due, t0 + 100ms);  // the later due time holds
    EXPECT_EQ(owed.owed(tarn::length_key(1026)), 3u);
    EXPECT_EQ(owed.owed(tarn::length_key(8)), 0u);
}

// settle returns how many replies were actually cleared, never more than were owed. With one left,
// asking for 5 clears 1, and the key then drops out of the ledger.
TEST(OwedReplies, SettleCountsOnlyWhatWasOwed) {
    tarn::OwedReplies owed;
    owed.owe(tarn::length_key(72), 2);
    EXPECT_EQ(owed.settle(tarn::length_key(70)), 0u);  // another length: not owed
    EXPECT_EQ(owed.settle(tarn::length_key(72)), 1u);
    EXPECT_EQ(owed.settle(tarn::length_key(72), 5), 1u);  // one was left
    EXPECT_EQ(owed.settle(tarn::length_key(72)), 0u);
    EXPECT_TRUE(owed.empty());
}

// next_deadline returns the earliest due time plus grace and first drops every entry whose
// deadline is at or before now. At t0 + 800ms, b's deadline equals now, so b goes too. With zero
// grace, c, due at now, is already past.
TEST(OwedReplies, EntriesLeaveOnceTheirDueTimePlusTheGraceHasPassed) {
    tarn::OwedReplies owed;
    const auto t0 = Clock::now();
    owed.owe("a", 1, t0);
    owed.owe("b", 1, t0 + 300ms);
    EXPECT_EQ(owed.next_deadline(500ms, t0), t0 + 500ms);  // the nearest: a's
    EXPECT_EQ(owed.next_deadline(500ms, t0 + 600ms), t0 + 800ms);  // a forgotten
    EXPECT_EQ(owed.owed("a"), 0u);
    EXPECT_EQ(owed.open(500ms, t0 + 600ms).size(), 1u);
    EXPECT_FALSE(owed.next_deadline(500ms, t0 + 800ms));  // both past
    EXPECT_TRUE(owed.empty());
    owed.owe("c", 1, t0);
    EXPECT_FALSE(owed.next_deadline(0s, t0));  // no grace: due is past already
}

TEST(OwedReplies, CountsSaturate) {
    tarn::OwedReplies owed;
    // The count stays at the size_t maximum rather than wrapping when 5 is added.
    owed.owe("k", std::numeric_limits<std::size_t>::max());
    owed.owe("k", 5);
    EXPECT_EQ(owed.owed("k"), std::numeric_limits<std::size_t>::max());
}

TEST(OwedReplies, GraceInSeconds) {
    EXPECT_EQ(tarn::grace_of(0.5), std::chrono::duration_cast<Clock::duration>(500ms));
    // Negative and NaN grace give zero, and a huge grace gives a long duration without
    // overflowing.
    EXPECT_EQ(tarn::grace_of(-1), Clock::duration::zero());
    EXPECT_EQ(tarn::grace_of(std::numeric_limits<double>::quiet_NaN()), Clock::duration::zero());
    EXPECT_GT(tarn::grace_of(1e300), std::chrono::duration_cast<Clock::duration>(std::chrono::hours(24 * 365 * 30)));
    // a deadline a long grace away is still a time point after now
    tarn::OwedReplies owed;
    owed.owe("k", 1);
    // The deadline a huge grace away still comes after now, so adding the grace does not wrap.
    auto next = owed.next_deadline(tarn::grace_of(1e300));
    ASSERT_TRUE(next);
    EXPECT_GT(*next, Clock::now());
}

// Each of the 8 threads owes 1000 replies and settles 500. Every thread owes before it settles, so
// each settle finds one to clear, and the two keys hold 4000 in total.
TEST(OwedReplies, ReceivesOnSeveralThreadsRecordAtOnce) {
    tarn::OwedReplies owed;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&owed, t] {
            for (int i = 0; i < 1000; ++i) {
                owed.owe(tarn::length_key(static_cast<std::size_t>(t % 2)), 1);
                if (i % 2) owed.settle(tarn::length_key(static_cast<std::size_t>(t % 2)));
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(owed.owed(tarn::length_key(0)) + owed.owed(tarn::length_key(1)), 4000u);
}

}  // namespace
