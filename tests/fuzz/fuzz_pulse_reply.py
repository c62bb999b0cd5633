"""Fuzz target: pulse-width converter replies through ``Strobetime.phasePulse``.

A reply of 113 bytes must decode into the 46 rows of the layout (checked
against ``int.from_bytes``); any other length must come back as the warning
text. The block being built is never touched. An odd first byte hands the
reply over as ``bytearray``.
"""
import logging

from src.awg.strobetime import Strobetime

_logger = logging.getLogger("tarn.fuzz.pulse_reply")
_logger.addHandler(logging.NullHandler())
_logger.propagate = False
_block = Strobetime(logger=_logger)
_block.setField(5, 0xA5)  # a field being filled: phasePulse leaves it alone
_before = bytes(_block.payload)


SMOKE_RUNS = 3000


def mutate(data, rng):
    """Byte changes that keep the length, so most inputs decode as a table."""
    buf = bytearray(data or b"\x00")
    for _ in range(rng.randint(1, 8)):
        buf[rng.randrange(len(buf))] = rng.randrange(256)
    return bytes(buf)


def seeds():
    pattern = bytes((7 * i + 3) & 0xFF for i in range(113))
    return [b"\x00" + bytes(113), b"\x01" + pattern, b"\x00" + bytes(range(113)),
            b"\x00" + bytes(70), b"\x00" + pattern[:112]]


def _rows(reply):
    w = lambda a: int.from_bytes(reply[a:a + 4], "little")
    out = [(f"D({i})", f"ODELAY{i + 1}", reply[i]) for i in range(20)]
    out += [(f"D({a}-{a + 4})", f"DELAY{j + 1}", w(a)) for j, a in enumerate(range(20, 44, 4))]
    out += [(f"D({a}-{a + 4})", f"DELAY{k + 7}", w(a)) for k, a in enumerate(range(57, 113, 4))]
    out += [("D(44-45)", "START_UP", reply[44]), ("D(46-47)", "START_END", reply[46]),
            ("D(51)", "BUILD", reply[51]), ("D(52)", "SYNC_FAIL", reply[52]),
            ("D(53-54)", "FAIL_TIME", reply[53]), ("D(55-56)", "CNT_VALUE_OUT", reply[55])]
    return out


def fuzz(data):
    if not data:
        return
    reply = data[1:]
    if data[0] & 1:
        reply = bytearray(reply)
    out = _block.phasePulse(reply)
    if len(reply) != 113:
        assert out == "readback返回包数据帧长度异常：%d,应为113" % len(reply)
    else:
        assert [tuple(r) for r in out.rows] == _rows(bytes(reply))
    assert bytes(_block.payload) == _before
