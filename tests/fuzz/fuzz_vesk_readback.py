"""Fuzz target: DC bias readback replies through both generations' decoders.

A reply of exactly 70 bytes must decode into the record of its generation
(current: "version" the decimal text of byte 0, "count" bytes 1..4 as an
unsigned little-endian int; first generation: "version" the int, "count" the
four bytes); any other length must give None. An odd first byte hands the
reply over as ``bytearray``, a first byte of 0xFF as ``memoryview``.
"""
from src.vesk.veskboard import _decode_readback as decode_current
from src.vesk.veskboard_first import _decode_readback as decode_first


def seeds():
    return [b"\x00" + bytes.fromhex("0510000000") + bytes(65), b"\x01" + b"\x03\xff\xff\xff\xff" + bytes(65),
            b"\x00" + bytes(69), b"\x00" + bytes(71), b"\x00", b"\xff" + bytes(range(70))]


def fuzz(data):
    if not data:
        return
    reply = data[1:]
    if data[0] == 0xFF:
        reply = memoryview(reply)
    elif data[0] & 1:
        reply = bytearray(reply)
    current, first = decode_current(reply), decode_first(reply)
    raw = bytes(reply)
    if len(raw) != 70:
        assert current is None and first is None
        return
    assert current == {"version": str(raw[0]), "count": int.from_bytes(raw[1:5], "little")}
    assert first == {"version": raw[0], "count": raw[1:5]}
    assert type(first["count"]) is bytes
