"""acqboard against the fake ADC board on loopback UDP: construction, the
packets as the board receives them, raw and average acquisition end to end,
demodulation window and register packets, and the failure rules."""
import logging
import socket
import threading

import numpy as np
import pytest

from src.adc import acqboard as acqboard_mod
from src.adc.acqboard import acqboard
from tests.fakes.adc_board import FakeAdcBoard
from tests.helpers.logs import fresh_logger

V5 = {"version": "v5", "samplerate": 4e9, "period": 4.0}
V7 = {"version": "v7"}


@pytest.fixture
def logger():
    return fresh_logger("adc-test-")


def board_of(fake, logger, **kw):
    b = acqboard(fake.host, logger=logger, **kw)
    return b


def test_module_constants_and_reexports():
    assert (acqboard_mod.CHANNEL, acqboard_mod.CHANNEL_MIXTABLE, acqboard_mod.PKTNUM_LENGTH,
            acqboard_mod.FREQ_WIDTH, acqboard_mod.AVG_MODE_PKT_LENGTH, acqboard_mod.RAW_MODE_PKT_LENGTH,
            acqboard_mod.ADC_N_CHANNELS) == (8, 13, 2, 2, 1024, 1280, 8)
    assert (acqboard_mod.READBACK_RECV, acqboard_mod.READBACK_RECV_UDP, acqboard_mod.PKT_NUM) == (70, 72, 0)
    from src.adc import acq_frames
    for name in dir(acq_frames):
        if not name.startswith("_"):
            assert getattr(acqboard_mod, name) is getattr(acq_frames, name)


# (fake settings, constructor arguments) -> (sampling_rate, period, pool size)
CONSTRUCTION = [
    (V5, {}, 4.0, 4.0, 8),
    ({"version": "v5", "samplerate": 0, "period": 2}, {}, 2.56, 2, 8),
    ({"version": "v5"}, {"sampling_rate": 3, "period": 5.0}, 3.0, 5.0, 8),
    (V7, {"sampling_rate": 5, "period": 2}, 5.0, 2, 4),
    ({"version": "v7", "channels": 6, "samplerate": 9e9, "period": 7}, {}, 2.56, 4.0, 6),
]


@pytest.mark.parametrize("settings,args,rate,period,pool", CONSTRUCTION)
def test_construction(settings, args, rate, period, pool, logger, tmp_path):
    with FakeAdcBoard(boards_file=tmp_path / "b.toml", **settings) as fake:
        b = board_of(fake, logger, demod_freq=7, **args)
        try:
            assert type(b.sampling_rate) is float and b.sampling_rate == rate
            assert b.period == period and type(b.period) is type(period)
            assert b.executor._max_workers == pool
            assert b.demod_freq == 7.0 and type(b.demod_freq) is float
            assert b.demod_phase == 0.0 and b.window_len == 1000 and b.windowsnumber == 50
            assert b.channelnumber == 6
            lists = [b._avg_mode_data, b._demo_mode_data, b._raw_mode_data]
            assert all(x == [None] * 6 for x in lists) and len({id(x) for x in lists}) == 3
            assert not hasattr(b, "snifport")
            assert b.acq_regmap.logger is logger and b.readback_generator.logger is logger
        finally:
            b.close()


@pytest.mark.parametrize("kw,msg", [
    ({"window_len": 1000.0}, "window_len must be int, not float"),
    ({"window_len": True}, "window_len must be int, not bool"),
    ({"demod_freq": "7"}, "demod_freq must be a real number, not str"),
    ({"sampling_rate": None}, "sampling_rate must be a real number, not NoneType"),
])
def test_construction_refused_before_anything(kw, msg, logger):
    with pytest.raises(TypeError) as info:
        acqboard("no-such-board", logger=logger, **kw)  # refused before the configuration is read
    assert info.value.args == (msg,)


def test_v9_construction_fails_here_and_closes_link(fake_adc, logger, tmp_path):
    with FakeAdcBoard(version="v9", boards_file=tmp_path / "v9.toml") as fake:
        with pytest.raises(SystemError) as info:
            acqboard(fake.host, logger=logger)
        assert info.value.args[0] == "未适配的操作系统:"
        with pytest.raises(TypeError, match="host_mac"):
            acqboard(fake.host, logger=logger, host_mac="x")
        # the board link's socket was closed: its address is free again
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind((fake.host_ip, fake.host_port))
        s.close()


@pytest.mark.parametrize("where,error", [("run", OSError), ("pool", ValueError)])
def test_v9_failed_set_up_closes_the_result_capture_too(monkeypatch, tmp_path, logger, where, error):
    """A "v9" board whose set-up fails after its result capture (Snifport) was
    built closes that capture with the board link: no capture thread is left
    running behind the failure."""
    import sys
    import types

    class Capture:
        made = []

        def __init__(self, *args, **kwargs):
            self.calls = []
            Capture.made.append(self)

        def run(self):
            self.calls.append("run")
            if where == "run":
                raise OSError("no capture device")

        def close(self):
            self.calls.append("close")

    module = types.ModuleType("src.infrastructure.snifport")
    module.Snifport = Capture
    monkeypatch.setitem(sys.modules, "src.infrastructure.snifport", module)
    # a channel count the worker pool refuses fails the last step
    channels = -1 if where == "pool" else None
    with FakeAdcBoard(version="v9", channels=channels, boards_file=tmp_path / "v9.toml") as fake:
        with pytest.raises(error):
            acqboard(fake.host, logger=logger)
        assert [c.calls for c in Capture.made] == [["run", "close"]]
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind((fake.host_ip, fake.host_port))  # the board link was closed too
        s.close()


# ------------------------------------------------------------- packets

def reg69(text):
    raw = bytes.fromhex(text)
    return raw + bytes(69 - len(raw))


PACKETS = [
    ("avg-reg", lambda b: b.avg_mode_reg(10, 100, 1000, 100, 2),
     {"v5": [b"\x02\x00" + reg69("03 00 03 64 00 64 00 FA")], "v7": [reg69("03 00 03 64 00 64 00 FA")]}),
    ("raw-reg", lambda b: b.raw_mode_reg(0, 1, 1000, 1, channel=7),
     {"v5": [b"\x07\x00" + reg69("07 00 00 01 00 01 00 FA")], "v7": [reg69("07 00 00 01 00 01 00 FA")]}),
    ("readback", lambda b: b.readback(timeout=0.01) and None, {"v5": [bytes(58)], "v7": [bytes(56)]}),
    ("readdata", lambda b: b.readback(timeout=0.01, readdata=1) and None,
     {"v5": [bytes(3) + b"\x01" + bytes(54)], "v7": [b"\x00\x01" + bytes(54)]}),
    ("readdata-false", lambda b: b.readback(timeout=0.01, readdata=False) and None,
     {"v5": [bytes(58)], "v7": [bytes(56)]}),
    ("reset", lambda b: b.reset(), {"v5": [b"\x01" + bytes(55)], "v7": [b"\x01" + bytes(55)]}),
    ("demod", lambda b: b.demodulation_mode_reg(10, 300, [(6, 10), (100, 0), (8, 2000)], 1, 3, feedback_id=2,
                                                readout_delay=4),
     {"v5": [b"\x03\x00" + bytes.fromhex("00000002 0003 0000 00000019 0000 0000 00000002 01F4 0000")
             + bytes(776),
             b"\x03\x00" + reg69("05 00 03 00 00 00 00 00 00 00 01 2C 02 04" + "00" * 14 + "01 02")],
      "v7": [bytes.fromhex("00000002 0003 0000 00000019 0000 0000 00000002 01F4 0000") + bytes(776),
             reg69("05 00 03 00 00 00 00 00 00 00 01 2C 02 04" + "00" * 14 + "01 02")]}),
    ("test-mode", lambda b: b.demodulation_mode_reg(0, 1, [(4, 4)], test_feedback=7, test_cnt=10),
     {"v5": [b"\x00\x00" + bytes.fromhex("00000001 0001 0000") + bytes(792),
             b"\x00\x00" + reg69("01 00 00 00 00 00 00 00 00 00 00 01 01 00" + "00" * 16 + "00 07 00 0A")],
      "v7": [bytes.fromhex("00000001 0001 0000") + bytes(792),
             reg69("01 00 00 00 00 00 00 00 00 00 00 01 01 00" + "00" * 16 + "00 07 00 0A")]}),
]


@pytest.mark.parametrize("version", ["v5", "v7"])
@pytest.mark.parametrize("name,call,sent", PACKETS, ids=[p[0] for p in PACKETS])
def test_packets_as_received(version, name, call, sent, logger, tmp_path):
    settings = V5 if version == "v5" else V7
    with FakeAdcBoard(boards_file=tmp_path / "b.toml", **settings) as fake:
        fake.fault("readback", silent=True)
        fake.fault("readdata", silent=True)
        b = board_of(fake, logger)
        try:
            call(b)
            got = fake.wait(n=len(sent[version]))
            assert [r.data for r in got] == sent[version]
        finally:
            b.close()


def test_three_window_road(logger, tmp_path):
    with FakeAdcBoard(boards_file=tmp_path / "b.toml", version="v5", samplerate=4e9, period=2.0) as fake:
        b = board_of(fake, logger, windowsnumber=3)
        b.demodulation_mode_reg(25, 300, [(10, 600), (800, 6), (4, 0), (8, 8), (1, 1)], 1, channel=9,
                                feedback_id=258, test_cnt=10, readout_delay=2)
        got = fake.wait(n=1)
        assert [r.kind for r in got] == ["register"]
        assert got[0].data == b"\x09\x00" + reg69(
            "05 00 0D 00 00 00 00 00 01 2C 00 00 00 03 00 96 00 00 00 C8 00 02 00 00 00 01 00 00 01 02 01 00")
        b.close()


def test_log_lines(logger, caplog, tmp_path):
    with FakeAdcBoard(boards_file=tmp_path / "b.toml", **V7) as fake:
        fake.fault("readback", silent=True)
        b = board_of(fake, logger)
        with caplog.at_level(logging.INFO, logger=logger.name):
            b.readback(timeout=0.01)
            b.reset()
            b.avg_mode_reg(0, 1, 4, 1)
            b.raw_mode_reg(0, 1, 4, 1)
        h = fake.host
        assert [r.getMessage() for r in caplog.records if r.name == logger.name] == [
            "Send readback option to " + h, "Send reset option to " + h,
            "Send average_mode adc registry option to " + h, "Send raw_mode adc registry option to " + h]
        b.close()


# ------------------------------------------------------------- readback

def test_readback_reply_and_timeout(logger, tmp_path):
    with FakeAdcBoard(boards_file=tmp_path / "b.toml", **V5) as fake:
        b = board_of(fake, logger)
        reply = b.readback()
        assert len(reply) == 72
        status = b.acq_regmap.parseReadBack(reply)
        assert status["UDP_IP"] == [192, 0, 2, 10] and status["TRIGGER_CNT"] == 4660 and status["BUILD"] == 7
        fake.fault("readback", silent=1)
        assert b.readback(timeout=0.2) is None
        assert len(b.readback(timeout=1)) == 72
        b.close()


# ------------------------------------------------------------- acquisition

@pytest.mark.parametrize("settings,mode,frames,length", [
    (V7, "avg", 5, 1024), (V5, "avg", 8, 1026), (V5, "raw", 50, 1282),
])
def test_acquisition_end_to_end(settings, mode, frames, length, logger, tmp_path):
    with FakeAdcBoard(boards_file=tmp_path / "b.toml", **settings) as fake:
        b = board_of(fake, logger)
        channel = 2 if settings is V5 else 0
        assert len(fake.frames(mode, 250)) == frames and len(fake.frames(mode, 250)[0]) == length
        if mode == "avg":
            data = b.avg_mode(0, 100, 1000, 100, channel=channel, timeout=1)
            assert data.shape == (min(4000, 512 * frames),)
            np.testing.assert_array_equal(data, fake.expected_avg(len(data), channel))
        else:
            data = b.raw_mode(0, 1000, channel=channel, timeout=1, trig_count=9)
            assert data.shape == (8, 4000)
            np.testing.assert_array_equal(data, fake.expected_raw(4000))
        reg = fake.requests("register")[0].fields
        assert reg["mode"] == mode and reg["width"] == 250
        if mode == "raw":
            assert (reg["trig_count"], reg["n"]) == (1, 1)  # the ignored trig_count=9 changes nothing
        b.close()


def test_raw_on_other_generations_collects_then_refuses(logger, tmp_path):
    with FakeAdcBoard(boards_file=tmp_path / "b.toml", **V7) as fake:
        b = board_of(fake, logger)
        with pytest.raises(ValueError, match="generation v7 are 1024 bytes"):
            b.raw_mode(0, 1000, timeout=1)
        # all 32 frames were taken: a later average receive does not see them
        b.avg_mode_reg(0, 1, 1000, 1)
        assert len(b.avg_mode_receive(1, 1000, 1, timeout=1)) == 2560
        b.close()


def test_reordered_frames_on_v5(logger, tmp_path):
    with FakeAdcBoard(boards_file=tmp_path / "b.toml", **V5) as fake:
        fake.fault("avg", reorder=True, rate=2000)
        b = board_of(fake, logger)
        data = b.avg_mode(0, 100, 1000, 100, channel=1, timeout=1)
        np.testing.assert_array_equal(data, fake.expected_avg(4000, 1))
        b.close()


def test_shortfalls(logger, tmp_path):
    with FakeAdcBoard(boards_file=tmp_path / "b.toml", **V5) as fake:
        b = board_of(fake, logger)
        fake.fault("avg", silent=1)
        assert b.avg_mode(0, 100, 1000, 100, timeout=0.2).shape == (0,)
        fake.fault("raw", truncate=2)  # every frame of the wrong length: none collected
        assert b.raw_mode(0, 1000, timeout=0.2).shape == (0, 4000)
        fake.clear_faults()
        fake.fault("avg", wrong_sender=True)  # frames from another address are never collected
        assert b.avg_mode(0, 100, 1000, 100, timeout=0.2).shape == (0,)
        b.close()


def test_frames_lost(logger, tmp_path):
    with FakeAdcBoard(boards_file=tmp_path / "b.toml", **V5) as fake:
        b = board_of(fake, logger)
        fake.fault("avg", drop=3)
        data = b.avg_mode(0, 100, 1000, 100, timeout=0.2)  # frames 3..7 kept, in number order
        np.testing.assert_array_equal(data, fake.expected_avg(8 * 512)[3 * 512:])
        fake.fault("raw", drop=1)
        with pytest.raises(ValueError):  # a raw result never mixes channels and time points
            b.raw_mode(0, 1000, timeout=0.2)
        b.close()


def test_several_register_packets_before_the_frames(logger, tmp_path):
    with FakeAdcBoard(boards_file=tmp_path / "b.toml", register_count=2, **V7) as fake:
        b = board_of(fake, logger)
        b.avg_mode_reg(0, 1, 1000, 1)
        assert len(b.avg_mode(0, 1, 1000, 1, timeout=1)) == 2560
        b.close()


# ------------------------------------------------------------- errors

def test_refused_arguments_send_nothing(logger, tmp_path):
    with FakeAdcBoard(boards_file=tmp_path / "b.toml", **V5) as fake:
        b = board_of(fake, logger)
        for call in (lambda: b.avg_mode(0, 1, 4, 1, channel=1.0), lambda: b.raw_mode_reg(0, 1, 4, 1, True),
                     lambda: b.demodulation_mode_reg(0, 1, [], channel=None)):
            with pytest.raises(TypeError, match="channel must be int"):
                call()
        with pytest.raises(AssertionError) as info:
            b.avg_mode(0, 100, 1000, 300, timeout=5)  # fails on the calling thread: no 5 s receive
        assert info.value.args == ("值超出范围(0~255)",)
        with pytest.raises(OverflowError):
            b.avg_mode_reg(0, 1, 4, 1, channel=256)
        with pytest.raises(AssertionError) as info:
            b.demodulation_mode_reg(0, 1, [(4, 4)], channel=8)
        assert info.value.args == ()
        with pytest.raises(AssertionError, match="值超出范围"):
            b.demodulation_mode_reg(0, 1, [(4, 4)] * 256)  # window count beyond one byte: nothing sent
        with pytest.raises(ValueError):
            b.demodulation_mode_reg(0, 1, [(4, 4), (1, 2, 3)])
        with pytest.raises(ZeroDivisionError):
            b.period = 0
            b.avg_mode_reg(1, 1, 4, 1)
        b.period = 4.0
        assert fake.wait(n=1, timeout=0.3) == []
        # no field of a failed fill reaches the next packet
        assert b.acq_regmap.payload == bytearray(69) and b.acq_settings.payload == bytearray(800)
        b.avg_mode_reg(0, 1, 4, 1, channel=0)
        assert fake.wait(n=1)[0].data == b"\x00\x00" + reg69("03 00 00 01 00 01 00 01")
        b.close()


class FailingSend:
    def __init__(self, inner):
        self.inner = inner

    def send(self, payload):
        raise OSError("link down")

    def __getattr__(self, name):
        return getattr(self.inner, name)


def test_failing_send_on_the_pool_is_raised(logger, tmp_path):
    with FakeAdcBoard(boards_file=tmp_path / "b.toml", **V7) as fake:
        b = board_of(fake, logger)
        real = b._sock
        b._sock = FailingSend(real)
        with pytest.raises(OSError, match="link down"):
            b.avg_mode(0, 1, 4, 1, timeout=0.1)
        b._sock = real
        b.close()


def test_wid_count(fake_adc, logger):
    b = board_of(fake_adc, logger)
    windows = [(0, 100), (200, 0), (300, 50.0)]
    assert b._wid_count(windows) == 2
    assert b._total_pkts_count_to_receive(1000, windows) == 2000
    assert b._wid_count([]) == 0
    assert b._wid_count([(1, 0.0), (1, 0)]) == 0
    with pytest.raises(ValueError):
        b._wid_count([(1,)])
    b.close()


def test_window_limit_and_counts(logger, tmp_path):
    with FakeAdcBoard(boards_file=tmp_path / "b.toml", **V7) as fake:
        b = board_of(fake, logger)
        b.demodulation_mode_reg(0, 5, [(4 * i, 4) for i in range(1, 61)])
        window, register = fake.wait(n=2)
        assert window.fields["slots"][:50] == [(i, 1) for i in range(1, 51)]
        assert window.fields["slots"][50:] == [(0, 0)] * 50
        assert register.fields["wid_count"] == 60
        b.close()


def test_concurrent_direct_calls_give_whole_packets(logger, tmp_path):
    with FakeAdcBoard(boards_file=tmp_path / "b.toml", **V7) as fake:
        b = board_of(fake, logger)

        def worker(k):
            for _ in range(25):
                b.avg_mode_reg(4 * k, k, 4 * k, k)
                b.demodulation_mode_reg(4 * k, k, [(4 * k, 4 * k)] * k)

        threads = [threading.Thread(target=worker, args=(k,)) for k in range(1, 7)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        got = fake.wait(n=6 * 25 * 3, timeout=10)
        assert len(got) == 450
        for r in got:
            f = r.fields
            if r.kind == "register" and f["mode"] == "avg":
                assert f["start_delay"] == f["trig_count"] == f["width"] == f["n"]
            elif r.kind == "register":
                assert f["start_delay"] == f["M"] == f["wid_count"]
            else:
                k = sum(1 for s in f["slots"] if s != (0, 0))
                assert f["slots"][:k] == [(k, k)] * k
        b.close()


# ------------------------------------------------------------- raw Ethernet bench

@pytest.mark.parametrize("fake_adc_eth", [V5, V7], indirect=True, ids=["v5", "v7"])
def test_bench_end_to_end(fake_adc_eth, logger):
    fake = fake_adc_eth
    b = board_of(fake, logger)
    try:
        assert len(b.readback(timeout=1)) == 70
        v5 = fake.version == "v5"
        channel = 3 if v5 else 0
        # frames leave at once: early ones wait in the capture backlog for the receive
        data = b.avg_mode(0, 100, 1000, 100, channel=channel, timeout=1)
        assert data.shape == ((4000,) if v5 else (2560,))
        np.testing.assert_array_equal(data, fake.expected_avg(len(data), channel))
        if v5:
            raw = b.raw_mode(0, 1000, channel=channel, timeout=1)
            np.testing.assert_array_equal(raw, fake.expected_raw(4000))
            fake.fault("avg", reorder=True)
            np.testing.assert_array_equal(b.avg_mode(0, 100, 1000, 100, timeout=1), fake.expected_avg(4000))
        fake.clear_faults()
        fake.fault("avg", wrong_sender=True)
        assert b.avg_mode(0, 100, 1000, 100, timeout=0.2).shape == (0,)
        assert fake.errors == []
    finally:
        b.close()


# ------------------------------------------------------------- "v9": UDP link, results through Snifport

def test_v9_on_the_bench(fake_v9, logger):
    fake = fake_v9
    b = fake.bench.host_call(lambda: acqboard(fake.host, logger=logger))
    try:
        assert b.snifport.host_mac == fake.mac
        assert len(b.readback(timeout=1)) == 72  # the datagram link: 72 bytes
        data = b.avg_mode(0, 100, 1000, 100, timeout=1)  # 5 frames of 1024 bytes through Snifport
        assert data.shape == (2560,)
        np.testing.assert_array_equal(data, fake.expected_avg(2560))
        assert fake.requests("register")[-1].data == reg69("03 00 00 64 00 64 00 FA")
        with pytest.raises(ValueError, match="generation v9 are 1024 bytes"):
            b.raw_mode(0, 1000, timeout=0.2)
    finally:
        b.close()
