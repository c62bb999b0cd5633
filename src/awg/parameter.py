"""AWG output parameter packets and the readback request.

A parameter packet sets one output parameter of one channel. The key of a
parameter is its address offset in the board's parameter space; the packet
carries the key, the channel, the value's width and the value. 20 bytes,
little-endian::

    0  key      2   parameter address offset (the constants below)
    2  channel  1
    3  width    1   2, 4 or 8
    4  value    8   `width` bytes of the value, the rest zero
    12..19          zero

Readback request, 18 bytes: byte 0 the channel, the rest zero. The board
answers with the readback reply described in ``src.awg.registry``.

Both lengths differ from every other AWG packet, so the board tells the
packets apart by length.
"""
import math

from src.infrastructure.generator import Generator

__all__ = [
    "Parameter", "PARAMETER_LENGTH", "READBACK_REQUEST_LENGTH", "KEYS",
    "AMPLITUDE", "OFFSET", "DDS_FREQ", "DDS_PHASE", "RESET_TRIGGER", "OUTPUT_FREQ",
]

PARAMETER_LENGTH = 20
READBACK_REQUEST_LENGTH = 18

AMPLITUDE = 0x0010      # amplitude code 0..32768, 2 bytes
OFFSET = 0x0012         # offset code -32768..32767, 2 bytes (two's complement)
DDS_FREQ = 0x0020       # DDS frequency in Hz, 4 bytes
DDS_PHASE = 0x0024      # DDS phase word 0..2**24, 4 bytes
RESET_TRIGGER = 0x0030  # 1: reset the trigger logic, 2 bytes
OUTPUT_FREQ = 0x0040    # NCO output frequency in Hz, 8 bytes

KEYS = {AMPLITUDE: "AMPLITUDE", OFFSET: "OFFSET", DDS_FREQ: "DDS_FREQ", DDS_PHASE: "DDS_PHASE",
        RESET_TRIGGER: "RESET_TRIGGER", OUTPUT_FREQ: "OUTPUT_FREQ"}

_KEY = 0
_CHANNEL = 2
_WIDTH = 3
_VALUE = 4


class Parameter(Generator):
    """Parameter packets of one AWG board. ``Parameter(**options)``."""

    def __init__(self, **kwargs):
        super().__init__(PARAMETER_LENGTH, **kwargs)

    def setValue(self, key, value, channel, width):
        """Place `value` for `channel` at parameter `key`, `width` bytes wide."""
        if type(key) is not int or key not in KEYS:
            raise ValueError("unknown parameter key %r" % (key,))
        if type(width) is not int or width not in (2, 4, 8):
            raise ValueError("parameter width must be 2, 4 or 8, not %r" % (width,))
        if width == 8 and type(value) is float:
            if not math.isfinite(value):
                raise ValueError("parameter value must be finite, not %r" % (value,))
            value = round(value)  # whole hertz
        # Checked in full before anything is written.
        scratch = Generator(self.pkt_len, logger=self.logger)
        {2: scratch.setDoubleBytes, 4: scratch.setWord, 8: scratch.setLongLong}[width](_VALUE, value)
        scratch.setField(_CHANNEL, channel)
        self.setDoubleBytes(_KEY, key)
        self.setField(_CHANNEL, channel)
        self.setField(_WIDTH, width)
        self.payload[_VALUE:_VALUE + 8] = scratch.payload[_VALUE:_VALUE + 8]

    def readback(self, channel):
        """Readback request of one channel."""
        scratch = Generator(READBACK_REQUEST_LENGTH, logger=self.logger)
        scratch.setField(0, channel)
        return scratch.getPayload()

    @staticmethod
    def decodeOptName(key):
        """The name of a parameter key ("AMPLITUDE"), or its number in hex."""
        return KEYS.get(key, "0x%04x" % key if type(key) is int else repr(key))
