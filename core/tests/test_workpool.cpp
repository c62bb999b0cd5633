// The core's worker pool: every part once, callers that find it busy, parts
// started from parts, exceptions, the caller's floating-point environment,
// and a child process after fork. Also run under ThreadSanitizer
// (tools/tsan.sh).
#include <gtest/gtest.h>

#include <atomic>
#include <cfenv>
#include <chrono>
#include <cstddef>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "tarn/workpool.hpp"

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TARN_UNDER_TSAN 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define TARN_UNDER_TSAN 1
#endif

namespace pool = tarn::pool;

namespace {

// Runs `parts` parts of `width`, each counting itself; true when every part
// ran exactly once.
bool each_once(std::size_t parts, unsigned width, std::chrono::microseconds work = {}) {
    std::vector<std::atomic<int>> seen(parts);
    pool::run(parts, width, [&](std::size_t k) {
        if (work.count()) std::this_thread::sleep_for(work);
        seen[k].fetch_add(1, std::memory_order_relaxed);
    });
    for (auto& s : seen)
        if (s.load() != 1) return false;
    return true;
}

// Runs `parts` parts of the pool's full width; the caller's parts wait (until
// `limit`) for a worker to run one. True when a worker ran one and every
// part ran once: the job woke a worker, however late the machine let it run.
bool served_by_worker(std::size_t parts, std::chrono::steady_clock::time_point limit) {
    const std::thread::id caller = std::this_thread::get_id();
    std::atomic<bool> worker_ran{false};
    std::vector<std::atomic<int>> seen(parts);
    pool::run(parts, pool::max_width(), [&](std::size_t k) {
        if (std::this_thread::get_id() != caller) {
            worker_ran.store(true);
        } else {
            while (!worker_ran.load() && std::chrono::steady_clock::now() < limit)
                std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
        seen[k].fetch_add(1);
    });
    for (auto& x : seen)
        if (x.load() != 1) return false;
    return worker_ran.load();
}

std::chrono::steady_clock::time_point seconds_from_now(int s) {
    return std::chrono::steady_clock::now() + std::chrono::seconds(s);
}

}  // namespace

TEST(WorkPool, EveryPartOnce) {
    EXPECT_GE(pool::available_cpus(), 1u);
    EXPECT_GE(pool::max_width(), 1u);
    for (std::size_t parts : {0u, 1u, 2u, 3u, 17u, 1000u})
        for (unsigned width : {0u, 1u, 2u, 4u, 64u}) EXPECT_TRUE(each_once(parts, width)) << parts << " " << width;
}

TEST(WorkPool, WorkersTakeParts) {
    if (pool::max_width() < 2) GTEST_SKIP() << "one CPU: no workers";
    const pool::Stats before = pool::stats();
    // the caller's parts wait for a worker: a busy machine that wakes the
    // workers late cannot leave every part to the caller
    EXPECT_TRUE(served_by_worker(64, seconds_from_now(10)));
    const pool::Stats after = pool::stats();
    EXPECT_GT(after.jobs, before.jobs);
    EXPECT_GT(after.worker_parts, before.worker_parts);
    // width 1 never wakes a worker
    const pool::Stats single = pool::stats();
    EXPECT_TRUE(each_once(64, 1));
    EXPECT_EQ(pool::stats().worker_parts, single.worker_parts);
}

// Job after job, each is served by a worker while the caller waits in its
// parts: no job is left to the caller with every worker asleep. Each job's
// wait is bounded on its own (however slowly a busy machine lets a worker
// run, it runs within 10 s); the first job left unserved ends the test.
TEST(WorkPool, EveryJobWakesAWorker) {
    if (pool::max_width() < 2) GTEST_SKIP() << "one CPU: no workers";
    int unserved = 0;
    for (int round = 0; round < 2000 && unserved == 0; ++round)
        unserved += !served_by_worker(2 * pool::max_width(), seconds_from_now(10));
    EXPECT_EQ(unserved, 0);
}

// Callers from many threads at once, each with parts that start runs of
// their own: nobody waits for another's job, every part runs once.
TEST(WorkPool, ConcurrentAndNestedCallers) {
    std::atomic<int> failures{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < 6; ++t)
        callers.emplace_back([&, t] {
            for (int round = 0; round < 30; ++round) {
                std::vector<std::atomic<int>> outer(9);
                pool::run(outer.size(), 4, [&](std::size_t k) {
                    if (!each_once(5 + static_cast<std::size_t>(t), 3)) failures.fetch_add(1);  // nested
                    outer[k].fetch_add(1);
                });
                for (auto& o : outer)
                    if (o.load() != 1) failures.fetch_add(1);
            }
        });
    for (auto& c : callers) c.join();
    EXPECT_EQ(failures.load(), 0);
}

// A started job runs on the workers while the caller does other work; the
// join takes what is left. Started while another job holds the pool, or
// left unjoined, it still runs every part once.
TEST(WorkPool, StartThenJoin) {
    for (int round = 0; round < 20; ++round) {
        std::vector<std::atomic<int>> seen(50);
        auto fn = [&](std::size_t k) {
            std::this_thread::sleep_for(std::chrono::microseconds(100));
            seen[k].fetch_add(1);
        };
        pool::Running job = pool::start(seen.size(), pool::max_width(), fn);
        std::this_thread::sleep_for(std::chrono::microseconds(300));  // the caller's own work
        job.join();
        job.join();  // a second join does nothing
        for (auto& s : seen) ASSERT_EQ(s.load(), 1);
    }
    // a second job started while the first holds the pool runs on its caller at the join
    std::vector<std::atomic<int>> a(40), b(40);
    auto fa = [&](std::size_t k) { a[k].fetch_add(1); };
    auto fb = [&](std::size_t k) { b[k].fetch_add(1); };
    {
        pool::Running first = pool::start(a.size(), pool::max_width(), fa);
        pool::Running second = pool::start(b.size(), pool::max_width(), fb);
        second.join();
        for (auto& x : b) EXPECT_EQ(x.load(), 1);
    }  // `first` joined by its destructor
    for (auto& x : a) EXPECT_EQ(x.load(), 1);
    // a job moved before the join
    std::vector<std::atomic<int>> c(30);
    auto fc = [&](std::size_t k) { c[k].fetch_add(1); };
    pool::Running started = pool::start(c.size(), pool::max_width(), fc);
    pool::Running moved(std::move(started));
    started.join();  // nothing left to it
    moved.join();
    for (auto& x : c) EXPECT_EQ(x.load(), 1);
    // the exception of a part comes with the join
    auto bad = [](std::size_t k) {
        if (k == 3) throw std::runtime_error("three");
    };
    pool::Running failing = pool::start(10, pool::max_width(), bad);
    EXPECT_THROW(failing.join(), std::runtime_error);
}

// An exception in a part reaches the caller after every part ran; the pool
// stays usable.
TEST(WorkPool, ExceptionReachesTheCaller) {
    std::vector<std::atomic<int>> seen(200);
    try {
        pool::run(seen.size(), pool::max_width(), [&](std::size_t k) {
            seen[k].fetch_add(1);
            if (k == 37 || k == 150) throw std::runtime_error("part " + std::to_string(k));
        });
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        const std::string what = e.what();
        EXPECT_TRUE(what == "part 37" || what == "part 150") << what;
    }
    for (auto& s : seen) EXPECT_EQ(s.load(), 1);
    EXPECT_TRUE(each_once(100, pool::max_width()));
}

// Parts run in the caller's rounding mode, and the workers go back to their
// own after.
TEST(WorkPool, CallersRoundingMode) {
    const int saved = std::fegetround();
    for (int mode : {FE_UPWARD, FE_DOWNWARD, FE_TONEAREST}) {
        ASSERT_EQ(std::fesetround(mode), 0);
        std::vector<int> got(64, -1);
        pool::run(got.size(), pool::max_width(), [&](std::size_t k) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            got[k] = std::fegetround();
        });
        for (int g : got) EXPECT_EQ(g, mode);
    }
    std::fesetround(saved);
}

// A child made by fork has none of the parent's workers: its runs still
// complete (a pool of its own, whose workers serve the job that made it), and
// it exits normally (the exit joins them).
TEST(WorkPool, ChildProcessAfterFork) {
#if defined(TARN_UNDER_TSAN)
    GTEST_SKIP() << "ThreadSanitizer does not follow threads started after a fork";
#else
    EXPECT_TRUE(each_once(64, pool::max_width(), std::chrono::microseconds(100)));  // the parent's pool exists
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // the first job makes the child's pool: its workers, started as the
        // job is published, serve it
        const bool ok = (pool::max_width() < 2 || served_by_worker(64, seconds_from_now(10))) &&
                        each_once(64, pool::max_width(), std::chrono::microseconds(100)) &&
                        each_once(1000, pool::max_width());
        std::exit(ok ? 0 : 3);  // exit runs the library's destructors: the child's workers are joined
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(each_once(64, pool::max_width()));
#endif
}
