import logging

import pytest

from src.awg.dds import Dds
from src.awg.recurbank import Recurbank
from src.awg.strobetime import Strobetime
from src.awg.tapbank import Tapbank
from src.infrastructure import transcoding
from src.infrastructure.generator import Generator
from tests.fakes.cxxmodule import probe

WIDTH = {"setField": 1, "setDoubleBytes": 2, "setThreeBytes": 3, "setWord": 4, "setLongLong": 8}
LENGTH_MSG = {
    "setField": "值长度异常，仅限一个字节",
    "setDoubleBytes": "值长度异常，仅限两个字节",
    "setThreeBytes": "值长度异常，仅限三个字节",
    "setWord": "值长度异常，仅限四个字节",
    "setLongLong": "值长度异常，仅限8个字节",
}
TYPE_MSG = "值类型异常，仅支持int或者bytes"


def oracle(width, value, byteorder):
    """Field bytes by int.to_bytes: two's complement modulo the field width."""
    if isinstance(value, int):
        raw = (value % (1 << (8 * width))).to_bytes(width, "little")
    elif isinstance(value, bytes):
        raw = value
    else:
        raw = bytes.fromhex(value)
    return raw if byteorder == "little" else raw[::-1]


def call(g, setter, key, value, byteorder):
    if setter == "setField":
        return g.setField(key, value)
    return getattr(g, setter)(key, value, byteorder)


GOOD = [
    ("setField", 0), ("setField", 255), ("setField", b"\x7f"), ("setField", " a5 "),
    ("setDoubleBytes", 0x1234), ("setDoubleBytes", 65535), ("setDoubleBytes", -1),
    ("setDoubleBytes", -32768), ("setDoubleBytes", b"\x12\x34"), ("setDoubleBytes", "12 34"),
    ("setDoubleBytes", "1234"),
    ("setThreeBytes", 16777215), ("setThreeBytes", -1), ("setThreeBytes", -8388608),
    ("setThreeBytes", -8388609), ("setThreeBytes", -16777215), ("setThreeBytes", "0A0b0C"),
    ("setWord", 4294967295), ("setWord", -2147483648), ("setWord", -1), ("setWord", b"abcd"),
    ("setLongLong", 0), ("setLongLong", 2**48), ("setLongLong", b"12345678"),
    ("setLongLong", "01 02 03 04 05 06 07 08"),
]


@pytest.mark.parametrize("byteorder", ["little", "big", "LITTLE", None])
@pytest.mark.parametrize("setter,value", GOOD)
def test_setter_writes_field(setter, value, byteorder):
    width = WIDTH[setter]
    order = "little" if setter == "setField" else byteorder
    g = Generator(width + 3, logger=None)
    call(g, setter, 2, value, order)
    assert bytes(g.payload) == b"\0\0" + oracle(width, value, order) + b"\0"
    assert isinstance(g.payload, bytearray)


BAD = [
    ("setField", 256, AssertionError, "值超出范围(0~255)"),
    ("setField", -1, AssertionError, "值超出范围(0~255)"),
    ("setField", b"ab", AssertionError, LENGTH_MSG["setField"]),
    ("setDoubleBytes", 65536, ValueError, "值超出范围(0~65535)"),
    ("setDoubleBytes", -32769, ValueError, "值超出范围(0~65535)"),
    ("setDoubleBytes", b"abc", AssertionError, LENGTH_MSG["setDoubleBytes"]),
    ("setDoubleBytes", "123456", AssertionError, LENGTH_MSG["setDoubleBytes"]),
    ("setDoubleBytes", "", AssertionError, LENGTH_MSG["setDoubleBytes"]),
    ("setThreeBytes", 16777216, ValueError, "值超出范围"),
    ("setThreeBytes", -16777216, ValueError, "值超出范围"),
    ("setThreeBytes", "1234", AssertionError, LENGTH_MSG["setThreeBytes"]),
    ("setWord", 4294967296, ValueError, "值超出范围"),
    ("setWord", -4294967296, ValueError, "值超出范围"),
    ("setWord", -2147483649, transcoding.PackingError, "argument out of range"),
    ("setWord", -4294967295, transcoding.PackingError, "argument out of range"),
    ("setWord", b"abc", AssertionError, LENGTH_MSG["setWord"]),
    ("setLongLong", 2**48 + 1, ValueError, "值超出范围"),
    ("setLongLong", -1, ValueError, "值超出范围"),
    ("setLongLong", 2**70, ValueError, "值超出范围"),
    ("setLongLong", "0102", AssertionError, LENGTH_MSG["setLongLong"]),
] + [
    (setter, bad, TypeError, TYPE_MSG)
    for setter in WIDTH
    for bad in (True, 1.0, bytearray(WIDTH[setter]), None)
]


@pytest.mark.parametrize("setter,value,exc,msg", BAD)
def test_setter_refuses(setter, value, exc, msg):
    g = Generator(8, logger=None)
    g.payload[:] = b"\x11" * 8
    with pytest.raises(exc) as info:
        call(g, setter, 0, value, "little")
    assert info.value.args == (msg,)
    assert g.payload == b"\x11" * 8  # nothing written


@pytest.mark.parametrize("value", ["0x1234", "123", "1 234", "zz00"])
def test_bad_hex_text_fails_like_fromhex(value):
    with pytest.raises(ValueError) as ours:
        Generator(4, logger=None).setDoubleBytes(0, value)
    with pytest.raises(ValueError) as python:
        bytes.fromhex(value)
    assert ours.value.args == python.value.args


@pytest.mark.parametrize("setter", list(WIDTH))
def test_offsets(setter):
    width = WIDTH[setter]
    g = Generator(10, logger=None)
    call(g, setter, 10 - width, b"\xff" * width, "little")  # last field fits
    assert g.payload.endswith(b"\xff" * width)
    for key in (10 - width + 1, -1, 2**80):
        with pytest.raises(AssertionError) as info:
            call(g, setter, key, 1.5, "little")  # the offset is tested before the value
        assert info.value.args == ("字段超出范围",)
    with pytest.raises(AssertionError):  # against pkt_len, read at each call
        call(Generator(0, logger=None), setter, 0, 0, "little")


def test_payload_cycle_and_buffer_replacement():
    g = Generator(0, logger=None)
    assert g.getPayload() == b""
    g = Generator(pkt_len=6, logger=None)
    g.setField(key=5, value=7)
    g.payload[0:2] = b"\x01\x02"  # packet classes slice-assign into the buffer
    old = g.payload
    out = g.getPayload()
    assert type(out) is bytes and out == b"\x01\x02\0\0\0\x07"
    assert g.payload == bytes(6) and g.payload is not old and old == bytearray(out)
    assert g.getPayload() == bytes(6)
    g.setField(0, 9)
    g.clear()
    assert g.payload == bytes(6)


def test_constructor_errors():
    with pytest.raises(ValueError):
        Generator(-1, logger=None)
    with pytest.raises(TypeError):
        Generator(2.0, logger=None)


# the parameter blocks: a logger given is kept, else they share the registry logger
BLOCKS = {"Dds": lambda **kw: Dds(1, **kw), "Recurbank": Recurbank, "Strobetime": Strobetime, "Tapbank": Tapbank}


@pytest.mark.parametrize("make", BLOCKS.values(), ids=BLOCKS.keys())
def test_block_logger_option_and_factory(make, caplog):
    marker = logging.getLogger("test.block.marker")
    assert make(logger=marker).logger is marker
    shared = make().logger
    assert shared is logging.getLogger("Registry_Generator")
    with caplog.at_level(logging.WARNING, logger="Registry_Generator"):
        again = make()
    assert again.logger is shared
    assert "Logger for registry already exists" in caplog.messages


def test_logger_option_and_factory(caplog):
    marker = object()
    assert Generator(2, logger=marker).logger is marker  # whatever it is
    shared = Generator(2).logger  # created, or found with its handler
    assert shared is logging.getLogger("Registry_Generator") and shared.handlers
    with caplog.at_level(logging.WARNING, logger="Registry_Generator"):
        g = Generator(2, log_level="DEBUG")
    assert g.logger is shared
    assert "Logger for registry already exists" in caplog.messages
    saved = shared.handlers[:]
    shared.handlers.clear()
    try:
        with pytest.raises(ValueError) as info:
            Generator(2)
        assert info.value.args == ("Problem creating logger for registry",)
    finally:
        shared.handlers[:] = saved


def test_python_subclass():
    class Packet(Generator):
        def __init__(self, **kw):
            super().__init__(4, **kw)
            self.kind = "demo"

        def build(self, v):
            self.setWord(0, v, "big")
            return self.getPayload()

    p = Packet(logger=None)
    assert p.build(0x01020304) == b"\x01\x02\x03\x04" and p.kind == "demo"
    assert isinstance(p, Generator)


@pytest.fixture(scope="module")
def probe_module():
    return probe()


def test_cpp_subclass_from_another_module(probe_module):
    p = probe_module.Probe(logger=None)
    assert isinstance(p, Generator) and p.pkt_len == 10
    assert p.build(7, 0x11223344) == bytes([7, 0x12, 1, 0, 0, 0, 0, 0, 0, 0xAA])
    p.setDoubleBytes(0, -2)  # the base's Python methods work on the C++ subclass
    assert p.getPayload()[:2] == b"\xfe\xff"
    with pytest.raises(AssertionError):
        p.build(300, 0)

    class Sub(probe_module.Probe):  # and Python can derive from it in turn
        pass

    s = Sub(logger=None)
    s.extra = 1
    assert s.build(1, 0)[0] == 1
