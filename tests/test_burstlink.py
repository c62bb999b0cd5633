"""BurstLink, the four-channel AWG driver, against the four-channel fake AWG board."""
import logging
import os
import subprocess
import sys
import uuid

import numpy as np
import pytest

from src import burstlink as bl
from src.awg.awgboard import awgboard
from src.burstlink import BurstLink, channel_check, channel_check_wrapper
from src.flowdeck.flowdeck import Flowdeck
from src.infrastructure import KestLogHandlers
from src.sram.sram import Sram
from src.wave.samplecurve import Samplecurve
from tests.helpers.burstlink import settled
from tests.fakes.awg_board import AllBut

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
FACTOR = 2.355072463768116e-05
RANGE = "[{}]: 通道值参数值[{}]超出范围[1,{}]，跳过过本次设置"
KIND = "[{}]: 通道参数类型[{}]异常，跳过本次设置"
SUCCESS = "设备初始化成功，可以连接至设备"
REFUSED = "无法连接至设备, 驱动程序关闭"


def lines(caplog, name, level=None):
    return [r.getMessage() for r in caplog.records if r.name == name and (level is None or r.levelno == level)]


def kinds(fake, link):
    return [r.kind for r in settled(fake, link)]


def entries(fake, link, channel):
    """(from, to, text) of the channel's jump table entries up to END."""
    settled(fake, link)
    memory = fake.entries(channel)
    out = []
    for k in range(len(memory) // 9):
        e = memory[9 * k:9 * k + 9]
        text = Flowdeck.decode(e[6:9])
        out.append((int.from_bytes(e[0:3], "little"), int.from_bytes(e[3:6], "little"), text))
        if text.startswith("END"):
            return out
    return out


def idles(rows):
    return [int(t.split(":")[1]) for _, _, t in rows if t.startswith("IDLE")]


# ------------------------------------------------------------ channel check

@pytest.mark.parametrize("ch, valid, message", [
    (0, False, RANGE.format("f", 0, 4)),
    (5, False, RANGE.format("f", 5, 4)),
    (1, True, None),
    (4, True, None),
    (2.0, False, KIND.format("f", "<class 'float'>")),
    ([1, 5], False, RANGE.format("f", "[1, 5]", 4)),
    ([1, 4], True, None),
    ([], True, None),
    ([1.5], True, None),
    ((1, 2), False, KIND.format("f", "<class 'tuple'>")),
    ("1", False, KIND.format("f", "<class 'str'>")),
    (True, False, KIND.format("f", "<class 'bool'>")),
    (np.int32(1), True, None),
    (np.uint32(4), True, None),
    (np.int64(1), False, KIND.format("f", "<class 'numpy.int64'>")),
    (np.array([1, 3]), True, None),
    (np.array([1, 5]), False, RANGE.format("f", "[1 5]", 4)),
])
def test_channel_check(ch, valid, message):
    ok, text = channel_check("f", 4, ch)
    assert ok is valid
    if message is not None:
        assert text == message


class Holder:
    TOTAL_CHANNEL = 4

    def __init__(self):
        self.logger = logging.getLogger("holder-" + uuid.uuid4().hex)
        self.calls = []

    @channel_check_wrapper(2)
    def put(self, value, channel):
        """Put a value."""
        self.calls.append((value, channel))
        return "result"


def test_channel_check_wrapper(caplog):
    h = Holder()
    assert Holder.put.__name__ == "put" and Holder.put.__doc__ == "Put a value."
    assert h.put(7, 2) is None and h.calls == [(7, 2)]
    with caplog.at_level(logging.INFO, logger=h.logger.name):
        assert h.put(7, 9) is None
    assert h.calls == [(7, 2)]
    assert lines(caplog, h.logger.name) == [RANGE.format("put", 9, 4)]
    with pytest.raises(TypeError, match="by position"):
        h.put(7, channel=2)
    assert h.calls == [(7, 2)]


@pytest.mark.parametrize("call", [lambda l: l.write_offset(1, channel=2), lambda l: l.start(channels=[1])])
def test_channel_by_keyword_refused(call):
    with pytest.raises(TypeError, match="by position"):
        call(BurstLink())


# ------------------------------------------------------------ construction

def test_construction():
    a, b = BurstLink(), BurstLink(1, log_level="DEBUG", netif="lo")
    assert (BurstLink.TOTAL_CHANNEL, BurstLink.MAX_AMP, BurstLink.SRATE) == (4, 690, 2e9)
    assert a.amp_trans_factor == FACTOR and b.amp_trans_factor == 1.0 and type(b.amp_trans_factor) is float
    assert a.waves == a.srmaers == a.delays == [None] * 4
    assert a.run_counts == [1] * 4 and a.run_modes == [2] * 4
    assert a.kwargs == {} and b.kwargs == {"log_level": "DEBUG", "netif": "lo"}
    assert a.log_level == "INFO" and b.log_level == "DEBUG"
    assert a.logger is b.logger is logging.getLogger("temp")
    assert not hasattr(a, "handle") and not hasattr(a, "host")


@pytest.mark.parametrize("factor, kind", [("1", TypeError), (None, TypeError), (float("nan"), ValueError)])
def test_construction_refused(factor, kind):
    with pytest.raises(kind):
        BurstLink(factor)


def test_lists_are_real_lists():
    link = BurstLink()
    link.run_modes[0] = 5
    assert link.run_modes == [5, 2, 2, 2]
    before = link.run_modes
    link.setRunMode(4)
    assert link.run_modes == [4] * 4 and link.run_modes is not before


# ----------------------------------------------------------------- connect

@pytest.mark.parametrize("silent, requests", [(None, 1), (AllBut(3), 3)])
def test_connect_answered(fake_awg4, caplog, silent, requests):
    if silent is not None:
        fake_awg4.fault("readback", silent=silent)
    link = BurstLink()
    assert link.connect(fake_awg4.host) is None  # the host's logger is INFO
    assert len(fake_awg4.requests("readback")) == requests
    assert lines(caplog, fake_awg4.host).count(SUCCESS) == 1
    assert link.host == fake_awg4.host and link.logger is logging.getLogger(fake_awg4.host)
    assert link.kwargs["logger"] is link.logger and link.handle.logger is link.logger
    link.handle.close()


class Recording(awgboard):
    """An awgboard that records its closes and fails on cue."""
    closes = []
    fail = {}

    def close(self):
        Recording.closes.append(self)
        super().close()

    def open(self):
        if "open" in Recording.fail:
            raise Recording.fail["open"]
        return super().open()

    def readback(self, *a, **k):
        if "readback" in Recording.fail:
            raise Recording.fail["readback"]
        return super().readback(*a, **k)

    def reset(self, channel=0):
        if channel == Recording.fail.get("reset"):
            raise OSError("reset failed")
        return super().reset(channel)


@pytest.fixture
def recording(monkeypatch):
    Recording.closes, Recording.fail = [], {}
    monkeypatch.setattr(bl, "awgboard", Recording)
    return Recording


def test_connect_unanswered(fake_awg4, recording):
    fake_awg4.fault("readback", silent=True)
    link = BurstLink()
    with pytest.raises(ConnectionError) as e:
        link.connect(fake_awg4.host)
    assert e.value.args == (REFUSED,)
    assert len(fake_awg4.requests("readback")) == 3
    assert recording.closes == [link.handle]
    with pytest.raises(ConnectionError, match=r"start: .*call connect\(host\) first"):
        link.start([1])


def test_connect_without_tries(fake_awg4, recording):
    link = BurstLink()
    with pytest.raises(ConnectionError):
        link.connect(fake_awg4.host, retry=0)
    assert recording.closes == [link.handle]
    assert fake_awg4.requests("readback") == []


def test_connect_without_readback(fake_awg4, caplog):
    link = BurstLink()
    link.connect(fake_awg4.host, False)
    assert lines(caplog, fake_awg4.host) == []
    assert kinds(fake_awg4, link) == []
    link.handle.close()


@pytest.mark.parametrize("where", ["open", "readback"])
def test_connect_error_closes_the_new_board(fake_awg4, recording, where):
    recording.fail[where] = OSError("no link")
    link = BurstLink()
    with pytest.raises(OSError, match="no link"):
        link.connect(fake_awg4.host)
    assert recording.closes == [link.handle]


def test_reconnect_closes_the_old_board(fake_awg4, recording):
    link = BurstLink()
    link.connect(fake_awg4.host)
    first = link.handle
    link.connect(fake_awg4.host)
    assert recording.closes == [first] and link.handle is not first
    link.start([1])
    assert fake_awg4.wait("reg")[-1].fields["channel"] == 0
    link.handle.close()


def test_logger_that_exists(fake_awg4, caplog):
    KestLogHandlers.getLogger(name=fake_awg4.host)
    link = BurstLink()
    with caplog.at_level(logging.WARNING, logger=fake_awg4.host):
        link.connect(fake_awg4.host, try_readback=False)
    assert lines(caplog, fake_awg4.host) == ["Logger for %s already exists" % fake_awg4.host]
    link.handle.close()


def test_logger_without_handlers_refused(fake_awg4, recording):
    logging.getLogger(fake_awg4.host)  # exists, no handler
    link = BurstLink()
    with pytest.raises(ValueError) as e:
        link.connect(fake_awg4.host)
    assert e.value.args == ("Problem creating logger for %s" % fake_awg4.host,)
    assert link.logger is logging.getLogger(fake_awg4.host) and not hasattr(link, "handle")
    assert fake_awg4.requests() == []


def test_connect_host_must_be_text():
    with pytest.raises(TypeError):
        BurstLink().connect(b"awg")


# --------------------------------------------------------- not connected

@pytest.mark.parametrize("call, name", [
    (lambda l: l.write_offset(0, 1), "write_offset"),
    (lambda l: l.write_wave([np.zeros(8)], 1), "write_wave"),
    (lambda l: l.start([1]), "start"),
    (lambda l: l.stop([1]), "stop"),
    (lambda l: l.disconnect(), "disconnect"),
])
def test_not_connected(call, name):
    with pytest.raises(ConnectionError) as e:
        call(BurstLink())
    assert e.value.args == (name + ": the driver is not connected to a board; call connect(host) first",)


def test_after_disconnect(fake_awg4, drv):
    drv.write_wave([np.zeros(8)], 1)
    drv.disconnect()
    drv.disconnect()  # a second one does nothing
    assert [(r.fields["mode"], r.fields["channel"]) for r in fake_awg4.wait("reg", 4)] == [(0, c) for c in range(4)]
    with pytest.raises(ConnectionError, match="setTriggerDelays"):
        drv.setTriggerDelays([100], 1)  # would send the list
    assert drv.delays[0] is None
    drv.setTriggerDelays([100], 2)  # nothing to send: stored
    assert list(drv.delays[1]) == [100]


# ------------------------------------------------------------ initDAC / offset

def test_initdac_order(fake_awg4, drv):
    drv.run_modes[1] = 5
    drv.setCount(9)
    drv.initDAC()
    got = [(r.kind, r.fields["channel"]) + ((r.fields["signed"],) if r.kind == "parameter" else ())
           for r in settled(fake_awg4, drv)]
    assert got == [x for c in range(4) for x in (("reset", c), ("parameter", c, 0))]
    assert drv.run_modes == [2] * 4 and drv.run_counts == [1] * 4


def test_initdac_before_connect(caplog):
    link = BurstLink()
    link.run_modes[0] = 4
    with caplog.at_level(logging.ERROR, logger="temp"):
        assert link.initDAC() is None
    assert link.run_modes == [2] * 4
    assert lines(caplog, "temp", logging.ERROR) == [
        "[initDAC]: channel 1 not initialised, ConnectionError: initDAC: the driver is not connected to a board; "
        "call connect(host) first"]


def test_initdac_swallows_a_board_error(fake_awg4, recording, caplog):
    recording.fail["reset"] = 2
    link = BurstLink()
    link.connect(fake_awg4.host, try_readback=False)
    link.initDAC()
    assert [(r.kind, r.fields["channel"]) for r in settled(fake_awg4, link)] == [
        ("reset", 0), ("parameter", 0), ("reset", 1), ("parameter", 1)]
    assert lines(caplog, fake_awg4.host, logging.ERROR) == [
        "[initDAC]: channel 3 not initialised, OSError: reset failed"]
    link.handle.close()


@pytest.mark.parametrize("offset, code", [
    (0, 0), (0.5, 16383), (-0.5, -16383), (1, 32767), (3, 32767), (-3, -32767), (float("inf"), 32767),
    (-1e300, -32767), (0.99999, 32766),
])
def test_write_offset_codes(fake_awg4, offset, code):
    link = BurstLink(1)
    link.connect(fake_awg4.host, try_readback=False)
    link.write_offset(offset, 3)
    (r,) = settled(fake_awg4, link)
    assert (r.fields["name"], r.fields["channel"], r.fields["signed"]) == ("OFFSET", 2, code)
    link.handle.close()


def test_write_offset_default_factor(fake_awg4, drv):
    drv.write_offset(1 / FACTOR, 1)
    drv.write_offset(-0.5 / FACTOR, 1)
    assert [r.fields["signed"] for r in settled(fake_awg4, drv)] == [32767, -16383]


@pytest.mark.parametrize("offset, channel, kind", [
    (float("nan"), 1, ValueError), ("1", 1, TypeError), (1, [1], TypeError), (1, [], TypeError),
])
def test_write_offset_refused(fake_awg4, drv, offset, channel, kind):
    with pytest.raises(kind):
        drv.write_offset(offset, channel)
    assert settled(fake_awg4, drv) == []


@pytest.mark.parametrize("channel, message", [
    (0, RANGE.format("write_offset", 0, 4)), (5, RANGE.format("write_offset", 5, 4)),
    (2.0, KIND.format("write_offset", "<class 'float'>")),
])
def test_write_offset_bad_channel(fake_awg4, drv, caplog, channel, message):
    with caplog.at_level(logging.INFO, logger=fake_awg4.host):
        drv.write_offset(100, channel)
    assert lines(caplog, fake_awg4.host) == [message]
    assert settled(fake_awg4, drv) == []


# ------------------------------------------------------- run modes, start, stop

REG = {0: (0, 1), 1: (1, "n"), 2: (3, "n"), 3: (1, 0), 4: (3, 0), 5: (3, 1)}


@pytest.mark.parametrize("count", [1, 10, 0])
@pytest.mark.parametrize("mode", range(6))
def test_run_modes_and_counts(fake_awg4, drv, mode, count):
    drv.setRunMode(mode, 2)
    drv.setCount(count, 2)
    drv.start([2])
    (r,) = settled(fake_awg4, drv)
    board_mode, cycles = REG[mode]
    assert (r.fields["channel"], r.fields["mode"]) == (1, board_mode)
    assert r.fields["numcycles"] == (count if cycles == "n" else cycles)
    assert (r.fields["numdelay"], r.fields["startdelay"], r.fields["keep_mode"], r.fields["trigger"]) == (0, 0, 0, 64)


def test_start_defaults_and_arrays(fake_awg4, drv):
    drv.start(np.array([1, 3]))
    drv.setRunMode()
    drv.start([2])
    got = [(r.fields["channel"], r.fields["mode"], r.fields["numcycles"]) for r in settled(fake_awg4, drv)]
    assert got == [(0, 3, 1), (2, 3, 1), (1, 1, 0)]
    assert drv.run_modes == [3] * 4


def test_unknown_mode_and_count(fake_awg4, drv, caplog):
    with caplog.at_level(logging.INFO, logger=fake_awg4.host):
        drv.setRunMode(7, 1)
        drv.setCount(0, 1)
        drv.setRunMode(2, 5)
        drv.setCount(3, 9)
        drv.start([1])
        drv.start([1, 5])
        drv.start([])
    assert lines(caplog, fake_awg4.host) == [
        "[setRunMode]-未知模式码: 7", "[setCount]-运行次数0设置异常", RANGE.format("setRunMode", 5, 4),
        RANGE.format("setCount", 9, 4), RANGE.format("start", "[1, 5]", 4)]
    assert drv.run_modes == [7, 2, 2, 2] and drv.run_counts == [0, 1, 1, 1]
    assert settled(fake_awg4, drv) == []


def test_count_above_the_register(fake_awg4, drv, caplog):
    drv.setCount(70000, 1)
    assert drv.run_counts[0] == 70000
    drv.setRunMode(1, 1)
    with pytest.raises(ValueError):
        drv.start([1, 2])
    assert settled(fake_awg4, drv) == []


def test_start_channels_converted_first(fake_awg4, drv):
    with pytest.raises(TypeError):
        drv.start([1, 2.0])
    with pytest.raises(TypeError):
        drv.start(1)
    assert settled(fake_awg4, drv) == []


def test_stop_and_disconnect(fake_awg4, recording):
    link = BurstLink()
    link.connect(fake_awg4.host, try_readback=False)
    link.setRunMode(4, 2)
    link.stop([2, 4])
    assert link.run_modes == [2, 4, 2, 2]
    link.disconnect()
    got = [(r.fields["channel"], r.fields["mode"]) for r in fake_awg4.wait("reg", 6)]
    assert got == [(1, 0), (3, 0), (0, 0), (1, 0), (2, 0), (3, 0)]
    assert recording.closes == [link.handle]


# --------------------------------------------------------- waves and delays

def reference_content(segments, factor=FACTOR):
    img = Sram()
    for i, seg in enumerate(segments, 1):
        img.addWave(Samplecurve(np.clip(np.asarray(seg, dtype=float) * factor, -1, 1), "wave%d" % i), 1)
    return img, img.getSramContent()


def test_image_bytes(fake_awg4, drv):
    segs = [np.linspace(-50000, 50000, 101), [0, 1000.5, -1000.5, 42461.54] * 9]
    drv.write_wave(segs, 2)
    img, content = reference_content(segs)
    assert [r.kind for r in settled(fake_awg4, drv)] == ["sram"] * 2  # prefix + one chunk; no list yet
    assert fake_awg4.image(1) == bytes(1024) + content
    codes = np.frombuffer(content, "<i2")
    assert (codes[0], codes[50], codes[100]) == (-32767, 0, 32767)
    assert drv.waves[1] is segs and drv.srmaers[1].getSramAddressList() == img.getSramAddressList()


@pytest.mark.parametrize("mode", [2, 5])
@pytest.mark.parametrize("order", ["wave first", "delays first"])
def test_example_list(fake_awg4, drv, mode, order):
    segs = [np.ones(100) * 1000, np.ones(37) * -1000]
    drv.setRunMode(mode, 3)
    if order == "wave first":
        drv.write_wave(segs, 3)
        assert [r.kind for r in settled(fake_awg4, drv)] == ["sram", "sram"]
        drv.setTriggerDelays([100, 200000], 3)
    else:
        drv.setTriggerDelays([100, 200000], 3)
        assert settled(fake_awg4, drv) == []
        drv.write_wave(segs, 3)
    assert [r.kind for r in settled(fake_awg4, drv)] == ["sram", "sram", "jump"]
    addr = drv.srmaers[2].getSramAddressList()
    e1, e2 = addr["wave1"][1], addr["wave2"][1]
    expected = [(64, 64, "IDLE:25"), (e1, e1, "IDLE:32767"), (e1 + 1, e1 + 1, "IDLE:17233")]
    expected += [(e2, 64, "JUMP->3"), (e2 + 1, e2 + 1, "END")] if mode == 5 else [(e2, e2, "END")]
    assert entries(fake_awg4, drv, 2) == expected
    assert fake_awg4.header(2) == bytes(16)


@pytest.mark.parametrize("delays, waits", [
    ([131068], [[32767]]), ([131072], [[32767, 1]]), ([262136], [[32767, 32767]]),
    ([4, 3], [[1], []]), ([7.9, 0], [[1], []]), ([0, 0], [[], []]),
])
def test_idle_table(fake_awg4, drv, delays, waits):
    segs = [np.zeros(8)] * len(delays)
    drv.setTriggerDelays(delays, 1)
    drv.write_wave(segs, 1)
    rows = entries(fake_awg4, drv, 0)
    assert idles(rows) == [c for w in waits for c in w]
    assert rows[-1][2] == "END"
    assert drv.delays[0].dtype.kind == "i" and list(drv.delays[0]) == [int(d) for d in delays]


def test_more_segments_than_delays(fake_awg4, drv):
    drv.setTriggerDelays([8, 12], 1)
    drv.write_wave([np.zeros(8)] * 3, 1)
    assert idles(entries(fake_awg4, drv, 0)) == [2, 3]
    assert list(drv.delays[0]) == [8, 12, 0]


def test_more_delays_than_segments(fake_awg4, drv):
    drv.write_wave([np.zeros(8)] * 2, 1)
    drv.setTriggerDelays([8, 12, 16, 20], 1)
    assert idles(entries(fake_awg4, drv, 0)) == [2, 3]
    assert list(drv.delays[0]) == [8, 12, 16, 20]


def test_empty_input_skipped(fake_awg4, drv, caplog):
    with caplog.at_level(logging.WARNING, logger=fake_awg4.host):
        drv.write_wave([], 1)
        drv.setTriggerDelays(np.array([]), 1)
    assert lines(caplog, fake_awg4.host) == ["[write_wave]:传入的波形数据为空，跳过设置",
                                             "[setTriggerDelays]:传入的波形数据为空，跳过设置"]
    assert drv.waves[0] is None and drv.delays[0] is None
    assert settled(fake_awg4, drv) == []


def state(link):
    return ([w for w in link.waves], [s for s in link.srmaers],
            [None if d is None else list(d) for d in link.delays])


@pytest.mark.parametrize("waves, kind, text", [
    ([np.array([0.0, np.nan])], ValueError, "finite"),
    ([np.array([np.inf])], ValueError, "finite"),
    ([np.zeros(8), []], ValueError, "segment 2 of channel 1 is empty"),
    ([np.zeros((2, 2))], ValueError, "one-dimensional"),
    ([["a", "b"]], TypeError, "real numbers"),
    ([np.zeros(1048001)], ValueError, "more than the 2096128 bytes"),
])
def test_write_wave_refused(fake_awg4, drv, waves, kind, text):
    drv.setTriggerDelays([4], 1)
    drv.write_wave([np.zeros(8)], 1)
    before, sent = state(drv), settled(fake_awg4, drv)
    with pytest.raises(kind, match=text):
        drv.write_wave(waves, 1)
    assert state(drv) == before and settled(fake_awg4, drv) == sent


@pytest.mark.parametrize("delays, text", [
    ([-1], "negative"), ([float("nan")], "finite"), ([float("inf")], "finite"), ([[1, 2]], "sequence"),
    ([1e300], "too long"), ([4 * 32767 * 2048], "more than the 2048"),
])
def test_delays_refused(fake_awg4, drv, delays, text):
    drv.write_wave([np.zeros(8)], 1)
    drv.setTriggerDelays([4], 1)
    before, sent = state(drv), settled(fake_awg4, drv)
    with pytest.raises(ValueError, match=text):
        drv.setTriggerDelays(delays, 1)
    assert state(drv) == before and settled(fake_awg4, drv) == sent


def test_image_at_its_limit(fake_awg4, drv):
    drv.write_wave([np.zeros(1048000)], 4)
    got = fake_awg4.wait("sram", 2048)
    assert len(got) == 2048 and len(fake_awg4.image(3)) == 2048 * 1024


@pytest.mark.parametrize("fake_awg4", [{"max_jt_index": 255}, {"max_jt_index": 2047}], indirect=True)
@pytest.mark.parametrize("mode", [2, 5])
def test_list_at_its_limit(fake_awg4, drv, mode):
    limit = fake_awg4.max_jt_index + 1
    drv.setRunMode(mode, 2)
    drv.write_wave([np.zeros(8)], 2)
    full = limit - (2 if mode == 5 else 1)  # idles that leave room for the jump and the end
    drv.setTriggerDelays([4 * 32767 * full], 2)
    rows = entries(fake_awg4, drv, 1)
    assert len(rows) == limit and idles(rows) == [32767] * full
    if mode == 5:
        assert rows[-2][2] == "JUMP->%d" % (limit - 2)
    before, sent = state(drv), settled(fake_awg4, drv)
    with pytest.raises(ValueError) as e:
        drv.setTriggerDelays([4 * 32767 * full + 4], 2)
    assert str(e.value) == ("instruction list of channel 2 needs %d entries, more than the %d the board holds: "
                            "shorten the delays" % (limit + 1, limit))
    assert state(drv) == before and settled(fake_awg4, drv) == sent


# ------------------------------------------------------------------ the demo

def run_python(code, boards_file, timeout=60):
    env = dict(os.environ, TARN_BOARDS_FILE=str(boards_file), PYTHONPATH=ROOT)
    env.pop("TARN_LOG_FILE", None)
    return subprocess.run([sys.executable, "-c", code], cwd=ROOT, env=env, capture_output=True, text=True,
                          timeout=timeout)


DEMO = "02:00:00:00:0b:04"


@pytest.mark.parametrize("fake_awg4", [{"host": DEMO}], indirect=True)
def test_demo_connects(fake_awg4):
    out = run_python("import src.burstlink_demo as d; print(d.link.host, d.BOARD_ADDRESS, d.BurstLink.__name__)",
                     fake_awg4.boards_file)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == [DEMO, DEMO, "BurstLink"]
    assert "%s INFO: %s" % (DEMO, SUCCESS) in out.stderr
    assert len(fake_awg4.requests("readback")) == 1


@pytest.mark.parametrize("fake_awg4", [{"host": DEMO}], indirect=True)
def test_demo_silent_board(fake_awg4):
    fake_awg4.fault("readback", silent=True)
    out = run_python("import src.burstlink_demo", fake_awg4.boards_file)
    assert out.returncode != 0
    assert out.stderr.strip().splitlines()[-1] == "ConnectionError: " + REFUSED
    assert len(fake_awg4.requests("readback")) == 3


def test_demo_unknown_board_sends_nothing(tmp_path):
    empty = tmp_path / "boards.toml"
    empty.write_text("[installation]\n")
    out = run_python("import src.burstlink_demo", empty)
    assert out.returncode != 0 and "ValueError: 无法识别的设备名：" + DEMO in out.stderr


def test_example_runs():
    out = subprocess.run([sys.executable, os.path.join(ROOT, "examples", "burstlink_fake.py")], cwd=ROOT,
                         capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    assert "JUMP->1" in out.stdout and "IDLE:25" in out.stdout and "channel 3" in out.stdout
    # it waits for what its calls send: start and stop of two channels, and the disconnect's stop of all four
    assert "run-register packets: 8 sent, 8 received" in out.stdout.splitlines()
