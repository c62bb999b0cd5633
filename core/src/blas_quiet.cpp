// OpenBLAS's worker threads kept off our cores (see tarn/blas_quiet.hpp).
#include <tarn/blas_quiet.hpp>

#include <atomic>

#if defined(__linux__)
#include <dlfcn.h>
#include <link.h>
#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#endif

namespace tarn::blas {

namespace {
std::atomic<unsigned long long> g_moved{0};
std::atomic<unsigned> g_libraries{0};
}  // namespace

#if defined(__linux__)

namespace {

using IntFn = int (*)();
using AffinityFn = int (*)(int, std::size_t, cpu_set_t*);

struct Library {
    IntFn get_num_threads = nullptr;
    IntFn get_parallel = nullptr;
    AffinityFn set_affinity = nullptr;
    AffinityFn get_affinity = nullptr;
    const int* server_avail = nullptr;  // the pool's threads exist
};

struct Moved {
    const Library* lib;
    int index;
    cpu_set_t own;  // the thread's CPU set before the move
};

// Everything below is guarded by g_lock (a plain pthread mutex: the atfork
// handlers take it around a fork).
pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
bool g_checked_env = false;
bool g_off = false;
bool g_atfork = false;
unsigned long long g_adds = ~0ULL;  // loader's count of loaded objects at the last scan
std::vector<const Library*>* g_libs = nullptr;  // never freed: guards may run at exit
std::vector<Moved>* g_moves = nullptr;
unsigned g_depth = 0;
int g_cpu = -1;  // where the threads were moved, while g_depth > 0

// Process CPU time and wall time when the last guard ended (or the library
// loaded): the process's CPU rate since then tells whether threads other
// than the caller ran meanwhile (a parallel BLAS call, and the spin after it).
struct Clocks {
    double wall = 0, cpu = 0;
};
Clocks now_clocks() {
    Clocks c;
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    c.wall = static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    c.cpu = static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
    return c;
}
Clocks g_last = now_clocks();
// More than the caller alone ran: moving is worth its system calls.
constexpr double kBusyRate = 1.5;

constexpr int kPthreadsBuild = 1;  // openblas_get_parallel(): OPENBLAS_THREAD

void* find_symbol(void* handle, const char* base) {
    static const char* const kPrefixes[] = {"", "scipy_"};
    static const char* const kSuffixes[] = {"", "64_", "_64"};
    for (const char* p : kPrefixes)
        for (const char* s : kSuffixes) {
            std::string name = std::string(p) + base + s;
            if (void* f = ::dlsym(handle, name.c_str())) return f;
        }
    return nullptr;
}

struct ScanResult {
    unsigned long long adds = 0;
    std::vector<std::string> names;
};

int adds_only(struct dl_phdr_info* info, std::size_t size, void* data) {
    if (size >= offsetof(struct dl_phdr_info, dlpi_adds) + sizeof(info->dlpi_adds))
        *static_cast<unsigned long long*>(data) = info->dlpi_adds;
    return 1;  // the first object tells
}

int scan_one(struct dl_phdr_info* info, std::size_t size, void* data) {
    auto* r = static_cast<ScanResult*>(data);
    if (size >= offsetof(struct dl_phdr_info, dlpi_adds) + sizeof(info->dlpi_adds)) r->adds = info->dlpi_adds;
    const char* name = info->dlpi_name;
    if (!name || !*name) return 0;
    const char* base = std::strrchr(name, '/');
    base = base ? base + 1 : name;
    if (std::strstr(base, "openblas")) r->names.emplace_back(name);
    return 0;
}

template <class Fn>
Fn as_fn(void* p) {
    Fn f;
    static_assert(sizeof(f) == sizeof(p));
    std::memcpy(&f, &p, sizeof(f));
    return f;
}

// Look again for OpenBLAS libraries when objects were loaded since the last look.
void refresh_libraries() {
    unsigned long long adds = ~0ULL;
    ::dl_iterate_phdr(adds_only, &adds);
    if (g_libs && adds == g_adds && adds != ~0ULL) return;
    ScanResult r;
    ::dl_iterate_phdr(scan_one, &r);
    g_adds = r.adds;
    if (!g_libs) g_libs = new std::vector<const Library*>();
    if (!g_moves) g_moves = new std::vector<Moved>();
    // A library found stays found (its handle keeps it loaded).
    for (const std::string& name : r.names) {
        void* h = ::dlopen(name.c_str(), RTLD_LAZY | RTLD_NOLOAD);
        if (!h) continue;
        Library lib;
        lib.get_num_threads = as_fn<IntFn>(find_symbol(h, "openblas_get_num_threads"));
        lib.get_parallel = as_fn<IntFn>(find_symbol(h, "openblas_get_parallel"));
        lib.set_affinity = as_fn<AffinityFn>(find_symbol(h, "openblas_setaffinity"));
        lib.get_affinity = as_fn<AffinityFn>(find_symbol(h, "openblas_getaffinity"));
        lib.server_avail = static_cast<const int*>(find_symbol(h, "blas_server_avail"));
        bool usable = lib.get_num_threads && lib.get_parallel && lib.set_affinity && lib.get_affinity &&
                      lib.server_avail;
        for (const Library* l : *g_libs) usable = usable && l->set_affinity != lib.set_affinity;
        if (!usable) {
            ::dlclose(h);
            continue;
        }
        g_libs->push_back(new Library(lib));
    }
    g_libraries.store(static_cast<unsigned>(g_libs->size()), std::memory_order_relaxed);
}

void lock() { ::pthread_mutex_lock(&g_lock); }
void unlock() { ::pthread_mutex_unlock(&g_lock); }

void before_fork() { lock(); }
void after_fork_parent() {
    // OpenBLAS joins its threads before a fork (its own atfork handler);
    // then the threads moved are gone, and nothing is to be given back.
    if (g_moves) {
        std::vector<Moved> kept;
        for (const Moved& m : *g_moves)
            if (*m.lib->server_avail) kept.push_back(m);
        g_moves->swap(kept);
    }
    unlock();
}
void after_fork_child() {
    // the guards that moved threads live in the parent
    if (g_moves) g_moves->clear();
    g_depth = 0;
    g_cpu = -1;
    unlock();
}

bool worth_it(int* target) {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof(set), &set) != 0 || CPU_COUNT(&set) < 2) return false;
    const int here = ::sched_getcpu();
    for (int cpu = CPU_SETSIZE - 1; cpu >= 0; --cpu)
        if (CPU_ISSET(cpu, &set) && cpu != here) {
            *target = cpu;
            return true;
        }
    return false;
}

int move_threads() {
    if (!g_checked_env) {
        g_checked_env = true;
        const char* v = std::getenv("TARN_BLAS_QUIET");
        g_off = v && std::strcmp(v, "0") == 0;
    }
    if (g_off) return -1;
    refresh_libraries();
    if (g_libs->empty()) return -1;
    if (!g_atfork) {
        // after OpenBLAS's own handler, so ours runs first before a fork
        g_atfork = ::pthread_atfork(before_fork, after_fork_parent, after_fork_child) == 0;
        if (!g_atfork) return -1;
    }
    const Clocks at = now_clocks();
    const double wall = at.wall - g_last.wall;
    if (!(wall > 0) || (at.cpu - g_last.cpu) < kBusyRate * wall) return -1;  // only the caller ran
    int target = -1;
    if (!worth_it(&target)) return -1;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(target, &one);
    // openblas_setaffinity(n - 1) names the calling thread: guard against a
    // count lowered under us by checking our own set after
    cpu_set_t mine;
    const bool have_mine = ::pthread_getaffinity_np(::pthread_self(), sizeof(mine), &mine) == 0;
    for (const Library* lib : *g_libs) {
        if (lib->get_parallel() != kPthreadsBuild || !*lib->server_avail) continue;
        const int workers = lib->get_num_threads() - 1;  // the last index is the caller
        for (int i = 0; i < workers; ++i) {
            Moved m{lib, i, {}};
            CPU_ZERO(&m.own);
            if (lib->get_affinity(i, sizeof(m.own), &m.own) != 0) continue;
            if (CPU_EQUAL(&m.own, &one)) continue;
            if (lib->set_affinity(i, sizeof(one), &one) != 0) continue;
            g_moves->push_back(m);
            g_moved.fetch_add(1, std::memory_order_relaxed);
        }
    }
    cpu_set_t now;
    if (have_mine && ::pthread_getaffinity_np(::pthread_self(), sizeof(now), &now) == 0 && !CPU_EQUAL(&now, &mine))
        ::pthread_setaffinity_np(::pthread_self(), sizeof(mine), &mine);
    return g_moves->empty() ? -1 : target;
}

void give_back() {
    if (!g_moves) return;
    for (Moved& m : *g_moves) {
        if (!*m.lib->server_avail || m.index >= m.lib->get_num_threads() - 1) continue;
        m.lib->set_affinity(m.index, sizeof(m.own), &m.own);
    }
    g_moves->clear();
}

}  // namespace

Quiet::Quiet() : entered_(true) {
    lock();
    if (g_depth++ == 0) g_cpu = move_threads();
    cpu_ = g_cpu;
    unlock();
}

Quiet::~Quiet() {
    if (!entered_) return;
    lock();
    if (g_depth > 0 && --g_depth == 0) {
        give_back();
        g_cpu = -1;
        g_last = now_clocks();
    }
    unlock();
}

#else  // no OpenBLAS thread placement on this system

Quiet::Quiet() : entered_(false) {}
Quiet::~Quiet() = default;

#endif

QuietStats quiet_stats() {
    return {g_libraries.load(std::memory_order_relaxed), g_moved.load(std::memory_order_relaxed)};
}

}  // namespace tarn::blas
