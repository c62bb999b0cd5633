"""Fuzz target: AWG board replies through ``Registry.parseReadBack`` (readback
replies of 70 and 72 bytes) and ``Registry.parseOverFlow`` (overflow report
frames of 50 bytes).

Bit 0 of the first byte picks the parser, bit 1 hands the reply over as
``bytearray``. A reply of the parser's length decodes into exactly the fields
of the layout (checked against ``int.from_bytes``); any other length is
refused with ``ValueError``.
"""
from src.awg import registry as R
from tests.fakes.awg_board import overflow_frame, readback_reply


def seeds():
    return [b"\x00" + readback_reply(70, channel=1, status=1, adelay=[1, 2, 3, 4]),
            b"\x00" + readback_reply(72, sync_count=10000, frame_count=7),
            b"\x02" + bytes(72),
            b"\x01" + overflow_frame({0: 5, 15: 2 ** 24 - 1}),
            b"\x03" + overflow_frame({}),
            b"\x01" + bytes(49)]


def _readback_reference(reply):
    out = {}
    for name, (offset, width) in R.READBACK_FIELDS.items():
        if width < 0:
            out[name] = list(reply[offset:offset - width])
        else:
            out[name] = int.from_bytes(reply[offset:offset + width], "little")
    if len(reply) == 72:
        out["frame_count"] = int.from_bytes(reply[70:72], "little")
    return out


def fuzz(data):
    if not data:
        return
    reply = data[1:]
    if data[0] & 2:
        reply = bytearray(reply)
    if data[0] & 1:
        try:
            reports = R.Registry.parseOverFlow(reply)
        except ValueError:
            assert len(reply) != R.OVERFLOW_LENGTH
            return
        mask = int.from_bytes(reply[0:2], "little")
        assert len(reports) == bin(mask).count("1")
        assert all(isinstance(r, str) for r in reports)
        return
    try:
        decoded = R.Registry.parseReadBack(reply)
    except ValueError:
        assert len(reply) not in (70, 72)
        return
    assert decoded == _readback_reference(bytes(reply))
