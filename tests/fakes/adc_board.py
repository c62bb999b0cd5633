"""A fake ADC board on loopback UDP: decodes and records every command of the
ADC board protocol, answers readbacks, and sends result frames of raw and
average acquisitions once it holds their register packets.

The fake writes a boards file naming the board (``fake.host``, transport kind
"datagramport") and points the configuration at it while it runs, so
``acqboard(fake.host)`` talks to it. It stops on ``close()`` / at the end of a
``with`` block, and by itself after ``lifetime`` seconds::

    from tests.fakes.adc_board import FakeAdcBoard
    with FakeAdcBoard(version="v5", samplerate=4e9, period=4.0) as fake:
        board = acqboard(fake.host)
        data = board.avg_mode(0, 100, 1000, 100, channel=2)
        assert (data == fake.expected_avg(len(data), channel=2)).all()
        fake.requests("register")[-1].fields          # mode, channel, times, counts
        fake.fault("readback", silent=1)              # the first readback unanswered

pytest fixture: ``fake_adc`` (kwargs by indirect parametrisation).

Commands are told apart by length, the generation's channel prefix included
("v5": 58 readback/read-data, 71 register, 802 window; others 56, 69, 800; 56
on "v5" is the unprefixed reset; 1026 mix table; 322 feedback) and recorded as
``Request`` (kind, fields, data, channel). Kinds: "readback", "readdata",
"reset", "register" (fields["mode"]: "avg", "raw", "demod", "test"), "window",
"mixtable", "feedback", "unknown".

Readback replies are 72 bytes (the datagram link), fields from
``readback_values`` laid out by ``readback_reply``. Result frames: after
``register_count`` average/raw register packets (default 1) the fake sends the
generation's frames, in the count the board computes from the width (cycles x
``period``) and the rate: "v5" average 1026 / raw 1282 bytes with a packet
number in front, others 1024 bytes. Sample values code the sample, time point
and channel (``expected_avg``, ``expected_raw``).

Demodulation: once it holds the demodulation register packets of the named
channels (``set_demod(channels=...)``, six by default; "v5" by prefix, others
by count) the fake sends M frames (M from the register packet) of the
generation's length (``demod_frame_length``): values coding window, frequency
point, channel, I/Q and trigger (``demod_value``), or seeded IQ points of two
states (``mode="two_state"``); ``expected_demod(M, wid_count)`` gives the
array the receive must return. Mix-table packets are recorded by channel,
frequency point and index (``mixtables()``), feedback packets as "feedback".

Fault knobs per kind ("readback", "readdata", "register", "avg", "raw", "demod", ...;
None for every kind): ``drop`` (the command is lost: not recorded, not
answered; True or the first k; for "avg" / "raw": result frames lost, all or
the first k of each acquisition), ``silent`` (recorded, no answer; True or the
first k), ``delay`` (s before the answer; 0 sends at once, before the host can
have registered its receive), ``rate`` (frames per second), ``duplicate``
(extra copies), ``truncate`` (bytes cut off each answer), ``reorder`` (frames
in reverse order), ``wrong_sender`` (answers from another address).
"""
from __future__ import annotations

import math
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

import numpy as np

from src.adc import acq_frames
from src.infrastructure import config

__all__ = ["FakeAdcBoard", "Request", "readback_reply", "fake_adc", "fake_adc_eth", "READBACK_FIELDS"]

SO_RCVBUFFORCE = 33
V9_BOARD_IP, V9_HOST_IP, V9_HOST_PORT, V9_RESULT_PORT = "10.77.0.2", "10.77.0.1", 10000, 10001
RCVBUF = 16 << 20

# name -> (offset, width); "UDP_IP" is four bytes in reverse order
READBACK_FIELDS = {"TRIGGER_CNT": (48, 2), "BUILD": (51, 1), "SYNC_FAIL": (52, 1), "FAIL_TIME": (53, 2),
                   "CNT_VALUE_OUT": (55, 2), "MEM_OUT_CNTA": (58, 2), "MEM_OUT_CNTB": (60, 2),
                   "MEM_OUT_CNTC": (62, 2), "MEM_OUT_CNTD": (64, 2), "LED_SHIN_CNT": (66, 4)}
MODES = {3: "avg", 7: "raw", 5: "demod", 1: "test"}


def readback_reply(length=70, **values):
    """A readback reply holding these values (names of the readback mapping)."""
    out = bytearray(length)
    ip = values.get("UDP_IP")
    if ip is not None:
        out[34:38] = bytes(list(ip)[::-1])
    for name, (offset, width) in READBACK_FIELDS.items():
        if name in values:
            out[offset:offset + width] = int(values[name]).to_bytes(width, "little")
    return bytes(out)


def _u(data, offset, width):
    return int.from_bytes(data[offset:offset + width], "big")


def _int16(values):
    return ((np.asarray(values, dtype=np.int64) + 32768) % 65536) - 32768


DEMOD_DEFAULTS = {"channels": tuple(range(6)), "wid_count": None, "freq_cnt": 16, "channel_cnt": None,
                  "generation": None, "mode": "pattern", "seed": 0, "short": 0, "three_window": False}
# two-state IQ mode: (I, Q) centre of state 0 and 1, spread of both
TWO_STATE = ((1200, -400), (-900, 700), 60.0)


def demod_value(w, f, c, k, m):
    """The "pattern" value of window w, frequency point f, channel c, I/Q k, trigger m."""
    return _int16(m * 3 + w * 5003 + f * 211 + c * 23 + k * 7 + 1)


def avg_value(k, channel):
    return _int16(k * 5 + channel * 1000)


def raw_value(t, c):
    return _int16((t * 8 + c) * 3 + 1)


@dataclass
class Request:
    kind: str
    fields: dict
    data: bytes
    channel: int | None = None
    time: float = field(default_factory=time.monotonic)


class _Faults:
    KNOBS = ("drop", "silent", "delay", "rate", "truncate", "duplicate", "reorder", "wrong_sender")

    def __init__(self):
        self.settings = {}
        self.seen = {}

    def set(self, kind, **knobs):
        unknown = set(knobs) - set(self.KNOBS)
        if unknown:
            raise ValueError("unknown fault knob(s): " + ", ".join(sorted(unknown)))
        self.settings.setdefault(kind, {}).update(knobs)

    def get(self, kind, knob, default=None):
        for key in (kind, None):
            if knob in self.settings.get(key, {}):
                return self.settings[key][knob]
        return default

    def counted(self, kind, knob):
        value = self.get(kind, knob)
        if value is None or value is False:
            return False
        n = self.seen.get((kind, knob), 0)
        self.seen[(kind, knob)] = n + 1
        return True if value is True else n < int(value)


class FakeAdcBoard:
    """See the module docstring. Arguments: version (installation generation),
    channels, samplerate and period (configured; "v5" boards read them),
    sampling_rate and board_period (what the board object uses on other
    generations: its constructor's defaults 2.56 and 4.0), register_count,
    host, boards_file, lifetime."""

    def __init__(self, version="v7", channels=None, samplerate=None, period=None, sampling_rate=2.56,
                 board_period=4.0, register_count=1, host=None, boards_file=None, lifetime=60.0, wire="udp",
                 bench=None):
        from tests.fakes.boards_file import write_boards
        from tests.fakes.udp_board import FakeUdpBoard, local_endpoint

        if wire not in ("udp", "eth", "v9bench"):
            raise ValueError("wire must be 'udp', 'eth' or 'v9bench'")
        if wire == "v9bench":
            version = "v9"
        self.wire = wire
        self.lifetime = lifetime
        self.version = version
        self.host = host or "adc-" + uuid.uuid4().hex[:8]
        self.register_count = register_count
        if version == "v5":
            rate = (samplerate or 0) / 1e9
            self.rate = rate if rate else sampling_rate
            self.period = period if period is not None else board_period
        else:
            self.rate, self.period = sampling_rate, board_period
        self.readback_values = {"UDP_IP": [192, 0, 2, 10], "TRIGGER_CNT": 4660, "BUILD": 7, "LED_SHIN_CNT": 9}
        self.errors = []
        self._lock = threading.Lock()
        self._cond = threading.Condition(self._lock)
        self._records = []
        self._held = 0
        self.demod = dict(DEMOD_DEFAULTS)
        self._demod_held = []
        self._faults = _Faults()
        self._tmpdir = None
        self._previous_file = config._explicit_path
        self._config_set = False
        self._udp = None
        self._bench = None
        self._own_bench = False
        self._net = None
        self._eth_sock = None
        self._eth_thread = None
        self._stop = threading.Event()
        try:
            mac = bytearray(secrets.token_bytes(6))
            mac[0] = (mac[0] & 0xFC) | 0x02
            self.mac = ":".join("%02x" % b for b in mac)
            if wire == "udp":
                self._udp = FakeUdpBoard(lifetime=lifetime)
                try:
                    self._udp.sock.setsockopt(socket.SOL_SOCKET, SO_RCVBUFFORCE, RCVBUF)
                except OSError:
                    pass
                self.host_ip, self.host_port = local_endpoint()
                self.ip = self._udp.ip
                installation = {"version": version, "netif": "lo", "netif_ip": self.host_ip}
                record = {"mac": self.mac, "ip": self.ip, "port": self.host_port, "socket_type": "datagramport",
                          "netif_ip": self.host_ip}
            elif wire == "eth":
                self._start_eth(bench)
                installation = {"version": version, "netif": self._bench.host_if}
                record = {"mac": self.mac, "netif": self._bench.host_if}
            else:
                self._start_v9(bench)
                self.host_ip, self.host_port = V9_HOST_IP, V9_HOST_PORT
                installation = {"version": version, "netif": self._bench.host_if, "netif_ip": V9_HOST_IP}
                record = {"mac": self.mac, "ip": V9_BOARD_IP, "port": V9_HOST_PORT}
            for key, value in (("channels", channels), ("samplerate", samplerate), ("period", period)):
                if value is not None:
                    record[key] = value
            if boards_file is None:
                self._tmpdir = tempfile.TemporaryDirectory(prefix="fake-adc-")
                boards_file = os.path.join(self._tmpdir.name, "boards.toml")
            self.boards_file = write_boards(pathlib.Path(boards_file), installation, {self.host: record})
            config.use_file(self.boards_file)
            self._config_set = True
            if self._udp is not None:
                self._udp.on(None, self._rule)
        except BaseException:
            self.close()
            raise

    # ------------------------------------------------------------ raw Ethernet
    def _start_eth(self, bench):
        from tests.fakes import ethbench
        from tests.fakes.netns import PrivateNet

        if bench is None:
            ok, why = ethbench.available()
            if not ok:
                raise RuntimeError("raw-Ethernet fake ADC board: " + why)
            bench = ethbench.EthBench(lifetime=self.lifetime + 30)
            bench.__enter__()
            self._own_bench = True
        self._bench = bench
        self.mac = bench.board_mac_text
        self._board_mac = bench.board_mac
        self._net = PrivateNet(join="/run/netns/" + bench.ns)

        def open_socket():
            s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(3))
            try:
                s.setsockopt(socket.SOL_SOCKET, SO_RCVBUFFORCE, RCVBUF)
            except OSError:
                pass
            s.bind((bench.board_if, 3))
            s.settimeout(0.05)
            return s

        self._eth_sock = self._net.call(open_socket)
        self._eth_thread = threading.Thread(target=self._eth_loop, name="FakeAdcBoard-eth", daemon=True)
        self._eth_thread.start()

    def _start_v9(self, bench):
        """A UDP board on the bench: addresses on the veth pair, the board's
        socket in the board's namespace; results go out as UDP datagrams that
        only a capture of the host end sees."""
        from tests.fakes import ethbench
        from tests.fakes.netns import PrivateNet
        from tests.fakes.udp_board import FakeUdpBoard

        if bench is None:
            bench = ethbench.EthBench(lifetime=self.lifetime + 30, host_ns=True)
            bench.__enter__()
            self._own_bench = True
        self._bench = bench
        self.mac = bench.board_mac_text
        self._board_mac = bench.board_mac
        subprocess.run(["ip", "-n", bench.ns, "addr", "add", V9_BOARD_IP + "/24", "dev", bench.board_if],
                       check=True, capture_output=True)
        subprocess.run(["ip", "-n", bench.host_ns, "addr", "add", V9_HOST_IP + "/24", "dev", bench.host_if],
                       check=True, capture_output=True)
        self._net = PrivateNet(join="/run/netns/" + bench.ns)
        self._udp = self._net.call(lambda: FakeUdpBoard(ip=V9_BOARD_IP, lifetime=self.lifetime))
        self._result_sock = self._net.call(lambda: socket.socket(socket.AF_INET, socket.SOCK_DGRAM))
        self._result_sock.bind((V9_BOARD_IP, 0))

    def _eth_loop(self):
        deadline = time.monotonic() + self.lifetime
        while not self._stop.is_set() and time.monotonic() < deadline:
            try:
                frame, addr = self._eth_sock.recvfrom(65536)
            except socket.timeout:
                continue
            except OSError:
                break
            if addr[2] == 4:  # PACKET_OUTGOING: our own answers
                continue
            if len(frame) < 14 or frame[0:6] != self._board_mac:
                continue
            length = int.from_bytes(frame[12:14], "big")
            if length > 1500 or len(frame) < 14 + length:
                continue
            self._requester = frame[6:12]
            try:
                self._handle(bytes(frame[14:14 + length]))
            except Exception as exc:  # a bad command must not stop the board
                self.errors.append(exc)

    def _eth_send_later(self, items):
        """items: [(seconds from now, payload, wrong_sender)], sent in time order."""
        dst = getattr(self, "_requester", None) or self._bench.host_mac
        start = time.monotonic()

        def run():
            for when, payload, alt in sorted(items, key=lambda x: x[0]):
                left = start + when - time.monotonic()
                if left > 0:
                    time.sleep(left)
                src = bytes.fromhex("02ee00000001") if alt else self._board_mac
                frame = dst + src + len(payload).to_bytes(2, "big") + payload
                for _ in range(1000):
                    try:
                        self._eth_sock.send(frame)
                        break
                    except (BlockingIOError, TimeoutError):
                        time.sleep(0.0005)
                    except OSError:
                        return

        threading.Thread(target=run, name="FakeAdcBoard-send", daemon=True).start()

    # --------------------------------------------------------- decoding
    def decode(self, d):
        """(kind, fields, channel) of one command payload."""
        n = len(d)
        v5 = self.version == "v5"
        pre = 2 if v5 else 0
        if n == 56 and (v5 or d[0] == 1):
            return "reset", {}, None
        if n == 56 + pre:
            return ("readdata" if d[pre + 1] == 1 else "readback"), {}, None
        if n == 69 + pre:
            channel = d[0] if v5 else None
            r = d[pre:]
            mode = MODES.get(r[0], "unknown")
            if mode in ("avg", "raw"):
                f = {"mode": mode, "start_delay": _u(r, 1, 2), "n": r[3], "trig_count": _u(r, 4, 2),
                     "width": _u(r, 6, 2)}
            else:
                f = {"mode": mode, "start_delay": _u(r, 1, 2), "M": _u(r, 8, 4), "wid_count": r[12],
                     "readout_delay": r[13], "feedback": r[28], "feedback_id": r[29],
                     "test_feedback": _u(r, 30, 2), "test_cnt": _u(r, 32, 2),
                     "old_M": _u(r, 8, 2), "old_windows": [(_u(r, 10 + 6 * i, 4), _u(r, 14 + 6 * i, 2))
                                                        for i in range(3)],
                     "old_feedback_id": int.from_bytes(r[29:32], "little")}
            return "register", f, channel
        if n == 800 + pre:
            w = d[pre:]
            slots = [(_u(w, 8 * i, 4), _u(w, 8 * i + 4, 2)) for i in range(100)]
            return "window", {"slots": slots}, (d[0] if v5 else None)
        if n == 1026:
            number = _u(d, 0, 2)
            return "mixtable", {"number": number, "point": (number >> 5) & 31, "piece": number & 31}, number >> 13
        if n == 322:
            entries = [(_u(d, 2 + 16 * i, 4), _u(d, 6 + 16 * i, 4), _u(d, 10 + 16 * i, 2), _u(d, 12 + 16 * i, 2),
                        _u(d, 14 + 16 * i, 4)) for i in range(20)]
            return "feedback", {"entries": entries}, d[0]
        return "unknown", {"length": n}, None

    # --------------------------------------------------------- frames
    def frame_count(self, mode, width_cycles):
        w = width_cycles * self.period
        if mode == "avg":
            return math.ceil(w * self.rate * 2 / 1024)
        return math.ceil(8 * w * self.rate * 2 / 1280)

    def frames(self, mode, width_cycles, channel=0):
        """The frames the board sends for one acquisition, in packet-number order."""
        count = self.frame_count(mode, width_cycles)
        v5 = self.version == "v5"
        out = []
        for i in range(count):
            if mode == "avg":
                body = avg_value(np.arange(512 * i, 512 * (i + 1)), channel)
            elif v5:
                t = np.repeat(np.arange(80 * i, 80 * (i + 1)), 8)
                c = np.tile(np.arange(8), 80)
                body = raw_value(t, c)
            else:
                body = avg_value(np.arange(512 * i, 512 * (i + 1)), channel)
            data = body.astype(">i2").tobytes()
            out.append((i.to_bytes(2, "big") + data) if v5 else data)
        return out

    # ------------------------------------------------ demodulation frames
    def set_demod(self, **settings):
        """Demodulation answers: ``channels`` whose register packets the fake
        waits for ("v5": by their prefix; others: that many packets), frame
        layout ``wid_count`` (None: the register packet's), ``freq_cnt``,
        ``channel_cnt`` (None: 8 on "v5", else 20 // freq_cnt or 1),
        ``generation`` (frame lengths of another generation, e.g. "v9"),
        ``mode`` "pattern" (``demod_value``) or "two_state" (seeded IQ points
        of two states, ``seed``), ``short`` (frames left out), ``three_window``
        (register packets of the old three-window layout)."""
        unknown = set(settings) - set(DEMOD_DEFAULTS)
        if unknown:
            raise ValueError("unknown demodulation setting(s): " + ", ".join(sorted(unknown)))
        with self._lock:
            self.demod.update(settings)

    def _layout(self, wid_count=None):
        d = self.demod
        gen = d["generation"] or self.version
        w = d["wid_count"] if d["wid_count"] is not None else wid_count
        f = d["freq_cnt"]
        c = d["channel_cnt"] if d["channel_cnt"] is not None else (8 if gen == "v5" else max(1, 20 // max(f, 1)))
        return gen, int(w or 0), f, c

    def demod_frame_length(self, wid_count=None):
        gen, w, f, _ = self._layout(wid_count)
        return acq_frames.demod_frame_length(gen, w, f)

    def expected_demod(self, M, wid_count=None):
        """The array (wid_count, freq_cnt, channel_cnt, 2, M) the frames code."""
        _, w, f, c = self._layout(wid_count)
        if self.demod["mode"] == "two_state":
            rng = np.random.default_rng(self.demod["seed"])
            states = rng.integers(0, 2, size=M)
            (i0, q0), (i1, q1), spread = TWO_STATE
            centre = np.where(states == 0, 0, 1)
            base = np.stack([np.where(centre == 0, i0, i1), np.where(centre == 0, q0, q1)])  # (2, M)
            noise = rng.normal(0.0, spread, size=(w, f, c, 2, M))
            return _int16(np.rint(base[None, None, None] + noise)).astype(float)
        grid = np.meshgrid(np.arange(w), np.arange(f), np.arange(c), np.arange(2), np.arange(M), indexing="ij")
        return demod_value(*grid).astype(float)

    def two_state_states(self, M):
        """The state (0 or 1) of every trigger in "two_state" mode."""
        return np.random.default_rng(self.demod["seed"]).integers(0, 2, size=M)

    def demod_frames(self, M, wid_count=None):
        """The M result frames, in trigger order."""
        gen, w, f, c = self._layout(wid_count)
        values = self.expected_demod(M, wid_count).astype(np.int64)
        length = self.demod_frame_length(wid_count)
        out = []
        for m in range(M):
            body = values[..., m].reshape(-1).astype(">i2").tobytes()
            if gen == "v5":
                frame = (m & 0xFFFF).to_bytes(2, "big") + body
            else:
                frame = body
            frame = frame[:length] + b"\x5a" * max(0, length - len(frame))
            out.append(frame)
        return out

    def _demod_register(self, fields, channel):
        """Lock held: a demodulation register packet; the frames once every
        named channel's packet is in."""
        want = self.demod["channels"]
        self._demod_held.append(channel)
        if self.version == "v5":
            if not set(want) <= set(self._demod_held):
                return
        elif len(self._demod_held) < len(want):
            return
        self._demod_held = []
        if self._faults.counted("demod", "silent"):
            return
        if self.demod["three_window"]:  # old register layout: 2-byte M, one window per frame
            M, wid = fields["old_M"], 1
        else:
            M, wid = fields["M"], fields["wid_count"]
        frames = self.demod_frames(M, wid)
        short = int(self.demod["short"] or 0)
        if short:
            frames = frames[:max(0, M - short)]
        self._send("demod", frames)

    def mixtables(self):
        """Mix-table packets received: {(channel, point, piece): packet}, the latest of each."""
        return {(r.channel, r.fields["point"], r.fields["piece"]): r.data for r in self.requests("mixtable")}

    @staticmethod
    def expected_avg(length, channel=0):
        return avg_value(np.arange(length), channel).astype(float)

    @staticmethod
    def expected_raw(columns):
        t = np.arange(columns)[None, :]
        c = np.arange(8)[:, None]
        return raw_value(t, c).astype(float)

    # --------------------------------------------------------- responder
    def _rule(self, request):
        try:
            self._handle(bytes(request))
        except Exception as exc:  # a bad command must not stop the board
            self.errors.append(exc)
        return None

    def _handle(self, request):
        kind, fields, channel = self.decode(request)
        with self._lock:
            if self._faults.counted(kind, "drop"):
                return
            self._records.append(Request(kind, fields, request, channel))
            self._cond.notify_all()
            if self._faults.counted(kind, "silent"):
                return
            if kind in ("readback", "readdata"):
                length = 70 if self.wire == "eth" else 72
                self._send(kind, [readback_reply(length, **self.readback_values)])
            elif kind == "register" and fields["mode"] in ("demod", "test"):
                self._demod_register(fields, channel)
            elif kind == "register" and fields["mode"] in ("avg", "raw"):
                self._held += 1
                if self._held < self.register_count:
                    return
                self._held = 0
                mode = fields["mode"]
                if self._faults.counted(mode, "silent"):
                    return
                self._send(mode, self.frames(mode, fields["width"], channel or 0))

    def _send(self, kind, payloads):
        """Answer (lock held): knobs applied, then scheduled on the UDP board."""
        if kind in ("avg", "raw"):
            lost = self._faults.get(kind, "drop")  # result frames: True (all) or the first k lost
            if lost:
                payloads = [] if lost is True else payloads[int(lost):]
        if self._faults.get(kind, "reorder"):
            payloads = payloads[::-1]
        cut = self._faults.get(kind, "truncate")
        if cut:
            payloads = [p[:len(p) - (1 if cut is True else int(cut))] for p in payloads]
        dup = self._faults.get(kind, "duplicate")
        copies = 1 + (0 if not dup else (1 if dup is True else int(dup)))
        delay = float(self._faults.get(kind, "delay", 0) or 0)
        rate = self._faults.get(kind, "rate")
        alt = bool(self._faults.get(kind, "wrong_sender"))
        items = []
        for i, p in enumerate(payloads):
            when = delay + (i / float(rate) if rate else 0.0)
            items.extend([(when, p, alt)] * copies)
        if self.wire == "v9bench" and kind in ("avg", "demod"):
            self._udp_results_later(items)
        elif self._udp is not None:
            for when, p, a in items:
                self._udp.push((self.host_ip, self.host_port), p, delay=when, from_alt=a)
        else:
            self._eth_send_later(items)

    def _udp_results_later(self, items):
        """"v9" results: UDP datagrams from the board to a host port nobody reads
        (a wrong sender: from another source port and address is not possible
        here, so it is sent to another MAC's view: dropped by the capture filter)."""
        start = time.monotonic()

        def run():
            for when, payload, alt in sorted(items, key=lambda x: x[0]):
                left = start + when - time.monotonic()
                if left > 0:
                    time.sleep(left)
                if alt:
                    continue  # frames from another board never reach this board's capture
                try:
                    self._result_sock.sendto(payload, (V9_HOST_IP, V9_RESULT_PORT))
                except OSError:
                    return
                time.sleep(0.0002)

        threading.Thread(target=run, name="FakeAdcBoard-results", daemon=True).start()

    # --------------------------------------------------------- control
    def fault(self, kind=None, **knobs):
        with self._lock:
            self._faults.set(kind, **knobs)

    def clear_faults(self):
        with self._lock:
            self._faults = _Faults()

    def push(self, payload, delay=0.0, wrong_sender=False):
        """Send one unsolicited datagram / frame to the host's link."""
        if self._udp is not None:
            self._udp.push((self.host_ip, self.host_port), bytes(payload), delay=delay, from_alt=wrong_sender)
        else:
            self._eth_send_later([(delay, bytes(payload), wrong_sender)])

    def requests(self, kind=None):
        with self._lock:
            return [r for r in self._records if kind is None or r.kind == kind]

    def wait(self, kind=None, n=1, timeout=5.0):
        end = time.monotonic() + timeout
        with self._cond:
            while True:
                got = [r for r in self._records if kind is None or r.kind == kind]
                left = end - time.monotonic()
                if len(got) >= n or left <= 0:
                    return got
                self._cond.wait(min(left, 0.05))

    def clear(self):
        with self._lock:
            self._records.clear()

    # --------------------------------------------------------- lifetime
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
        if getattr(self, "_result_sock", None) is not None:
            self._result_sock.close()
            self._result_sock = None
        if self._net is not None:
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
    def fake_adc(request, tmp_path):
        """A FakeAdcBoard on loopback UDP (kwargs by indirect parametrisation)."""
        options = dict(getattr(request, "param", None) or {})
        with FakeAdcBoard(boards_file=tmp_path / "adc-boards.toml", **options) as fake:
            yield fake
    @pytest.fixture
    def fake_adc_eth(request, tmp_path):
        """A FakeAdcBoard on the raw-Ethernet veth bench (root only, else skipped)."""
        from tests.fakes import ethbench

        ok, why = ethbench.available()
        if not ok:
            pytest.skip(why)
        options = dict(getattr(request, "param", None) or {})
        with FakeAdcBoard(wire="eth", boards_file=tmp_path / "adc-boards.toml", **options) as fake:
            yield fake
except ImportError:  # the fake also works without pytest
    pass
