"""DC bias packets (registry, reset, first-generation registry) and the operation table."""
import logging
import math

import numpy as np
import pytest
from prettytable import PrettyTable

from src.infrastructure import transcoding
from src.vesk import actionlist, veskregs, veskregs_first, veskrestart
from src.vesk.actionlist import OperationTable
from src.vesk.veskregs import VeskRegistry
from src.vesk.veskregs_first import VeskRegistry_OLD
from src.vesk.veskrestart import VeskReset

QUIET = {"logger": logging.getLogger("test.vesk.packets")}


def z(n):
    return bytes(n)


def with_bytes(n, **at):
    """n zero bytes with the given {offset: bytes} patched in."""
    b = bytearray(n)
    for off, val in at.items():
        o = int(off[1:])
        b[o:o + len(val)] = val
    return bytes(b)


# ------------------------------------------------------------------ constants
def test_constants():
    assert (veskregs.CHANNELBASE, veskregs.MODEBASE, veskregs.BIAS, veskregs.TRIGGER_TIMES) == (0, 1, 2, 5)
    assert (veskrestart.RESET, veskrestart.NUMOFCYCLES, veskrestart.READBACK) == (0, 1, 3)
    f = veskregs_first
    assert (f.MODEBASE, f.READBACK, f.ADRMEM, f.DELAY, f.BIASBASE, f.CYCLES, f.RESET) == (0, 8, 9, 10, 11, 35, 37)
    assert (actionlist.NOP, actionlist.OUTPUT, actionlist.DELAY, actionlist.FINAL) == (0, 12, 13, 15)
    assert OperationTable.opt_key_dict == {0: "NOP", 12: "OUTPUT", 13: "DELAY", 15: "FINAL"}


# ------------------------------------------------------------------ packets
PACKETS = [
    (VeskRegistry, [], z(17)),
    (VeskReset, [], z(7)),
    (VeskRegistry_OLD, [], z(86)),
    (VeskRegistry, [("setChannel", 3), ("setMode", 2), ("setBias", 524287), ("setTriggerTimes", 0)],
     bytes.fromhex("03 02 FF FF 07 00 00 00") + z(9)),
    (VeskRegistry, [("setBias", -524288)], with_bytes(17, o2=b"\x00\x00\xf8")),
    (VeskRegistry, [("setBias", -1)], with_bytes(17, o2=b"\xff\xff\xff")),
    (VeskRegistry, [("setTriggerTimes", 16777215)], with_bytes(17, o5=b"\xff\xff\xff")),
    (VeskRegistry, [("setMode", 1), ("setMode", 2)], with_bytes(17, o1=b"\x02")),
    (VeskReset, [("setReset",)], bytes.fromhex("01 00 00 00 00 00 00")),
    (VeskReset, [("setReadback", 1), ("setNumofcycles", 0)], bytes.fromhex("00 00 00 01 00 00 00")),
    (VeskReset, [("setNumofcycles", 300)], with_bytes(7, o1=b"\x2c\x01")),
    (VeskReset, [("setNumofcycles", -1)], with_bytes(7, o1=b"\xff\xff")),
    (VeskReset, [("setReset",), ("setReadback", 1), ("setNumofcycles", 300)], bytes.fromhex("01 2C 01 01 00 00 00")),
    (VeskRegistry_OLD, [("setMode", 0, 2), ("setMode", 7, 1)], with_bytes(86, o0=b"\x02", o7=b"\x01")),
    (VeskRegistry_OLD, [("setBias", 0, 524287), ("setBias", 7, -524288)],
     with_bytes(86, o11=b"\xff\xff\x07", o32=b"\x00\x00\xf8")),
    (VeskRegistry_OLD, [("setDoubleBytes", 35, 300)], with_bytes(86, o35=b"\x2c\x01")),
    (VeskRegistry_OLD, [("setMode", np.int64(3), 1)], with_bytes(86, o3=b"\x01")),
]


@pytest.mark.parametrize("cls,calls,expected", PACKETS)
def test_packet_bytes(cls, calls, expected):
    p = cls(**QUIET)
    for name, *args in calls:
        getattr(p, name)(*args)
    assert p.getPayload() == expected
    assert p.getPayload() == z(len(expected))  # taking clears


@pytest.mark.parametrize("method,offset", [("Readback", 8), ("reset", 37)])
def test_first_generation_takes(method, offset):
    p = VeskRegistry_OLD(**QUIET)
    assert getattr(p, method)() == with_bytes(86, **{f"o{offset}": b"\x01"})
    assert p.getPayload() == z(86)
    p.setMode(2, 2)
    assert getattr(p, method)() == with_bytes(86, o2=b"\x02", **{f"o{offset}": b"\x01"})
    assert getattr(p, method)() == with_bytes(86, **{f"o{offset}": b"\x01"})  # two in a row


ERRORS = [
    (VeskRegistry, ("setMode", 256), AssertionError, "值超出范围(0~255)"),
    (VeskRegistry, ("setChannel", -1), AssertionError, "值超出范围(0~255)"),
    (VeskRegistry, ("setBias", 1.5), TypeError, "值类型异常，仅支持int或者bytes"),
    (VeskRegistry, ("setBias", True), TypeError, "值类型异常，仅支持int或者bytes"),
    (VeskRegistry, ("setTriggerTimes", 16777216), ValueError, "值超出范围"),
    (VeskRegistry, ("setBias", -16777216), ValueError, "值超出范围"),
    (VeskRegistry, ("setBias", 2**70), ValueError, "值超出范围"),
    (VeskReset, ("setNumofcycles", 65536), ValueError, "值超出范围(0~65535)"),
    (VeskReset, ("setNumofcycles", -32769), ValueError, "值超出范围(0~65535)"),
    (VeskReset, ("setReadback", 256), AssertionError, "值超出范围(0~255)"),
    (VeskRegistry_OLD, ("setField", veskregs_first.DELAY, 256), AssertionError, "值超出范围(0~255)"),
    (VeskRegistry_OLD, ("setMode", 8, 1), AssertionError, "字段超出范围"),
    (VeskRegistry_OLD, ("setMode", -1, 1), AssertionError, "字段超出范围"),
    (VeskRegistry_OLD, ("setBias", 8, 0), AssertionError, "字段超出范围"),
    (VeskRegistry_OLD, ("setBias", 2**80, 0), AssertionError, "字段超出范围"),
    (VeskRegistry_OLD, ("setMode", 1.0, 1), TypeError, "channel index must be an integer, not float"),
    (VeskRegistry_OLD, ("setBias", 1.5, 0), TypeError, "channel index must be an integer, not float"),
    (VeskRegistry_OLD, ("setBias", 1, 0.5), TypeError, "值类型异常，仅支持int或者bytes"),
]


@pytest.mark.parametrize("cls,call,kind,text", ERRORS)
def test_refused_calls_change_nothing(cls, call, kind, text):
    p = cls(**QUIET)
    p.setField(0, 7)  # an earlier field stays
    before = bytes(p.payload)
    name, *args = call
    with pytest.raises(kind) as e:
        getattr(p, name)(*args)
    assert e.value.args == (text,)
    assert bytes(p.payload) == before


# ------------------------------------------------------------------ logger rule
@pytest.fixture
def fresh_generator_logger():
    manager = logging.Logger.manager
    saved = manager.loggerDict.pop("Registry_Generator", None)
    yield
    manager.loggerDict.pop("Registry_Generator", None)
    if saved is not None:
        manager.loggerDict["Registry_Generator"] = saved


@pytest.mark.parametrize("cls", [VeskRegistry, VeskReset, VeskRegistry_OLD])
def test_logger_roads(cls, fresh_generator_logger, caplog):
    with caplog.at_level(logging.WARNING):
        first = cls()  # created: no warning
        assert not [r for r in caplog.records if "already exists" in r.getMessage()]
        second = cls()  # exists with its handler: warning, same logger
    assert "Logger for registry already exists" in [r.getMessage() for r in caplog.records]
    assert first.logger is second.logger
    logging.Logger.manager.loggerDict.pop("Registry_Generator")
    logging.getLogger("Registry_Generator")  # exists, no handlers
    with pytest.raises(ValueError) as e:
        cls()
    assert e.value.args == ("Problem creating logger for registry",)


def test_given_logger_is_used():
    lg = logging.getLogger("test.vesk.given")
    assert VeskRegistry(logger=lg).logger is lg


# ------------------------------------------------------------------ operation table
WORDS = [
    ((3, -524288), "000038", "0x 380000"),
    ((3, 524287), "ffff37", "0x 37ffff"),
    ((1, -1), "ffff1f", "0x 1fffff"),
    ((12, 0x85), "8500c0", "0x c00085"),
    ((13, 1048575), "ffffdf", "0x dfffff"),
    ((15, 0), "0000f0", "0x f00000"),
    ((0, 0), "000000", "0x 000000"),
    ((3, 2**70 + 5), "050030", "0x 300005"),
    ((16, 1), "010000", "0x 000001"),
    ((2047, 0), "0000f0", "0x f00000"),
    ((np.int64(3), np.int32(-1)), "ffff3f", "0x 3fffff"),
    ((True, 2), "020010", "0x 100002"),
]


@pytest.mark.parametrize("args,hexbytes,code", WORDS)
def test_word_encoding(args, hexbytes, code):
    t = OperationTable()
    t.insertOpt(*args)
    assert t.getOptTableBytes() == bytes.fromhex(hexbytes)
    assert t.opt_table == [args]
    rec = t.getOptTableDict()
    assert rec[0]["opt_code"] == code and rec[0]["opt_value"] == args[1]


def test_named_inserts():
    t = OperationTable()
    t.insertFinal()
    assert t.getOptTableBytes() == bytes.fromhex("0000f0")
    t.reset()
    t.insertEnable(5)
    t.insertBias(3, 524287)
    assert t.getOptTableBytes() == bytes.fromhex("0500c0 ffff37")
    assert t.opt_table == [(12, 5), (3, 524287)]


@pytest.mark.parametrize("args,kind", [
    ((2048, 0), transcoding.PackingError), ((-2049, 0), transcoding.PackingError),
    ((2**64, 0), transcoding.PackingError), ((1.0, 0), TypeError), ((1, 0.5), TypeError), (("1", 0), TypeError),
])
def test_word_errors(args, kind):
    t = OperationTable()
    t.insertOpt(0, 0)
    with pytest.raises(kind):
        t.insertOpt(*args)
    assert len(t.opt_table) == 1 and len(t.getOptTableBytes()) == 3
    if kind is TypeError:
        with pytest.raises(TypeError, match="unsupported operand"):
            t.insertOpt(*args)


DELAYS = [
    (20, [0]), (60, [2]), (100, [2]), (140, [4]), (0, [0]),
    (41943000, [0xFFFFF, 0]), (41943040, [0xFFFFF, 1]), (1e9, [0xFFFFF] * 23 + [882775]),
    (12.5, [0]), (np.float64(80.0), [2]),
]


@pytest.mark.parametrize("delay,words", DELAYS)
def test_delay_split(delay, words):
    t = OperationTable()
    t.insertDelay(delay)
    assert t.opt_table == [(13, w) for w in words]
    assert sum(v for _, v in t.opt_table) == round(delay / 40)
    assert t.getOptTableBytes() == b"".join(((13 << 20) | w).to_bytes(3, "little") for w in words)


@pytest.mark.parametrize("delay,kind,text", [
    (-20, ValueError, "wait must not be negative: -20 ns"),
    (-0.5, ValueError, "wait must not be negative: -0.5 ns"),
    (math.nan, ValueError, "cannot convert float NaN to integer"),
    (math.inf, OverflowError, "cannot convert float infinity to integer"),
    (-math.inf, OverflowError, "cannot convert float infinity to integer"),
])
def test_delay_refused(delay, kind, text):
    t = OperationTable()
    with pytest.raises(kind) as e:
        t.insertDelay(delay)
    assert e.value.args == (text,)
    assert t.opt_table == [] and t.getOptTableBytes() == b""


@pytest.mark.parametrize("freq,clock", [(25e6, 40), (30e6, 33), (1e9, 1), (125e6, 8), (25_000_000, 40)])
def test_clock(freq, clock):
    assert OperationTable(freq).clock == clock
    assert OperationTable(clock_frequency=freq).clock == clock


@pytest.mark.parametrize("freq,kind", [(0, ZeroDivisionError), (0.0, ZeroDivisionError), (-1, ValueError),
                                       (2e9, ValueError), (math.nan, ValueError), (math.inf, ValueError)])
def test_clock_refused(freq, kind):
    with pytest.raises(kind):
        OperationTable(freq)


def test_default_clock_and_reset_keeps_it():
    t = OperationTable(30e6)
    assert OperationTable().clock == 40
    t.insertOpt(1, 1)
    t.reset()
    assert t.getOptTableBytes() == b"" and t.opt_table == [] and t.clock == 33
    t.insertDelay(66)
    assert t.opt_table == [(13, 2)]


@pytest.mark.parametrize("key,name", [(0, "NOP"), (12, "OUTPUT"), (13, "DELAY"), (15, "FINAL"),
                                      (3, "通道3"), (9, "通道9"), (12.0, "OUTPUT"), (3.5, "通道3.5")])
def test_decode(key, name):
    assert OperationTable().decode(key) == name


def test_records_and_print(capsys):
    t = OperationTable()
    assert t.getOptTableDict() == []
    t.printOptTable()
    empty = capsys.readouterr().out
    header = PrettyTable(["Opt entry", "Opt name", "Opt value", "Opt code(bit endian)"])
    assert empty == str(header) + "\n"  # the header only

    t.insertOpt(0, 0)
    t.insertOpt(3, -524288)
    t.insertEnable(4)
    recs = t.getOptTableDict()
    assert [list(r) for r in recs] == [["index", "opt_key", "opt_value", "opt_code"]] * 3
    assert recs[1] == {"index": 1, "opt_key": "通道3", "opt_value": -524288, "opt_code": "0x 380000"}
    t.printOptTable()
    out = capsys.readouterr().out
    assert "通道3" in out and "-524288" in out and "0x c00004" in out and "OUTPUT" in out
