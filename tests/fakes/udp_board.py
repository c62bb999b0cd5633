"""A fake board on loopback UDP, for tests of anything that talks to a board over UDP.

The board is a daemon thread with a socket bound to ``(ip, 10000)``; ``ip`` is a
random ``127.x.y.z`` address unless given, so tests running side by side (also
other developers' runs) never share the fixed port. It records every datagram it
receives and answers by rules the test gives it. It stops on ``close()`` / at the
end of a ``with`` block, and by itself after ``lifetime`` seconds at the latest.

    from tests.fakes.udp_board import FakeUdpBoard, Reply, local_endpoint

    with FakeUdpBoard() as board:
        host_ip, host_port = local_endpoint()           # where the host side binds
        port = DatagramPort(board.ip, host_port, host_ip)
        board.on(16, b"r" * 72)                          # a 16-byte request gets a 72-byte reply
        board.on(8, Reply([b"a" * 4, b"b" * 4], interval=0.2, delay=0.1, copies=2))
        board.script(None, Reply(b"x", from_alt=True))   # next request: no answer; then one from alt_ip
        port.send(b"q" * 16)
        assert port.recv_by_type(72, 1) == b"r" * 72
        board.requests()                                 # [(payload, (ip, port)), ...]
        board.push((host_ip, host_port), b"early")       # a datagram nobody asked for
        board.wait_sent(3)                               # until 3 datagrams have left

Rules: ``script(...)`` steps are used first, one per request, in order; then the
rule for the request's length (``on(length, ...)``), then the rule for any
length (``on(None, ...)``); no rule means no answer. A step or rule is bytes (one
reply), a list of bytes (replies in a row), ``None`` (drop: no answer), a ``Reply`` or a callable taking the request
bytes and returning any of these. Replies go to the sender of the request.
Fixture ``fake_board`` (registered for every test in ``tests/conftest.py``).
"""
from __future__ import annotations

import errno
import heapq
import itertools
import random
import select
import socket
import threading
import time
from collections import deque
from dataclasses import dataclass, field

from tests.fakes.wired import fixture

__all__ = ["FakeUdpBoard", "Reply", "random_loopback_ip", "local_endpoint", "fake_board"]

BOARD_PORT = 10000


def random_loopback_ip() -> str:
    """A random 127.x.y.z address (x >= 16), unlikely to be used by anyone else."""
    return "127.%d.%d.%d" % (random.randint(16, 250), random.randint(0, 255), random.randint(2, 254))


def local_endpoint(ip: str | None = None) -> tuple[str, int]:
    """An address and a free UDP port on it, for a host-side socket to bind."""
    ip = ip or random_loopback_ip()
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind((ip, 0))
        return ip, s.getsockname()[1]


@dataclass
class Reply:
    """One answer: ``payloads`` (bytes or list of bytes) sent ``delay`` s after the
    request, ``interval`` s apart, the whole list ``copies`` times; from the
    board's second address ``alt_ip`` when ``from_alt``."""

    payloads: bytes | list = field(default_factory=list)
    delay: float = 0.0
    interval: float = 0.0
    copies: int = 1
    from_alt: bool = False

    def items(self) -> list:
        p = [self.payloads] if isinstance(self.payloads, (bytes, bytearray)) else list(self.payloads)
        return p * self.copies


class FakeUdpBoard:
    def __init__(self, ip: str | None = None, port: int = BOARD_PORT, lifetime: float = 60.0):
        self.sock, self.ip = self._bind(ip, port)
        self.port = port
        self.alt_sock, self.alt_ip = self._bind(None, port)
        self._lock = threading.Lock()
        self._received: list = []
        self._sent: list = []  # (payload, dest) of every datagram sent, in order
        self.errors: list = []  # exceptions raised by rules
        self._rules: dict = {}
        self._script: deque = deque()
        self._timers: list = []  # heap of (when, seq, sock, payload, dest)
        self._seq = itertools.count()
        self._stop = threading.Event()
        self._deadline = time.monotonic() + lifetime
        self._thread = threading.Thread(target=self._run, name="FakeUdpBoard", daemon=True)
        self._thread.start()

    @staticmethod
    def _bind(ip, port):
        for attempt in range(50):
            addr = ip or random_loopback_ip()
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            try:
                s.bind((addr, port))
                return s, addr
            except OSError as e:
                s.close()
                if ip is not None or e.errno != errno.EADDRINUSE:
                    raise
        raise OSError(errno.EADDRINUSE, "no free loopback address for the fake board")

    # ---------------------------------------------------------------- rules
    @property
    def address(self) -> tuple[str, int]:
        return self.ip, self.port

    def on(self, length: int | None, answer) -> None:
        """Answer every request of ``length`` bytes (None: any length) with ``answer``."""
        with self._lock:
            self._rules[length] = answer

    def script(self, *steps) -> None:
        """Answers for the next requests, one step per request, before the rules."""
        with self._lock:
            self._script.extend(steps)

    def push(self, dest: tuple[str, int], payload: bytes, delay: float = 0.0, from_alt: bool = False) -> None:
        """Send ``payload`` to ``dest`` (after ``delay`` s) without any request."""
        self._schedule(time.monotonic() + delay, self.alt_sock if from_alt else self.sock, payload, dest)

    # ------------------------------------------------------------- records
    def requests(self) -> list:
        """Every datagram received so far: [(payload, sender), ...]."""
        with self._lock:
            return list(self._received)

    def payloads(self) -> list:
        return [p for p, _ in self.requests()]

    def sent(self) -> list:
        """Every datagram sent so far (answers and pushes): [(payload, dest), ...].
        On loopback a datagram is in the receiver's queue once it is listed."""
        with self._lock:
            return list(self._sent)

    def wait_sent(self, n: int, timeout: float = 5.0) -> list:
        """Wait until ``n`` datagrams have been sent; returns the records so far."""
        end = time.monotonic() + timeout
        while time.monotonic() < end and len(self._sent) < n:
            time.sleep(0.005)
        return self.sent()

    def wait_requests(self, n: int, timeout: float = 5.0) -> list:
        """Wait until ``n`` datagrams have arrived; returns the records so far."""
        end = time.monotonic() + timeout
        while time.monotonic() < end and len(self._received) < n:
            time.sleep(0.005)
        return self.requests()

    # ------------------------------------------------------------- running
    def _schedule(self, when, sock, payload, dest):
        with self._lock:
            heapq.heappush(self._timers, (when, next(self._seq), sock, bytes(payload), dest))

    def _answer(self, request: bytes, sender) -> None:
        with self._lock:
            if self._script:
                step = self._script.popleft()
            else:
                step = self._rules.get(len(request), self._rules.get(None))
        if callable(step):
            step = step(request)
        if step is None:
            return
        if isinstance(step, list) and step and all(isinstance(s, Reply) for s in step):
            replies = step
        elif isinstance(step, (bytes, bytearray, list, tuple)):
            replies = [Reply(step if isinstance(step, (bytes, bytearray)) else list(step))]
        else:
            replies = [step]
        now = time.monotonic()
        for reply in replies:
            sock = self.alt_sock if reply.from_alt else self.sock
            t = now + reply.delay
            for i, p in enumerate(reply.items()):
                self._schedule(t + i * reply.interval, sock, p, sender)

    def _run(self) -> None:
        try:
            while not self._stop.is_set() and time.monotonic() < self._deadline:
                now = time.monotonic()
                with self._lock:
                    due = []
                    while self._timers and self._timers[0][0] <= now:
                        due.append(heapq.heappop(self._timers))
                    wait = min(0.05, self._timers[0][0] - now) if self._timers else 0.05
                for _, _, sock, payload, dest in due:
                    try:
                        sock.sendto(payload, dest)
                    except OSError:
                        continue
                    with self._lock:
                        self._sent.append((payload, dest))
                ready, _, _ = select.select([self.sock], [], [], max(wait, 0))
                if ready:
                    try:
                        data, sender = self.sock.recvfrom(65535)
                    except OSError:
                        continue
                    with self._lock:
                        self._received.append((data, sender))
                    try:
                        self._answer(data, sender)
                    except Exception as e:  # a bad rule must not stop the board
                        self.errors.append(e)
        finally:
            self.sock.close()
            self.alt_sock.close()

    def close(self) -> None:
        self._stop.set()
        if self._thread is not threading.current_thread():
            self._thread.join(timeout=2)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False


fake_board = fixture("fake_board", lambda request, tmp_path: FakeUdpBoard(),
                     doc="A running FakeUdpBoard, closed after the test.")
