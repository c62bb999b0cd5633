"""Fuzz target: the byte converters of ``transcoding`` against ``struct.pack``.

The first byte picks the converter and the kind of value (int, bool, NumPy
integer, float, text); the rest is the value (little-endian, signed, up to 12
bytes, so values cross every width). A converter gives what ``struct.pack``
gives for its format, cut to its width, and raises ``PackingError`` (a
``struct.error``) exactly where ``struct.pack`` refuses.
"""
import struct

import numpy as np

from src.infrastructure import transcoding

# name, struct format, bytes kept of the packed value
CONVERTERS = [
    ("uto2bLE", "<H", slice(0, 2)), ("uto2bBE", ">H", slice(0, 2)),
    ("ito2bLE", "<h", slice(0, 2)), ("ito2bBE", ">h", slice(0, 2)),
    ("ito3bLE", "<i", slice(0, 3)), ("uto3bBE", ">I", slice(1, 4)),
    ("uto3bLE", "<I", slice(0, 3)), ("uto4bLE", "<I", slice(0, 4)),
    ("uto4bBE", ">I", slice(0, 4)), ("ito4bLE", "<i", slice(0, 4)),
    ("uto8bLE", "<Q", slice(0, 8)),
]
KINDS = 5


def seeds():
    out = []
    for i, (name, fmt, _) in enumerate(CONVERTERS):
        for v in (0, 1, -1, 2**15, 2**24 - 1, 2**31, 2**32 - 1, 2**63):
            try:
                packed = getattr(transcoding, name)(v)
            except transcoding.PackingError:
                continue
            out.append(bytes([i * KINDS]) + v.to_bytes(12, "little", signed=True))
    return out


def fuzz(data):
    if not data:
        return
    which, kind = divmod(data[0], KINDS)
    name, fmt, keep = CONVERTERS[which % len(CONVERTERS)]
    n = int.from_bytes(data[1:13], "little", signed=True)
    value = [n, bool(n & 1), None, float(n), str(n)][kind]
    if kind == 2:
        np_type = np.int64 if -2**63 <= n < 2**63 else None
        value = np_type(n) if np_type else n
    try:
        expected = struct.pack(fmt, value)[keep]
    except struct.error:
        expected = None
    try:
        got = getattr(transcoding, name)(value)
    except transcoding.PackingError:
        got = None
    assert got == expected, (name, value, got, expected)
