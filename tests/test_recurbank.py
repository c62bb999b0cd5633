"""Recurbank: the IIR section block (parameter byte and three words)."""

import pytest

from src.awg import recurbank as rb_mod
from src.awg.recurbank import Recurbank
from src.infrastructure import transcoding
from src.infrastructure.generator import Generator

TYPE_MSG = "值类型异常，仅支持int或者bytes"


@pytest.fixture
def block():
    return Recurbank(logger=None)


def test_module_constants_and_class(block):
    assert (rb_mod.SET_PARAM, rb_mod.B0_QUAN, rb_mod.B1_QUAN, rb_mod.A1_QUAN) == (0, 2, 6, 10)
    assert isinstance(block, Generator) and block.pkt_len == 14 and block.payload == bytes(14)


@pytest.mark.parametrize("channel,section,byte", [
    (1, 3, 0x0D), (0, 10, 0x28), (4, 1, 0x04), (0, 1, 0x04), (3, 10, 0x2B), (True, 1, 5), (0, True, 4),
    (0, 63, 0xFC),
])
def test_parameter_byte(block, channel, section, byte):
    block.set_param(channel, section)
    assert block.getPayload() == bytes([byte]) + bytes(13)


@pytest.mark.parametrize("word,raw", [
    (2**28, "00000010"), (-2**28, "000000f0"), (2**27, "00000008"), (2**31 - 1, "ffffff7f"),
    (2**31, "00000080"), (-2**31, "00000080"), (2**32 - 1, "ffffffff"), (0, "00000000"),
])
def test_words(block, word, raw):
    block.set_param(1, 3)
    block.set_coe(word, 1, -1)
    out = block.getPayload()
    assert out == b"\x0d\x00" + bytes.fromhex(raw) + b"\x01\0\0\0" + b"\xff" * 4
    assert out[2:6] == (word % 2**32).to_bytes(4, "little")
    assert block.payload == bytes(14)


@pytest.mark.parametrize("args,exc,msg", [
    ((0, 64), AssertionError, "值超出范围(0~255)"),
    ((-1, 1), AssertionError, "值超出范围(0~255)"),
    ((0, -1), AssertionError, "值超出范围(0~255)"),
    ((0, 1.0), TypeError, "unsupported operand type(s) for <<: 'float' and 'int'"),
    ((1.0, 1), TypeError, "unsupported operand type(s) for |: 'float' and 'int'"),
    ((0, 2**80), AssertionError, "值超出范围(0~255)"),
])
def test_parameter_errors(block, args, exc, msg):
    with pytest.raises(exc) as info:
        block.set_param(*args)
    assert info.value.args == (msg,)
    assert block.payload == bytes(14)


@pytest.mark.parametrize("coe,exc,msg,written", [
    ((1, 0.5, 2), TypeError, TYPE_MSG, 1),
    ((1, 2, True), TypeError, TYPE_MSG, 2),
    ((2**32, 0, 0), ValueError, "值超出范围", 0),
    ((1, -2**31 - 1, 0), transcoding.PackingError, "argument out of range", 1),
])
def test_word_errors(block, coe, exc, msg, written):
    with pytest.raises(exc) as info:
        block.set_coe(*coe)
    assert info.value.args == (msg,)
    want = bytearray(14)
    for i in range(written):
        want[2 + 4 * i:6 + 4 * i] = coe[i].to_bytes(4, "little")
    assert block.payload == bytes(want)
    block.getPayload()
    block.set_param(0, 1)
    block.set_coe(1, 2, 3)
    assert block.getPayload() == bytes.fromhex("0400" "01000000" "02000000" "03000000")
