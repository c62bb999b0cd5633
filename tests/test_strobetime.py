"""Strobetime: the pulse-width converter command block and its reply decoder."""
import logging
import math

import pytest

from src.awg import strobetime as st
from src.awg.strobetime import Strobetime
from src.infrastructure import transcoding
from src.infrastructure.generator import Generator

DIVIDER_MSG = ("各输出通道的始终频率配置：\n"
               "当前PLL的VCO频率固定为2500MHz，故输出时钟可配置的频率范围为2500MHz/(1~1045)。")
TYPE_MSG = "值类型异常，仅支持int或者bytes"

# (argument, offset, width) of the sixteen plain fields, in writing order.
PLAIN = [
    ("sync_idelay", 5, 1), ("cnt", 6, 4), ("idelay_width", 10, 1), ("idelay_download", 11, 2),
    ("trigger_period", 13, 4), ("trigger_width", 17, 4), ("trigger_number", 21, 4),
    ("trigger_start_vid", 25, 1), ("sel_trigger_mode", 26, 1), ("trigger_limited_vid", 27, 1),
    ("odelay", 28, 1), ("delay", 29, 4), ("sel_trigger_source_small", 33, 1),
    ("sel_trigger_channel_small", 34, 1), ("sel_trigger_source_big", 35, 1),
    ("sel_trigger_channel_big", 36, 1),
]
DEFAULTS = {"cnt": 10000, "idelay_width": 200}


def expected(values, dividers=(10,) * 5, div_en=0):
    """The block by int.to_bytes: two's complement modulo the field width."""
    out = bytearray(58)
    for name, offset, width in PLAIN:
        v = values.get(name, DEFAULTS.get(name, 0))
        out[offset:offset + width] = (v % (1 << (8 * width))).to_bytes(width, "little")
    for i, d in enumerate(dividers):
        out[37 + 2 * i:39 + 2 * i] = d.to_bytes(2, "little")
    out[47] = div_en
    return bytes(out)


@pytest.fixture
def block():
    return Strobetime(logger=logging.getLogger("test.strobetime"))


def test_module_constants_and_class():
    offsets = {name.upper(): off for name, off, _ in PLAIN}
    offsets["IDELAY_DWN"] = offsets.pop("IDELAY_DOWNLOAD")
    offsets.update(CLKOUT1_4_DIV=37, CLKOUT5_8_DIV=39, CLKOUT9_12_DIV=41, CLKOUT13_16_DIV=43,
                   CLKOUT17_20_DIV=45, CLKOUT_DIV_EN=47)
    assert len(offsets) == 22
    assert {k: getattr(st, k) for k in offsets} == offsets
    assert st.Generator is Generator and st.PrettyTable.__module__.startswith("prettytable")
    s = Strobetime(logger=None)
    assert isinstance(s, Generator) and s.pkt_len == 58 and s.payload == bytes(58)


def test_worked_example(block):
    out = block.strobetime(1)
    assert type(out) is bytes
    assert out == bytes.fromhex("0000000000" "01" "10270000" "c8" + "00" * 26 + "0a00" * 5 + "00" * 11)
    assert out == expected({"sync_idelay": 1})
    assert block.payload == bytes(58)


GOLDEN = [
    ({"sync_idelay": 3}, {}),                       # modes are not checked
    ({"sync_idelay": 2, "cnt": 4294967295, "idelay_download": -1}, {}),
    ({"sync_idelay": 4, "idelay_download": 65535, "trigger_period": -2147483648,
      "trigger_width": 2**31, "trigger_number": 7, "delay": -1, "odelay": 255,
      "trigger_start_vid": 9, "trigger_limited_vid": 10, "sel_trigger_mode": 1,
      "sel_trigger_source_small": 2, "sel_trigger_channel_small": 3,
      "sel_trigger_source_big": 4, "sel_trigger_channel_big": 5}, {"clkout_div_en": 1}),
]


@pytest.mark.parametrize("values,extra", GOLDEN)
def test_plain_fields_golden(block, values, extra):
    out = block.strobetime(**values, **extra)
    assert out == expected(values, div_en=extra.get("clkout_div_en", 0))
    # positional call in the documented order gives the same block
    args = [values.get(n, DEFAULTS.get(n, 0)) for n, _, _ in PLAIN]
    args += [(250e6,) * 5, extra.get("clkout_div_en", 0)]
    assert block.strobetime(*args) == out


def test_bytes_and_hex_values_go_through_the_setters(block):
    out = block.strobetime(b"\x07", cnt="01 02 03 04", idelay_download=b"\xaa\xbb")
    assert out[5] == 7 and out[6:10] == b"\x01\x02\x03\x04" and out[11:13] == b"\xaa\xbb"


@pytest.mark.parametrize("freq,divider", [
    (2.5e9, 1), (2500000000, 1), (2390058, 1045), (300e6, 8), (250e6, 10), (250000000, 10),
    (125e6, 20), (2.5e9 / 1046 + 0.01, 1045), (True, None),
])
def test_divider_golden(block, freq, divider):
    if divider is None:  # True is the number 1: 2.5e9 Hz / 1 is far below range
        with pytest.raises(ValueError):
            block.strobetime(1, freq_Hz=[freq] * 5)
        return
    out = block.strobetime(1, freq_Hz=[freq] * 5)
    assert out == expected({"sync_idelay": 1}, dividers=(divider,) * 5)


def test_every_divider_of_an_exact_frequency(block):
    # 2.5e9 / d as a double divides back to a hair under d for 41 of them
    below = [d for d in range(1, 1046) if int(2.5e9 / (2.5e9 / d)) != d]
    assert len(below) == 41 and below[:3] == [31, 62, 111]
    for d in range(1, 1046):
        out = block.strobetime(0, freq_Hz=[2.5e9 / d, 2.5e9 / d, 2.5e9, 250e6, 2.5e9 / d])
        assert int.from_bytes(out[37:39], "little") == d, d
        assert out[37:47] == bytes(out[37:39]) * 2 + b"\x01\x00\x0a\x00" + out[37:39]


def test_dividers_per_group_and_iterables(block):
    freqs = [2.5e9, 300e6, 250e6, 125e6, 2390058]
    want = expected({"sync_idelay": 1}, dividers=(1, 8, 10, 20, 1045))
    for it in (freqs, tuple(freqs), iter(freqs), (f for f in freqs), map(float, freqs), {f: 0 for f in freqs}):
        assert block.strobetime(1, freq_Hz=it) == want


def _filled(values, upto=len(PLAIN)):
    """Buffer after the first `upto` plain fields were written (and not taken)."""
    out = bytearray(58)
    for name, offset, width in PLAIN[:upto]:
        v = values.get(name, DEFAULTS.get(name, 0))
        out[offset:offset + width] = (v % (1 << (8 * width))).to_bytes(width, "little")
    return bytes(out)


class Sixth:
    """An iterable that counts how far it was consumed."""

    def __init__(self, items):
        self.items, self.taken = items, 0

    def __iter__(self):
        for x in self.items:
            self.taken += 1
            yield x


ERRORS = [
    # (keyword arguments, exception, message or None for "any", buffer afterwards)
    ({"freq_Hz": [250e6] * 4}, ValueError, "not enough values to unpack (expected 5, got 4)", "plain"),
    ({"freq_Hz": [250e6] * 6}, ValueError, "too many values to unpack (expected 5)", "plain"),
    ({"freq_Hz": [250e6] * 5 + [1.0]}, ValueError, DIVIDER_MSG, "plain"),  # the sixth's own error wins
    ({"freq_Hz": []}, ValueError, "not enough values to unpack (expected 5, got 0)", "plain"),
    ({"freq_Hz": [0] + [250e6] * 4}, ZeroDivisionError, "float division by zero", "plain"),
    ({"freq_Hz": [250e6, -0.0] + [250e6] * 3}, ZeroDivisionError, "float division by zero", "plain"),
    ({"freq_Hz": [-250e6] * 5}, ValueError, DIVIDER_MSG, "plain"),
    ({"freq_Hz": [2.5e9 + 1] * 5}, ValueError, DIVIDER_MSG, "plain"),
    ({"freq_Hz": [2390057] * 5}, ValueError, DIVIDER_MSG, "plain"),
    ({"freq_Hz": [250e6] * 4 + [math.inf]}, ValueError, DIVIDER_MSG, "plain"),
    ({"freq_Hz": [math.nan] * 5}, ValueError, "cannot convert float NaN to integer", "plain"),
    ({"freq_Hz": [5e-324] * 5}, OverflowError, "cannot convert float infinity to integer", "plain"),
    ({"freq_Hz": [2**1100] * 5}, OverflowError, "int too large to convert to float", "plain"),
    ({"freq_Hz": ["250e6"] * 5}, TypeError, None, "plain"),
    ({"freq_Hz": None}, TypeError, "'NoneType' object is not iterable", "plain"),
    ({"freq_Hz": [250e6] * 5, "clkout_div_en": 256}, AssertionError, "值超出范围(0~255)", "dividers"),
    ({"sync_idelay": 256, "freq_Hz": None}, AssertionError, "值超出范围(0~255)", 0),
    ({"cnt": 2**32}, ValueError, "值超出范围", 1),
    ({"cnt": 1.5}, TypeError, TYPE_MSG, 1),
    ({"idelay_download": 65536}, ValueError, "值超出范围(0~65535)", 3),
    ({"idelay_download": -32769}, ValueError, "值超出范围(0~65535)", 3),
    ({"delay": -2**31 - 1}, transcoding.PackingError, "argument out of range", 11),
    ({"odelay": True}, TypeError, TYPE_MSG, 10),
    ({"sel_trigger_channel_big": 2**80}, AssertionError, "值超出范围(0~255)", 15),
]


@pytest.mark.parametrize("kwargs,exc,msg,after", ERRORS)
def test_errors(block, kwargs, exc, msg, after):
    kwargs = dict(kwargs)
    sync = kwargs.pop("sync_idelay", 1)
    with pytest.raises(exc) as info:
        block.strobetime(sync, **kwargs)
    if msg is not None:
        assert info.value.args == (msg,)
    values = {"sync_idelay": sync}
    values.update({k: v for k, v in kwargs.items() if k not in ("freq_Hz", "clkout_div_en")})
    if after == "plain":
        assert block.payload == _filled(values)
    elif after == "dividers":
        assert block.payload == expected(values)  # dividers in, the enable byte refused
    else:
        assert block.payload == _filled(values, upto=after)
    # the next good call returns a clean block
    assert block.strobetime(2) == expected({"sync_idelay": 2})
    assert block.payload == bytes(58)


def test_sixth_entry_is_converted_before_the_count_error(block):
    it = Sixth([250e6] * 8)
    with pytest.raises(ValueError, match="too many values"):
        block.strobetime(1, freq_Hz=it)
    assert it.taken == 6


def test_missing_argument(block):
    with pytest.raises(TypeError):
        block.strobetime()


# ------------------------------------------------------------------ logger

# --------------------------------------------------------------- phasePulse

def rows(table):
    return [list(r) for r in table.rows]


def test_phase_pulse_zero_reply(block):
    table = block.phasePulse(bytes(113))
    assert type(table).__name__ == "PrettyTable"
    assert table.field_names == ["字节", "字段", "字段值"]
    got = rows(table)
    assert len(got) == 46
    want = [[f"D({i})", f"ODELAY{i + 1}", 0] for i in range(20)]
    want += [[f"D({20 + 4 * j}-{24 + 4 * j})", f"DELAY{j + 1}", 0] for j in range(6)]
    want += [[f"D({57 + 4 * k}-{61 + 4 * k})", f"DELAY{k + 7}", 0] for k in range(14)]
    want += [["D(44-45)", "START_UP", 0], ["D(46-47)", "START_END", 0], ["D(51)", "BUILD", 0],
             ["D(52)", "SYNC_FAIL", 0], ["D(53-54)", "FAIL_TIME", 0], ["D(55-56)", "CNT_VALUE_OUT", 0]]
    assert got == want
    assert all(type(r[2]) is int for r in got)


def reference_rows(reply):
    """The rows by the layout, with int.from_bytes as the oracle."""
    w = lambda a: int.from_bytes(reply[a:a + 4], "little")
    out = [(f"ODELAY{i + 1}", reply[i]) for i in range(20)]
    out += [(f"DELAY{j + 1}", w(20 + 4 * j)) for j in range(6)]
    out += [(f"DELAY{k + 7}", w(57 + 4 * k)) for k in range(14)]
    out += [("START_UP", reply[44]), ("START_END", reply[46]), ("BUILD", reply[51]),
            ("SYNC_FAIL", reply[52]), ("FAIL_TIME", reply[53]), ("CNT_VALUE_OUT", reply[55])]
    return out


def test_phase_pulse_chosen_values(block):
    reply = bytearray(113)
    reply[0] = 9
    reply[20:24] = b"\x01\x00\x00\x00"
    reply[57:61] = b"\x00\x00\x00\x80"
    reply[109:113] = b"\xff\xff\xff\xff"
    reply[44] = 0xFF
    reply[53] = 0x34
    reply[54] = 0x99
    got = {r[1]: r[2] for r in rows(block.phasePulse(bytes(reply)))}
    assert got["ODELAY1"] == 9 and got["DELAY1"] == 1 and got["DELAY7"] == 2**31
    assert got["DELAY20"] == 2**32 - 1 and got["START_UP"] == 255 and got["FAIL_TIME"] == 52
    # every row against the oracle, for a reply of distinct bytes; other buffer kinds too
    reply = bytes(range(113))
    want = reference_rows(reply)
    for kind in (bytes, bytearray, memoryview, list):
        assert [(r[1], r[2]) for r in rows(block.phasePulse(kind(reply)))] == want


@pytest.mark.parametrize("index", [45, 47, 48, 49, 50, 54, 56])
def test_phase_pulse_ignored_bytes(block, index):
    reply = bytearray(range(113))
    base = rows(block.phasePulse(bytes(reply)))
    reply[index] ^= 0xFF
    assert rows(block.phasePulse(bytes(reply))) == base


@pytest.mark.parametrize("n", [0, 70, 112, 114])
def test_phase_pulse_wrong_length(block, caplog, n):
    text = f"readback返回包数据帧长度异常：{n},应为113"
    with caplog.at_level(logging.WARNING, logger="test.strobetime"):
        out = block.phasePulse(bytes(n))
    assert out == text and type(out) is str
    assert [r.getMessage() for r in caplog.records] == [text]
    assert caplog.records[0].levelno == logging.WARNING


def test_phase_pulse_without_length(block, caplog):
    with caplog.at_level(logging.DEBUG):
        with pytest.raises(TypeError):
            block.phasePulse(None)
    assert caplog.records == []


def test_phase_pulse_leaves_the_block_alone(block):
    block.setField(5, 3)
    block.phasePulse(bytes(113))
    assert block.payload[5] == 3


def test_cpp_and_python_subclass():
    class Mine(Strobetime):
        pass

    m = Mine(logger=None)
    m.note = 1
    assert m.strobetime(1) == expected({"sync_idelay": 1})
