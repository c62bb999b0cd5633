"""AWG register packets: the run register, reset, synchronisation detection,
UDP address, analog delays, and the decoding of readback and overflow replies.

``Registry`` is a ``Generator`` of the 32-byte run register; the board fills
it field by field (keys below are byte offsets) and takes it with
``getPayload``. The other register commands are whole packets returned as
``bytes`` by their methods. The board tells the packets apart by their
length, so every request length here is unique among the AWG board's
packets (14, 58, 294, 578, 594, 962, 1026 belong to the filter, pulse-width,
DDS, jump table and SRAM packets) and never equals a reply length (50, 70,
72, 113). Multi-byte fields are little-endian.

Run register, 32 bytes::

    0  CHANNEL         1   channel
    1  START           1   mode | keep_mode << 5 | ping_pong << 7
    2  NUM_CYCLES      2   jump table passes
    4  NUM_DELAY       2   wait before each pass (clock cycles)
    6  SRAM_ADR_TRIG0  1   trigger address bits 0-7
    7  SRAM_ADR_TRIG1  1   bits 8-15
    8  SRAM_ADR_TRIG2  1   bits 16-23
    9  START_DELAY     2   wait from trigger to first sample (clock cycles)
    11 MARKER          1   0 or 1
    12 TEST_WORD_1     4   test mode (mode 2) only
    16 TEST_WORD_2     4
    20 TEST_WORD_3     4
    24 TEST_WORD_4     4
    28..31             zero

Reset, 16 bytes: byte 0 the channel, the rest zero.

Synchronisation detection (``idelay``), 24 bytes: 0 mode (1 byte), 1 cnt
(4), 5 idelay_width (1), 6 idelay_download (2), 8 test_cnt (4), the rest zero.

UDP address, 12 bytes: bytes 0..3 the four octets in dotted order.

Analog delay load, 36 bytes: byte 0 the number of values (0..4), bytes 1..4
the values (0..255 each; missing ones zero).

Analog delay request, 44 zero bytes. Its reply is 70 bytes long, laid out as
the readback reply (the four analog delays at 38..41).

Readback reply, 70 bytes (72 on the UDP link: the same 70 bytes and a 16-bit
frame counter at 70)::

    0  channel 1 | 1 status 1 | 2 firmware 2 | 4 trigger_count 4
    8  sync_count 4 | 12 sync_fail 4 | 16 idelay 2 | 18 idelay_width 1
    19 sync_ok 1 | 20 channel_state 16 (one byte per channel)
    36 overflow 2 (bit c: channel c overflowed) | 38 adelay 4 (one byte each)
    42..69 reserved

Overflow report frame, 50 bytes: 0 mask 2 (bit c: channel c overflowed),
then 16 counters of 3 bytes (samples clipped per channel, 2 + 3c).
"""
from src.infrastructure.generator import Generator

__all__ = [
    "Registry", "RUN_REGISTER_LENGTH", "RESET_LENGTH", "IDELAY_LENGTH", "UDP_IP_LENGTH",
    "ADELAY_LOAD_LENGTH", "ADELAY_LENGTH", "READBACK_LENGTH", "READBACK_UDP_LENGTH",
    "OVERFLOW_LENGTH", "OVERFLOW_CHANNELS", "READBACK_FIELDS",
    "CHANNEL", "START", "NUM_CYCLES", "NUM_DELAY", "SRAM_ADR_TRIG0", "SRAM_ADR_TRIG1",
    "SRAM_ADR_TRIG2", "START_DELAY", "MARKER", "TEST_WORD_1", "TEST_WORD_2", "TEST_WORD_3",
    "TEST_WORD_4",
]

RUN_REGISTER_LENGTH = 32
RESET_LENGTH = 16
IDELAY_LENGTH = 24
UDP_IP_LENGTH = 12
ADELAY_LOAD_LENGTH = 36
ADELAY_LENGTH = 44
READBACK_LENGTH = 70
READBACK_UDP_LENGTH = 72
OVERFLOW_LENGTH = 50
OVERFLOW_CHANNELS = 16

CHANNEL = 0
START = 1
NUM_CYCLES = 2
NUM_DELAY = 4
SRAM_ADR_TRIG0 = 6
SRAM_ADR_TRIG1 = 7
SRAM_ADR_TRIG2 = 8
START_DELAY = 9
MARKER = 11
TEST_WORD_1 = 12
TEST_WORD_2 = 16
TEST_WORD_3 = 20
TEST_WORD_4 = 24

# Readback reply fields: name -> (offset, width); width 0 marks a list of bytes.
READBACK_FIELDS = {
    "channel": (0, 1),
    "status": (1, 1),
    "firmware": (2, 2),
    "trigger_count": (4, 4),
    "sync_count": (8, 4),
    "sync_fail": (12, 4),
    "idelay": (16, 2),
    "idelay_width": (18, 1),
    "sync_ok": (19, 1),
    "channel_state": (20, -16),
    "overflow": (36, 2),
    "adelay": (38, -4),
}


def _as_bytes(reply, what):
    if isinstance(reply, (bytes, bytearray, memoryview)):
        return bytes(reply)
    raise TypeError("%s reply must be bytes, not %s" % (what, type(reply).__name__))


class Registry(Generator):
    """Register packets of one AWG board. ``Registry(**options)``: the options
    as every packet builder takes them (``logger``)."""

    def __init__(self, **kwargs):
        super().__init__(RUN_REGISTER_LENGTH, **kwargs)

    def _packet(self, length, fields):
        """A fresh packet of `length` bytes with (offset, width, value) fields,
        each checked as the builder's setters check it."""
        scratch = Generator(length, logger=self.logger)
        setters = {1: scratch.setField, 2: scratch.setDoubleBytes, 4: scratch.setWord}
        for offset, width, value in fields:
            setters[width](offset, value)
        return scratch.getPayload()

    def reset(self, channel):
        """Reset packet of one channel."""
        return self._packet(RESET_LENGTH, [(0, 1, channel)])

    def idelay(self, sync_idelay, cnt, idelay_width, idelay_download, test_cnt):
        """Synchronisation detection command."""
        return self._packet(IDELAY_LENGTH, [(0, 1, sync_idelay), (1, 4, cnt), (5, 1, idelay_width),
                                            (6, 2, idelay_download), (8, 4, test_cnt)])

    def udp_ip_payload(self, iplist):
        """The board's UDP address: a list of four octets."""
        if not isinstance(iplist, (list, tuple)) or len(iplist) != 4:
            raise ValueError("udp address needs four octets, got %r" % (iplist,))
        return self._packet(UDP_IP_LENGTH, [(i, 1, v) for i, v in enumerate(iplist)])

    def adelay_load(self, adelay):
        """Analog delay values (a list of at most four bytes)."""
        if len(adelay) > 4:
            raise ValueError("at most 4 analog delay values, got %d" % len(adelay))
        return self._packet(ADELAY_LOAD_LENGTH,
                            [(0, 1, len(adelay))] + [(1 + i, 1, v) for i, v in enumerate(adelay)])

    def adelay(self):
        """Analog delay request; the board answers with a 70-byte reply."""
        return bytes(ADELAY_LENGTH)

    @staticmethod
    def parseReadBack(reply):
        """Readback reply (70 or 72 bytes) -> dict of its fields; {} for None."""
        if reply is None:
            return {}
        data = _as_bytes(reply, "readback")
        if len(data) not in (READBACK_LENGTH, READBACK_UDP_LENGTH):
            raise ValueError("readback reply must be %d or %d bytes, got %d"
                             % (READBACK_LENGTH, READBACK_UDP_LENGTH, len(data)))
        out = {}
        for name, (offset, width) in READBACK_FIELDS.items():
            if width < 0:
                out[name] = list(data[offset:offset - width])
            else:
                out[name] = int.from_bytes(data[offset:offset + width], "little")
        if len(data) == READBACK_UDP_LENGTH:
            out["frame_count"] = int.from_bytes(data[70:72], "little")
        return out

    @staticmethod
    def parseOverFlow(reply):
        """Overflow report frame (50 bytes) -> one text per overflowed channel;
        [] for None or a frame without overflow."""
        if reply is None:
            return []
        data = _as_bytes(reply, "overflow")
        if len(data) != OVERFLOW_LENGTH:
            raise ValueError("overflow frame must be %d bytes, got %d" % (OVERFLOW_LENGTH, len(data)))
        mask = int.from_bytes(data[0:2], "little")
        reports = []
        for c in range(OVERFLOW_CHANNELS):
            if mask >> c & 1:
                count = int.from_bytes(data[2 + 3 * c:5 + 3 * c], "little")
                reports.append("通道%d输出溢出，溢出样点数：%d" % (c, count))
        return reports
