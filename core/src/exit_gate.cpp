// The exit gate: a count of running calls under one lock, and the nesting
// depth of the calling thread.
#include <tarn/exit_gate.hpp>

#include <condition_variable>
#include <mutex>

namespace tarn::exit_gate {

namespace {

std::mutex g_lock;
std::condition_variable g_idle;
int g_running = 0;
bool g_closed = false;
bool g_closer_claimed = false;

thread_local int t_depth = 0;      // counted calls this thread is inside
thread_local bool t_paused = false;  // waiting with the GIL released

}  // namespace

bool enter() noexcept {
    if (t_depth > 0) {
        ++t_depth;
        return true;
    }
    std::lock_guard<std::mutex> hold(g_lock);
    if (g_closed) return false;
    ++g_running;
    t_depth = 1;
    return true;
}

void leave() noexcept {
    if (t_depth == 0) return;
    if (--t_depth > 0) return;
    std::lock_guard<std::mutex> hold(g_lock);
    if (!t_paused) --g_running;
    t_paused = false;
    if (g_running == 0) g_idle.notify_all();
}

void pause() noexcept {
    if (t_depth == 0 || t_paused) return;
    std::lock_guard<std::mutex> hold(g_lock);
    t_paused = true;
    if (--g_running == 0) g_idle.notify_all();
}

bool resume() noexcept {
    if (t_depth == 0 || !t_paused) return true;
    std::lock_guard<std::mutex> hold(g_lock);
    if (g_closed) return false;
    t_paused = false;
    ++g_running;
    return true;
}

bool claim_closer() noexcept {
    std::lock_guard<std::mutex> hold(g_lock);
    if (g_closer_claimed) return false;
    g_closer_claimed = true;
    return true;
}

bool close(std::chrono::milliseconds limit) noexcept {
    std::unique_lock<std::mutex> hold(g_lock);
    g_closed = true;
    return g_idle.wait_for(hold, limit, [] { return g_running == 0; });
}

}  // namespace tarn::exit_gate
