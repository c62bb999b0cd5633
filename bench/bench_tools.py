"""What several benchmarks share: the best of repeated timings, and a
receiving socket with a large buffer."""
import socket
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
