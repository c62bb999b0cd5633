"""The base of every fake board: the wires, the fault knobs, the record of
requests, ordered close, the context manager and the pytest fixture factory.
A board personality (``FakeAwgBoard``, ``FakeAdcBoard``, ``FakeVeskBoard``)
keeps only its decoding and its answers.

Wires:

- ``"udp"``: a ``FakeUdpBoard`` on loopback (a random 127.x.y.z, port 10000);
  the host side binds ``(fake.host_ip, fake.host_port)``, written into the
  boards file with transport kind "datagramport";
- ``"eth"``: the raw-Ethernet veth bench (``EthBench``, root only): the fake
  reads the board end from a packet socket opened in the bench's namespace;
  frames to the bench's relay node are unwrapped (the request is
  ``relayed``) and their answers wrapped again;
- a UDP board on the bench (``_start_bench_udp``): addresses on the veth
  pair, the board's socket in the board's namespace.

Answers go to whoever sent the request (the UDP sender, the requesting MAC).
Every fake writes a boards file naming itself (``fake.host``) and points the
configuration at it until it closes; it stops on ``close()``, at the end of a
``with`` block, and by itself after ``lifetime`` seconds at the latest.

Fault knobs (``fake.fault(kind, **knobs)``; kind None: every kind without a
setting of its own; ``fake.clear_faults()`` forgets them and their counts).
A kind is a request kind ("readback", "reg", ...) or a stream the board sends
on its own (the ADC board's result frames "avg", "raw", "demod": a
personality lists these in ``STREAMS``). Counted knobs take True (every
one), k (the first k) or ``AllBut(n)`` (every one but the n-th, counted from
1), counted per kind over the fake's life:

- ``drop``: a request is lost (not recorded, not answered); on a stream, a
  frame is lost;
- ``silent``: a request is recorded but not answered; on a stream, a whole
  answer (every frame of one acquisition) is not sent.

The others shape every answer of the kind: ``delay`` (seconds before it),
``rate`` (its frames per second), ``duplicate`` (extra copies of each frame;
True: one), ``truncate`` (bytes cut off each frame's end, True: one;
negative: that many zero bytes added: a reply too long), ``reorder`` (its
frames in reverse order), ``wrong_sender`` (from the board's second address,
or another MAC).

This module imports the standard library only (the bench's board process
uses the knobs too); the wires and the configuration are imported when used.
"""
from __future__ import annotations

import os
import pathlib
import secrets
import socket
import subprocess
import tempfile
import threading
import time
import uuid
from dataclasses import dataclass, field

__all__ = ["WiredFake", "Request", "AllBut", "Faults", "KNOBS", "MARKERS", "fixture", "bench_available",
           "random_mac"]

SO_RCVBUFFORCE = 33
RCVBUF = 64 << 20  # a whole SRAM upload (2048 x 1026 bytes) with room to spare
ETH_P_ALL = 3
PACKET_OUTGOING = 4
RELAY_MAGIC = b"RLYF\x00\x00\x00\x00"
RELAY_HEADER = b"RLYF" + bytes(16)
OTHER_MAC = bytes.fromhex("02ee00000001")  # the source of answers with ``wrong_sender``

MARKERS = {}  # fixture name -> what its marker sets (registered by tests/conftest.py)
KNOBS = ("drop", "silent", "delay", "rate", "truncate", "duplicate", "reorder", "wrong_sender")
COUNTED = ("drop", "silent")


@dataclass(frozen=True)
class AllBut:
    """A ``silent``/``drop`` value: every one of the kind except the n-th
    (counted from 1), e.g. ``fault("readback", silent=AllBut(3))``."""
    n: int


class Faults:
    """The knob settings per kind and the counts of the counted knobs. Not
    locked: the owner holds its lock around every call."""

    def __init__(self):
        self.settings = {}
        self.seen = {}

    def set(self, kind=None, **knobs):
        unknown = set(knobs) - set(KNOBS)
        if unknown:
            raise ValueError("unknown fault knob(s): " + ", ".join(sorted(unknown)))
        self.settings.setdefault(kind, {}).update(knobs)

    def clear(self):
        self.settings.clear()
        self.seen.clear()

    def get(self, kind, knob, default=None):
        for key in (kind, None):
            if knob in self.settings.get(key, {}):
                return self.settings[key][knob]
        return default

    def counted(self, kind, knob):
        """Count one more of `kind` for a counted knob; True when the knob takes it."""
        value = self.get(kind, knob)
        if value is None or value is False:
            return False
        n = self.seen.get((kind, knob), 0)
        self.seen[(kind, knob)] = n + 1
        if value is True:
            return True
        if isinstance(value, AllBut):
            return n + 1 != value.n
        return n < int(value)

    def shape(self, kind, payloads, stream=False):
        """One answer of `kind` with the knobs applied: [(seconds from now,
        payload, wrong_sender)], copies beside their original."""
        payloads = [bytes(p) for p in payloads]
        if stream:
            payloads = [p for p in payloads if not self.counted(kind, "drop")]
        if self.get(kind, "reorder"):
            payloads.reverse()
        cut = self.get(kind, "truncate")
        if cut:
            k = 1 if cut is True else int(cut)
            payloads = [p[:len(p) - k] if k > 0 else p + bytes(-k) for p in payloads]
        dup = self.get(kind, "duplicate")
        copies = 1 + (0 if not dup else (1 if dup is True else int(dup)))
        delay = float(self.get(kind, "delay", 0) or 0)
        rate = self.get(kind, "rate")
        alt = bool(self.get(kind, "wrong_sender"))
        items = []
        for i, p in enumerate(payloads):
            when = delay + (i / float(rate) if rate else 0.0)
            items.extend([(when, p, alt)] * copies)
        return items


@dataclass
class Request:
    """One request as the fake board received it."""
    kind: str
    fields: dict
    data: bytes
    channel: int | None = None
    time: float = field(default_factory=time.monotonic)
    relayed: bool = False  # raw Ethernet: the frame came wrapped for the relay node


def random_mac():
    """A random locally administered unicast MAC as text."""
    b = bytearray(secrets.token_bytes(6))
    b[0] = (b[0] & 0xFC) | 0x02
    return ":".join("%02x" % x for x in b)


def _rcvbuf(sock, size=RCVBUF):
    try:
        sock.setsockopt(socket.SOL_SOCKET, SO_RCVBUFFORCE, size)
    except OSError:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, size)


def fixture(name, start, needs=None, doc=None):
    """A pytest fixture ``name`` that yields ``start(request, tmp_path)`` used
    as a context manager (closed after the test). ``needs()`` -> (ok, why):
    the test is skipped when not ok. Without pytest: None."""
    try:
        import pytest
    except ImportError:  # the fakes also work without pytest
        return None

    def run(request, tmp_path):
        if needs is not None:
            ok, why = needs()
            if not ok:
                pytest.skip(why)
        with start(request, tmp_path) as value:
            yield value

    run.__name__ = name
    run.__doc__ = doc
    return pytest.fixture(name=name)(run)


def bench_available():
    """(True, "") when the veth bench can be made here, else (False, reason)."""
    from tests.fakes import ethbench

    return ethbench.available()


def _choices(names):
    quoted = ["'%s'" % n for n in names]
    return quoted[0] if len(quoted) == 1 else ", ".join(quoted[:-1]) + " or " + quoted[-1]


class WiredFake:
    """A fake board on one wire. A personality sets its state, then calls
    ``_open(installation, record, ...)``, and defines:

    ``_decode(payload)`` -> (kind, fields, extra Request attributes);
    ``_apply(request)``   state the board keeps from every recorded request
                          (lock held; also when the request goes unanswered);
    ``_answers(request)`` -> [(kind, [payload, ...])]: what the board sends
                          for a request it answers (lock held).
    """

    WIRES = ("udp", "eth")
    TITLE = "fake board"
    PREFIX = "board"
    STREAMS = frozenset()

    def __init__(self, wire="udp", host=None, lifetime=60.0):
        if wire not in self.WIRES:
            raise ValueError("wire must be " + _choices(self.WIRES))
        self.wire = wire
        self.host = host or self.PREFIX + "-" + uuid.uuid4().hex[:8]
        self.lifetime = lifetime
        self.mac = random_mac()
        self.errors = []  # exceptions raised while handling a request: the board keeps answering
        self.boards_file = None
        self._lock = threading.Lock()
        self._cond = threading.Condition(self._lock)
        self._records = []
        self._faults = Faults()
        self._stop = threading.Event()
        self._udp = None
        self._bench = None
        self._own_bench = False
        self._net = None
        self._eth_sock = None
        self._eth_thread = None
        self._eth_sending = 0  # frames handed to the raw-Ethernet wire (counted before they go)
        self._eth_sent = 0     # of them, those whose send returned
        self._sockets = []  # further sockets of a personality, closed with the fake
        self._tmpdir = None
        self._config_set = False
        self._previous_file = None

    # ------------------------------------------------------------ start
    def _open(self, installation, record, boards_file=None, bench=None, relay=False):
        """Start the wire, write the boards file and point the configuration at
        it; everything opened so far is closed again when a step fails."""
        try:
            if self.wire == "udp":
                self._start_udp(installation, record)
            elif self.wire == "eth":
                self._start_eth(installation, record, bench, relay)
            else:
                self._start_wire(installation, record, bench)
            self._write_boards(installation, record, boards_file)
        except BaseException:
            self.close()
            raise

    def _start_wire(self, installation, record, bench):
        raise ValueError("no wire %r" % self.wire)

    def _write_boards(self, installation, record, boards_file):
        from src.infrastructure import config
        from tests.fakes.boards_file import write_boards

        if boards_file is None:
            self._tmpdir = tempfile.TemporaryDirectory(prefix="fake-%s-" % self.PREFIX)
            boards_file = os.path.join(self._tmpdir.name, "boards.toml")
        self._previous_file = config._explicit_path
        self.boards_file = write_boards(pathlib.Path(boards_file), installation, {self.host: record})
        config.use_file(self.boards_file)
        self._config_set = True

    def _start_udp(self, installation, record):
        from tests.fakes.udp_board import FakeUdpBoard, local_endpoint

        self._udp = FakeUdpBoard(lifetime=self.lifetime)
        _rcvbuf(self._udp.sock)
        self.host_ip, self.host_port = local_endpoint()
        self.ip = self._udp.ip
        installation.update({"netif": "lo", "netif_ip": self.host_ip})
        record.update({"ip": self.ip, "port": self.host_port, "socket_type": "datagramport",
                       "netif_ip": self.host_ip})
        self._udp.on(None, self._udp_rule)

    def _own(self, bench, **options):
        """The bench to use: the one given, else a new one this fake removes."""
        from tests.fakes import ethbench

        if bench is None:
            ok, why = ethbench.available()
            if not ok:
                raise RuntimeError("raw-Ethernet %s: %s" % (self.TITLE, why))
            bench = ethbench.EthBench(lifetime=self.lifetime + 30, **options)
            bench.__enter__()
            self._own_bench = True
        self._bench = bench
        self.mac = bench.board_mac_text
        self._board_mac = bench.board_mac
        self._relay_mac = bench.relay_mac
        self._host_mac = bench.host_mac
        return bench

    def _start_eth(self, installation, record, bench, relay):
        from tests.fakes.netns import PrivateNet

        bench = self._own(bench)
        record["mac"] = self.mac
        record["netif"] = bench.host_if
        if relay:
            record["relay"] = bench.relay_mac_text
        installation["netif"] = bench.host_if
        self._net = PrivateNet(join="/run/netns/" + bench.ns)

        def open_socket():
            s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_ALL))
            _rcvbuf(s)
            s.bind((bench.board_if, ETH_P_ALL))
            s.settimeout(0.05)
            return s

        self._eth_sock = self._net.call(open_socket)
        self._eth_thread = threading.Thread(target=self._eth_loop, name=type(self).__name__ + "-eth",
                                            daemon=True)
        self._eth_thread.start()

    def _start_bench_udp(self, bench, board_ip, host_ip, host_port):
        """A UDP board on the bench (host ends in a namespace of their own):
        `board_ip` on the board end, `host_ip` on the host end; the board's
        socket lives in the board's namespace."""
        from tests.fakes.netns import PrivateNet
        from tests.fakes.udp_board import FakeUdpBoard

        bench = self._own(bench, host_ns=True)
        subprocess.run(["ip", "-n", bench.ns, "addr", "add", board_ip + "/24", "dev", bench.board_if],
                       check=True, capture_output=True)
        subprocess.run(["ip", "-n", bench.host_ns, "addr", "add", host_ip + "/24", "dev", bench.host_if],
                       check=True, capture_output=True)
        self._net = PrivateNet(join="/run/netns/" + bench.ns)
        self._udp = self._net.call(lambda: FakeUdpBoard(ip=board_ip, lifetime=self.lifetime))
        _rcvbuf(self._udp.sock)
        self.host_ip, self.host_port = host_ip, host_port
        self.ip = board_ip
        self._udp.on(None, self._udp_rule)
        return bench

    # ------------------------------------------------------------ wires
    @property
    def udp(self):
        """The ``FakeUdpBoard`` of a UDP wire (its ``sent()``/``wait_sent(n)``), else None."""
        return self._udp

    @property
    def bench(self):
        """The ``EthBench`` of a bench wire, else None."""
        return self._bench

    def _udp_rule(self, request):
        from tests.fakes.udp_board import Reply

        out = []
        for _kind, items in self._answered(bytes(request)):
            out.extend(Reply(p, delay=when, from_alt=alt) for when, p, alt in items)
        return out or None

    def _eth_loop(self):
        deadline = time.monotonic() + self.lifetime
        sock = self._eth_sock
        while not self._stop.is_set() and time.monotonic() < deadline:
            try:
                frame, addr = sock.recvfrom(65536)
            except socket.timeout:
                continue
            except OSError:
                break
            if addr[2] == PACKET_OUTGOING:  # our own answers
                continue
            relayed = False
            if frame[0:6] == self._relay_mac and frame[14:22] == RELAY_MAGIC:
                frame = frame[34:]
                relayed = True
            if len(frame) < 14 or frame[0:6] != self._board_mac:
                continue
            length = int.from_bytes(frame[12:14], "big")
            if length > 1500 or len(frame) < 14 + length:
                continue
            for _kind, items in self._answered(bytes(frame[14:14 + length]), relayed):
                self._eth_deliver(items, frame[6:12], relayed)

    @property
    def eth_sent(self):
        """Frames the raw-Ethernet wire has sent so far (counted as each goes,
        so never fewer than the host has seen)."""
        with self._lock:
            return self._eth_sending

    def wait_eth_sent(self, n, timeout=5.0):
        """Until `n` frames in all have left on the raw-Ethernet wire (their
        sends returned; the host's capture may not have read them yet)."""
        with self._cond:
            assert self._cond.wait_for(lambda: self._eth_sent >= n, timeout), (self._eth_sent, n)

    def _eth_frame(self, dst, payload, wrong_sender, relayed):
        src = OTHER_MAC if wrong_sender else self._board_mac
        inner = dst + src + len(payload).to_bytes(2, "big") + payload
        if relayed:
            inner = dst + self._relay_mac + (len(payload) + 34).to_bytes(2, "big") + RELAY_HEADER + inner
        return inner

    def _eth_send(self, frame):
        with self._cond:
            self._eth_sending += 1
        try:
            return self._eth_send_once(frame)
        finally:
            with self._cond:
                self._eth_sent += 1
                self._cond.notify_all()

    def _eth_send_once(self, frame):
        for _ in range(1000):
            try:
                self._eth_sock.send(frame)
                return True
            except (BlockingIOError, TimeoutError):
                time.sleep(0.0005)
            except (OSError, AttributeError):  # closed
                return False
        return True

    def _eth_deliver(self, items, dst, relayed=False):
        """Send [(seconds from now, payload, wrong_sender)] to `dst` in time
        order: at once when nothing waits, else from a thread of its own."""
        frames = [(when, self._eth_frame(dst, p, alt, relayed)) for when, p, alt in items]
        if not frames:
            return
        if all(when <= 0 for when, _ in frames):
            for _, f in frames:
                if not self._eth_send(f):
                    return
            return
        start = time.monotonic()

        def run():
            for when, f in sorted(frames, key=lambda x: x[0]):
                left = start + when - time.monotonic()
                if left > 0:
                    time.sleep(left)
                if self._stop.is_set() or not self._eth_send(f):
                    return

        threading.Thread(target=run, name=type(self).__name__ + "-send", daemon=True).start()

    # --------------------------------------------------------- responder
    def _answered(self, payload, relayed=False):
        """_request() for a wire: a request that raises is kept in ``errors``."""
        try:
            return [(kind, self._route(kind, items)) for kind, items in self._request(payload, relayed)]
        except Exception as exc:  # a bad request must not stop the board
            self.errors.append(exc)
            return []

    def _request(self, payload, relayed=False):
        """Decode, record and answer one request: [(kind, [(seconds from now,
        payload, wrong_sender)])], the knobs applied."""
        kind, fields, extra = self._decode(payload)
        with self._lock:
            if self._faults.counted(kind, "drop"):
                return []
            request = Request(kind, fields, payload, relayed=relayed, **extra)
            self._records.append(request)
            self._apply(request)
            self._cond.notify_all()
            if self._faults.counted(kind, "silent"):
                return []
            out = []
            for answer_kind, payloads in self._answers(request):
                if answer_kind != kind and self._faults.counted(answer_kind, "silent"):
                    continue
                out.append((answer_kind, self._faults.shape(answer_kind, payloads, answer_kind in self.STREAMS)))
            return out

    def _route(self, kind, items):
        """The items of an answer the wire sends to the requester (a
        personality may send some kinds another way and return [])."""
        return items

    def _decode(self, payload):
        return "unknown", {"length": len(payload)}, {}

    def _apply(self, request):
        pass

    def _answers(self, request):
        return []

    # ------------------------------------------------------------ control
    def fault(self, kind=None, **knobs):
        """Set fault knobs for one request kind (None: every kind)."""
        with self._lock:
            self._faults.set(kind, **knobs)

    def clear_faults(self):
        """Forget every knob and its counts."""
        with self._lock:
            self._faults.clear()

    def push(self, payload, *, delay=0.0, wrong_sender=False, relayed=False):
        """Send one frame nobody asked for to the host (after `delay` s)."""
        payload = bytes(payload)
        if self._udp is not None:
            self._udp.push((self.host_ip, self.host_port), payload, delay=delay, from_alt=wrong_sender)
        else:
            self._eth_deliver([(delay, payload, wrong_sender)], self._host_mac, relayed)

    # ------------------------------------------------------------ records
    def _matching(self, kind):
        return [r for r in self._records if kind is None or r.kind == kind]

    def requests(self, kind=None):
        """The requests recorded so far (of `kind`; None: every kind), in order."""
        with self._lock:
            return self._matching(kind)

    def wait(self, kind=None, n=1, timeout=5.0):
        """Wait until `n` requests of `kind` (None: any) are recorded; returns them."""
        end = time.monotonic() + timeout
        with self._cond:
            while True:
                got = self._matching(kind)
                left = end - time.monotonic()
                if len(got) >= n or left <= 0:
                    return got
                self._cond.wait(min(left, 0.05))

    def clear(self):
        """Forget the recorded requests (not what the board keeps)."""
        with self._lock:
            self._records.clear()

    # ------------------------------------------------------------ lifetime
    def close(self):
        """Stop answering and remove everything the fake made, in order: the
        wire, its namespace and bench, then the configuration and the boards
        file. Closing twice is harmless."""
        self._stop.set()
        if self._udp is not None:
            self._udp.close()
            self._udp = None
        if self._eth_thread is not None:
            self._eth_thread.join(timeout=2)
            self._eth_thread = None
        if self._eth_sock is not None:
            self._eth_sock.close()
            self._eth_sock = None
        while self._sockets:
            self._sockets.pop().close()
        if self._net is not None:
            self._net.close()
            self._net = None
        if self._own_bench and self._bench is not None:
            self._bench.close()
        self._bench = None
        if self._config_set:
            from src.infrastructure import config

            config.use_file(self._previous_file)
            self._config_set = False
        if self._tmpdir is not None:
            self._tmpdir.cleanup()
            self._tmpdir = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    @classmethod
    def fixture(cls, name, wire="udp", file="boards.toml", doc=None, **defaults):
        """A pytest fixture ``name``: this fake on `wire` (bench wires: root
        only, else skipped), its boards file `file` in the test's tmp_path.
        Keyword arguments: `defaults`, updated by a marker of the fixture's
        name (for a whole module: ``pytestmark = pytest.mark.fake_adc(version="v5")``),
        then by indirect parametrisation::

            @pytest.mark.parametrize("fake_awg", [{"version": "v3"}], indirect=True)
        """
        def start(request, tmp_path):
            options = dict(defaults)
            marker = request.node.get_closest_marker(name)
            if marker is not None:
                options.update(marker.kwargs)
            options.update(getattr(request, "param", None) or {})
            return cls(wire=wire, boards_file=tmp_path / file, **options)

        MARKERS[name] = "keyword arguments of the %s of fixture %s" % (cls.__name__, name)
        return fixture(name, start, needs=None if wire == "udp" else bench_available,
                       doc=doc or "A %s on the %s wire (kwargs by indirect parametrisation)." % (cls.__name__, wire))
