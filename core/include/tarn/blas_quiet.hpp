// Keeping an OpenBLAS loaded into the process (NumPy's) off the cores the
// library's own worker threads use.
//
// OpenBLAS's pthreads server keeps its worker threads busy-waiting for about
// 2^28 clock ticks (some 0.1 s) after every parallel BLAS call, and after the
// pool is created, before they sleep; a pass of ours that starts in that time
// shares every core with them. Lowering OpenBLAS's thread count does not help:
// a spin under way goes on (the count only decides how later calls split),
// a call made meanwhile by another thread would be split differently (a
// threaded reduction can round differently), and the setter re-creates a pool
// that OpenBLAS shut down before a fork, which then spins.
//
// So, while a `Quiet` lives, every OpenBLAS worker thread is moved to one CPU
// of the process's set (not the caller's current one) with OpenBLAS's own
// `openblas_setaffinity`, and given back its own CPU set after, read with
// `openblas_getaffinity`. Where a thread runs changes no result: a BLAS call
// made meanwhile computes the same numbers, on fewer cores.
//
// Found at run time in the libraries already loaded (dl_iterate_phdr, then
// dlopen with RTLD_NOLOAD and dlsym; the names with and without the
// `scipy_` prefix and `64_` suffix of NumPy's wheels). Nothing happens
// when no OpenBLAS with these functions is loaded, when it is not the
// pthreads build, when its pool does not exist (before first use, after a
// fork), on a process limited to one CPU, or with the environment variable
// TARN_BLAS_QUIET=0 (read once). Nested and concurrent guards share one
// move: the first moves the threads, the last gives them back. A fork waits
// while threads are being moved (an atfork handler), so the threads moved
// are never ones OpenBLAS is joining.
#pragma once

namespace tarn::blas {

class Quiet {
public:
    Quiet();
    explicit Quiet(int) : entered_(false) {}
    ~Quiet();
    Quiet(const Quiet&) = delete;
    Quiet& operator=(const Quiet&) = delete;

    // The CPU OpenBLAS's threads were moved to (our threads should keep off
    // it), or -1 when none was moved.
    int cpu() const { return cpu_; }

private:
    bool entered_;
    int cpu_ = -1;
};

// For tests: OpenBLAS libraries found, and worker threads moved so far.
struct QuietStats {
    unsigned libraries = 0;
    unsigned long long threads_moved = 0;
};
QuietStats quiet_stats();

}  // namespace tarn::blas
