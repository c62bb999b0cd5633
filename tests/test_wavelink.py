"""WaveLink core: construction, connection, run commands, single-wave
flashing, channel settings and the amplitude/offset codes, over the fake AWG
board on loopback UDP."""
import logging
import math
import uuid

import numpy as np
import pytest

from src.infrastructure import KestLogHandlers
from src.sram.sram import Sram
from src.wave.samplecurve import Samplecurve
from src.wavelink import WaveLink
from tests.fakes.awg_board import FakeAwgBoard
from tests.helpers.wavelink import kinds, kinds_but_resets, make, needs_uploads, sync

def lines(caplog, host, level=None):
    return [r.getMessage() for r in caplog.records if r.name == host and (level is None or r.levelno == level)]


# ------------------------------------------------------------ construction

@pytest.mark.parametrize("version,channels,samplerate,n,srate,pts", [
    ("v5", None, None, 8, 6.08e9, 6080),
    ("v5", 4, None, 4, 6.08e9, 6080),
    ("v7", None, None, 4, 2e9, 2000),
    ("v7", None, 2.5e9, 4, 2.5e9, 2500),
    ("v3", 8, None, 8, 2e9, 2000),
])
def test_construction(version, channels, samplerate, n, srate, pts):
    with FakeAwgBoard(version=version, channels=channels, samplerate=samplerate) as fake:
        w = make(fake)
        try:
            assert (w.host, w.version, w.n_channels, w.srate, w.TOTAL_CHANNEL) == (fake.host, version, n, srate, n)
            assert w.clock == w.handle.clock == (32 if version == "v5" else 8) / srate
            assert w.continuous_zeros_pts == pts and w.continuous_zeros_thrd == 1e-6
            assert w.log_level == logging.ERROR and w.max_v == 0.408
            assert w.waves == [None] * n and w.amplitudes == [0.816] * n and w.offsets == [0] * n
            assert w.outputs == [True] * n and w.keep_mode == [0] * n and w.compiler is None
            assert w.logger.name == fake.host and w.handle.logger is w.logger
            assert w.logger.level == logging.ERROR
            assert (WaveLink.MAX_AMP, WaveLink.SRATE) == (690, 2e9)
            sync(fake, w)
            assert kinds(fake) == ["reset"]  # construction sends nothing
        finally:
            w.handle.close()


def test_logger_option_replaced_and_level(fake_awg):
    other = logging.getLogger("someone-else-" + uuid.uuid4().hex)
    w = make(fake_awg, logger=other, log_level="DEBUG")
    assert w.logger is logging.getLogger(fake_awg.host) and w.handle.logger is w.logger
    assert w.logger.level == logging.DEBUG and w.log_level == "DEBUG"
    w.handle.close()


def test_logger_that_exists(fake_awg, caplog):
    KestLogHandlers.getLogger(name=fake_awg.host)
    with caplog.at_level(logging.WARNING, logger=fake_awg.host):
        w = make(fake_awg)
    assert lines(caplog, fake_awg.host) == ["Logger for %s already exists" % fake_awg.host]
    w.handle.close()


def test_logger_without_handlers_refused(fake_awg, monkeypatch):
    logging.getLogger(fake_awg.host)  # exists, no handler
    built = []
    monkeypatch.setattr("src.wavelink.awgboard", lambda *a, **k: built.append(a))
    with pytest.raises(ValueError) as e:
        make(fake_awg)
    assert e.value.args == ("Problem creating logger for %s" % fake_awg.host,)
    assert built == []


# -------------------------------------------------------------- connection

def test_open_answered_at_third_try(fake_awg, caplog):
    fake_awg.fault("readback", silent=2)
    w = make(fake_awg)
    with caplog.at_level(logging.INFO, logger=fake_awg.host):
        assert w.open() is None
    assert [r.fields["channel"] for r in fake_awg.requests("readback")] == [0, 0, 0]
    assert lines(caplog, fake_awg.host).count("设备初始化成功，可以连接至设备") == 1
    w.handle.close()


def test_open_without_tries_closes(fake_awg):
    w = make(fake_awg)
    with pytest.raises(ConnectionError) as e:
        w.open(retry=0)
    assert e.value.args == ("无法连接至设备, 驱动程序关闭",)
    resets = fake_awg.wait("reset", 4)
    assert [r.fields["channel"] for r in resets] == [0, 1, 2, 3]
    assert "readback" not in kinds(fake_awg)


def test_open_without_readback(fake_awg, caplog):
    w = make(fake_awg)
    with caplog.at_level(logging.DEBUG, logger=fake_awg.host):
        assert w.open(try_readback=False) is None
    assert lines(caplog, fake_awg.host) == []
    sync(fake_awg, w)
    assert kinds(fake_awg) == ["reset"]
    w.handle.close()


@pytest.mark.parametrize("fake_awg", [{"version": "v5"}], indirect=True)
def test_close_resets_every_channel(fake_awg):
    w = make(fake_awg)
    w.close()
    assert [r.fields["channel"] for r in fake_awg.wait("reset", 8)] == list(range(8))


def test_readback(fake_awg, monkeypatch):
    w = make(fake_awg)
    record = w.readback()
    assert record["status"] == 1 and record["firmware"] == 0x0107 and record["channel"] == 0
    fake_awg.fault("readback", silent=True)
    calls = []
    monkeypatch.setattr(w.handle.registry, "parseReadBack", lambda r: calls.append(r))
    assert w.readback() is None and calls == []
    w.handle.close()


# ------------------------------------------------------------ run commands

@pytest.mark.parametrize("call,fields", [
    (lambda w: w.play(1), dict(channel=0, mode=3, numcycles=1, numdelay=0, startdelay=0, keep_mode=0,
                                trigger=64, marker=0, ping_pong=0)),
    (lambda w: w.trig(), dict(channel=0, mode=1, numcycles=1, numdelay=0, startdelay=0, keep_mode=0, trigger=64)),
    (lambda w: w.trig(4, 5), dict(channel=3, mode=1, trigger=5)),
    (lambda w: w.play(2, trig_adr="00003f"), dict(channel=1, mode=3, trigger=63)),
    (lambda w: w.play(2, trig_adr=63), dict(channel=1, trigger=63)),
    (lambda w: w.play(2, trig_adr=b"\x00\x00\x3f"), dict(channel=1, trigger=63)),
    (lambda w: w.play(3, None, 5, 0, 7, 2), dict(channel=2, startdelay=5, numcycles=0, numdelay=7, keep_mode=2)),
])
def test_run_register(fake_awg, call, fields):
    w = make(fake_awg)
    assert call(w) is None
    got = fake_awg.wait("reg")[-1].fields
    assert {k: got[k] for k in fields} == fields
    w.handle.close()


@pytest.mark.parametrize("call,kind,text", [
    (lambda w: w.play(0), ValueError, "通道设置错误，值需为0-3的整型"),
    (lambda w: w.play(5), ValueError, "通道设置错误，值需为0-3的整型"),
    (lambda w: w.trig(0), ValueError, "通道设置错误，值需为0-3的整型"),
    (lambda w: w.play(1, cycles=2.0), TypeError, "numcycles仅限使用整型"),
    (lambda w: w.play(1, cycle_delay=True), TypeError, "numdelay仅限使用整型"),
    (lambda w: w.play(1, start_delay=-1), ValueError, "启动延时设置异常，应为非负整数"),
    (lambda w: w.play(1, keep_mode=4), ValueError, "未知模式，keep_mode仅支持0,1,2,3"),
    (lambda w: w.play(1, trig_adr=-1), ValueError, "非法sram触发地址"),
    (lambda w: w.play(1, trig_adr=b"\x00\x3f"), ValueError, "地址bytes长度异常，须为3"),
    (lambda w: w.play(1, trig_adr="3f"), ValueError, "地址bytes长度异常，须为3"),
    (lambda w: w.play(1, trig_adr=1.5), TypeError, None),
])
def test_run_register_refused(fake_awg, call, kind, text):
    w = make(fake_awg)
    with pytest.raises(kind) as e:
        call(w)
    if text is not None:
        assert e.value.args == (text,)
    sync(fake_awg, w)
    assert kinds(fake_awg) == ["reset"]
    w.handle.close()


HELP_LINES = [
    "",
    " " * 8 + ":param mode: int",
    " " * 12 + "reg模式,",
    " " * 16 + "0:不运行SRAM, 做菊花链传递信号",
    " " * 16 + "1: 作为主板运行SRAM, 并发出daisy chain信号",
    " " * 16 + "2: 测试模式",
    " " * 16 + "3: 从属模式, 接受daisy chain信号后运行SRAM",
    " " * 8 + ":param numcycles: int",
    " " * 12 + "Jump Table循环的次数",
    " " * 8 + ":param numdelay: 每次Jump Table执行前的delay",
    " " * 8 + ":param sramAdrTrig: int | bytes | str",
    " " * 12 + "触发trig的sram地址",
    " " * 16 + "int: 10进制表示的地址",
    " " * 16 + "bytes: 大端表示的地址存储在bytes中, 如b'\u00f2\u00e1\u00d0'表示地址0xf2e1d0",
    " " * 16 + "str: 大端表示的16进制字符串, 如'f2e1d0'表示地址0xf2e1d0",
    " " * 8 + ":param startdelay: trig信号发出(或接受到trig信号)后开始发出波形的等待时间",
    " " * 8 + ":param channel: int, 通道号, 默认为0通道",
    " " * 8 + ":param keep_mode: int, value in [0,1,2]",
    " " * 12 + "jump table结束, 电平输出值",
    " " * 16 + "0: 播放最后一个点的值；",
    " " * 16 + "1: 保持第一个点的值;",
    " " * 16 + "2: 输出0;",
    " " * 12 + "ATTENTISON: 2023/1/13: 如果sram的点太少，只有十几二十个点，那么keep_mode不为0时会失效！",
    " " * 8 + ":param marker_enable: int, value in [0,1], ",
    " " * 12 + "是否开启marker模式, 开启marker模式时, 波形数据的最低一个bit将作为marker输出",
    " " * 16 + "0: 不启用marker, 默认值；",
    " " * 16 + "1: 启用marker;",
    " " * 8 + ":param ping_pong: int, value in [0,1], ",
    " " * 12 + "ping-pong模式, 当硬件支持ping-pong模式时, 用于进行ping-pong片选",
    " " * 16 + "0: 输出ping;",
    " " * 16 + "1: 输出pong;",
    " " * 8,
]


def test_help(fake_awg):
    w = make(fake_awg)
    text = w.help()
    assert text == "\n".join(HELP_LINES) and text == w.help()
    assert len(text) == 1215 and len(text.split("\n")) == 32
    sync(fake_awg, w)
    assert kinds(fake_awg) == ["reset"]
    w.handle.close()


# ------------------------------------------------------------ flashing

def wave_of(n, value=0.5):
    return np.full(n, value)


@needs_uploads
@pytest.mark.parametrize("mode,cycles", [(1, 1), (2, 0), (5, None)])
def test_flash_wave(fake_awg, caplog, mode, cycles):
    w = make(fake_awg)
    w.set_keep_mode(2, 2)
    samples = np.linspace(-0.5, 0.5, 100)
    w.waves[2] = Samplecurve(samples, name="ramp")
    with caplog.at_level(logging.WARNING, logger=fake_awg.host):
        w.flash_wave(3, mode=mode)
    sync(fake_awg, w)
    sram = Sram(logger=w.logger)
    sram.addWave(Samplecurve(samples, name="ramp"), 1)
    image = fake_awg.image(channel=2)
    assert image[:1024] == bytes(1024) and image[1024:] == sram.getSramContent()
    assert w.handle._firstwave_index == 1
    regs = fake_awg.requests("reg")
    if cycles is None:
        assert regs == [] and lines(caplog, fake_awg.host)[-1:] == ["无法识别的波形发送模式，跳过设置reg指令过程"]
    else:
        assert [(r.fields["channel"], r.fields["mode"], r.fields["numcycles"], r.fields["keep_mode"],
                 r.fields["trigger"]) for r in regs] == [(2, 3, cycles, 2, 63)]
    order = kinds_but_resets(fake_awg)
    assert order[0] == "sram" and "jump" in order and order.index("jump") > max(
        i for i, k in enumerate(order) if k == "sram")
    assert w.compiler is None
    w.handle.close()


@needs_uploads
def test_flash_wave_uploads_whole_image(fake_awg):
    w = make(fake_awg)
    samples = np.full(512 * 3, 0.25)
    w.waves[0] = Samplecurve(samples)
    w.flash_wave(1)
    sync(fake_awg, w)
    sram = Sram()
    sram.addWave(Samplecurve(samples), 1)
    assert fake_awg.image(0)[1024:] == sram.getSramContent()
    w.handle.close()


def test_flash_wave_empty_channel(fake_awg, caplog):
    w = make(fake_awg)
    with caplog.at_level(logging.WARNING, logger=fake_awg.host):
        w.flash_wave(2)
    assert lines(caplog, fake_awg.host) == ["[%s]-通道[2]：尚未设置波形，无法烧写" % fake_awg.host]
    sync(fake_awg, w)
    assert kinds(fake_awg) == ["reset"]
    w.handle.close()


@pytest.mark.parametrize("channel", [0, 5, -1])
def test_flash_wave_bad_channel(fake_awg, channel):
    w = make(fake_awg)
    w.waves = [Samplecurve(wave_of(64))] * 4  # a wrap-around would find one
    with pytest.raises(ValueError) as e:
        w.flash_wave(channel)
    assert e.value.args == ("通道设置错误，值需为0-3的整型",)
    sync(fake_awg, w)
    assert kinds(fake_awg) == ["reset"]
    w.handle.close()


@needs_uploads
def test_flash_wave_oversized_image(fake_awg):
    w = make(fake_awg)
    w.waves[1] = Samplecurve(wave_of(2047 * 512))  # 2047 packets of samples + the blank fragment
    with pytest.raises(ValueError):
        w.flash_wave(2)
    sync(fake_awg, w)
    assert kinds(fake_awg) == ["reset"]
    w.handle.close()


@needs_uploads
def test_flash_all_with_gaps(fake_awg, caplog):
    w = make(fake_awg)
    w.waves[0] = Samplecurve(wave_of(64))
    w.waves[2] = Samplecurve(wave_of(64, 0.1))
    with caplog.at_level(logging.WARNING, logger=fake_awg.host):
        w.flash_all()
    sync(fake_awg, w)
    assert [r.fields["channel"] for r in fake_awg.requests("reg")] == [0, 2]
    assert {k[0] for k in fake_awg.images()} == {0, 2}
    assert [m for m in lines(caplog, fake_awg.host) if "尚未设置波形" in m] == [
        "[%s]-通道[%d]：尚未设置波形，无法烧写" % (fake_awg.host, c) for c in (2, 4)]
    w.handle.close()


# -------------------------------------------------------- channel settings

@needs_uploads
@pytest.mark.parametrize("fake_awg,flag", [({"version": "v5"}, 1), ({"version": "v7"}, 0)], indirect=["fake_awg"])
def test_set_waver_twice(fake_awg, flag):
    w = make(fake_awg)
    first, second = wave_of(64, 0.5), wave_of(96, -0.5)
    w.set_waver(first, 1)
    curve = w.waves[1]
    assert curve.rfsoc_flag == flag and curve.name == "sample_curve" and w.read("Waveform", ch=2) is first
    w.set_waver(second, 1)
    assert w.waves[1] is curve and curve.getWave() is second and curve.rfsoc_flag == flag
    regs = fake_awg.wait("reg", 2)
    assert [(r.fields["channel"], r.fields["mode"], r.fields["numcycles"]) for r in regs] == [(1, 3, 0)] * 2
    w.handle.close()


@needs_uploads
def test_keep_mode_then_set_waver(fake_awg):
    w = make(fake_awg)
    w.set_keep_mode(2, 1)
    sync(fake_awg, w)
    assert kinds(fake_awg) == ["reset"] and w.keep_mode[1] == 2
    w.set_waver(wave_of(64), 1)
    assert fake_awg.wait("reg")[-1].fields["keep_mode"] == 2
    w.handle.close()


def test_set_output(fake_awg):
    w = make(fake_awg)
    w.set_output(True, 2)
    w.set_output(1, 2)  # equal to True: nothing
    sync(fake_awg, w)
    assert kinds(fake_awg) == ["reset"]
    w.set_output(False, 2)
    reg = fake_awg.wait("reg")[-1].fields
    assert (reg["channel"], reg["mode"]) == (2, 0) and w.outputs[2] is False
    w.keep_mode[2] = 2  # not used by set_output
    w.set_output(True, 2)
    reg = fake_awg.wait("reg", 2)[-1].fields
    assert (reg["channel"], reg["mode"], reg["numcycles"], reg["keep_mode"]) == (2, 3, 0, 0)
    assert w.read("Output", ch=3) is True


@pytest.mark.parametrize("call", [
    lambda w: w.set_waver(wave_of(64), 4),
    lambda w: w.set_waver(wave_of(64), -1),
    lambda w: w.set_output(False, 4),
    lambda w: w.set_output(False, -1),
    lambda w: w.set_keep_mode(1, 4),
    lambda w: w.set_keep_mode(1, -4),
    lambda w: w.read("Amplitude", ch=0),
    lambda w: w.read("Waveform", ch=5),
])
def test_channel_index_refused(fake_awg, call):
    w = make(fake_awg)
    before = (list(w.waves), list(w.outputs), list(w.keep_mode))
    with pytest.raises(IndexError, match="channel index"):
        call(w)
    assert (w.waves, w.outputs, w.keep_mode) == before
    sync(fake_awg, w)
    assert kinds(fake_awg) == ["reset"]
    w.handle.close()


def test_write_and_read(fake_awg):
    w = make(fake_awg)
    assert (w.read("Amplitude"), w.read("Offset"), w.read("Output"), w.read("IIR")) == (0.816, 0, True, None)
    w.write("Amplitude", 0.5)
    w.write("Offset", -0.5, ch=2, other="ignored")
    w.write("Marker1", 1)
    w.write("amplitude", 0.7)
    w.write("Amplitude", 1.2, ch=4)
    params = fake_awg.wait("parameter", 3)
    assert [(p.fields["name"], p.fields["channel"], p.fields["signed"]) for p in params] == [
        ("AMPLITUDE", 0, 16384), ("OFFSET", 1, -16384), ("AMPLITUDE", 3, -32768)]
    assert params[2].fields["value"] == 32768
    assert (w.read("Amplitude"), w.read("Offset", ch=2), w.read("Amplitude", ch=4)) == (0.5, -0.5, 1.2)
    assert w.read("amplitude") is None and w.read("Marker1", ch=99) is None
    with pytest.raises(ValueError) as e:
        w.read("Waveform", ch=3)
    assert e.value.args == ("[%s]-通道[3]：尚未设置波形" % fake_awg.host,)
    with pytest.raises(ValueError, match="通道设置错误"):
        w.write("Amplitude", 0.5, ch=5)
    w.handle.close()


def test_write_iir_reaches_set_iir_at_call_time(fake_awg):
    class Recording(WaveLink):
        def set_iir(self, value, c_index):
            self.seen = (value, c_index)

    w = Recording(fake_awg.host)
    w.write("IIR", [[[1, 0], [1, 0]]], ch=2)
    assert w.seen == ([[[1, 0], [1, 0]]], 1)
    w.handle.close()


# ------------------------------------------------------------ codes

@pytest.mark.parametrize("method,value,code", [
    ("amplitudePercent2DoubleBytes", 0.5, 16384),
    ("amplitudePercent2DoubleBytes", 0.99999, 32767),
    ("amplitudePercent2DoubleBytes", 1 / 32768, 1),
    ("amplitudePercent2DoubleBytes", 1.5, 32768),
    ("amplitudePercent2DoubleBytes", -0.1, 0),
    ("amplitudePercent2DoubleBytes", 1e300, 32768),
    ("offsetPercent2DoubleBytes", -0.99999, -32767),
    ("offsetPercent2DoubleBytes", 2, 32767),
    ("offsetPercent2DoubleBytes", 1.0, 32767),
    ("offsetPercent2DoubleBytes", -1.0, -32768),
    ("offsetPercent2DoubleBytes", -0.5, -16384),
    ("offsetPercent2DoubleBytes", np.float32(0.25), 8192),
    ("amplitudeVppToInt", 0.816, 32768),
    ("amplitudeVppToInt", 0.408, 16384),
    ("amplitudeVppToInt", 0.2, 8031),
    ("amplitudeVppToInt", -0.1, 0),
    ("offsetVToInt", 0.408, 32767),
    ("offsetVToInt", -0.408, -32768),
    ("offsetVToInt", 0, 0),
    ("offsetVToInt", 0.2, 16062),
    ("offsetVToInt", -0.2, -16063),
])
def test_conversions(fake_awg, method, value, code):
    w = make(fake_awg)
    got = getattr(w, method)(value)
    assert got == code and type(got) is int
    w.handle.close()


@pytest.mark.parametrize("value,kind", [(math.nan, ValueError), (math.inf, OverflowError),
                                        (-math.inf, OverflowError), ("0.5", TypeError), (None, TypeError)])
@pytest.mark.parametrize("method", ["amplitudePercent2DoubleBytes", "offsetPercent2DoubleBytes"])
def test_conversion_refused(fake_awg, method, value, kind):
    w = make(fake_awg)
    with pytest.raises(kind):
        getattr(w, method)(value)
    w.handle.close()


def test_volt_conversions_clamp_infinity(fake_awg):
    w = make(fake_awg)
    assert (w.amplitudeVppToInt(math.inf), w.amplitudeVppToInt(-math.inf)) == (32768, 0)
    assert (w.offsetVToInt(math.inf), w.offsetVToInt(-math.inf)) == (32767, -32768)
    for value, kind in ((math.nan, ValueError), ("0.2", TypeError)):
        with pytest.raises(kind):
            w.amplitudeVppToInt(value)
        with pytest.raises(kind):
            w.offsetVToInt(value)
    w.handle.close()


@pytest.mark.parametrize("setter,value,key,code", [
    ("set_amplitude", 0.5, "AMPLITUDE", 16384),
    ("set_amplitude", 1.2, "AMPLITUDE", 32768),
    ("set_amplitude", -0.1, "AMPLITUDE", 0),
    ("set_offset", 1.0, "OFFSET", 32767),
    ("set_offset", -1.0, "OFFSET", -32768),
    ("set_offset", -0.5, "OFFSET", -16384),
])
def test_setters_send_codes(fake_awg, setter, value, key, code):
    w = make(fake_awg)
    getattr(w, setter)(value, 1)
    p = fake_awg.wait("parameter")[-1].fields
    assert (p["name"], p["channel"], p["width"]) == (key, 1, 2)
    assert (p["signed"] if key == "OFFSET" else p["value"]) == code
    stored = w.amplitudes if setter == "set_amplitude" else w.offsets
    assert stored[1] == value
    w.handle.close()


@pytest.mark.parametrize("setter", ["set_amplitude", "set_offset"])
@pytest.mark.parametrize("value,channel,kind", [(0.5, 8, ValueError), (0.5, -1, ValueError),
                                                (math.nan, 0, ValueError), (math.inf, 0, OverflowError),
                                                ("1", 0, TypeError)])
def test_setters_refused_store_nothing(fake_awg, setter, value, channel, kind):
    w = make(fake_awg)
    with pytest.raises(kind):
        getattr(w, setter)(value, channel)
    assert w.amplitudes == [0.816] * 4 and w.offsets == [0] * 4
    sync(fake_awg, w)
    assert kinds(fake_awg) == ["reset"]
    w.handle.close()
