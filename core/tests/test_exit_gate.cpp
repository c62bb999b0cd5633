// The exit gate: close() waits for running calls only (not for paused ones),
// nested calls count once, and after close() no call gets in or comes back.
// The gate is process-wide and closes once, so one test walks it through.
// Also run under ThreadSanitizer (tools/tsan.sh).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "tarn/exit_gate.hpp"

namespace gate = tarn::exit_gate;
using namespace std::chrono_literals;

TEST(ExitGate, ClosingWaitsForRunningCallsAndShutsTheRestOut) {
    EXPECT_TRUE(gate::claim_closer());
    EXPECT_FALSE(gate::claim_closer());

    // outside a call, pause and resume do nothing
    gate::pause();
    EXPECT_TRUE(gate::resume());

    std::promise<void> in_call, paused, let_pause, let_resume, let_leave;
    std::atomic<bool> resumed{true}, nested{false};
    std::thread caller([&] {
        ASSERT_TRUE(gate::enter());
        nested = gate::enter();  // a call within the call: counted once
        gate::leave();
        in_call.set_value();
        let_pause.get_future().wait();
        gate::pause();  // waits with the GIL released
        paused.set_value();
        let_resume.get_future().wait();
        resumed = gate::resume();
        let_leave.get_future().wait();
        gate::leave();
    });
    in_call.get_future().wait();
    EXPECT_TRUE(nested);

    // a running call holds close() up to its limit
    EXPECT_FALSE(gate::close(50ms));
    // the gate is shut: a new call from another thread stays out
    bool late = true;
    std::thread([&] { late = gate::enter(); }).join();
    EXPECT_FALSE(late);

    // the running call pauses: close() returns, and the call may not come back
    auto closing = std::async(std::launch::async, [] { return gate::close(10s); });
    EXPECT_EQ(closing.wait_for(50ms), std::future_status::timeout);
    let_pause.set_value();
    paused.get_future().wait();
    EXPECT_TRUE(closing.get());
    let_resume.set_value();
    let_leave.set_value();
    caller.join();
    EXPECT_FALSE(resumed);
    EXPECT_TRUE(gate::close(0ms));
}
