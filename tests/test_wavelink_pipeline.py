"""WaveLink pipeline: run, set_flowdeck, waveform compression, generated
waveforms and filters, over the fake AWG board (loopback UDP; the relay
cases on the raw-Ethernet bench)."""
import copy
import logging
import math

import numpy as np
import pytest

import src.wavelink as wavelink_module
from src.flowdeck.compiler import Compiler
from src.sram.sram import Sram
from src.wave.samplecurve import Samplecurve
from src.wavelink import WaveLink
from tests.fakes.awg_board import FakeAwgBoard
from tests.helpers.wavelink import kinds_but_resets, make, needs_uploads, sync
from tests.reference.split_reference import reference_split

A = np.linspace(-0.5, 0.5, 100)
B = np.sin(np.arange(200) / 7.0) * 0.8


def expected(driver, curves, description):
    sram = Sram(samplerate=driver.srate, clock=driver.clock)
    for c in curves:
        sram.addWave(c, 1)
    table = Compiler(sram).compile(dict(description)).getFlowdeckContent()
    return sram.getSramContent(), table


def default_description(count=1):
    return {"wave1": {"type": "wave", "waveType": "wave1", "count": count}}


# ------------------------------------------------------------------ run

RUN_CASES = [
    ("v7", {}, [0, 1, 2, 3], lambda f: [Samplecurve(np.zeros(32), name="wave1", rfsoc_flag=f)], default_description(),
     dict(amp=32768, off=0, mode=3, cycles=0, keep=0, delay=0, half=0)),
    ("v7", dict(wave=A, channel=2), [2], lambda f: [Samplecurve(A, name="wave1", rfsoc_flag=f)],
     default_description(), dict(amp=32768, off=0, mode=3, cycles=0, keep=0, delay=0, half=0)),
    ("v7", dict(wave=[A, B], channel=[0, 1]), [0, 1],
     lambda f: [Samplecurve(A, name="wave1", rfsoc_flag=f), Samplecurve(B, name="wave2", rfsoc_flag=f)],
     default_description(), dict(amp=32768, off=0, mode=3, cycles=0, keep=0, delay=0, half=0)),
    ("v7", dict(wave=[A, "text", B], channel=3, wave_cycles=3), [3],
     lambda f: [Samplecurve(A, name="wave1", rfsoc_flag=f), Samplecurve(B, name="wave3", rfsoc_flag=f)],
     default_description(3), dict(amp=32768, off=0, mode=3, cycles=0, keep=0, delay=0, half=0)),
    ("v7", dict(wave=A, channel=1, jt_cycles=5, startdelay=100, keep_mode=2, amplitude=0.5, offset=-0.25,
                run_mode=1), [1], lambda f: [Samplecurve(A, name="wave1", rfsoc_flag=f)], default_description(),
     dict(amp=16384, off=-8192, mode=1, cycles=5, keep=2, delay=100, half=0)),
    ("v5", dict(wave=B, channel=[3, 0], ping_pong=1), [3, 0], lambda f: [Samplecurve(B, name="wave1", rfsoc_flag=f)],
     default_description(), dict(amp=32768, off=0, mode=3, cycles=0, keep=0, delay=0, half=1)),
    ("v7", dict(wave=A, channel=0, amplitude=0, jt_settings={
        "counters": [3, 4, 5, 6], "w": {"type": "wave", "waveType": "wave1", "count": 2, "dds": [100e6, 90]}}),
     [0], lambda f: [Samplecurve(A, name="wave1", rfsoc_flag=f)],
     {"w": {"type": "wave", "waveType": "wave1", "count": 2, "dds": [100e6, 90]}},
     dict(amp=0, off=0, mode=3, cycles=0, keep=0, delay=0, half=0)),
]


@needs_uploads
@pytest.mark.parametrize("version,kwargs,channels,curves,description,reg", RUN_CASES)
def test_run(version, kwargs, channels, curves, description, reg, capsys):
    with FakeAwgBoard(version=version) as fake:
        w = make(fake)
        settings = kwargs.get("jt_settings")
        before = dict(settings) if settings is not None else None
        assert w.run(**kwargs) is None
        sync(fake, w)
        flag = 1 if version == "v5" else 0
        content, table = expected(w, curves(flag), description)
        per_packet = ["parameter", "parameter"] + ["sram"] * (1 + len(content) // 1024) + \
                     ["jump"] * ((len(table) - 16) // 576) + ["dds", "reg"]
        assert kinds_but_resets(fake) == per_packet * len(channels)
        records = [r for r in fake.requests() if r.kind != "reset"]
        for i, k in enumerate(channels):
            mine = records[i * len(per_packet):(i + 1) * len(per_packet)]
            assert all(r.fields["channel"] == k for r in mine)
            assert [(p.fields["name"], p.fields["signed"]) for p in mine[:2]] == [
                ("AMPLITUDE", reg["amp"] - (65536 if reg["amp"] >= 32768 else 0)), ("OFFSET", reg["off"])]
            assert fake.image(k, reg["half"]) == bytes(1024) + content
            assert fake.header(k, reg["half"]) == table[:16]
            assert fake.entries(k, reg["half"])[:len(table) - 16] == table[16:]
            r = mine[-1].fields
            assert (r["mode"], r["numcycles"], r["keep_mode"], r["startdelay"], r["ping_pong"], r["numdelay"]) == (
                reg["mode"], reg["cycles"], reg["keep"], reg["delay"], 0, 0)
            base = (512 // (32 if version == "v5" else 8))
            assert r["trigger"] == base - w.handle._firstwave_index
            assert w.keep_mode[k] == reg["keep"]
        if settings is not None:
            assert settings == before  # the caller's mapping keeps its "counters"
        assert isinstance(w.compiler, Compiler)
        if isinstance(kwargs.get("wave"), list) and any(isinstance(x, str) for x in kwargs["wave"]):
            assert capsys.readouterr().out == "WaveLink.run: 不支持的波形类型<class 'str'>\n"
        w.handle.close()


def test_run_without_execute(fake_awg, capsys):
    w = make(fake_awg, log_level="INFO")
    w.run(A, execute=False, amplitude=0.5)
    sync(fake_awg, w)
    params = fake_awg.requests("parameter")
    assert kinds_but_resets(fake_awg) == ["parameter"] * 8
    assert [(p.fields["name"], p.fields["channel"], p.fields["signed"]) for p in params] == [
        x for k in range(4) for x in (("AMPLITUDE", k, 16384), ("OFFSET", k, 0))]
    assert isinstance(w.compiler, Compiler) and w.handle._firstwave_index == 1
    assert w.amplitudes == [0.5] * 4 and w.offsets == [0] * 4
    out = capsys.readouterr().out
    assert "wave1" in out and "NOP" in out.upper()  # both tables printed below WARNING
    w.log_level = logging.ERROR
    w.run(A, execute=False)
    assert capsys.readouterr().out == ""
    w.handle.close()


def test_run_readback_only(fake_awg):
    w = make(fake_awg)
    record = w.run(A, channel=3, readback=True)
    assert record["status"] == 1
    sync(fake_awg, w)
    assert kinds_but_resets(fake_awg) == ["readback"] and fake_awg.requests("readback")[0].fields["channel"] == 0
    assert w.compiler is None
    fake_awg.fault("readback", silent=True)
    assert w.run(readback=True) is None
    w.handle.close()


def test_run_arguments_bound_like_python(fake_awg):
    w = make(fake_awg)
    with pytest.raises(TypeError, match="multiple values for argument 'wave'"):
        w.run(A, wave=A)
    # positional beyond fifteen and unknown keywords are ignored
    w.run(A, False, None, 0, None, None, None, 0, 3, 1, None, 0, False, 0, False, "extra", other=1)
    assert fake_awg.wait("parameter", 2)[-1].fields["channel"] == 0
    w.handle.close()


@pytest.mark.parametrize("kwargs,kind,args", [
    (dict(jt_cycles=1.0), TypeError, ("jt_cycles must be int, not float",)),
    (dict(run_mode=True), TypeError, ("run_mode must be int, not bool",)),
    (dict(wave_cycles=np.int64(2)), TypeError, ("wave_cycles must be int, not numpy.int64",)),
    (dict(ping_pong="0"), TypeError, ("ping_pong must be int, not str",)),
    (dict(keep_mode=None), TypeError, ("keep_mode must be int, not NoneType",)),
    (dict(startdelay=0.0), TypeError, ("startdelay must be int, not float",)),
    (dict(run_mode=4), AssertionError, ()),
    (dict(run_mode=-1, keep_mode=3), AssertionError, ()),
    (dict(keep_mode=3), AssertionError, ()),
    (dict(jt_settings="sequence.json"), TypeError, ("jt_settings must be a mapping, not str",)),
    (dict(jt_settings=[("w", {})]), TypeError, ("jt_settings must be a mapping, not list",)),
    (dict(channel=1.5), TypeError, None),
    (dict(channel=[1.5]), TypeError, None),
    (dict(channel=[True]), TypeError, None),
    (dict(channel=4), ValueError, ("通道设置错误，值需为0-3的整型",)),
    (dict(channel=-1), ValueError, ("通道设置错误，值需为0-3的整型",)),
])
def test_run_refused_before_sending(fake_awg, kwargs, kind, args):
    w = make(fake_awg)
    with pytest.raises(kind) as e:
        w.run(A, **kwargs)
    if args is not None:
        assert e.value.args == args
    sync(fake_awg, w)
    assert kinds_but_resets(fake_awg) == [] and w.keep_mode == [0] * 4 and w.amplitudes == [0.816] * 4


def test_run_any_mapping(fake_awg):
    import collections
    import types

    w = make(fake_awg)
    record = {"type": "wave", "waveType": "wave1", "count": 2}
    for settings in (collections.OrderedDict(w=record), types.MappingProxyType({"w": record, "counters": None})):
        w.run(A, execute=False, channel=0, jt_settings=settings)
        assert "w" in settings
    assert len(fake_awg.wait("parameter", 4)) == 4
    w.handle.close()


def test_run_numpy_channels(fake_awg):
    w = make(fake_awg)
    w.run(A, execute=False, channel=np.int64(2))
    w.run(A, execute=False, channel=np.array([3, 1]))
    params = fake_awg.wait("parameter", 6)
    assert [p.fields["channel"] for p in params] == [2, 2, 3, 3, 1, 1]
    w.handle.close()


@pytest.mark.parametrize("description,wave", [
    ({"w": {"type": "wave", "waveType": "nope"}}, A),  # compile error
    (None, np.full(2047 * 512, 0.1)),                  # image the board cannot hold
])
def test_run_refused_after_compiling(fake_awg, description, wave):
    w = make(fake_awg)
    w.handle.set_firstwave(7)
    with pytest.raises((ValueError, KeyError, TypeError)):
        w.run(wave, jt_settings=description)
    assert isinstance(w.compiler, Compiler) and w.handle._firstwave_index == 7
    sync(fake_awg, w)
    assert kinds_but_resets(fake_awg) == []
    w.handle.close()


@needs_uploads
@pytest.mark.parametrize("kwargs,sent", [
    (dict(channel=[0, 9]), None),
    (dict(jt_cycles=-1, channel=[1, 2]), "reg"),
])
def test_run_fails_during_the_loop(fake_awg, kwargs, sent):
    w = make(fake_awg)
    with pytest.raises(ValueError):
        w.run(A, **kwargs)
    sync(fake_awg, w)
    got = kinds_but_resets(fake_awg)
    if sent is None:  # channel 0 fully loaded, nothing for channel 9
        assert got[-1] == "reg" and {r.fields["channel"] for r in fake_awg.requests() if r.kind != "reset"} == {0}
        assert w.keep_mode == [0] * 4
    else:  # a run register value the board refuses: refused before the first packet
        assert got == [] and sent == "reg"
        assert w.amplitudes == [0.816] * 4 and w.offsets == [0] * 4
    w.handle.close()


def test_run_without_wave_segment(fake_awg):
    w = make(fake_awg)
    # the compiler refuses a description without a wave before the loop; should
    # it compile, the DDS hand-over refuses it after the first channel's uploads
    with pytest.raises((TypeError, ValueError)):
        w.run(A, jt_settings={"i": {"type": "idle", "count": 10}}, channel=[1, 2])
    sync(fake_awg, w)
    assert "reg" not in kinds_but_resets(fake_awg) and {r.fields["channel"] for r in fake_awg.requests()
                                             if r.kind != "reset"} <= {1}
    assert isinstance(w.compiler, Compiler)
    w.handle.close()


def test_set_flowdeck_before_run(fake_awg):
    w = make(fake_awg)
    with pytest.raises(RuntimeError, match="run"):
        w.set_flowdeck({"w": {"type": "wave", "waveType": "wave1"}})
    w.set_flowdeck({}, channel=[])  # nothing to do
    with pytest.raises(TypeError, match="jt_settings must be dict"):
        w.set_flowdeck("sequence.json")
    sync(fake_awg, w)
    assert kinds_but_resets(fake_awg) == []


@needs_uploads
def test_set_flowdeck_after_run(fake_awg):
    w = make(fake_awg)
    w.run([A, B], channel=[0, 1])
    sync(fake_awg, w)
    fake_awg.clear()
    description = {"counters": [2, 1, 1, 1], "b": {"type": "wave", "waveType": "wave2", "count": 2}}
    w.set_flowdeck(description, channel=[0, 1])
    sync(fake_awg, w)
    assert set(kinds_but_resets(fake_awg)) == {"jump"}
    _, table = expected(w, [Samplecurve(A, name="wave1"), Samplecurve(B, name="wave2")],
                        {"b": {"type": "wave", "waveType": "wave2", "count": 2}})
    for k in (0, 1):
        assert fake_awg.entries(k)[:len(table) - 16] == table[16:]
    w.handle.close()


# ------------------------------------------------------------ relay mode

@needs_uploads
@pytest.mark.parametrize("fake_awg_eth", [{"relay": True}], indirect=True)
def test_relay_run(fake_awg_eth):
    fake = fake_awg_eth
    w = make(fake)
    w.run(A, channel=0, transparent=True)
    sync(fake, w)
    sent = [r for r in fake.requests() if r.kind != "reset"]
    assert sent and all(r.relayed for r in sent)
    assert w.handle.get_sock().transparency is False
    with pytest.raises(ValueError):
        w.run(A, channel=0, transparent=True, jt_cycles=-1)
    assert w.handle.get_sock().transparency is False
    fake.clear()
    w.play(1)
    assert fake.wait("reg")[-1].relayed is False
    w.handle.close()


@pytest.mark.parametrize("fake_awg_eth", [{"relay": True}], indirect=True)
def test_relay_scoped_without_uploads(fake_awg_eth):
    fake = fake_awg_eth
    w = make(fake)
    assert w.run(transparent=True, readback=True)["status"] == 1
    assert fake.requests("readback")[-1].relayed is True
    assert w.handle.get_sock().transparency is False
    with pytest.raises(Exception):
        w.run(A, transparent=True, jt_settings={"w": {"type": "wave", "waveType": "nope"}})
    assert w.handle.get_sock().transparency is False
    w.play(1)
    assert fake.wait("reg")[-1].relayed is False
    w.handle.close()


def test_relay_on_a_board_without_mac_text(fake_awg):
    w = make(fake_awg)  # a UDP board has no board MAC text: the switch cannot look it up
    with pytest.raises(AttributeError):
        w.run(A, transparent=True)
    sync(fake_awg, w)
    assert kinds_but_resets(fake_awg) == [] and w.compiler is None
    w.handle.close()


def test_relay_on_a_board_without_relay_node(fake_awg_eth):
    w = make(fake_awg_eth)
    assert w.run(transparent=True, readback=True)["status"] == 1
    assert fake_awg_eth.requests("readback")[-1].relayed is False
    assert w.handle.get_sock().transparency is False
    w.handle.close()


# ------------------------------------------------------------------ split

def ones_with_zeros(n, *runs):
    w = np.ones(n)
    for a, b in runs:
        w[a:b] = 0
    return w


@pytest.mark.parametrize("wave,pts,pieces", [
    (np.zeros(0), 2000, [(1, (0, 0))]),
    (ones_with_zeros(2000, (0, 1500)), 2000, [(1, (0, 2000))]),
    (np.ones(500_000), 2000, [(1, (0, 500_000))]),
    (np.ones(1_200_000), 6080, [(1, (0, 1_200_000))]),
    (ones_with_zeros(20000, (5000, 15000)), 2000, [(1, (0, 5600)), (0, (5600, 14800)), (1, (14800, 20000))]),
    (ones_with_zeros(20000, (5000, 20000)), 2000, [(1, (0, 5600)), (0, (5600, 21200))]),
    (ones_with_zeros(20000, (0, 7000)), 2000, [(0, (0, 6800)), (1, (6800, 20000))]),
    (ones_with_zeros(20000, (4000, 6500)), 2000, [(1, (0, 4000)), (0, (4000, 6000)), (1, (6000, 20000))]),
    (ones_with_zeros(20000, (4100, 6500)), 2000, [(1, (0, 20000))]),
    (ones_with_zeros(1_200_000, (100_000, 150_000)), 2000,
     [(1, (0, 104_000)), (0, (104_000, 146_000)), (0, (146_000, 148_000)), (0, (148_000, 150_000)),
      (1, (150_000, 1_200_000))]),
])
def test_split_examples(fake_awg, wave, pts, pieces):
    w = make(fake_awg)
    w.continuous_zeros_pts = pts
    got = w.split(wave)
    assert got == pieces == reference_split(wave, pts)
    assert all(type(x) is tuple and type(x[1]) is tuple for x in got)
    w.handle.close()


def test_split_trailing_zeros_of_a_long_wave(fake_awg):
    w = make(fake_awg)
    got = w.split(ones_with_zeros(1_200_000, (100_000, 1_200_000)))
    assert got[-3:] == [(0, (1_194_000, 1_196_000)), (0, (1_196_000, 1_198_000)), (1, (1_198_000, 1_200_000))]
    w.handle.close()


@pytest.mark.parametrize("n,step", [(400_000, 800), (400_001, 4000), (1_000_000, 4000), (1_000_001, 8000)])
def test_split_step(fake_awg, n, step):
    w = make(fake_awg)
    wave = ones_with_zeros(n, (0, 2000 + step))  # the run reaches the first grid point, not the second
    assert w.split(wave) == reference_split(wave, 2000)
    assert w.split(wave)[0] == (0, (0, 2000 + step))
    w.handle.close()


def test_split_zero_kinds(fake_awg):
    w = make(fake_awg)
    w.continuous_zeros_pts = 100
    wave = np.ones(5000)
    wave[1000:2000] = -0.0
    assert w.split(wave) == reference_split(wave, 100)
    assert any(flag == 0 for flag, _ in w.split(wave))
    wave[1500] = math.nan
    assert w.split(wave) == reference_split(wave, 100)
    w.handle.close()


@pytest.mark.parametrize("convert", [
    lambda a: a, lambda a: a.astype(np.float32), lambda a: (a * 100).astype(np.int16),
    lambda a: a != 0, lambda a: a.astype(np.complex128) * 1j, lambda a: a.astype(np.float16),
    lambda a: np.repeat(a, 2)[::2], lambda a: a[::-1].copy()[::-1], lambda a: np.stack([a, a], axis=1),
    lambda a: a.astype(">f8"), lambda a: list(a[:3000]), lambda a: a.astype(np.uint8),
])
def test_split_random_against_reference(fake_awg, convert):
    w = make(fake_awg)
    rng = np.random.default_rng(7)
    for n, pts in ((30_000, 500), (450_000, 2000), (1_100_000, 2000)):
        wave = np.round(rng.random(n) * 3) / 3 * (rng.random(n) > 0.2)
        for _ in range(8):
            a = int(rng.integers(0, n))
            wave[a:a + int(rng.integers(1, 12_000))] = 0
        w.continuous_zeros_pts = pts
        x = convert(wave)
        assert w.split(x) == reference_split(x, pts)
    w.handle.close()


def test_split_window_setting(fake_awg):
    w = make(fake_awg)
    w.continuous_zeros_pts = 0
    with pytest.raises(ValueError):
        w.split(np.ones(10))
    w.continuous_zeros_pts = 1.5
    with pytest.raises(TypeError):
        w.split(np.ones(10))
    w.continuous_zeros_pts = np.int64(100)
    assert w.split(ones_with_zeros(1000, (0, 900))) == reference_split(ones_with_zeros(1000, (0, 900)), 100)
    w.handle.close()


# ---------------------------------------------------- compressed waveforms

class Stop(Exception):
    pass


@pytest.fixture
def recorded(monkeypatch):
    """Descriptions compiled by the driver; the call stops right after compiling."""
    seen = []

    class Recording(Compiler):
        def compile(self, setting):
            seen.append(copy.deepcopy(setting))
            super().compile(setting)
            raise Stop

    monkeypatch.setattr(wavelink_module, "Compiler", Recording)
    return seen


@pytest.mark.parametrize("fake_awg,runs,description", [
    ({"version": "v7"}, [(5000, 15000)],
     {"wave1": {"type": "wave", "waveType": "wave1", "count": 1}, "blank2": {"type": "idle", "count": 1149},
      "wave3": {"type": "wave", "waveType": "wave3", "count": 1}}),
    ({"version": "v7"}, [(0, 7000)],
     {"blank1": {"type": "idle", "count": 849}, "wave2": {"type": "wave", "waveType": "wave2", "count": 1}}),
    ({"version": "v7"}, [(5000, 20000)], {"wave1": {"type": "wave", "waveType": "wave1", "count": 1}}),
    ({"version": "v5"}, [(0, 18080)],
     {"blank1": {"type": "idle", "count": 18079 // 32},
      "wave2": {"type": "wave", "waveType": "wave2", "count": 1}}),
], indirect=["fake_awg"])
def test_compressed_description(fake_awg, recorded, runs, description):
    w = make(fake_awg)
    wave = ones_with_zeros(20000 if w.version != "v5" else 40000, *runs)
    with pytest.raises(Stop):
        w.set_waver_compressed(wave, channel=1)
    assert recorded == [description]
    sync(fake_awg, w)
    assert kinds_but_resets(fake_awg) == [] and w.compiler is None and w.waves == [None] * w.n_channels


def test_compressed_idle_limit(fake_awg):
    w = make(fake_awg)
    too_long = ones_with_zeros(8 * 1_048_577 + 40_000, (8000, 8000 + 8 * 1_048_577 + 16_000))
    with pytest.raises(ValueError):
        w.set_waver_compressed(too_long)
    sync(fake_awg, w)
    assert kinds_but_resets(fake_awg) == []
    w.handle.close()


def test_compressed_oversized_image(fake_awg):
    w = make(fake_awg)
    with pytest.raises(ValueError, match="more than"):
        w.set_waver_compressed(np.full(2047 * 512, 0.25), channel=1)
    sync(fake_awg, w)
    assert kinds_but_resets(fake_awg) == [] and w.handle._firstwave_index == 0
    w.handle.close()


def test_compressed_all_zero_and_types(fake_awg, monkeypatch):
    w = make(fake_awg)
    calls = []
    monkeypatch.setattr(WaveLink, "set_waver", lambda self, wave, c: calls.append((wave, c)))
    monkeypatch.setattr(WaveLink, "split", lambda self, wave: pytest.fail("split called"))
    w.set_waver_compressed(np.zeros(12345), channel=2)
    assert len(calls) == 1 and calls[0][1] == 2 and np.array_equal(calls[0][0], np.zeros(320))
    for name, value in (("channel", True), ("run_mode", 3.0), ("startdelay", np.int64(0)), ("jt_cycles", None)):
        with pytest.raises(TypeError) as e:
            w.set_waver_compressed(np.ones(10), **{name: value})
        assert e.value.args == ("%s must be int, not %s" % (name, type(value).__name__ if name != "startdelay"
                                                           else "numpy.int64"),)
    with pytest.raises(ValueError):
        w.set_waver_compressed(np.zeros(0))
    sync(fake_awg, w)
    assert kinds_but_resets(fake_awg) == []
    w.handle.close()


@needs_uploads
def test_compressed_end_to_end(fake_awg):
    w = make(fake_awg)
    w.set_keep_mode(1, 2)
    wave = ones_with_zeros(20000, (5000, 15000)) * 0.5
    w.set_waver_compressed(wave, channel=2, run_mode=1, startdelay=3, jt_cycles=2)
    sync(fake_awg, w)
    curves = [Samplecurve(wave[0:5600], name="wave1"), Samplecurve(wave[14800:20000], name="wave3")]
    content, table = expected(w, curves, {
        "wave1": {"type": "wave", "waveType": "wave1", "count": 1}, "blank2": {"type": "idle", "count": 1149},
        "wave3": {"type": "wave", "waveType": "wave3", "count": 1}})
    assert fake_awg.image(2) == bytes(1024) + content
    assert fake_awg.entries(2)[:len(table) - 16] == table[16:]
    r = fake_awg.requests("reg")[-1].fields
    assert (r["channel"], r["mode"], r["keep_mode"], r["startdelay"], r["numcycles"]) == (2, 1, 1, 3, 2)
    assert "parameter" not in kinds_but_resets(fake_awg) and "dds" not in kinds_but_resets(fake_awg)
    assert w.compiler is None and w.waves == [None] * 4
    w.handle.close()


# ------------------------------------------------------ generated waveforms

class Capture(WaveLink):
    def run(self, *args, **kwargs):
        self.ran = (args, kwargs)
        return "discarded"


def test_set_envelope(fake_awg):
    w = Capture(fake_awg.host)
    assert w.set_envelope(0.5, 100e-9, freq=100e6, channel=1) is None
    (args, kwargs) = w.ran
    wave = kwargs.pop("wave")
    assert args == () and kwargs == {"channel": 1} and len(wave) == 200
    t = np.linspace(0, 100e-9, 200, endpoint=False)
    assert np.array_equal(wave, 0.5 * np.sin(2 * np.pi * 100e6 * t + 0))
    assert wave[0] == 0 and abs(wave.max() - 0.5) < 1e-12
    w.set_envelope(1, 15e-9)
    assert len(w.ran[1]["wave"]) == 29
    w.set_envelope(1, 1e-9, phase=np.pi / 2)
    assert w.ran[1]["wave"][0] == 1.0
    w.set_envelope(1, 2000.5 / 2e9)
    assert len(w.ran[1]["wave"]) == 2000
    env = np.linspace(0, 1, 200)
    w.set_envelope(env, 100e-9, freq=50e6)
    t = np.linspace(0, 100e-9, 200, endpoint=False)
    assert np.array_equal(w.ran[1]["wave"], env * np.sin(2 * np.pi * 50e6 * t))
    with pytest.raises(ValueError):
        w.set_envelope(np.ones(7), 100e-9)
    with pytest.raises(TypeError, match="wave"):
        w.set_envelope(1, 1e-9, wave=A)
    w.handle.close()


def test_waveform_table_shared(fake_awg):
    x, y = np.ones(64) * 0.1, np.ones(64) * 0.2
    first, second = Capture(fake_awg.host), Capture(fake_awg.host)
    first.waveform({"a": x, "wave": y}, channel=0)
    assert first.ran[1]["wave"] is y and first.ran[1]["channel"] == 0
    second.waveform({}, key="a")
    assert second.ran[1]["wave"] is x
    second.waveform({}, key="nothing-" + fake_awg.host)
    assert second.ran[1]["wave"] is None
    with pytest.raises(TypeError, match="wave"):
        second.waveform({}, wave=x)
    first.handle.close()
    second.handle.close()


def test_waveform_absent_plays_zeros(fake_awg):
    w = make(fake_awg)
    w.waveform({}, key="nothing-" + fake_awg.host, execute=False, channel=0)
    assert w.compiler is not None and w.handle._firstwave_index == 1
    w.handle.close()


# ------------------------------------------------------------------ filters

def test_set_iir(fake_awg):
    w = make(fake_awg)
    w.set_iir([], 0)
    w.set_iir([[[0.9, 0.1], [1, -0.5]]], 0)
    w.set_iir(np.array([[[0.5, 0.25], [1, 0.125]]] * 3), 2)
    got = fake_awg.wait("iir", 4)
    assert [(g.fields["channel"], g.fields["section"]) for g in got] == [(0, 1), (2, 1), (2, 2), (2, 3)]
    assert (got[0].fields["b0"], got[0].fields["b1"], got[0].fields["a1"]) == (
        round(0.9 * 2 ** 28), round(0.1 * 2 ** 28), round(0.5 * 2 ** 28))
    assert got[1].fields["a1"] == -round(0.125 * 2 ** 28)
    with pytest.raises(ValueError, match="通道设置错误"):
        w.set_iir([[[1, 0], [1, 0]]], 4)
    with pytest.raises(AssertionError):
        w.set_iir([[[0.1, 0], [1, 0]]] * 11, 1)
    assert len(fake_awg.wait("iir", 14)) == 14  # sections 1 to 10 of channel 1 went out
    with pytest.raises((IndexError, TypeError)):
        w.set_iir([[1, 2]], 0)
    w.handle.close()


def test_set_fir(fake_awg):
    w = make(fake_awg)
    w.set_fir(np.arange(1, 11) / 100, 1)
    got = fake_awg.wait("fir")[-1].fields
    assert got["channel"] == 1
    with pytest.raises(ValueError, match="长度需<=65"):
        w.set_fir(np.ones(66) / 100, 1)
    with pytest.raises(ValueError, match="通道设置错误"):
        w.set_fir(np.ones(3) / 100, 9)
    sync(fake_awg, w)
    assert kinds_but_resets(fake_awg) == ["fir"]
    w.handle.close()


# ------------------------------------------------------------- upload job

@needs_uploads
def test_upload_job_with_fake(tmp_path):
    import os
    import subprocess
    import sys

    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    (tmp_path / "none.toml").write_text("")   # no boards: the fake names its own
    env = dict(os.environ, TARN_BOARDS_FILE=str(tmp_path / "none.toml"))
    run = subprocess.run([sys.executable, os.path.join(root, "examples", "awg_job.py"), "--fake"],
                         cwd=str(tmp_path), env=env, capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stdout + run.stderr
    assert "intact" in run.stdout and "status:" in run.stdout
