"""ADC command packets: golden bytes per packet, failures and what they leave
behind, the readback reply decoder (both directions), Python subclasses."""
import logging
import math
import random
from fractions import Fraction

import numpy as np
import pytest

from src.adc import acq_demodcoef, acq_echo, acq_regmap, acq_settings, acq_verdict
from src.adc.acq_demodcoef import PKT_NUM, MixTable
from src.adc.acq_echo import ADCReadBack
from src.adc.acq_regmap import ADCRegistry
from src.adc.acq_settings import ADCParameter
from src.adc.acq_verdict import FeedBack
from src.infrastructure import transcoding
from src.infrastructure.generator import Generator

TYPE_MSG = "值类型异常，仅支持int或者bytes"
BUILDERS = {"reg": ADCRegistry, "par": ADCParameter, "mix": MixTable, "fb": FeedBack, "echo": ADCReadBack}
LENGTHS = {"reg": 69, "par": 800, "mix": 1026, "fb": 320, "echo": 56}


def H(text, length):
    """Hex text (spaces allowed) padded with zero bytes to `length`."""
    raw = bytes.fromhex(text)
    assert len(raw) <= length
    return raw + bytes(length - len(raw))


def at(length, **fields):
    """`length` zero bytes with hex runs placed at offsets: at(69, _8="00 00 01 2C")."""
    out = bytearray(length)
    for key, text in fields.items():
        off = int(key[1:])
        raw = bytes.fromhex(text)
        out[off:off + len(raw)] = raw
    return bytes(out)


def slots(length, windows):
    """A window parameter packet from (slot, delay cycles, length cycles)."""
    out = bytearray(length)
    for i, d, n in windows:
        out[8 * i:8 * i + 4] = (d % 2**32).to_bytes(4, "big")
        out[8 * i + 4:8 * i + 6] = (n % 2**16).to_bytes(2, "big")
    return bytes(out)


def build(kind):
    return BUILDERS[kind](logger=logging.getLogger("adc-test"))


def mix_fill(number, content):
    def fill(t):
        t.setDoubleBytes(PKT_NUM, number, byteorder="big")
        t.set_payload(content)
    return fill


def test_constants():
    assert (acq_regmap.START, acq_regmap.TEST_MODE, acq_regmap.AVERAGE_MODE, acq_regmap.DEMODULATOR_MODE,
            acq_regmap.RAW_MODE) == (0, 1, 3, 5, 7)
    assert (acq_regmap.AVG_START_DELAY, acq_regmap.AVG_N, acq_regmap.AVG_TOTAL_TRIG, acq_regmap.AVG_WIDTH,
            acq_regmap.DMO_M, acq_regmap.WIN_COUNTS, acq_regmap.READOUT_DELAY) == (1, 3, 4, 6, 8, 12, 13)
    assert (acq_regmap.FEEDBACK, acq_regmap.FEEDBACK_ID, acq_regmap.TEST_FEEDDATA, acq_regmap.TEST_CNT) == (
        28, 29, 30, 32)
    assert (acq_regmap.DMO_RDELAY_BASE, acq_regmap.DMO_RLENGTH_BASE, acq_regmap.DMO_WINDOW_SETTING_LEN) == (
        10, 14, 6)
    assert (acq_regmap.DMO_RDELAY_1, acq_regmap.DMO_RDELAY_2, acq_regmap.DMO_RDELAY_3) == (10, 16, 22)
    assert (acq_regmap.DMO_RLENGTH_1, acq_regmap.DMO_RLENGTH_2, acq_regmap.DMO_RLENGTH_3) == (14, 20, 26)
    assert (acq_regmap.UDP_IP_READBACK, acq_regmap.TRIGGER_CNT, acq_regmap.READBACK_OFFSET) == (34, 48, 51)
    assert [getattr(acq_regmap, n) for n in ("BUILD", "SYNC_FAIL", "FAIL_TIME", "CNT_VALUE_OUT", "MEM_OUT_CNTA",
                                              "MEM_OUT_CNTB", "MEM_OUT_CNTC", "MEM_OUT_CNTD", "LED_SHIN_CNT")] == [
        0, 1, 2, 4, 7, 9, 11, 13, 15]
    assert (acq_settings.DMO_WINDOW_SETTING_LEN, acq_settings.DMO_RDELAY_BASE, acq_settings.DMO_RLENGTH_BASE) == (
        8, 0, 4)
    assert (acq_demodcoef.MIX_TABLE_LEN, acq_demodcoef.PKT_NUM) == (1026, 0)
    assert (acq_verdict.FEEDBACK, acq_verdict.CENTER_I, acq_verdict.CENTER_Q, acq_verdict.COS, acq_verdict.SIN,
            acq_verdict.DIS_VALUE) == (320, 0, 4, 8, 10, 12)
    assert (acq_echo.READBACK_SEND, acq_echo.READBACK_RECV, acq_echo.READBACK_RECV_UDP, acq_echo.READ,
            acq_echo.READBACK, acq_echo.READDATA, acq_echo.RESET) == (56, 70, 72, 1, 0, 1, 0)
    for mod in (acq_regmap, acq_settings, acq_demodcoef, acq_verdict, acq_echo):
        assert mod.Generator is Generator


@pytest.mark.parametrize("kind", sorted(BUILDERS))
def test_fresh_builder(kind):
    b = build(kind)
    assert isinstance(b, Generator)
    assert b.pkt_len == LENGTHS[kind] and b.payload == bytearray(LENGTHS[kind])
    assert b.getPayload() == bytes(LENGTHS[kind])


def test_window_packet_length_option():
    p = ADCParameter(16, logger=None)
    assert p.pkt_len == 16
    p.set_dmo_settings([(4, 4), (8, 8)])
    assert p.getPayload() == slots(16, [(0, 1, 1), (1, 2, 2)])
    assert ADCParameter(pkt_len=24, logger=None).pkt_len == 24


def windows_120():
    return [(4 * (i + 1), 8) for i in range(120)]


# (builder, fill, packet): each fill on a fresh builder, then getPayload().
GOLDEN = [
    ("avg", "reg", lambda r: r.average_mode(10, 100, 250, 8), H("03 00 0A 08 00 64 00 FA", 69)),
    ("raw", "reg", lambda r: r.raw_mode(10, 100, 250, 8), H("07 00 0A 08 00 64 00 FA", 69)),
    # bytes and hex text are the little-endian form: a big-endian field reverses them
    ("avg-bytes", "reg", lambda r: r.average_mode(b"\x0a\x00", "6400", b"\x00\xfa", "08"),
     H("03 00 0A 08 00 64 FA 00", 69)),
    ("avg-negative", "reg", lambda r: r.average_mode(-1, -32768, 65535, 255), H("03 FF FF FF 80 00 FF FF", 69)),
    ("demod", "reg", lambda r: r.demodulation_mode(25, 300, 4, feedback=1, feedback_id=2, readout_delay=3),
     at(69, _0="05 00 19", _8="00 00 01 2C 04 03", _28="01 02")),
    ("demod-test", "reg",
     lambda r: r.demodulation_mode(25, 300, 4, feedback=1, feedback_id=2, test_feedback=7, test_cnt=5,
                                   readout_delay=3),
     at(69, _0="01 00 19", _8="00 00 01 2C 04 03", _28="01 02 00 07 00 05")),
    ("demod-test-off", "reg",
     lambda r: r.demodulation_mode(25, 300, 4, feedback=1, feedback_id=2, test_feedback=7, test_cnt=0,
                                   readout_delay=3),
     at(69, _0="05 00 19", _8="00 00 01 2C 04 03", _28="01 02")),
    # test_feedback is not even looked at while test_cnt is 0
    ("demod-test-off-any", "reg", lambda r: r.demodulation_mode(0, 0, 0, test_feedback=1.5),
     at(69, _0="05")),
    ("demod-M-4bytes", "reg", lambda r: r.demodulation_mode(0, 4294967295, 0), at(69, _0="05", _8="FF FF FF FF")),
    ("old", "reg",
     lambda r: r.demodulation_mode_old(25, 300, [(10, 600), (800, 6), (4, 0), (8, 8)], feedback=1,
                                       feedback_id=258),
     H("05 00 19 00 00 00 00 00 01 2C 00 00 00 03 00 96 00 00 00 C8 00 02 00 00 00 01 00 00 01 02 01 00", 69)),
    ("old-one-window", "reg", lambda r: r.demodulation_mode_old(0, 1, [(8.5, 5)]),
     at(69, _0="05", _8="00 01 00 00 00 03 00 02")),
    ("old-no-window", "reg", lambda r: r.demodulation_mode_old(3, 2, []), at(69, _0="05 00 03", _8="00 02")),
    ("old-negative", "reg", lambda r: r.demodulation_mode_old(0, 0, [(-5, -8)], 0, -1),
     at(69, _0="05", _14="FF FE", _29="FF FF FF")),
    ("old-generator", "reg", lambda r: r.demodulation_mode_old(0, 0, ((t, t) for t in (4, 8, 12, 16))),
     at(69, _0="05", _10="00 00 00 01 00 01 00 00 00 02 00 02 00 00 00 03 00 03")),
    ("slots", "par", lambda p: p.set_dmo_settings([(100, 2000), (2500, 1001)]),
     H("00 00 00 19 01 F4 00 00 00 00 02 71 00 FB 00 00", 800)),
    ("slots-4.0", "par", lambda p: p.set_dmo_settings([(100, 2000), (2500, 1001)], 4.0),
     H("00 00 00 19 01 F4 00 00 00 00 02 71 00 FB 00 00", 800)),
    ("slot-ceil", "par", lambda p: p.set_dmo_settings([(101, 2)], 4), H("00 00 00 1A 00 01 00 00", 800)),
    ("slot-negative", "par", lambda p: p.set_dmo_settings([(-5, 0)], 4), H("FF FF FF FF 00 00 00 00", 800)),
    ("slot-zero-keeps-place", "par", lambda p: p.set_dmo_settings([(0, 0), (8, 0), (12, 4)]),
     slots(800, [(1, 2, 0), (2, 3, 1)])),
    ("slot-reals", "par", lambda p: p.set_dmo_settings([(100.5, 0.1), (Fraction(9, 2), True)], 2.5),
     slots(800, [(0, 41, 1), (1, 2, 1)])),
    ("slot-numpy", "par", lambda p: p.set_dmo_settings(np.array([[100, 2000]]), np.float32(4)),
     slots(800, [(0, 25, 500)])),
    ("slot-huge-int-period", "par", lambda p: p.set_dmo_settings([(2**70, 2**66)], 2**64),
     slots(800, [(0, 64, 4)])),
    ("slots-empty", "par", lambda p: p.set_dmo_settings([]), bytes(800)),
    ("slots-120", "par", lambda p: p.set_dmo_settings(windows_120()),
     slots(800, [(i, i + 1, 2) for i in range(100)])),
    ("slots-max-50", "par", lambda p: p.set_dmo_settings(windows_120(), max_windows=50),
     slots(800, [(i, i + 1, 2) for i in range(50)])),
    ("slots-max-1", "par", lambda p: p.set_dmo_settings([(4, 4), "malformed"], max_windows=1),
     slots(800, [(0, 1, 1)])),
    ("slots-max-0", "par", lambda p: p.set_dmo_settings([(4, 4), (8, 8)], max_windows=0), bytes(800)),
    ("slots-max-real", "par", lambda p: p.set_dmo_settings([(4, 4), (8, 8)], max_windows=1.5),
     slots(800, [(0, 1, 1), (1, 2, 2)])),
    ("feedback-two", "fb", lambda f: f.set_feedback([1, -2], [3, 4], [-1, 6], [7, -32768], [9, 4294967295]),
     at(320, _0="00 00 00 01 00 00 00 03 FF FF 00 07 00 00 00 09",
        _16="FF FF FF FE 00 00 00 04 00 06 80 00 FF FF FF FF")),
    ("feedback-longer-others", "fb", lambda f: f.set_feedback([1], [2, 99], [3, 99], [4, 99], [5, 99]),
     at(320, _0="00 00 00 01 00 00 00 02 00 03 00 04 00 00 00 05")),
    ("feedback-bytes-hex", "fb", lambda f: f.set_feedback([b"\x01\x02\x03\x04"], ["0a0b0c0d"], [b"\x00\x01"],
                                                          ["ffee"], [0]),
     at(320, _0="04 03 02 01 0D 0C 0B 0A 01 00 EE FF 00 00 00 00")),
    ("feedback-20", "fb", lambda f: f.set_feedback(*[[1] * 20] * 5),
     bytes.fromhex("00000001 00000001 0001 0001 00000001" * 20)),
    ("feedback-empty", "fb", lambda f: f.set_feedback([], [], [], [], []), bytes(320)),
    ("mix-10", "mix", mix_fill((7 << 13) | (3 << 5) | 23, bytes(range(1, 11))),
     at(1026, _0="E0 77 01 02 03 04 05 06 07 08 09 0A")),
    ("mix-1024", "mix", mix_fill(1, bytes([0xA5]) * 1024), b"\x00\x01" + bytes([0xA5]) * 1024),
    ("mix-number-after", "mix", lambda t: (t.set_payload(b"\x11\x22"), t.setDoubleBytes(PKT_NUM, 0x0102, "big")),
     at(1026, _0="01 02 11 22")),
    ("mix-kinds", "mix", lambda t: (t.set_payload(bytearray(b"\x01")), t.set_payload(memoryview(b"\x02\x03")),
                                    t.set_payload([4, 5, 6][::-1][:2]), t.set_payload(x for x in [7])),
     at(1026, _2="07 05")),
    ("mix-strided-view", "mix", lambda t: t.set_payload(memoryview(bytes(range(8)))[::2]),
     at(1026, _2="00 02 04 06")),
    ("mix-empty", "mix", lambda t: t.set_payload(b""), bytes(1026)),
    ("mix-numpy-int8", "mix", lambda t: t.set_payload(np.array([-1, 1, -128], dtype=np.int8).tobytes()),
     at(1026, _2="FF 01 80")),
]


@pytest.mark.parametrize("name,kind,fill,packet", GOLDEN, ids=[g[0] for g in GOLDEN])
def test_golden_bytes(name, kind, fill, packet):
    b = build(kind)
    assert fill(b) is None or kind == "mix"
    out = b.getPayload()
    assert type(out) is bytes and out == packet, out.hex(" ")
    assert b.getPayload() == bytes(LENGTHS[kind])  # a second take gives zeros


@pytest.mark.parametrize("op,packet", [
    ("readback", bytes(56)),
    ("readdata", at(56, _1="01")),
    ("reset", at(56, _0="01")),
])
def test_requests(op, packet):
    e = build("echo")
    e.payload[5] = 9  # nothing written by hand survives a request: getPayload zeroes
    first = getattr(e, op)()
    assert type(first) is bytes and len(first) == 56
    if op == "readback":
        assert first == at(56, _5="09")  # readback writes only a zero
    else:
        assert first[:2] == packet[:2]
    assert getattr(e, op)() == packet
    assert e.payload == bytearray(56)


def test_requests_leave_nothing_behind():
    e = build("echo")
    assert e.readdata() == at(56, _1="01")
    assert e.readback() == bytes(56)
    assert e.reset() == at(56, _0="01")
    assert e.readback() == bytes(56)


def test_packet_number_layout():
    t = build("mix")
    for ch, f, p, number in [(7, 3, 23, 0xE077), (0, 0, 0, 0), (1, 31, 31, 0x23FF)]:
        t.setDoubleBytes(PKT_NUM, (ch << 13) | (f << 5) | p, byteorder="big")
        assert t.getPayload()[:2] == number.to_bytes(2, "big")


# (builder, fill, error kind, message or None, packet left behind)
FAILURES = [
    ("n-256", "reg", lambda r: r.average_mode(10, 100, 250, 256), AssertionError, "值超出范围(0~255)",
     H("03 00 0A 00 00 64 00 FA", 69)),
    ("width-65536", "reg", lambda r: r.raw_mode(10, 100, 65536, 1), ValueError, "值超出范围(0~65535)",
     H("07 00 0A 00 00 64", 69)),
    ("trig-65536", "reg", lambda r: r.average_mode(10, 2**70, 1, 1), ValueError, "值超出范围(0~65535)",
     H("03 00 0A", 69)),
    ("start-10.0", "reg", lambda r: r.average_mode(10.0, 100, 250, 8), TypeError, TYPE_MSG, H("03", 69)),
    ("start-bool", "reg", lambda r: r.demodulation_mode(True, 1, 1), TypeError, TYPE_MSG, H("05", 69)),
    ("M-range", "reg", lambda r: r.demodulation_mode(1, 2**32, 1), ValueError, "值超出范围", H("05 00 01", 69)),
    ("wid-none", "reg", lambda r: r.demodulation_mode(1, 2, None), TypeError, TYPE_MSG,
     at(69, _0="05 00 01", _8="00 00 00 02")),
    ("test-feedback-bad", "reg", lambda r: r.demodulation_mode(1, 2, 3, 4, 5, test_feedback=2**16, test_cnt=1),
     ValueError, "值超出范围(0~65535)", at(69, _0="01 00 01", _8="00 00 00 02 03 00", _28="04 05")),
    ("old-M-65536", "reg", lambda r: r.demodulation_mode_old(1, 65536, [(4, 4)]), ValueError,
     "值超出范围(0~65535)", H("05 00 01", 69)),
    ("old-length-range", "reg", lambda r: r.demodulation_mode_old(1, 2, [(4, 4), (8, 4 * 65536)]), ValueError,
     "值超出范围(0~65535)", at(69, _0="05 00 01", _8="00 02 00 00 00 01 00 01 00 00 00 02")),
    ("old-malformed", "reg", lambda r: r.demodulation_mode_old(1, 2, [(4, 4), (1, 2, 3)]), ValueError,
     "too many values to unpack (expected 2)", at(69, _0="05 00 01", _8="00 02 00 00 00 01 00 01")),
    ("old-nan", "reg", lambda r: r.demodulation_mode_old(1, 2, [(4, math.nan)]), ValueError,
     "cannot convert float NaN to integer", at(69, _0="05 00 01", _8="00 02")),
    ("old-inf", "reg", lambda r: r.demodulation_mode_old(1, 2, [(math.inf, 4)]), OverflowError,
     "cannot convert float infinity to integer", at(69, _0="05 00 01", _8="00 02")),
    ("old-text", "reg", lambda r: r.demodulation_mode_old(1, 2, [("4", 4)]), TypeError, None,
     at(69, _0="05 00 01", _8="00 02")),
    ("old-huge", "reg", lambda r: r.demodulation_mode_old(1, 2, [(2**80, 4)]), ValueError, "值超出范围",
     at(69, _0="05 00 01", _8="00 02")),
    ("old-not-iterable", "reg", lambda r: r.demodulation_mode_old(1, 2, 5), TypeError, None,
     at(69, _0="05 00 01", _8="00 02")),
    ("old-feedback-id", "reg", lambda r: r.demodulation_mode_old(0, 0, [], 1, 2**24), ValueError, "值超出范围",
     at(69, _0="05", _28="01")),
    ("old-six-args", "reg", lambda r: r.demodulation_mode_old(0, 0, [], 0, 0, 0), TypeError, None, bytes(69)),
    ("slot-malformed", "par", lambda p: p.set_dmo_settings([(4, 4), (8,)]), ValueError,
     "not enough values to unpack (expected 2, got 1)", slots(800, [(0, 1, 1)])),
    ("period-0", "par", lambda p: p.set_dmo_settings([(4, 4), (8, 8)], 0), ZeroDivisionError, "division by zero",
     bytes(800)),
    ("period-0.0", "par", lambda p: p.set_dmo_settings([(4, 4)], 0.0), ZeroDivisionError,
     "float division by zero", bytes(800)),
    ("slot-nan", "par", lambda p: p.set_dmo_settings([(4, 4), (8, math.nan)]), ValueError,
     "cannot convert float NaN to integer", slots(800, [(0, 1, 1)])),
    ("slot-inf", "par", lambda p: p.set_dmo_settings([(4, 4), (-math.inf, 4)]), OverflowError,
     "cannot convert float infinity to integer", slots(800, [(0, 1, 1)])),
    ("slot-text", "par", lambda p: p.set_dmo_settings([(4, 4), (8, None)]), TypeError,
     "unsupported operand type(s) for /: 'NoneType' and 'int'", slots(800, [(0, 1, 1)])),
    ("slot-length-range", "par", lambda p: p.set_dmo_settings([(4, 4 * 65536 + 1)]), ValueError,
     "值超出范围(0~65535)", slots(800, [(0, 1, 0)])),
    ("slot-delay-range", "par", lambda p: p.set_dmo_settings([(4 * 2**32 + 1, 4)]), ValueError, "值超出范围",
     bytes(800)),
    ("slot-huge", "par", lambda p: p.set_dmo_settings([(2**2000, 4)]), ValueError, "值超出范围", bytes(800)),
    ("slot-1e300", "par", lambda p: p.set_dmo_settings([(1e300, 4)]), ValueError, "值超出范围", bytes(800)),
    ("slot-101", "par", lambda p: p.set_dmo_settings(windows_120(), max_windows=200), AssertionError, "字段超出范围",
     slots(800, [(i, i + 1, 2) for i in range(100)])),
    ("max-none", "par", lambda p: p.set_dmo_settings([(4, 4)], max_windows=None), TypeError, None, bytes(800)),
    ("feedback-21", "fb", lambda f: f.set_feedback(*[[1] * 21] * 5), AssertionError, "字段超出范围",
     bytes.fromhex("00000001 00000001 0001 0001 00000001" * 20)),
    ("feedback-short", "fb", lambda f: f.set_feedback([1, 2], [3, 4], [5], [6, 7], [8, 9]), IndexError, None,
     at(320, _0="00 00 00 01 00 00 00 03 00 05 00 06 00 00 00 08", _16="00 00 00 02 00 00 00 04")),
    ("feedback-real", "fb", lambda f: f.set_feedback([1.0], [0], [0], [0], [0]), TypeError, TYPE_MSG, bytes(320)),
    ("feedback-cos-range", "fb", lambda f: f.set_feedback([1], [2], [65536], [0], [0]), ValueError,
     "值超出范围(0~65535)", at(320, _0="00 00 00 01 00 00 00 02")),
    ("feedback-packing", "fb", lambda f: f.set_feedback([-2**31 - 1], [0], [0], [0], [0]),
     transcoding.PackingError, None, bytes(320)),
    ("feedback-no-len", "fb", lambda f: f.set_feedback(5, [], [], [], []), TypeError, None, bytes(320)),
    ("mix-1025", "mix", lambda t: (t.set_payload(b"\x01" * 4), t.set_payload(bytes(1025))), ValueError,
     "mix table content of 1025 bytes exceeds the 1024-byte limit", at(1026, _2="01 01 01 01")),
    ("mix-int", "mix", lambda t: (t.set_payload(b"\x01"), t.set_payload(5)), TypeError,
     "can assign only bytes, buffers, or iterables of ints in range(0, 256)", at(1026, _2="01")),
    ("mix-text", "mix", lambda t: (t.set_payload(b"\x01"), t.set_payload("ab")), TypeError, None, at(1026, _2="01")),
    ("mix-256", "mix", lambda t: (t.set_payload(b"\x01"), t.set_payload([1, 256])), ValueError,
     "byte must be in range(0, 256)", at(1026, _2="01")),
    ("mix-float", "mix", lambda t: (t.set_payload(b"\x01"), t.set_payload([1.0])), TypeError, None, at(1026, _2="01")),
    ("mix-none", "mix", lambda t: t.set_payload(None), TypeError, None, bytes(1026)),
]


@pytest.mark.parametrize("name,kind,fill,exc,msg,left", FAILURES, ids=[f[0] for f in FAILURES])
def test_failure_leaves_written_fields(name, kind, fill, exc, msg, left):
    b = build(kind)
    with pytest.raises(exc) as info:
        fill(b)
    if msg is not None:
        assert info.value.args == (msg,)
    assert bytes(b.payload) == left, bytes(b.payload).hex(" ")
    assert b.getPayload() == left
    assert b.getPayload() == bytes(LENGTHS[kind])


def test_fills_do_not_clear():
    r = build("reg")
    r.average_mode(1, 2, 3, 4)
    r.demodulation_mode(0, 0, 0, test_feedback=7, test_cnt=5)
    r.demodulation_mode(9, 0, 0)  # no test count: bytes 3..7 and 30..33 of earlier fills stay
    assert r.getPayload() == at(69, _0="05 00 09 04 00 02 00 03", _30="00 07 00 05")
    p = build("par")
    p.set_dmo_settings([(4, 4), (8, 8)])
    p.set_dmo_settings([(12, 12)])
    assert p.getPayload() == slots(800, [(0, 3, 3), (1, 2, 2)])


def test_clear_after_failed_fill():
    r = build("reg")
    with pytest.raises(AssertionError):
        r.average_mode(10, 100, 250, 256)
    r.clear()
    r.demodulation_mode(1, 1, 1)
    assert r.getPayload() == at(69, _0="05 00 01", _8="00 00 00 01 01")


# ------------------------------------------------------------- readback


def reference_readback(reply):
    """The decoding step by step, as the board's reply table lays it out."""
    le = lambda a, w: int.from_bytes(reply[a:a + w], "little")
    out = {"UDP_IP": [int(b) for b in reply[34:38]][::-1], "TRIGGER_CNT": le(48, 2), "BUILD": reply[51],
           "SYNC_FAIL": reply[52]}
    for key, off, w in [("FAIL_TIME", 53, 2), ("CNT_VALUE_OUT", 55, 2), ("MEM_OUT_CNTA", 58, 2),
                        ("MEM_OUT_CNTB", 60, 2), ("MEM_OUT_CNTC", 62, 2), ("MEM_OUT_CNTD", 64, 2),
                        ("LED_SHIN_CNT", 66, 4)]:
        out[key] = le(off, w)
    return out


KEYS = ["UDP_IP", "TRIGGER_CNT", "BUILD", "SYNC_FAIL", "FAIL_TIME", "CNT_VALUE_OUT", "MEM_OUT_CNTA",
        "MEM_OUT_CNTB", "MEM_OUT_CNTC", "MEM_OUT_CNTD", "LED_SHIN_CNT"]

FIELDS = {"UDP_IP": [192, 0, 2, 10], "TRIGGER_CNT": 4660, "BUILD": 0x21, "SYNC_FAIL": 1, "FAIL_TIME": 0xBEEF,
          "CNT_VALUE_OUT": 0x0102, "MEM_OUT_CNTA": 0x0A0B, "MEM_OUT_CNTB": 0x0C0D, "MEM_OUT_CNTC": 0x0E0F,
          "MEM_OUT_CNTD": 0xFFFF, "LED_SHIN_CNT": 2147483649}


def reply_of(fields, length=70):
    """The reply bytes a board sends for these field values (the other direction)."""
    out = bytearray(random.Random(7).randbytes(length))  # undecoded bytes hold anything
    out[34:38] = bytes(fields["UDP_IP"][::-1])
    out[48:50] = fields["TRIGGER_CNT"].to_bytes(2, "little")
    out[51] = fields["BUILD"]
    out[52] = fields["SYNC_FAIL"]
    for key, off, w in [("FAIL_TIME", 53, 2), ("CNT_VALUE_OUT", 55, 2), ("MEM_OUT_CNTA", 58, 2),
                        ("MEM_OUT_CNTB", 60, 2), ("MEM_OUT_CNTC", 62, 2), ("MEM_OUT_CNTD", 64, 2),
                        ("LED_SHIN_CNT", 66, 4)]:
        out[off:off + w] = fields[key].to_bytes(w, "little")
    return bytes(out)


def test_readback_golden_both_ways():
    reply = reply_of(FIELDS)
    assert reply[34:38] == bytes([0x0A, 0x02, 0x00, 0xC0]) and reply[48:50] == b"\x34\x12"
    assert reply[66:70] == bytes([0x01, 0x00, 0x00, 0x80])
    r = build("reg")
    got = r.parseReadBack(reply)
    assert type(got) is dict and got == FIELDS and list(got) == KEYS
    assert got is not r.parseReadBack(reply)  # a new mapping every time
    assert r.payload == bytearray(69)  # the builder is untouched
    long_reply = reply + b"\xff\xee"
    assert r.parseReadBack(long_reply) == r.parseReadBack(long_reply[:70]) == FIELDS
    for kind in (bytearray, memoryview):
        assert r.parseReadBack(kind(long_reply)) == FIELDS
    assert r.parseReadBack(list(reply)) == FIELDS


@pytest.mark.parametrize("length", [53, 54, 57, 59, 60, 65, 67, 69])
def test_readback_short_replies(length):
    reply = reply_of(FIELDS)[:length]
    got = build("reg").parseReadBack(reply)
    assert got == reference_readback(reply) and list(got) == KEYS
    if length == 60:
        assert got["MEM_OUT_CNTA"] == reply[58] + 256 * reply[59]
        assert [got[k] for k in KEYS[7:]] == [0, 0, 0, 0]


@pytest.mark.parametrize("reply,exc", [(bytes(52), IndexError), (b"", IndexError), (None, TypeError),
                                        (5, TypeError), ("x" * 70, TypeError)])
def test_readback_refused(reply, exc):
    with pytest.raises(exc):
        build("reg").parseReadBack(reply)


def test_readback_random_replies():
    """Random replies of 0..100 bytes: the mapping or IndexError, never anything else
    (also run under the AddressSanitizer build: tools/asan.sh)."""
    rng = random.Random(2024)
    r = build("reg")
    for _ in range(3000):
        reply = rng.randbytes(rng.randrange(101))
        if len(reply) < 53:
            with pytest.raises(IndexError):
                r.parseReadBack(reply)
        else:
            assert r.parseReadBack(reply) == reference_readback(reply)


@pytest.mark.parametrize("reply,build_value", [(b"\x07" + bytes(69), 7), (b"", 0), (b"\xff", 255),
                                               (bytearray(b"\x02"), 2)])
def test_parse_build(reply, build_value):
    assert build("echo").parse_readback(reply) == {"build": build_value}


def test_parse_build_refuses_none():
    with pytest.raises(TypeError):
        build("echo").parse_readback(None)


# ------------------------------------------------------------- classes


def test_builder_logger_factory():
    ADCRegistry()  # the factory's logger, created or found
    shared = logging.getLogger("Registry_Generator")
    assert ADCReadBack().logger is shared and shared.handlers
    marker = object()
    assert MixTable(logger=marker).logger is marker


@pytest.mark.parametrize("kind", sorted(BUILDERS))
def test_python_subclass(kind):
    base = BUILDERS[kind]

    class Sub(base):
        def __init__(self, **options):
            super().__init__(**options)
            self.taken = 0

        def getPayload(self):
            self.taken += 1
            return super().getPayload()

    s = Sub(logger=None)
    assert isinstance(s, base) and s.pkt_len == LENGTHS[kind]
    s.setField(0, 1)
    assert s.getPayload()[:1] == b"\x01" and s.taken == 1
    if kind == "echo":
        assert s.reset() == at(56, _0="01") and s.taken == 2  # requests take through the subclass
    if kind == "reg":
        s.average_mode(10, 100, 250, 8)
        assert s.getPayload() == H("03 00 0A 08 00 64 00 FA", 69)
