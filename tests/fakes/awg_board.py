"""A fake AWG board: one responder that decodes and records every request of
the AWG board protocol and answers the ones that have replies, on either wire:

- ``wire="udp"``: a ``FakeUdpBoard`` on loopback (the board's datagram link);
- ``wire="eth"``: the raw-Ethernet veth bench (``EthBench``, root only); the
  responder reads the board end of the bench from a packet socket opened in
  the bench's namespace (``PrivateNet(join=...)``), relay node included.

The fake writes a boards file naming the board (``fake.host``) and points the
configuration at it for as long as it runs, so ``awgboard(fake.host)`` (and
the AWG drivers) connect to it. It stops on ``close()`` / at the end of a
``with`` block, and by itself after ``lifetime`` seconds at the latest::

    from tests.fakes.awg_board import FakeAwgBoard
    with FakeAwgBoard(version="v5") as fake:          # outside pytest too
        board = awgboard(fake.host)
        board.reg(1, channel=2)
        fake.wait("reg")[-1].fields["channel"]          # 2
        fake.fault("readback", silent=1)                # first readback unanswered
        fake.push_overflow({0: 12})                     # an overflow report frame
        fake.image(channel=0, half=0)                   # SRAM image reassembled
        fake.entries(channel=0)                         # jump table entry memory

pytest fixtures: ``fake_awg`` (UDP), ``fake_awg4`` (a four-channel board on UDP,
the board of the four-channel driver's tests) and ``fake_awg_eth`` (raw
Ethernet; skipped without root). Both take keyword arguments of ``FakeAwgBoard`` through
indirect parametrisation::

    @pytest.mark.parametrize("fake_awg", [{"version": "v3", "channels": 8}], indirect=True)

Requests are told apart by their length (the register and parameter packets
of ``src.awg.registry`` / ``src.awg.parameter``, and 14 IIR, 58 pulse width,
294 FIR, 962 DDS, 594/578 jump table, 2 + pkt_size SRAM). Each is recorded as a
``Request`` (kind, fields, data, time, and ``relayed``: on raw Ethernet, the
frame came wrapped for the relay node). Replies: readback and ``idelay`` modes
1/2 (72 bytes on UDP, 70 on "v3" and on raw Ethernet), ``adelay`` (70 bytes,
``adelay_values`` at 38..41; an ``adelay_load`` sets them), pulse width modes
1/2 (``pulse_reply``, 113 bytes).

Fault knobs, per request kind (``fault(kind, ...)``; kind None: every kind
without its own setting): ``drop`` (the request is lost: not recorded, not
answered; True, the first k, or ``AllBut(n)``: all but the n-th), ``silent``
(recorded, not answered; True, the first k, or ``AllBut(n)``), ``delay``
(seconds before the reply), ``truncate`` (bytes cut off the reply's end: a
wrong length), ``duplicate`` (extra copies of the reply), ``wrong_sender``
(the reply comes from another address / MAC).

SRAM packets are reassembled per channel and ping-pong half at
``packet number x pkt_size`` (the packet number is the address word's low 11
bits; on "v5" the IQ bit is bit 10 of it); jump table blocks are written into
per-channel, per-half entry memories (9 bytes per entry) at the block's entry
address, the first block's 16-byte counter header kept apart. The address
word is decoded by generation: channel bits from bit 13 on "v5", from bit 14
otherwise, channel div 8 at bit 11, ping-pong bit just below the channel field.
"""
from __future__ import annotations

import os
import secrets
import socket
import tempfile
import threading
import time
import uuid
from dataclasses import dataclass, field

from src.awg import parameter as _parameter
from src.awg import registry as _registry
from src.infrastructure import config

__all__ = ["FakeAwgBoard", "Request", "AllBut", "readback_reply", "overflow_frame", "fake_awg", "fake_awg_eth",
           "fake_awg4", "KINDS"]

ETH_P_ALL = 3
PACKET_OUTGOING = 4
RELAY_MAGIC = b"RLYF\x00\x00\x00\x00"
RELAY_HEADER = b"RLYF" + bytes(16)
SO_RCVBUFFORCE = 33
RCVBUF = 64 << 20  # a whole SRAM upload (2048 x 1026 bytes) with room to spare

KINDS = {
    _registry.RUN_REGISTER_LENGTH: "reg",
    _registry.RESET_LENGTH: "reset",
    _registry.IDELAY_LENGTH: "idelay",
    _registry.UDP_IP_LENGTH: "udp_ip",
    _registry.ADELAY_LOAD_LENGTH: "adelay_load",
    _registry.ADELAY_LENGTH: "adelay",
    _parameter.READBACK_REQUEST_LENGTH: "readback",
    _parameter.PARAMETER_LENGTH: "parameter",
    58: "strobetime",
    962: "dds",
    294: "fir",
    14: "iir",
    594: "jump",
    578: "jump",
}

PULSE_REPLY_LENGTH = 113
DEFAULT_PULSE_REPLY = bytes((7 * i + 3) & 0xFF for i in range(PULSE_REPLY_LENGTH))


@dataclass
class Request:
    kind: str
    fields: dict
    data: bytes
    time: float = field(default_factory=time.monotonic)
    relayed: bool = False  # raw Ethernet: the frame came wrapped for the relay node


def _u(data, offset, width, signed=False):
    return int.from_bytes(data[offset:offset + width], "little", signed=signed)


def readback_reply(length=70, **values):
    """A readback reply laid out as ``src.awg.registry`` decodes it; `values`
    by field name (lists for channel_state and adelay), frame_count on 72."""
    out = bytearray(length)
    for name, (offset, width) in _registry.READBACK_FIELDS.items():
        if name not in values:
            continue
        if width < 0:
            seq = list(values[name])[:-width]
            out[offset:offset + len(seq)] = bytes(seq)
        else:
            out[offset:offset + width] = int(values[name]).to_bytes(width, "little")
    if length >= 72:
        out[70:72] = int(values.get("frame_count", 0)).to_bytes(2, "little")
    return bytes(out)


def overflow_frame(counts):
    """A 50-byte overflow report: {channel: clipped samples}."""
    out = bytearray(_registry.OVERFLOW_LENGTH)
    mask = 0
    for channel, count in counts.items():
        mask |= 1 << channel
        out[2 + 3 * channel:5 + 3 * channel] = int(count).to_bytes(3, "little")
    out[0:2] = mask.to_bytes(2, "little")
    return bytes(out)


def _random_mac():
    b = bytearray(secrets.token_bytes(6))
    b[0] = (b[0] & 0xFC) | 0x02
    return ":".join("%02x" % x for x in b)


@dataclass(frozen=True)
class AllBut:
    """A ``silent``/``drop`` value: every request of the kind except the n-th
    (counted from 1), e.g. ``fault("readback", silent=AllBut(3))``."""
    n: int


class _Faults:
    KNOBS = ("drop", "silent", "delay", "truncate", "duplicate", "wrong_sender")

    def __init__(self):
        self.settings = {}
        self.seen = {}

    def set(self, kind, **knobs):
        unknown = set(knobs) - set(self.KNOBS)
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
        """True while a True/first-k knob applies to this request (counted per kind)."""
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


class FakeAwgBoard:
    """See the module docstring. Arguments:

    wire        "udp" or "eth"
    version     the installation's generation ("v3", "v5", "v7", "v9", ...)
    channels    configured channel count (None: the generation's default)
    samplerate  configured sample rate (None: default)
    max_jt_index  255 or 2047 (entry memory size - 1)
    relay       eth only: the boards file names the bench's relay node
    bench       eth only: an EthBench to use (else one is made and removed)
    host        board name (default: a random one)
    boards_file where to write the boards file (default: a temporary folder)
    sram_pkt_sizes  SRAM chunk sizes recognised (packet length = 2 + size)
    """

    def __init__(self, wire="udp", version="v7", channels=None, samplerate=None, max_jt_index=2047,
                 relay=False, bench=None, host=None, boards_file=None, lifetime=120.0,
                 sram_pkt_sizes=(1024, 512), extra_board=None):
        if wire not in ("udp", "eth"):
            raise ValueError("wire must be 'udp' or 'eth'")
        self.wire = wire
        self.version = version
        self.channels = channels
        self.max_jt_index = max_jt_index
        self.host = host or "awg-" + uuid.uuid4().hex[:8]
        self.mac = _random_mac()
        self.lifetime = lifetime
        self.sram_pkt_sizes = tuple(sram_pkt_sizes)
        self.adelay_values = [1, 2, 3, 4]
        self.pulse_reply = DEFAULT_PULSE_REPLY
        self.readback_values = {"status": 1, "firmware": 0x0107}
        self._lock = threading.Lock()
        self._records = []
        self._cond = threading.Condition(self._lock)
        self._faults = _Faults()
        self._images = {}
        self._entries = {}
        self._headers = {}
        self._frame_count = 0
        self.errors = []
        self._udp = None
        self._bench = None
        self._own_bench = False
        self._eth_sock = None
        self._eth_thread = None
        self._stop = threading.Event()
        self._tmpdir = None
        self._previous_file = config._explicit_path
        self._config_set = False

        installation = {"version": version, "max_jt_index": max_jt_index}
        record = {"mac": self.mac}
        if channels is not None:
            record["channels"] = channels
        if samplerate is not None:
            record["samplerate"] = samplerate
        record.update(extra_board or {})
        try:
            if wire == "udp":
                self._start_udp(installation, record)
            else:
                self._start_eth(installation, record, relay, bench)
            if boards_file is None:
                self._tmpdir = tempfile.TemporaryDirectory(prefix="fake-awg-")
                boards_file = os.path.join(self._tmpdir.name, "boards.toml")
            from tests.fakes.boards_file import use_boards
            import pathlib
            path = pathlib.Path(boards_file)
            self._config_set = True
            self.boards_file = use_boards(path.parent, installation, {self.host: record}, name=path.name)
        except BaseException:
            self.close()
            raise

    # ------------------------------------------------------------ wires
    def _start_udp(self, installation, record):
        from tests.fakes.udp_board import FakeUdpBoard, local_endpoint

        self._udp = FakeUdpBoard(lifetime=self.lifetime)
        for s in (self._udp.sock,):
            try:
                s.setsockopt(socket.SOL_SOCKET, SO_RCVBUFFORCE, RCVBUF)
            except OSError:
                s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, RCVBUF)
        self.host_ip, self.host_port = local_endpoint()
        self.ip = self._udp.ip
        installation.update({"netif": "lo", "netif_ip": self.host_ip})
        record.update({"ip": self._udp.ip, "port": self.host_port, "socket_type": "datagramport",
                       "netif_ip": self.host_ip})
        self._udp.on(None, self._udp_rule)

    def _start_eth(self, installation, record, relay, bench):
        from tests.fakes import ethbench
        from tests.fakes.netns import PrivateNet

        if bench is None:
            ok, why = ethbench.available()
            if not ok:
                raise RuntimeError("raw-Ethernet fake board: " + why)
            bench = ethbench.EthBench(lifetime=self.lifetime + 30)
            bench.__enter__()
            self._own_bench = True
        self._bench = bench
        self.mac = bench.board_mac_text
        record["mac"] = self.mac
        record["netif"] = bench.host_if
        if relay:
            record["relay"] = bench.relay_mac_text
        installation["netif"] = bench.host_if
        self._net = PrivateNet(join="/run/netns/" + bench.ns)

        def open_socket():
            s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_ALL))
            try:
                s.setsockopt(socket.SOL_SOCKET, SO_RCVBUFFORCE, RCVBUF)
            except OSError:
                s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, RCVBUF)
            s.bind((bench.board_if, ETH_P_ALL))
            s.settimeout(0.05)
            return s

        self._eth_sock = self._net.call(open_socket)
        self._board_mac = bench.board_mac
        self._relay_mac = bench.relay_mac
        self._host_mac = bench.host_mac
        self._eth_thread = threading.Thread(target=self._eth_loop, name="FakeAwgBoard-eth", daemon=True)
        self._eth_thread.start()

    def _udp_rule(self, request):
        from tests.fakes.udp_board import Reply

        out = self._handle(request)
        if not out:
            return None
        payload, delay, copies, alt = out
        return Reply(payload, delay=delay, copies=copies, from_alt=alt)

    def _eth_loop(self):
        deadline = time.monotonic() + self.lifetime
        sock = self._eth_sock
        while not self._stop.is_set() and time.monotonic() < deadline:
            try:
                data, addr = sock.recvfrom(65536)
            except socket.timeout:
                continue
            except OSError:
                break
            if addr[2] == PACKET_OUTGOING:
                continue
            try:
                self._eth_frame(data)
            except Exception as exc:  # a bad frame must not stop the board
                self.errors.append(exc)

    def _eth_frame(self, frame):
        relayed = False
        if frame[0:6] == self._relay_mac and frame[14:22] == RELAY_MAGIC:
            frame = frame[34:]
            relayed = True
        if len(frame) < 14 or frame[0:6] != self._board_mac:
            return
        length = int.from_bytes(frame[12:14], "big")
        if length > 1500 or len(frame) < 14 + length:
            return
        requester = frame[6:12]
        out = self._handle(frame[14:14 + length], relayed)
        if not out:
            return
        payload, delay, copies, alt = out
        frames = [self._eth_reply(requester, payload, alt, relayed)] * copies
        if delay:
            threading.Timer(delay, self._eth_send, (frames,)).start()
        else:
            self._eth_send(frames)

    def _eth_reply(self, dst, payload, wrong_sender, relayed):
        src = bytes.fromhex("02ee00000001") if wrong_sender else self._board_mac
        inner = dst + src + len(payload).to_bytes(2, "big") + payload
        if relayed:
            inner = (dst + self._relay_mac + (len(payload) + 34).to_bytes(2, "big") + RELAY_HEADER + inner)
        return inner

    def _eth_send(self, frames):
        for f in frames:
            for _ in range(1000):
                try:
                    self._eth_sock.send(f)
                    break
                except (BlockingIOError, TimeoutError):
                    time.sleep(0.0005)
                except OSError:
                    return

    # --------------------------------------------------------- responder
    def _handle(self, request, relayed=False):
        """Decode and record one request payload; the reply (payload, delay,
        copies, wrong_sender) or None."""
        kind, fields = self.decode(request)
        with self._lock:
            if self._faults.counted(kind, "drop"):
                return None
            self._records.append(Request(kind, fields, bytes(request), relayed=relayed))
            self._apply(kind, fields, request)
            self._cond.notify_all()
            if self._faults.counted(kind, "silent"):
                return None
            reply = self._reply(kind, fields)
            if reply is None:
                return None
            cut = self._faults.get(kind, "truncate")
            if cut:
                reply = reply[:len(reply) - (1 if cut is True else int(cut))]
            delay = float(self._faults.get(kind, "delay", 0) or 0)
            dup = self._faults.get(kind, "duplicate")
            copies = 1 + (0 if not dup else (1 if dup is True else int(dup)))
            alt = bool(self._faults.get(kind, "wrong_sender"))
        return reply, delay, copies, alt

    def _sram_size(self, length):
        for size in self.sram_pkt_sizes:
            if length == size + 2:
                return size
        return None

    def _word(self, word):
        """Address word -> (channel, half, low 11 bits)."""
        if self.version == "v5":
            channel = (word >> 13) & 7
            half = (word >> 12) & 1
        else:
            channel = (word >> 14) & 3
            half = (word >> 13) & 1
        channel += 8 * ((word >> 11) & 1)
        return channel, half, word & 0x7FF

    def decode(self, data):
        """(kind, fields) of one request payload."""
        n = len(data)
        kind = KINDS.get(n)
        if kind is None and self._sram_size(n):
            kind = "sram"
        if kind is None:
            return "unknown", {"length": n}
        d = data
        if kind == "reg":
            start = d[_registry.START]
            return kind, {
                "channel": d[_registry.CHANNEL], "start": start, "mode": start & 3,
                "keep_mode": (start >> 5) & 3, "ping_pong": start >> 7,
                "numcycles": _u(d, _registry.NUM_CYCLES, 2), "numdelay": _u(d, _registry.NUM_DELAY, 2),
                "trigger": _u(d, _registry.SRAM_ADR_TRIG0, 3), "startdelay": _u(d, _registry.START_DELAY, 2),
                "marker": d[_registry.MARKER],
                "test_words": [_u(d, k, 4) for k in (_registry.TEST_WORD_1, _registry.TEST_WORD_2,
                                                    _registry.TEST_WORD_3, _registry.TEST_WORD_4)]}
        if kind == "reset":
            return kind, {"channel": d[0]}
        if kind == "idelay":
            return kind, {"mode": d[0], "cnt": _u(d, 1, 4), "idelay_width": d[5],
                          "idelay_download": _u(d, 6, 2), "test_cnt": _u(d, 8, 4)}
        if kind == "udp_ip":
            return kind, {"ip": ".".join(str(x) for x in d[0:4])}
        if kind == "adelay_load":
            return kind, {"values": list(d[1:1 + min(d[0], 4)])}
        if kind == "adelay":
            return kind, {}
        if kind == "readback":
            return kind, {"channel": d[0]}
        if kind == "parameter":
            key, width = _u(d, 0, 2), d[3]
            return kind, {"key": key, "name": _parameter.KEYS.get(key), "channel": d[2], "width": width,
                          "value": _u(d, 4, width), "signed": _u(d, 4, width, signed=True) if width else 0}
        if kind == "strobetime":
            names = ["sync_idelay", "cnt", "idelay_width", "idelay_download", "trigger_period",
                     "trigger_width", "trigger_number", "trigger_start_vid", "sel_trigger_mode",
                     "trigger_limited_vid", "odelay", "delay", "sel_trigger_source_small",
                     "sel_trigger_channel_small", "sel_trigger_source_big", "sel_trigger_channel_big"]
            spots = [(5, 1), (6, 4), (10, 1), (11, 2), (13, 4), (17, 4), (21, 4), (25, 1), (26, 1), (27, 1),
                     (28, 1), (29, 4), (33, 1), (34, 1), (35, 1), (36, 1)]
            f = {name: _u(d, o, w) for name, (o, w) in zip(names, spots)}
            f["dividers"] = [_u(d, 37 + 2 * i, 2) for i in range(5)]
            f["clkout_div_en"] = d[47]
            return kind, f
        if kind == "dds":
            records = [(_u(d, 2 + 8 * i, 3), _u(d, 5 + 8 * i, 4, signed=True), d[9 + 8 * i])
                       for i in range(120)]
            return kind, {"channel": _u(d, 0, 2), "records": records}
        if kind == "fir":
            return kind, {"channel": d[0], "taps": [_u(d, 2 + 4 * i, 3, signed=True) for i in range(73)]}
        if kind == "iir":
            return kind, {"channel": d[0] & 3, "section": d[0] >> 2, "param": d[0],
                          "b0": _u(d, 2, 4, signed=True), "b1": _u(d, 6, 4, signed=True),
                          "a1": _u(d, 10, 4, signed=True)}
        word = _u(d, 0, 2)
        channel, half, low = self._word(word)
        if kind == "jump":
            return kind, {"word": word, "channel": channel, "half": half, "entry": low, "first": n == 594}
        return kind, {"word": word, "channel": channel, "half": half, "index": low, "pkt_size": n - 2}

    def _apply(self, kind, fields, data):
        """State the board keeps from a request (called with the lock held)."""
        if kind == "adelay_load":
            values = fields["values"] + [0] * (4 - len(fields["values"]))
            self.adelay_values = values[:4]
        elif kind == "sram":
            key = (fields["channel"], fields["half"])
            image = self._images.setdefault(key, bytearray())
            start = fields["index"] * fields["pkt_size"]
            end = start + fields["pkt_size"]
            if len(image) < end:
                image.extend(bytes(end - len(image)))
            image[start:end] = data[2:]
        elif kind == "jump":
            key = (fields["channel"], fields["half"])
            memory = self._entries.setdefault(key, bytearray(9 * (self.max_jt_index + 1)))
            block = data[2:]
            if fields["first"]:
                self._headers[key] = bytes(block[:16])
                block = block[16:]
            start = 9 * fields["entry"]
            if len(memory) < start + len(block):
                memory.extend(bytes(start + len(block) - len(memory)))
            memory[start:start + len(block)] = block

    def _reply(self, kind, fields):
        udp_len = 72 if (self.wire == "udp" and self.version != "v3") else 70
        if kind == "readback":
            self._frame_count += 1
            return readback_reply(udp_len, channel=fields["channel"], adelay=self.adelay_values,
                                  frame_count=self._frame_count, **self.readback_values)
        if kind == "idelay" and fields["mode"] in (1, 2):
            self._frame_count += 1
            return readback_reply(udp_len, sync_count=fields["cnt"], sync_ok=1, idelay=fields["idelay_download"],
                                  idelay_width=fields["idelay_width"], adelay=self.adelay_values,
                                  frame_count=self._frame_count, **self.readback_values)
        if kind == "adelay":
            return readback_reply(70, adelay=self.adelay_values, **self.readback_values)
        if kind == "strobetime" and fields["sync_idelay"] in (1, 2):
            return bytes(self.pulse_reply)
        return None

    # ------------------------------------------------------------ control
    def fault(self, kind=None, **knobs):
        """Set fault knobs for one request kind (None: all kinds)."""
        with self._lock:
            self._faults.set(kind, **knobs)

    def clear_faults(self):
        with self._lock:
            self._faults.clear()

    def push(self, payload, wrong_sender=False, relayed=False):
        """Send one unsolicited frame to the host."""
        payload = bytes(payload)
        if self._udp is not None:
            self._udp.push((self.host_ip, self.host_port), payload, from_alt=wrong_sender)
        else:
            self._eth_send([self._eth_reply(self._host_mac, payload, wrong_sender, relayed)])

    def push_overflow(self, counts, **kw):
        """An overflow report frame ({channel: clipped samples}; {} = no overflow)."""
        self.push(overflow_frame(counts), **kw)

    # ------------------------------------------------------------ records
    def requests(self, kind=None):
        with self._lock:
            return [r for r in self._records if kind is None or r.kind == kind]

    def wait(self, kind=None, n=1, timeout=5.0):
        """Wait until `n` requests of `kind` (None: any) are recorded; returns them."""
        end = time.monotonic() + timeout
        with self._cond:
            while True:
                got = [r for r in self._records if kind is None or r.kind == kind]
                left = end - time.monotonic()
                if len(got) >= n or left <= 0:
                    return got
                self._cond.wait(min(left, 0.05))

    def clear(self):
        """Forget recorded requests (not the memories)."""
        with self._lock:
            self._records.clear()

    def image(self, channel=0, half=0):
        """The SRAM image of a channel and half as reassembled (prefix included)."""
        with self._lock:
            return bytes(self._images.get((channel, half), b""))

    def images(self):
        with self._lock:
            return {k: bytes(v) for k, v in self._images.items()}

    def entries(self, channel=0, half=0):
        """The entry memory of a channel and half (9 bytes per entry)."""
        with self._lock:
            return bytes(self._entries.get((channel, half), bytes(9 * (self.max_jt_index + 1))))

    def header(self, channel=0, half=0):
        """The 16-byte counter header of the last jump table upload, or None."""
        with self._lock:
            return self._headers.get((channel, half))

    # ------------------------------------------------------------ lifetime
    def close(self):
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
        if getattr(self, "_net", None) is not None:
            self._net.close()
            self._net = None
        if self._own_bench and self._bench is not None:
            self._bench.close()
        self._bench = None
        if self._config_set:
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


try:
    import pytest

    @pytest.fixture
    def fake_awg(request, tmp_path):
        """A FakeAwgBoard on loopback UDP (kwargs by indirect parametrisation)."""
        options = dict(getattr(request, "param", None) or {})
        with FakeAwgBoard(wire="udp", boards_file=tmp_path / "awg-boards.toml", **options) as fake:
            yield fake

    @pytest.fixture
    def fake_awg4(request, tmp_path):
        """A four-channel FakeAwgBoard on loopback UDP ("datagramport"), the board of
        BurstLink tests (kwargs by indirect parametrisation)."""
        options = {"channels": 4, "version": "v7"}
        options.update(getattr(request, "param", None) or {})
        with FakeAwgBoard(wire="udp", boards_file=tmp_path / "awg4-boards.toml", **options) as fake:
            yield fake

    @pytest.fixture
    def fake_awg_eth(request, tmp_path):
        """A FakeAwgBoard on the raw-Ethernet veth bench (root only, else skipped)."""
        from tests.fakes import ethbench

        ok, why = ethbench.available()
        if not ok:
            pytest.skip(why)
        options = dict(getattr(request, "param", None) or {})
        with FakeAwgBoard(wire="eth", boards_file=tmp_path / "awg-boards.toml", **options) as fake:
            yield fake
except ImportError:  # the fake also works without pytest
    pass
