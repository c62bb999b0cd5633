// The core's pool of worker threads for data-parallel passes over large
// buffers (sample conversion, decoding).
//
// One pool per process, created on first use and reused by every caller; it
// never touches Python. `run(parts, width, fn)` calls fn(k) once for every
// k < parts, on the calling thread and on up to width - 1 workers, and
// returns when every call has returned; `start` does the same but returns at
// once, and the caller joins later (the workers meanwhile on the parts). Parts are taken one at a time from a
// shared counter, so a worker that wakes late takes fewer of them and the
// caller never waits for a worker that has not started.
//
// Guarantees:
//   - run never waits for another caller's job: a caller that finds the pool
//     busy (another thread's job, or a run started from inside fn) does all
//     its parts itself, on its own thread;
//   - the parts run with the caller's floating-point environment (rounding
//     mode, flush-to-zero), so a worker computes what the caller would;
//   - an exception thrown by fn does not escape a worker: the first one is
//     rethrown on the caller once every part has run (the parts after it
//     still run);
//   - at exit (library unload) the workers are stopped and joined after the
//     job in progress; a run after that, or in a child process made by fork,
//     before a new pool exists there, runs on the caller alone.
#pragma once

#include <cstddef>
#include <type_traits>

namespace tarn::pool {

// Hardware threads the process may use (its CPU affinity set), at least 1.
unsigned available_cpus();

// The most parts that run at once: the caller and the pool's workers.
unsigned max_width();

// A job started with `start`: its parts run on the pool's workers while the
// caller does other work; join() has the caller take the parts left and
// waits for the workers (then rethrows the first exception of a part). The
// destructor joins. Where no worker could be had (pool busy, one CPU, a
// width of 1), join runs every part on the caller. `fn` must live until
// the join.
class Running {
public:
    Running() = default;
    Running(Running&& o) noexcept;
    Running& operator=(Running&&) = delete;
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;
    ~Running();
    void join();

private:
    friend Running start_raw(std::size_t, unsigned, void (*)(void*, std::size_t), void*);
    void (*call_)(void*, std::size_t) = nullptr;
    void* ctx_ = nullptr;
    std::size_t parts_ = 0;
    bool pending_ = false;
    void* pool_ = nullptr;  // the pool serving the job; null: the caller runs it at join
    void* lock_ = nullptr;  // the pool's job lock, held until the join
};

// Type-erased forms of run and start (see above).
void run_raw(std::size_t parts, unsigned width, void (*call)(void*, std::size_t), void* ctx);
Running start_raw(std::size_t parts, unsigned width, void (*call)(void*, std::size_t), void* ctx);

template <class F>
void run(std::size_t parts, unsigned width, F&& fn) {
    using Fn = std::remove_reference_t<F>;
    run_raw(parts, width, [](void* c, std::size_t k) { (*static_cast<Fn*>(c))(k); },
            const_cast<void*>(static_cast<const void*>(&fn)));
}

// Like run, but the caller goes on at once; the workers start on the parts
// (the caller takes none until it joins). `fn` must outlive the join.
template <class F>
Running start(std::size_t parts, unsigned width, F& fn) {
    return start_raw(parts, width, [](void* c, std::size_t k) { (*static_cast<F*>(c))(k); },
                     const_cast<void*>(static_cast<const void*>(&fn)));
}

// Counters for tests: jobs handed to workers, and parts workers ran.
struct Stats {
    unsigned long long jobs = 0;
    unsigned long long worker_parts = 0;
};
Stats stats();

}  // namespace tarn::pool
