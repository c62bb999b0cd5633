// The core's pool of worker threads (see tarn/workpool.hpp).
//
// Workers sleep on a condition variable between jobs (no spinning: an idle
// pool costs the cores nothing). A job is published under the pool's mutex
// with a new generation number; each worker that wakes joins it while fewer
// than the wanted number have, then takes parts from the job's atomic counter
// until none is left. The caller takes parts too, then closes the job to
// late joiners and waits until every worker that joined has left it, so
// nothing touches the caller's function after run returns.
#include <tarn/workpool.hpp>

#include <algorithm>
#include <atomic>
#include <cfenv>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <sched.h>
#endif
#include <unistd.h>

namespace tarn::pool {

namespace {

// More threads do not pay for the passes this pool runs (memory-bound).
constexpr unsigned kMaxWidth = 8;

struct Job {
    void (*call)(void*, std::size_t) = nullptr;
    void* ctx = nullptr;
    std::size_t parts = 0;
    std::atomic<std::size_t> next{0};
    std::fenv_t env{};
    std::mutex error_mutex;
    std::exception_ptr error;
};

struct Pool {
    pid_t pid = ::getpid();
    std::mutex job_mutex;  // held by the caller whose job the workers serve
    std::mutex m;          // guards everything below
    std::condition_variable wake;
    std::condition_variable idle;
    std::uint64_t gen = 0;
    unsigned want = 0;     // workers the current job may take
    unsigned joined = 0;   // workers that joined it
    unsigned inside = 0;   // workers still in it
    bool stop = false;
    bool closed = false;   // set under job_mutex: no job after this
    Job job;
    std::vector<std::thread> threads;
    std::atomic<unsigned long long> jobs{0};
    std::atomic<unsigned long long> worker_parts{0};
};

std::atomic<Pool*> g_pool{nullptr};
std::atomic<bool> g_closed{false};

// Take parts of `j` until none is left.
void take_parts(Job& j, std::atomic<unsigned long long>* counter) {
    for (;;) {
        const std::size_t k = j.next.fetch_add(1, std::memory_order_relaxed);
        if (k >= j.parts) return;
        try {
            j.call(j.ctx, k);
        } catch (...) {
            std::lock_guard<std::mutex> lk(j.error_mutex);
            if (!j.error) j.error = std::current_exception();
        }
        if (counter) counter->fetch_add(1, std::memory_order_relaxed);
    }
}

void worker_loop(Pool* p) {
    std::unique_lock<std::mutex> lk(p->m);
    // The pool is made before its first job is published (generation 1): a
    // worker that first runs while that job is under way still joins it.
    std::uint64_t seen = 0;
    for (;;) {
        p->wake.wait(lk, [&] { return p->stop || (p->gen != seen && p->joined < p->want); });
        if (p->stop) return;
        seen = p->gen;
        ++p->joined;
        ++p->inside;
        lk.unlock();
        std::fenv_t own;
        std::fegetenv(&own);
        std::fesetenv(&p->job.env);  // the caller's rounding and flush modes
        take_parts(p->job, &p->worker_parts);
        std::fesetenv(&own);
        lk.lock();
        if (--p->inside == 0) p->idle.notify_all();
    }
}

// Stop and join the workers, after the job in progress.
void shut_down(Pool* p) {
    {
        std::lock_guard<std::mutex> run(p->job_mutex);
        std::lock_guard<std::mutex> lk(p->m);
        p->stop = true;
        p->closed = true;
    }
    p->wake.notify_all();
    for (std::thread& t : p->threads)
        if (t.joinable()) t.join();
}

Pool* start_pool(unsigned workers) {
    auto* p = new Pool();
    try {
        p->threads.reserve(workers);
        for (unsigned i = 0; i < workers; ++i) p->threads.emplace_back(worker_loop, p);
    } catch (const std::system_error&) {
        if (p->threads.empty()) {
            delete p;
            return nullptr;
        }
        // fewer threads than asked for: use those that started
    }
    return p;
}

// The pool of this process; nullptr when there is none to be had (closed at
// exit, one CPU, or no thread could start).
Pool* the_pool() {
    if (g_closed.load(std::memory_order_acquire)) return nullptr;
    Pool* p = g_pool.load(std::memory_order_acquire);
    const pid_t me = ::getpid();
    if (p && p->pid == me) return p;
    // none yet, or the parent's (after fork its workers do not exist here;
    // it is left alone, never joined or freed)
    const unsigned workers = max_width() - 1;
    if (workers == 0) return nullptr;
    Pool* fresh = start_pool(workers);
    if (!fresh) return nullptr;
    if (g_pool.compare_exchange_strong(p, fresh, std::memory_order_acq_rel)) return fresh;
    shut_down(fresh);  // another thread made one first
    delete fresh;
    return p && p->pid == me ? p : nullptr;
}

// Stops the workers when the library unloads (process exit). The Pool object
// itself stays: a thread still inside run (a daemon thread of the
// interpreter) may hold a pointer to it.
struct Closer {
    Closer() = default;
    Closer(const Closer&) = delete;
    Closer& operator=(const Closer&) = delete;
    ~Closer() {
        g_closed.store(true, std::memory_order_release);
        Pool* p = g_pool.load(std::memory_order_acquire);
        if (p && p->pid == ::getpid()) shut_down(p);
    }
} g_closer;

void run_here(std::size_t parts, void (*call)(void*, std::size_t), void* ctx) {
    Job j;
    j.call = call;
    j.ctx = ctx;
    j.parts = parts;
    take_parts(j, nullptr);
    if (j.error) std::rethrow_exception(j.error);
}

}  // namespace

unsigned available_cpus() {
#if defined(__linux__)
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof(set), &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) return static_cast<unsigned>(n);
    }
#endif
    const unsigned hw = std::thread::hardware_concurrency();
    return hw ? hw : 1;
}

unsigned max_width() { return std::min(available_cpus(), kMaxWidth); }

Running start_raw(std::size_t parts, unsigned width, void (*call)(void*, std::size_t), void* ctx) {
    Running r;
    r.call_ = call;
    r.ctx_ = ctx;
    r.parts_ = parts;
    r.pending_ = parts > 0;
    if (parts == 0) return r;
    if (width > parts) width = static_cast<unsigned>(parts);
    Pool* p = width > 1 ? the_pool() : nullptr;
    if (!p) return r;  // join runs the parts on the caller
    std::unique_lock<std::mutex> running(p->job_mutex, std::try_to_lock);
    if (!running || p->closed) return r;  // busy (another caller, or a run from inside a part), or shut
    const unsigned helpers = std::min<unsigned>(width - 1, static_cast<unsigned>(p->threads.size()));
    {
        std::lock_guard<std::mutex> lk(p->m);
        Job& j = p->job;
        j.call = call;
        j.ctx = ctx;
        j.parts = parts;
        j.next.store(0, std::memory_order_relaxed);
        j.error = nullptr;
        std::fegetenv(&j.env);
        p->want = helpers;
        p->joined = 0;
        ++p->gen;
    }
    // Every sleeper is woken and those beyond `want` sleep again (a few
    // threads): no job depends on which sleeper a single signal reaches.
    p->wake.notify_all();
    r.pool_ = p;
    r.lock_ = running.release();
    return r;
}

void Running::join() {
    if (!pending_) return;
    pending_ = false;
    auto* p = static_cast<Pool*>(pool_);
    if (!p) return run_here(parts_, call_, ctx_);
    take_parts(p->job, nullptr);  // the caller takes what is left
    {
        std::unique_lock<std::mutex> lk(p->m);
        p->want = 0;  // no late joiner
        p->idle.wait(lk, [&] { return p->inside == 0; });
    }
    std::exception_ptr error = p->job.error;
    p->job.error = nullptr;
    p->jobs.fetch_add(1, std::memory_order_relaxed);
    static_cast<std::mutex*>(lock_)->unlock();
    pool_ = lock_ = nullptr;
    if (error) std::rethrow_exception(error);
}

Running::Running(Running&& o) noexcept
    : call_(o.call_), ctx_(o.ctx_), parts_(o.parts_), pending_(o.pending_), pool_(o.pool_), lock_(o.lock_) {
    o.pending_ = false;
    o.pool_ = o.lock_ = nullptr;
}

Running::~Running() {
    try {
        join();
    } catch (...) {  // nobody asked for the outcome
    }
}

void run_raw(std::size_t parts, unsigned width, void (*call)(void*, std::size_t), void* ctx) {
    start_raw(parts, width, call, ctx).join();
}

Stats stats() {
    Stats s;
    Pool* p = g_pool.load(std::memory_order_acquire);
    if (p && p->pid == ::getpid()) {
        s.jobs = p->jobs.load(std::memory_order_relaxed);
        s.worker_parts = p->worker_parts.load(std::memory_order_relaxed);
    }
    return s;
}

}  // namespace tarn::pool
