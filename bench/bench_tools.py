"""What several benchmarks share: the best of repeated timings, the threads a
call ran on, a receiving socket with a large buffer, and the goal lines (a
ratio beside its goal, printed so that it cannot read as meeting a goal it
misses, and met / NOT met)."""
import os
import socket
import threading
import time


def best(fn, repeat=7):
    """The shortest wall time of `repeat` calls of fn, and the last call's result.
    The previous result is dropped before each call, so a large one is never
    held twice."""
    times, out = [], None
    for _ in range(repeat):
        out = None
        t = time.perf_counter()
        out = fn()
        times.append(time.perf_counter() - t)
    return min(times), out


def large_receive_buffer(sock, size=64 << 20):
    """Ask for a receive buffer of `size` bytes: beyond net.core.rmem_max where
    the process may (SO_RCVBUFFORCE, root), else as much as the system grants."""
    for opt in (getattr(socket, "SO_RCVBUFFORCE", 33), socket.SO_RCVBUF):
        try:
            sock.setsockopt(socket.SOL_SOCKET, opt, size)
            return
        except OSError:
            pass


# ---------------------------------------------------------------- threads
def other_threads():
    """The ids of this process's threads other than the calling one."""
    me = threading.get_native_id()
    return frozenset(int(name) for name in os.listdir("/proc/self/task")) - {me}


def thread_cpu():
    """{thread id: CPU seconds} of every thread of this process, read from each
    thread's own CPU clock (Linux: a thread's clock id is made from its id;
    nanosecond resolution, unlike the tick-counted times in /proc)."""
    out = {}
    for name in os.listdir("/proc/self/task"):
        tid = int(name)
        try:
            out[tid] = time.clock_gettime(((~tid) << 3) | 6)
        except OSError:
            pass  # ended meanwhile
    return out


def timed_threads(fn, pool=frozenset(), floor=0.05):
    """One call of fn: (wall seconds, threads that did a share of its work, result).

    Counted: the calling thread, and each thread of `pool` (a library's
    workers) or started during the call whose CPU time in the call is at
    least `floor` times the caller's. Other threads are not counted, whatever
    they do meanwhile (OpenBLAS's, which busy-wait after a BLAS call). A pool
    worker that takes a part of a job runs for a good share of it; one that
    only wakes, finds the job served and sleeps again runs for about a
    percent of the caller's time. Threads that start and end inside the call
    are not seen."""
    caller = threading.get_native_id()
    before = thread_cpu()
    t = time.perf_counter()
    out = fn()
    dt = time.perf_counter() - t
    after = thread_cpu()
    least = floor * (after.get(caller, 0.0) - before.get(caller, 0.0))
    worked = sum(1 for tid, cpu in after.items()
                 if tid != caller and (tid in pool or tid not in before) and cpu - before.get(tid, 0.0) >= least > 0)
    return dt, 1 + worked, out


# ---------------------------------------------------------------- goals
def meets(value, goal, at_least=True):
    return value >= goal if at_least else value <= goal


def ratio_text(value, goal, at_least=True, digits=3):
    """`value` with `digits` decimals, or as many more as it takes for the text
    to stand on the same side of `goal` as the value itself (1.5003 against
    "at most 1.5" prints 1.5003, not 1.500)."""
    met = meets(value, goal, at_least)
    for d in range(digits, 16):
        text = "%.*f" % (d, value)
        if meets(float(text), goal, at_least) == met:
            return text
    return repr(value)


def verdict(value, goal, at_least=True):
    return "met" if meets(value, goal, at_least) else "NOT met"


def goal_text(value, goal, at_least=True, unit="x"):
    """"1.503x (goal <= 1.5x): NOT met": the value, its goal and whether it is met."""
    return "%s%s (goal %s %g%s): %s" % (ratio_text(value, goal, at_least), unit, ">=" if at_least else "<=", goal,
                                        unit, verdict(value, goal, at_least))
