"""DC bias command editors: VeskEditor (current boards) and VeskEditor_OLD (first generation)."""
import copy
import logging
import math
import random

import numpy as np
import pytest

from src.vesk import veskscript
from src.vesk.veskscript import VeskEditor, biasEncode, channelCheck
from src.vesk.veskscript_first import VeskEditor_OLD
from src.vesk import veskscript_first

SKIP = "[{}]: 通道值参数值[{}]超出范围[1,{}]，跳过过本次设置"


@pytest.fixture
def lg():
    logger = logging.getLogger("test.vesk.editor")
    logger.setLevel(logging.DEBUG)
    return logger


@pytest.fixture
def ed(lg):
    return VeskEditor(logger=lg)


@pytest.fixture
def old(lg):
    return VeskEditor_OLD(logger=lg)


def decode_registry(p):
    assert len(p) == 17
    return {"ch": p[0], "mode": p[1], "bias": int.from_bytes(p[2:5], "little", signed=True),
            "trig": int.from_bytes(p[5:8], "little"), "rest": p[8:]}


def words(table):
    """(opcode, value) of each word; channel levels sign-extended from 20 bits."""
    out = []
    for i in range(0, len(table), 3):
        w = int.from_bytes(table[i:i + 3], "little")
        op, v = w >> 20, w & 0xFFFFF
        if 1 <= op <= 8 and v & 0x80000:
            v -= 1 << 20
        out.append((op, v))
    return out


# ------------------------------------------------------------------ biasEncode
@pytest.mark.parametrize("v,code", [
    (5, 524287), (-5, -524288), (0, 0), (1, 104857), (-1, -104858), (0.5, 52429), (2.5, 262144),
    (0.0000047, 0), (0.0000048, 1), (5.00000001, 524288), (10, 1048575), (-5.00001, -524289),
    (np.float64(1.0), 104857), (np.int64(-1), -104858), (1e300, int(round(104857.5 * 1e300 - 0.000001))),
])
def test_bias_encode(v, code):
    got = biasEncode(v)
    assert got == code and type(got) is int
    assert veskscript_first.biasEncode(v) == code


@pytest.mark.parametrize("v,kind,text", [(math.nan, ValueError, "cannot convert float NaN to integer"),
                                         (math.inf, OverflowError, "cannot convert float infinity to integer"),
                                         (-math.inf, OverflowError, "cannot convert float infinity to integer")])
def test_bias_encode_non_finite(v, kind, text):
    with pytest.raises(kind) as e:
        biasEncode(v)
    assert e.value.args == (text,)


# ------------------------------------------------------------------ channelCheck
def test_channel_check_is_a_function(caplog, lg):
    class Fake:
        channels_count = 8
        logger = lg

        @channelCheck
        def setThing(self, ch, value=0):
            return ch * 10 + value

    import types
    assert isinstance(channelCheck(lambda self, ch: ch), types.FunctionType)
    assert Fake.setThing.__name__ == "setThing"
    f = Fake()
    with caplog.at_level(logging.INFO, logger=lg.name):
        assert f.setThing(3, value=2) == 32
        assert f.setThing(9) is None
        f.channels_count = 10
        assert f.setThing(9) == 90
    assert [r.getMessage() for r in caplog.records] == [SKIP.format("setThing", 9, 8)]


# ------------------------------------------------------------------ current editor: setters
SETTERS = [
    ([("setMode", 3, 1)], {"ch": 3, "mode": 1, "bias": 0, "trig": 0}, {"modes": {2: 1}}),
    ([("setBias", 3, 1.0)], {"ch": 3, "mode": 2, "bias": 104857, "trig": 0}, {"modes": {2: 2}, "biases": {2: 104857}}),
    ([("setBias", np.int64(2), -5)], {"ch": 2, "mode": 2, "bias": -524288, "trig": 0}, {"biases": {1: -524288}}),
    ([("setDynamicBias", 4, [1.0, 0.0], [400, 400])], {"ch": 4, "mode": 1, "bias": 0, "trig": 0},
     {"modes": {3: 1}, "dynamic_biases": {3: [104857, 0]}, "single_channel": 4}),
    ([("setDynamicBias", 4, [1.0], [400], 7)], {"ch": 4, "mode": 1, "bias": 0, "trig": 7}, {}),
    ([("setOutput", 3, False)], {"ch": 3, "mode": 0, "bias": 0, "trig": 0}, {"outputs": {2: False}}),
    ([("setOutput", 3, True)], {"ch": 0, "mode": 0, "bias": 0, "trig": 0}, {}),
    ([("setBias", 3, 1.0), ("setOutput", 3, True)], {"ch": 3, "mode": 2, "bias": 104857, "trig": 0}, {}),
    ([("setBias", 1, 1.0), ("setMode", 5, 0)], {"ch": 5, "mode": 0, "bias": 104857, "trig": 0}, {}),
]


@pytest.mark.parametrize("calls,fields,records", SETTERS)
def test_setters(ed, calls, fields, records):
    for name, *args in calls:
        assert getattr(ed, name)(*args) is None
    got = decode_registry(ed.getRegistryContent())
    assert got.pop("rest") == bytes(9)
    assert got == fields
    for attr, want in records.items():
        if isinstance(want, dict):
            for i, v in want.items():
                assert getattr(ed, attr)[i] == v
        else:
            assert getattr(ed, attr) == want
    assert ed.getRegistryContent() == bytes(17)


def snapshot(e):
    s = {k: copy.deepcopy(getattr(e, k)) for k in ("modes", "outputs", "biases", "dynamic_biases", "dynamic_time_lens")}
    s["regs"] = bytes(e.veskregs.payload)
    if isinstance(e, VeskEditor):
        s["single"] = e.single_channel
        s["reset"] = bytes(e.veskrestart.payload)
    return s


BAD_CHANNEL = [("setMode", 0, 1), ("setBias", 9, 1.0), ("setDynamicBias", 9, [1.0], [40]),
               ("setOutput", 0, False), ("setBias", 8.5, 1.0), ("setMode", -3, 1)]


@pytest.mark.parametrize("make", [VeskEditor, VeskEditor_OLD])
@pytest.mark.parametrize("call", BAD_CHANNEL)
def test_bad_channel_logs_and_skips(make, call, lg, caplog):
    e = make(logger=lg)
    e.setBias(2, 1.0)
    before = snapshot(e)
    name, ch, *args = call
    with caplog.at_level(logging.DEBUG, logger=lg.name):
        assert getattr(e, name)(ch, *args) is None
    assert [r.getMessage() for r in caplog.records] == [SKIP.format(name, ch, 8)]
    assert all(r.levelno == logging.INFO for r in caplog.records)
    assert snapshot(e) == before


REFUSED = [
    (("setBias", 3, 5.01), ValueError, "level 5.01 V is outside -5..+5 V"),
    (("setBias", 3, -5.0000001), ValueError, None),
    (("setBias", 3, math.nan), ValueError, "level nan V is outside -5..+5 V"),
    (("setBias", 3, math.inf), ValueError, None),
    (("setDynamicBias", 3, [1.0, 6.0], [40, 40]), ValueError, "level 6.0 V is outside -5..+5 V"),
    (("setDynamicBias", 3, [1.0], [40, 40]), ValueError, "1 levels for 2 time lengths: every time length needs a level"),
    (("setDynamicBias", 3, [1.0, 2.0], [40, math.nan]), ValueError, "time length nan ns is not finite"),
    (("setDynamicBias", 3, [1.0, 2.0], [40, math.inf]), ValueError, None),
    (("setBias", 2.0, 1.0), TypeError, "channel must be an integer, not float"),
    (("setMode", True, 1), TypeError, "channel must be an integer, not bool"),
]
REFUSED_CURRENT = REFUSED + [
    (("setMode", 3, 256), AssertionError, "值超出范围(0~255)"),
    (("setMode", 3, 1.0), TypeError, "值类型异常，仅支持int或者bytes"),
    (("setDynamicBias", 3, [1.0], [40], 2**24), ValueError, "值超出范围"),
    (("setDynamicBias", 3, [1.0], [40], 1.5), TypeError, "值类型异常，仅支持int或者bytes"),
]


@pytest.mark.parametrize("editor,call,kind,text", [("ed", *c) for c in REFUSED_CURRENT] + [("old", *c) for c in REFUSED])
def test_refused(request, editor, call, kind, text):
    """A refused call leaves the editor (current board: ed, first generation: old) as it was."""
    ed = request.getfixturevalue(editor)
    ed.setDynamicBias(5, [1.0], [40])
    ed.setBias(2, 1.0)
    before = snapshot(ed)
    name, *args = call
    with pytest.raises(kind) as e:
        getattr(ed, name)(*args)
    if text:
        assert e.value.args == (text,)
    assert snapshot(ed) == before


def test_reset_keeps_packets_and_single_channel(ed):
    ed.setDynamicBias(6, [1.0], [40], 3)
    ed.reset()
    assert ed.single_channel == 6
    assert ed.modes == [0] * 8 and ed.outputs == [True] * 8 and ed.biases == [0] * 8
    assert ed.dynamic_biases == [None] * 8 and ed.dynamic_time_lens == [None] * 8
    assert decode_registry(ed.getRegistryContent())["trig"] == 3


def test_records_are_live_lists(ed):
    lens = [400, 400]
    ed.setDynamicBias(1, [1.0, 2.0], lens)
    assert ed.dynamic_time_lens[0] is lens  # the caller's object
    lens.append(400)  # now one length too many: compile fails, records stay
    with pytest.raises(IndexError):
        ed.compile()
    assert ed.dynamic_time_lens[0] is lens and ed.getMemroyContent() == b""
    ed.dynamic_biases[0].append(0)
    assert ed.compile() is True


@pytest.mark.parametrize("make", [VeskEditor, VeskEditor_OLD])
def test_logger_options(make, caplog):
    given = logging.getLogger("test.vesk.level")
    given.setLevel(logging.ERROR)
    make(logger=given)
    assert given.level == logging.INFO
    make(logger=given, log_level="DEBUG")
    assert given.level == logging.DEBUG
    e = make(logger=None)
    assert e.logger is logging.getLogger("veskscript")
    with pytest.raises(ValueError):
        make(logger=given, log_level="LOUD")


# ------------------------------------------------------------------ compile and memory packets
EXAMPLE_TABLE = bytes.fromhex("000000 999921 cdcc50 1200c0 0a00d0 66662e 000050 1200c0 0a00d0 333353 1000c0 0a00d0 0000f0")


def example(e):
    e.setDynamicBias(2, [1.0, -1.0], [400, 800])
    e.setDynamicBias(5, [0.5, 0, 2], [400, 400, 200])


@pytest.mark.parametrize("make,address,again", [(VeskEditor, 5, False), (VeskEditor_OLD, 0, True)])
def test_worked_example(make, address, again, lg):
    e = make(logger=lg)
    example(e)
    assert e.makeTimeTable() == {0: {2: 104857, 5: 52429}, 400: {2: -104858, 5: 0}, 800: {5: 209715}, 1200: {}}
    if make is VeskEditor:
        example(e)
    assert e.compile() is True
    assert e.getMemroyContent() == EXAMPLE_TABLE
    packets = list(e.memroyContentIter())
    assert packets == [bytes([address]) + EXAMPLE_TABLE + bytes(729)]
    assert list(e.memroyContentIter()) == packets
    assert e.compile() is again
    assert e.getMemroyContent() == (EXAMPLE_TABLE if again else b"")
    assert list(e.memroyContentIter()) == (packets if again else [])


def test_current_compile_clears_and_keeps_single_channel(ed):
    ed.setDynamicBias(4, [1.0, 0.0], [400, 400])
    assert ed.compile() is True
    assert ed.dynamic_biases == [None] * 8 and ed.modes == [0] * 8 and ed.single_channel == 4
    assert ed.compile() is False and ed.getMemroyContent() == b"" and list(ed.memroyContentIter()) == []


def test_lazy_iterator(ed):
    ed.setDynamicBias(3, [1.0], [40])
    ed.compile()
    it = ed.memroyContentIter()
    ed.setDynamicBias(7, [2.0, 0.0], [40, 40])
    ed.compile()  # between creating the iterator and its first next()
    first = next(it)
    assert first[0] == 7 and first[1:1 + len(ed.getMemroyContent())] == ed.getMemroyContent()
    with pytest.raises(StopIteration):
        next(it)
    with pytest.raises(StopIteration):
        it.__next__()


@pytest.mark.parametrize("channel,error,message", [
    (1.5, TypeError, "'float' object cannot be interpreted as an integer"),
    (256, ValueError, "bytes must be in range(0, 256)"),
])
def test_iterator_address_refused_at_first_next(ed, channel, error, message):
    ed.setDynamicBias(3, [1.0], [40])
    ed.compile()
    for step in (next, lambda it: it.__next__()):
        ed.single_channel = channel
        with pytest.raises(error) as info:
            step(ed.memroyContentIter())
        assert info.value.args == (message,)


def L(v):
    return biasEncode(v)


def n_levels(n):
    return [round(0.01 * i, 2) for i in range(n)]


TIME_TABLES = [
    # (sequences {ch: (levels, lengths)}, expected words or None for "compile false", packets)
    ({1: ([1.0], [400])}, [(0, 0), (1, L(1.0)), (12, 1), (13, 10), (15, 0)]),
    ({1: ([1.0], [400]), 3: ([2.0], [400])}, [(0, 0), (1, L(1.0)), (3, L(2.0)), (12, 5), (13, 10), (15, 0)]),
    ({1: ([1.0, 2.0, 3.0], [400, 0, 400])}, [(0, 0), (1, L(1.0)), (12, 1), (13, 10), (1, L(3.0)), (12, 1),
                                             (13, 10), (15, 0)]),
    ({1: ([1.0, 2.0], [400, 0])}, [(0, 0), (1, L(1.0)), (12, 1), (13, 10), (15, 0)]),
    ({1: ([1.0, 2.0], [800, 0]), 2: ([1.0, 3.0, 4.0], [400, 400, 0])},
     [(0, 0), (1, L(1.0)), (2, L(1.0)), (12, 3), (13, 10), (2, L(3.0)), (12, 2), (13, 10), (15, 0)]),
    ({1: ([1.0, 2.0], [0, 0])}, [(0, 0), (15, 0)]),
    ({1: ([], [])}, None),
    ({1: ([1.0, 2.0], [10, 10])}, [(0, 0), (1, L(1.0)), (12, 1), (13, 0), (1, L(2.0)), (12, 1), (13, 0), (15, 0)]),
    ({1: ([1.0, 2.0, 0.0], [0.1, 0.2, 40]), 2: ([3.0, 0.0], [0.3, 40])},
     [(0, 0), (1, L(1.0)), (2, L(3.0)), (12, 3), (13, 0), (1, L(2.0)), (12, 1), (13, 0), (2, L(0.0)), (12, 2),
      (13, 0), (1, L(0.0)), (12, 1), (13, 1), (15, 0)]),
    ({1: ([1.0, 2.0], [400, -200])}, [(0, 0), (1, L(1.0)), (12, 1), (13, 5), (13, 5), (1, L(2.0)), (12, 1),
                                      (15, 0)]),
]


@pytest.mark.parametrize("make", [VeskEditor, VeskEditor_OLD])
@pytest.mark.parametrize("seqs,expected", TIME_TABLES)
def test_time_table_cases(make, seqs, expected, lg):
    e = make(logger=lg)
    for ch, (levels, lens) in seqs.items():
        e.setDynamicBias(ch, levels, lens)
    made = e.compile()
    if expected is None:
        assert made is False and e.getMemroyContent() == b"" and list(e.memroyContentIter()) == []
        return
    assert made is True
    table = e.getMemroyContent()
    assert words(table) == expected
    assert e.opt_table.opt_table == expected
    packets = list(e.memroyContentIter())
    assert len(packets) == 1 and len(packets[0]) == 769 and packets[0][1:] == table + bytes(768 - len(table))


def test_time_table_float_keys(ed):
    ed.setDynamicBias(1, [1.0, 2.0, 0.0], [0.1, 0.2, 40])
    ed.setDynamicBias(2, [3.0, 0.0], [0.3, 40])
    t = ed.makeTimeTable()
    assert list(t) == [0, 0.1, 0.30000000000000004, 0.3, 40.3]
    assert type(list(t)[0]) is int and t[40.3] == {}


@pytest.mark.parametrize("make", [VeskEditor, VeskEditor_OLD])
@pytest.mark.parametrize("n_instr,seqs", [
    (256, {1: (n_levels(84), [40] * 84), 2: ([1.0], [40]), 3: ([1.0], [40])}),
    (257, {1: (n_levels(85), [40] * 85)}),
])
def test_packet_cutting(make, n_instr, seqs, lg):
    e = make(logger=lg)
    for ch, (levels, lens) in seqs.items():
        e.setDynamicBias(ch, levels, lens)
        last = ch
    assert e.compile()
    table = e.getMemroyContent()
    assert len(table) == 3 * n_instr
    packets = list(e.memroyContentIter())
    address = last if make is VeskEditor else 0
    if n_instr == 256:
        assert packets == [bytes([address]) + table]
    else:
        assert packets == [bytes([address]) + table[:768], bytes([address]) + table[768:] + bytes(765)]


def replay(table):
    """Each channel's (cycle, level) changes as the board would play the table."""
    t, pending, seen = 0, {}, {}
    for op, v in words(table):
        if 1 <= op <= 8:
            pending[op] = v
        elif op == 12:
            for ch in range(1, 9):
                if v >> (ch - 1) & 1:
                    seen.setdefault(ch, []).append((t, pending.pop(ch)))
            assert not pending
        elif op == 13:
            t += v
        elif op == 15:
            break
    return seen, t


@pytest.mark.parametrize("seed", range(20))
def test_random_sequences_replay(seed, lg):
    rng = random.Random(seed)
    e = VeskEditor(logger=lg)
    expected, end = {}, 0
    for ch in rng.sample(range(1, 9), rng.randint(1, 8)):
        n = rng.randint(1, 30)
        levels = [rng.choice([-5.0, 5.0, round(rng.uniform(-5, 5), 3)]) for _ in range(n)]
        lens = [40 * rng.choice([0, 1, 2, 3, 30000, 40000]) for _ in range(n)]
        e.setDynamicBias(ch, levels, lens)
        t, changes = 0, {}
        for lv, ln in zip(levels, lens):
            changes[t] = biasEncode(lv)  # a later level at the same time replaces
            t += ln
        expected[ch] = changes
        end = max(end, t)
    assert e.compile()
    seen, total = replay(e.getMemroyContent())
    assert total == end // 40
    for ch, changes in expected.items():
        want = [(t // 40, code) for t, code in sorted(changes.items()) if t != end]
        assert seen.get(ch, []) == want


# ------------------------------------------------------------------ first generation: reg
def old_payload(**at):
    b = bytearray(86)
    for off, val in at.items():
        o = int(off[1:])
        b[o:o + len(val)] = val
    return bytes(b)


REG_CASES = [
    ([], ("reg",), {}, old_payload()),
    ([("setBias", 3, 5)], ("reg",), {"delay": 7}, old_payload(o2=b"\x02", o10=b"\x07", o17=b"\xff\xff\x07")),
    ([("setBias", 1, -5)], ("reg",), {}, old_payload(o0=b"\x02", o11=b"\x00\x00\xf8")),
    ([("setMode", 2, 1), ("setOutput", 2, False)], ("reg",), {}, old_payload()),
    ([("setMode", 2, 1), ("setOutput", 2, False), ("setOutput", 2, True)], ("reg",), {}, old_payload(o1=b"\x01")),
    ([("setBias", 2, 1.0)], ("reg_without_compile",), {"reset": 1}, old_payload(o37=b"\x01")),
    ([], ("reg_without_compile",), {"readback_mode": 2, "readback_cycles": 300},
     old_payload(o8=b"\x02", o35=b"\x2c\x01")),
    ([], ("reg",), {"readback_mode": 1, "readback_cycles": -1, "reset": 1},
     old_payload(o8=b"\x01", o35=b"\xff\xff", o37=b"\x01")),
    ([("setDynamicBias", 4, [1, 2], [100, 200]), ("setBias", 4, 0)], ("reg",), {}, old_payload(o3=b"\x02")),
]


@pytest.mark.parametrize("calls,reg,kw,expected", REG_CASES)
def test_first_reg(old, calls, reg, kw, expected):
    for name, *args in calls:
        getattr(old, name)(*args)
    getattr(old, reg[0])(**kw)
    assert old.getRegistryContent() == expected
    assert old.getRegistryContent() == bytes(86)


def test_first_refused_reg_keeps_earlier_fields(old):
    old.reg_without_compile(readback_mode=1, readback_cycles=300, reset=1)
    old.setBias(1, 1.0)
    with pytest.raises(AssertionError) as e:
        old.reg(delay=256)
    assert e.value.args == ("值超出范围(0~255)",)
    p = bytes(old.veskregs.payload)
    assert p[0] == 2 and p[11:14] == (104857).to_bytes(3, "little")
    assert p[8] == 1 and p[35:37] == b"\x2c\x01" and p[37] == 1


def test_first_persistence_and_reset(old):
    old.setDynamicBias(3, [1.0, 0.0], [400, 400])
    assert old.compile()
    first = old.getMemroyContent()
    old.setBias(3, 1)
    assert old.compile() and old.getMemroyContent() == first
    assert old.dynamic_biases[2] == [104857, 0]
    old.setOutput(3, False)
    assert old.compile() and old.getMemroyContent() == first
    old.setDynamicBias(8, [1.0], [40])
    old.reset()
    assert old.compile() is False and old.getMemroyContent() == b""
    assert old.modes == [0] * 8 and old.outputs == [True] * 8 and old.dynamic_time_lens == [None] * 8


def test_first_keeps_a_copy_of_lengths(old):
    lens = [400, 400]
    old.setDynamicBias(1, [1.0, 2.0], lens)
    lens.append(400)
    assert old.dynamic_time_lens[0] == [400, 400] and old.compile()


def test_one_shot_iterables(ed, old):
    for e in (ed, old):
        e.setDynamicBias(1, (v for v in [1.0, 2.0]), iter([40, 40]))
        assert e.compile() and len(words(e.getMemroyContent())) == 8
