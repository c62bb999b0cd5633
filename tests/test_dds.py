"""Dds: the DDS table block (channel and up to 120 records)."""
import math

import pytest

from src.awg import dds as dds_mod
from src.awg.dds import Dds
from src.infrastructure.generator import Generator

RANGE_MSG = "相位设置错误，值需为0-360的整型"


def phase_word(p):
    return 0 if p == 360 else int(p / 360 * 16777216)


def expected(channel, entries, freqs, phases, rfsoc, srate=6.08e9):
    """The block by int.to_bytes, from the layout."""
    out = bytearray(962)
    out[0:2] = channel.to_bytes(2, "little")
    for i, (e, f, p) in enumerate(zip(entries, freqs, phases)):
        word = int(f / srate * 16777216) if rfsoc else int(f)
        out[2 + 8 * i:5 + 8 * i] = phase_word(p).to_bytes(3, "little")
        out[5 + 8 * i:9 + 8 * i] = (word % 2**32).to_bytes(4, "little")
        out[9 + 8 * i] = e
    return bytes(out)


@pytest.fixture
def block():
    return Dds(6.08e9, logger=None)


def record(block, freq, phase=0, entry=0, rfsoc=False):
    block.set_params([entry], [freq], [phase], rfsoc)
    out = block.getPayload()
    assert block.payload == bytes(962)
    return out[2:10]


def test_module_constants_and_class(block):
    assert (dds_mod.CHANNEL, dds_mod.PHASE, dds_mod.DDS, dds_mod.ENTRY) == (0, 2, 5, 9)
    assert isinstance(block, Generator) and block.pkt_len == 962 and block.payload == bytes(962)
    assert block.srate == 6.08e9
    with pytest.raises(TypeError):
        Dds(logger=None)  # srate is required


@pytest.mark.parametrize("phase,word", [
    (0, "000000"), (1, "0bb600"), (90, "000040"), (180, "000080"), (359, "f449ff"),
    (360, "000000"),  # a full turn is the word 0
])
def test_phase_golden(block, phase, word):
    assert record(block, 0, phase)[0:3] == bytes.fromhex(word)


@pytest.mark.parametrize("freq,rfsoc,word", [
    (100e6, True, "e5350400"), (1e9, True, "f21a2a00"), (3.04e9, True, "00008000"),
    (100000000, True, "e5350400"), (0, True, "00000000"),
    (100e6, False, "00e1f505"), (100000000, False, "00e1f505"), (2.9e9, False, "007ddaac"),
    (100.9, False, "64000000"), (4294967295, False, "ffffffff"),
    (-1, False, "ffffffff"), (-100.9, False, "9cffffff"), (-100e6, True, "1bcafbff"),
    (True, False, "01000000"),
])
def test_frequency_golden(block, freq, rfsoc, word):
    assert record(block, freq, rfsoc=rfsoc)[3:7] == bytes.fromhex(word)


def test_full_table_against_oracle(block):
    entries = list(range(255, 135, -1))
    freqs = [1.5e6 * (i + 1) + 0.7 for i in range(120)]
    phases = [(i * 7) % 361 for i in range(120)]
    for rfsoc in (True, False):
        block.set_channel(7)
        block.set_params(tuple(entries), freqs, phases, rfsoc)
        assert block.getPayload() == expected(7, entries, freqs, phases, rfsoc)


def test_channel_and_empty_lists(block):
    block.set_channel(65535)
    block.set_params([], [], [], True)
    assert block.getPayload() == b"\xff\xff" + bytes(960)
    block.set_channel(-1)  # the setter's two's complement
    assert block.getPayload()[:2] == b"\xff\xff"


def test_extra_entries_are_not_read(block):
    block.set_params([1, 2, "x"], [10], [0, 0, None], False)
    assert block.getPayload() == expected(0, [1], [10], [0], False)


def test_truthy_flag(block):
    block.set_params([0], [100e6], [0], 1)
    assert block.getPayload()[5:9] == bytes.fromhex("e5350400")
    block.set_params([0], [100e6], [0], [])
    assert block.getPayload()[5:9] == bytes.fromhex("00e1f505")


def good3():
    return [[1, 2, 3], [10, 20, 30], [0, 90, 180]]


def case(index, key, value):
    lists = good3()
    lists[key][index] = value
    return lists


ERRORS = [
    # (lists, rfsoc, exception, message or None, records complete in the buffer, partial record)
    (case(1, 0, True), False, TypeError, "entry序号仅限使用整型", 1, None),
    (case(1, 0, 2.0), False, TypeError, "entry序号仅限使用整型", 1, None),
    (case(2, 2, 90.0), False, TypeError, "phase仅限使用整型", 2, None),
    (case(2, 2, False), False, TypeError, "phase仅限使用整型", 2, None),
    (case(0, 2, -1), False, ValueError, RANGE_MSG, 0, None),
    (case(0, 2, 361), False, ValueError, RANGE_MSG, 0, None),
    (case(0, 2, 2**80), False, ValueError, RANGE_MSG, 0, None),
    (case(1, 0, 256), False, AssertionError, "值超出范围(0~255)", 1, "freq+phase"),
    (case(1, 0, -1), False, AssertionError, "值超出范围(0~255)", 1, "freq+phase"),
    (case(1, 1, 2**32), False, ValueError, "值超出范围", 1, None),
    (case(1, 1, 5e9), False, ValueError, "值超出范围", 1, None),
    (case(1, 1, math.nan), False, ValueError, "cannot convert float NaN to integer", 1, None),
    (case(1, 1, math.inf), False, OverflowError, "cannot convert float infinity to integer", 1, None),
    (case(1, 1, math.nan), True, ValueError, "cannot convert float NaN to integer", 1, None),
    (case(1, 1, -math.inf), True, OverflowError, "cannot convert float infinity to integer", 1, None),
    (case(1, 1, "x"), True, TypeError, None, 1, None),
    (case(1, 1, None), False, TypeError, None, 1, None),
    ([[1, 2], [10, 20, 30], [0, 90, 180]], False, IndexError, "list index out of range", 2, None),
    ([[1, 2, 3], [10, 20, 30], (0, 90)], False, IndexError, "tuple index out of range", 2, None),
]


@pytest.mark.parametrize("lists,rfsoc,exc,msg,done,partial", ERRORS)
def test_errors(block, lists, rfsoc, exc, msg, done, partial):
    block.set_channel(3)
    with pytest.raises(exc) as info:
        block.set_params(*lists, rfsoc)
    if msg is not None:
        assert info.value.args == (msg,)
    entries, freqs, phases = lists
    want = bytearray(expected(3, entries[:done], freqs[:done], phases[:done], rfsoc))
    if partial:  # the failing record's frequency and phase words are written first
        i = done
        want[5 + 8 * i:9 + 8 * i] = int(freqs[i]).to_bytes(4, "little")
        want[2 + 8 * i:5 + 8 * i] = phase_word(phases[i]).to_bytes(3, "little")
    assert block.payload == bytes(want)
    # the next good fill after a take is clean
    block.getPayload()
    block.set_params([5], [7], [90], False)
    assert block.getPayload() == expected(0, [5], [7], [90], False)


def test_record_count(block):
    e, f, p = list(range(121)), [1000 + i for i in range(121)], [i % 360 for i in range(121)]
    block.set_params(e[:120], f[:120], p[:120], False)  # exactly fills the block
    out = block.getPayload()
    assert out == expected(0, e[:120], f[:120], p[:120], False) and out[-1] == 119
    with pytest.raises(AssertionError) as info:
        block.set_params(e, f, p, False)
    assert info.value.args == ("字段超出范围",)
    assert block.payload == expected(0, e[:120], f[:120], p[:120], False)


def test_zero_sample_rate():
    d = Dds(0, logger=None)
    with pytest.raises(ZeroDivisionError):
        d.set_params([0], [100e6], [0], True)
    d.set_params([0], [100e6], [0], False)  # not used off RFSoC
    assert d.getPayload()[5:9] == bytes.fromhex("00e1f505")


def test_sample_rate_is_read_at_each_fill(block):
    block.srate = 2e9
    block.set_params([0], [1e9], [0], True)
    assert block.getPayload()[5:9] == (2**23).to_bytes(4, "little")
