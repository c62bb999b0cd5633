"""Tapbank: the FIR tap block (channel byte and 73 tap slots)."""
import math

import numpy as np
import pytest

from src.awg import tapbank as tap_mod
from src.awg.tapbank import Tapbank
from src.infrastructure.generator import Generator

TYPE_MSG = "值类型异常，仅支持int或者bytes"


def expected(channel, taps):
    """The block from the layout: round(x * 2**20) as 24-bit two's complement."""
    out = bytearray(294)
    out[0] = channel
    for i, x in enumerate(taps):
        code = round(x * 2**20)
        out[2 + 4 * i:5 + 4 * i] = (code % 2**24).to_bytes(3, "little")
    return bytes(out)


@pytest.fixture
def block():
    return Tapbank(logger=None)


def test_module_constants_and_class(block):
    assert (tap_mod.SET_PARAM, tap_mod.COE_ARRAY) == (0, 2)
    assert isinstance(block, Generator) and block.pkt_len == 294 and block.payload == bytes(294)


@pytest.mark.parametrize("tap,code", [
    (1.0, "000010"), (-1.0, "0000f0"), (0.5, "000008"), (-0.25, "0000fc"), (1, "000010"),
    (8.0, "000080"), (-8.0, "000080"), (9.0, "000090"), (-9.0, "000070"),
    (2.5 * 2**-20, "020000"), (1.5 * 2**-20, "020000"), (-2.5 * 2**-20, "feffff"),
    (3.5 * 2**-20, "040000"), (16777215 / 2**20, "ffffff"), (-16777215 / 2**20, "010000"),
    (True, "000010"), (np.float64(0.5), "000008"), (np.int64(-1), "0000f0"), (np.float32(0.5), "000008"),
])
def test_tap_golden(block, tap, code):
    block.set_coe([tap])
    out = block.getPayload()
    assert out[2:6] == bytes.fromhex(code) + b"\0"
    assert out[6:] == bytes(288) and block.payload == bytes(294)


def test_full_block_and_sequence_kinds(block):
    taps = [math.sin(i) * 7.9 for i in range(73)]
    want = expected(5, taps)
    for kind in (list, tuple, np.array):
        block.set_param(5)
        block.set_coe(kind(taps))
        assert block.getPayload() == want
    assert all(want[i] == 0 for i in range(5, 294, 4)) and want[1] == 0
    block.set_coe(np.arange(-8, 8))  # integer arrays scale too
    assert block.getPayload() == expected(0, range(-8, 8))


def test_channel_only(block):
    block.set_param(255)
    block.set_coe([])
    assert block.getPayload() == b"\xff" + bytes(293)


ERRORS = [
    # (channel, taps, exception, message or None, taps written before the failure)
    (0, [0.5, 16777216 / 2**20], ValueError, "值超出范围", 1),
    (0, [0.5, -16.0], ValueError, "值超出范围", 1),
    (0, [0.5] * 74, AssertionError, "字段超出范围", 73),
    (0, [0.25, "x"], TypeError, None, 1),
    (0, [0.25, None], TypeError, None, 1),
    (0, [0.25, math.nan], ValueError, "cannot convert float NaN to integer", 1),
    (0, [0.25, -math.inf], OverflowError, "cannot convert float infinity to integer", 1),
    (0, [0.25, 1e308], OverflowError, "cannot convert float infinity to integer", 1),
    (0, [0.25, 2**80], ValueError, "值超出范围", 1),
    (0, 5, TypeError, None, 0),
]


@pytest.mark.parametrize("channel,taps,exc,msg,done", ERRORS)
def test_errors(block, channel, taps, exc, msg, done):
    block.set_param(9)
    with pytest.raises(exc) as info:
        block.set_coe(taps)
    if msg is not None:
        assert info.value.args == (msg,)
    assert block.payload == expected(9, taps[:done] if done else [])
    block.getPayload()
    block.set_coe([1.0])
    assert block.getPayload() == expected(0, [1.0])


@pytest.mark.parametrize("channel,exc,msg", [
    (256, AssertionError, "值超出范围(0~255)"), (-1, AssertionError, "值超出范围(0~255)"),
    (1.0, TypeError, TYPE_MSG), (True, TypeError, TYPE_MSG),
])
def test_channel_errors(block, channel, exc, msg):
    with pytest.raises(exc) as info:
        block.set_param(channel)
    assert info.value.args == (msg,)
    assert block.payload == bytes(294)
