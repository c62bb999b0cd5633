"""A fake ADC board (a ``WiredFake``, ``tests/fakes/wired.py``): decodes and
records every command of the ADC board protocol, answers readbacks, and sends
result frames of raw and average acquisitions once it holds their register
packets; on loopback UDP (``wire="udp"``), the raw-Ethernet bench
(``"eth"``) or as a "v9" UDP board on the bench (``"v9bench"``).

The fake writes a boards file naming the board (``fake.host``; on UDP
transport kind "datagramport") and points the configuration at it while it
runs, so ``acqboard(fake.host)`` talks to it. It stops on ``close()`` / at the end of a
``with`` block, and by itself after ``lifetime`` seconds::

    from tests.fakes.adc_board import FakeAdcBoard
    with FakeAdcBoard(version="v5", samplerate=4e9, period=4.0) as fake:
        board = acqboard(fake.host)
        data = board.avg_mode(0, 100, 1000, 100, channel=2)
        assert (data == fake.expected_avg(len(data), channel=2)).all()
        fake.requests("register")[-1].fields          # mode, channel, times, counts
        fake.fault("readback", silent=1)              # the first readback unanswered

pytest fixtures (registered for every test in ``tests/conftest.py``):
``fake_adc`` (loopback UDP), ``fake_adc_eth`` (raw-Ethernet veth bench, root
only) and ``fake_v9`` (a "v9" board on the bench, Windows host as Snifport
sees it); kwargs by indirect parametrisation.

Commands are told apart by length, the generation's channel prefix included
("v5": 58 readback/read-data, 71 register, 802 window; others 56, 69, 800; 56
on "v5" is the unprefixed reset; 1026 mix table; 322 feedback) and recorded as
``Request`` (kind, fields, data, channel). Kinds: "readback", "readdata",
"reset", "register" (fields["mode"]: "avg", "raw", "demod", "test"), "window",
"mixtable", "feedback", "unknown".

Readback replies are 72 bytes on the datagram links, 70 on raw Ethernet, fields from
``readback_values`` laid out by ``readback_reply``. Result frames: after
``register_count`` average/raw register packets (default 1) the fake sends the
generation's frames, in the count the board computes from the width (cycles x
``period``) and the rate: "v5" average 1026 / raw 1282 bytes with a packet
number in front, others 1024 bytes ("v9": UDP datagrams sent from a thread per
acquisition; ``wait_results_sent()`` until all have left). Sample values code the sample, time point
and channel (``expected_avg``, ``expected_raw``).

Demodulation: once it holds the demodulation register packets of the named
channels (``set_demod(channels=...)``, six by default; "v5" by prefix, others
by count) the fake sends M frames (M from the register packet) of the
generation's length (``demod_frame_length``): values coding window, frequency
point, channel, I/Q and trigger (``demod_value``), or seeded IQ points of two
states (``mode="two_state"``); ``expected_demod(M, wid_count)`` gives the
array the receive must return. Mix-table packets are recorded by channel,
frequency point and index (``mixtables()``), feedback packets as "feedback".

Fault knobs per kind ("readback", "readdata", "register", ... and the result
streams "avg", "raw", "demod"; None for every kind), with the meanings every
fake board shares (``tests/fakes/wired.py``): ``drop`` (a command lost; on a
stream: result frames lost, counted over the fake's life), ``silent`` (a
command recorded, not answered; on a stream: whole acquisitions without
frames), ``delay`` (s before the answer; 0 sends at once, before the host can
have registered its receive), ``rate`` (frames per second), ``duplicate``
(extra copies), ``truncate`` (bytes cut off each answer), ``reorder`` (frames
in reverse order), ``wrong_sender`` (answers from another address); counted
knobs take True, the first k or ``AllBut(n)``.
"""
from __future__ import annotations

import math
import threading
import time

import numpy as np

from src.adc import acq_frames
from tests.fakes.wired import AllBut, Request, WiredFake, bench_available, fixture

__all__ = ["FakeAdcBoard", "Request", "AllBut", "readback_reply", "fake_adc", "fake_adc_eth", "fake_v9",
           "READBACK_FIELDS"]

V9_BOARD_IP, V9_HOST_IP, V9_HOST_PORT, V9_RESULT_PORT = "10.77.0.2", "10.77.0.1", 10000, 10001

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


class FakeAdcBoard(WiredFake):
    """See the module docstring. Arguments: wire ("udp", "eth" or "v9bench":
    a "v9" UDP board on the bench whose results only a capture of the host
    end sees), version (installation generation), channels, samplerate and
    period (configured; "v5" boards read them), sampling_rate and
    board_period (what the board object uses on other generations: its
    constructor's defaults 2.56 and 4.0), register_count, host, boards_file,
    lifetime, bench (an EthBench to use on the bench wires)."""

    WIRES = ("udp", "eth", "v9bench")
    TITLE = "fake ADC board"
    PREFIX = "adc"
    STREAMS = frozenset({"avg", "raw", "demod"})

    def __init__(self, version="v7", channels=None, samplerate=None, period=None, sampling_rate=2.56,
                 board_period=4.0, register_count=1, host=None, boards_file=None, lifetime=60.0, wire="udp",
                 bench=None):
        if wire == "v9bench":
            version = "v9"
        super().__init__(wire, host, lifetime)
        self.version = version
        self.register_count = register_count
        if version == "v5":
            rate = (samplerate or 0) / 1e9
            self.rate = rate if rate else sampling_rate
            self.period = period if period is not None else board_period
        else:
            self.rate, self.period = sampling_rate, board_period
        self.readback_values = {"UDP_IP": [192, 0, 2, 10], "TRIGGER_CNT": 4660, "BUILD": 7, "LED_SHIN_CNT": 9}
        self._held = 0
        self.demod = dict(DEMOD_DEFAULTS)
        self._demod_held = []
        self._result_sock = None
        self._result_senders = []
        installation = {"version": version}
        record = {"mac": self.mac}
        for key, value in (("channels", channels), ("samplerate", samplerate), ("period", period)):
            if value is not None:
                record[key] = value
        self._open(installation, record, boards_file, bench)

    def _start_wire(self, installation, record, bench):
        """"v9bench": the board's UDP link on the bench; results go out from a
        socket of their own to a host port nobody reads."""
        import socket

        bench = self._start_bench_udp(bench, V9_BOARD_IP, V9_HOST_IP, V9_HOST_PORT)
        self._result_sock = self._net.call(lambda: socket.socket(socket.AF_INET, socket.SOCK_DGRAM))
        self._sockets.append(self._result_sock)
        self._result_sock.bind((V9_BOARD_IP, 0))
        installation.update({"netif": bench.host_if, "netif_ip": V9_HOST_IP})
        record.update({"mac": self.mac, "ip": V9_BOARD_IP, "port": V9_HOST_PORT})

    # --------------------------------------------------------- decoding
    def _decode(self, payload):
        kind, fields, channel = self.decode(payload)
        return kind, fields, {"channel": channel}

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
                return []
        elif len(self._demod_held) < len(want):
            return []
        self._demod_held = []
        if self.demod["three_window"]:  # old register layout: 2-byte M, one window per frame
            M, wid = fields["old_M"], 1
        else:
            M, wid = fields["M"], fields["wid_count"]
        frames = self.demod_frames(M, wid)
        short = int(self.demod["short"] or 0)
        if short:
            frames = frames[:max(0, M - short)]
        return [("demod", frames)]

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
    def _answers(self, request):
        """What the board sends for a command it answers (lock held)."""
        kind, fields, channel = request.kind, request.fields, request.channel
        if kind in ("readback", "readdata"):
            return [(kind, [readback_reply(70 if self.wire == "eth" else 72, **self.readback_values)])]
        if kind == "register" and fields["mode"] in ("demod", "test"):
            return self._demod_register(fields, channel)
        if kind == "register" and fields["mode"] in ("avg", "raw"):
            self._held += 1
            if self._held < self.register_count:
                return []
            self._held = 0
            mode = fields["mode"]
            return [(mode, self.frames(mode, fields["width"], channel or 0))]
        return []

    def _route(self, kind, items):
        """"v9" results leave as UDP datagrams to a host port nobody reads
        (only a capture of the host end sees them); frames from another board
        never reach this board's capture, so ``wrong_sender`` loses them."""
        if self.wire != "v9bench" or kind not in ("avg", "demod"):
            return items
        start = time.monotonic()
        sock = self._result_sock

        def run():
            for when, payload, alt in sorted(items, key=lambda x: x[0]):
                left = start + when - time.monotonic()
                if left > 0:
                    time.sleep(left)
                if alt:
                    continue
                try:
                    sock.sendto(payload, (V9_HOST_IP, V9_RESULT_PORT))
                except OSError:
                    return
                time.sleep(0.0002)

        sender = threading.Thread(target=run, name="FakeAdcBoard-results", daemon=True)
        with self._lock:
            self._result_senders.append(sender)
        sender.start()
        return []

    def wait_results_sent(self, timeout=5.0):
        """"v9": until every result frame of the acquisitions so far has left
        (each acquisition's frames leave from a thread of its own)."""
        end = time.monotonic() + timeout
        with self._lock:
            senders = list(self._result_senders)
        for sender in senders:
            sender.join(max(0.0, end - time.monotonic()))
        assert not any(s.is_alive() for s in senders), "result frames still being sent"


def _v9_on_windows(request, tmp_path):
    """A "v9" FakeAdcBoard on the bench (host ends in a namespace of their
    own), on a Windows host as far as Snifport can tell."""
    import contextlib

    from src.infrastructure import myri_pcap
    from tests.fakes.ethbench import windows_host

    if not myri_pcap.HAVE_PCAP:
        import pytest

        pytest.skip("built without libpcap")
    monkeypatch = request.getfixturevalue("monkeypatch")

    @contextlib.contextmanager
    def run():
        with FakeAdcBoard(wire="v9bench", boards_file=tmp_path / "v9.toml") as fake:
            windows_host(fake.bench, monkeypatch, tmp_path)
            yield fake

    return run()


fake_adc = FakeAdcBoard.fixture("fake_adc", file="adc-boards.toml",
                                doc="A FakeAdcBoard on loopback UDP (kwargs by indirect parametrisation).")
fake_adc_eth = FakeAdcBoard.fixture("fake_adc_eth", wire="eth", file="adc-boards.toml",
                                    doc="A FakeAdcBoard on the raw-Ethernet veth bench (root only, else skipped).")
fake_v9 = fixture("fake_v9", _v9_on_windows, needs=bench_available, doc=_v9_on_windows.__doc__)
