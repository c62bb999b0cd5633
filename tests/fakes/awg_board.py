"""A fake AWG board (a ``WiredFake``, ``tests/fakes/wired.py``): one responder
that decodes and records every request of the AWG board protocol and answers
the ones that have replies, on either wire:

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

pytest fixtures (registered for every test in ``tests/conftest.py``):
``fake_awg`` (UDP), ``fake_awg4`` (a four-channel board on UDP, the board of
the four-channel driver's tests) and ``fake_awg_eth`` (raw Ethernet; skipped
without root). They take keyword arguments of ``FakeAwgBoard`` through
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

Fault knobs per request kind (``fault(kind, ...)``, kind None: every kind
without its own setting; ``clear_faults()``): ``drop``, ``silent``, ``delay``,
``rate``, ``truncate``, ``duplicate``, ``reorder``, ``wrong_sender``, with the
meanings every fake board shares (``tests/fakes/wired.py``); ``drop`` and
``silent`` take True, the first k or ``AllBut(n)``. The wires, the record
(``requests(kind)``, ``wait(kind, n)``, ``clear()``), ``push`` and the
fixtures come from ``WiredFake`` too.

SRAM packets are reassembled per channel and ping-pong half at
``packet number x pkt_size`` (the packet number is the address word's low 11
bits; on "v5" the IQ bit is bit 10 of it); jump table blocks are written into
per-channel, per-half entry memories (9 bytes per entry) at the block's entry
address, the first block's 16-byte counter header kept apart. The address
word is decoded by generation: channel bits from bit 13 on "v5", from bit 14
otherwise, channel div 8 at bit 11, ping-pong bit just below the channel field.
"""
from __future__ import annotations

from src.awg import parameter as _parameter
from src.awg import registry as _registry
from tests.fakes.wired import AllBut, Request, WiredFake

__all__ = ["FakeAwgBoard", "Request", "AllBut", "readback_reply", "overflow_frame", "fake_awg", "fake_awg_eth",
           "fake_awg4", "KINDS"]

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


class FakeAwgBoard(WiredFake):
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
    extra_board further settings of the board's table in the boards file
    """

    TITLE = "fake AWG board"
    PREFIX = "awg"

    def __init__(self, wire="udp", version="v7", channels=None, samplerate=None, max_jt_index=2047,
                 relay=False, bench=None, host=None, boards_file=None, lifetime=120.0,
                 sram_pkt_sizes=(1024, 512), extra_board=None):
        super().__init__(wire, host, lifetime)
        self.version = version
        self.channels = channels
        self.max_jt_index = max_jt_index
        self.sram_pkt_sizes = tuple(sram_pkt_sizes)
        self.adelay_values = [1, 2, 3, 4]
        self.pulse_reply = DEFAULT_PULSE_REPLY
        self.readback_values = {"status": 1, "firmware": 0x0107}
        self._images = {}
        self._entries = {}
        self._headers = {}
        self._frame_count = 0

        installation = {"version": version, "max_jt_index": max_jt_index}
        record = {"mac": self.mac}
        if channels is not None:
            record["channels"] = channels
        if samplerate is not None:
            record["samplerate"] = samplerate
        record.update(extra_board or {})
        self._open(installation, record, boards_file, bench, relay)

    # --------------------------------------------------------- decoding
    def _decode(self, payload):
        kind, fields = self.decode(payload)
        return kind, fields, {}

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

    def _apply(self, request):
        """State the board keeps from a request (lock held), answered or not."""
        kind, fields, data = request.kind, request.fields, request.data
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

    def _answers(self, request):
        """The reply to a request the board answers (lock held)."""
        kind, fields = request.kind, request.fields
        udp_len = 72 if (self.wire == "udp" and self.version != "v3") else 70
        if kind == "readback":
            self._frame_count += 1
            reply = readback_reply(udp_len, channel=fields["channel"], adelay=self.adelay_values,
                                   frame_count=self._frame_count, **self.readback_values)
        elif kind == "idelay" and fields["mode"] in (1, 2):
            self._frame_count += 1
            reply = readback_reply(udp_len, sync_count=fields["cnt"], sync_ok=1, idelay=fields["idelay_download"],
                                   idelay_width=fields["idelay_width"], adelay=self.adelay_values,
                                   frame_count=self._frame_count, **self.readback_values)
        elif kind == "adelay":
            reply = readback_reply(70, adelay=self.adelay_values, **self.readback_values)
        elif kind == "strobetime" and fields["sync_idelay"] in (1, 2):
            reply = bytes(self.pulse_reply)
        else:
            return []
        return [(kind, [reply])]

    # ------------------------------------------------------------ control
    def push_overflow(self, counts, **kw):
        """An overflow report frame ({channel: clipped samples}; {} = no overflow)."""
        self.push(overflow_frame(counts), **kw)

    # ------------------------------------------------------------ memories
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


fake_awg = FakeAwgBoard.fixture("fake_awg", file="awg-boards.toml",
                                doc="A FakeAwgBoard on loopback UDP (kwargs by indirect parametrisation).")
fake_awg4 = FakeAwgBoard.fixture("fake_awg4", file="awg4-boards.toml", channels=4, version="v7",
                                 doc="A four-channel FakeAwgBoard on loopback UDP (\"datagramport\"), the board "
                                     "of BurstLink tests (kwargs by indirect parametrisation).")
fake_awg_eth = FakeAwgBoard.fixture("fake_awg_eth", wire="eth", file="awg-boards.toml",
                                    doc="A FakeAwgBoard on the raw-Ethernet veth bench (root only, else skipped).")
