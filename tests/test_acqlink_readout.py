"""AcqLink's demodulated readouts against the fake ADC board on loopback UDP:
mix-table lists and the driver's demodulation mode, the window planner (its
examples, and equality with the point-scan reference), IQ + startcapture,
retry, demodulation, the refusals, and toComplex."""
import copy
import random
import threading
import time
from collections import defaultdict
from types import SimpleNamespace as W

import numpy as np
import pytest

from src.acqlink import AcqLink, _plan_runs
from tests.reference import demod_plan_reference as ref

# "v5" board, sampling rate 2.56 GS/s (none configured), clock period 4 ns
V5 = {"version": "v5", "samplerate": 0, "period": 4.0}
pytestmark = pytest.mark.fake_adc(**V5)


def win(t0, length, delta=100e6, phase=0.0, begin=0.0):
    return {"Delta": delta, "phase": phase, "t0": t0, "weight": W(begin=begin, end=begin + length)}


# ------------------------------------------------------------ mix tables

def test_generat_mix_table_list(acq_link, fake_adc):
    h = acq_link.handle
    assert acq_link.generat_mix_table_list({}) == {}
    assert acq_link.generat_mix_table_list({2: []}) == {2: []}
    params = {1: [[0.1, 0.5, 200, None], (0.2, 0.0, 100, "x")], 0: [(0.1, 0.5, 200, 0)]}
    out = acq_link.generat_mix_table_list(params, ignored=1)
    assert list(out) == [1, 0]
    want = h._generate_mixtable([h.mixer_table(0.1, 0.5, 200, h.sampling_rate),
                                 h.mixer_table(0.2, 0.0, 100, h.sampling_rate)])
    assert out[1] == want
    assert out[0] == h._generate_mixtable([h.mixer_table(0.1, 0.5, 200, h.sampling_rate)])
    h.sampling_rate = 1.0
    assert acq_link.generat_mix_table_list(params)[1] != want
    dd = defaultdict(list, params)
    with pytest.raises(TypeError, match="mix_table must be dict"):
        acq_link.generat_mix_table_list(dd)
    assert acq_link.generat_mix_table_list(dict(dd))
    with pytest.raises(ValueError):
        acq_link.generat_mix_table_list({0: [[0.1, 0.0, 200]]})
    with pytest.raises(TypeError):
        acq_link.generat_mix_table_list({0: [5]})
    assert fake_adc.requests() == []


def test_demodulation_mode_end_to_end(acq_link, fake_adc):
    params = {c: [[0.1, 0.0, 200, None]] for c in range(6)}
    data = acq_link.demodulation_mode(params, [1000] * 6, 3, [[(1000, 200)]] * 6, 1, unknown_option=5)
    assert data.shape == (1, 16, 8, 2, 3)
    assert (data == fake_adc.expected_demod(3, 1)).all()
    regs = [r for r in fake_adc.requests("register") if r.fields["mode"] == "demod"]
    assert sorted(r.channel for r in regs) == list(range(6))
    assert all(r.fields["M"] == 3 and r.fields.get("feedback", 0) == 0 for r in regs)


# ------------------------------------------------------------ planner

def scan_equal(starts, widths, maxlen, wc):
    assert _plan_runs(starts, widths, maxlen, wc) == ref.scan_runs(starts, widths, maxlen, wc)


def test_runs_equal_point_scan_random():
    rnd = random.Random(7)
    for _ in range(300):
        n = rnd.randint(0, 8)
        maxlen = rnd.choice([600, 2000, 600000])
        top = maxlen + 50 if maxlen < 10000 else 5000
        starts = [rnd.randint(-20, top) for _ in range(n)]
        widths = [rnd.choice([-3, 0, 1, rnd.randint(0, 300)]) for _ in range(n)]
        scan_equal(starts, widths, maxlen, rnd.randint(0, 10))


@pytest.mark.parametrize("starts,widths,seats,seat_of", [
    ([1000, 1150], [200, 100], [(1000, 250)], [0, 0]),            # overlap: one seat
    ([1000, 1201], [200, 100], [(1000, 301)], [0, 0]),            # touching at 1 ns
    ([1000, 1202], [200, 100], [(1000, 200), (1202, 100)], [0, 1]),
    ([1000], [200], [(1000, 200), (1280, 20), (1480, 20), (1780, 20)], [0]),
])
def test_runs_examples(starts, widths, seats, seat_of):
    got = _plan_runs(starts, widths, 600000, 4 if len(seats) == 4 else 0)
    assert got == (seats, seat_of)


def iq_round(acq_link, coefficient, trigger_delays, shots=2, win_count=4):
    expected = ref.plan(copy.deepcopy(coefficient), dict(trigger_delays), win_count, acq_link.handle.period,
                        acq_link.handle.sampling_rate)
    acq_link.IQ(coefficient, trigger_delays, shots, win_count)
    p = acq_link.last_iqparams
    assert list(p) == ["mix_table", "start_delays", "M", "dmo_settings", "feedback", "feedback_id", "wid_count",
                       "freq_cnt", "channel_cnt"]
    assert (p["M"], p["feedback"], p["feedback_id"], p["freq_cnt"], p["channel_cnt"]) == (shots, 0, 0, 16, 6)
    assert p["dmo_settings"] == expected["dmo_settings"]
    assert p["start_delays"] == expected["start_delays"] == trigger_delays
    assert p["wid_count"] == expected["wid_count"]
    assert dict(acq_link.ans) == dict(expected["ans"]) and acq_link.seat2seat == expected["seat2seat"]
    assert p["mix_table"] == acq_link.generat_mix_table_list(expected["mix_table_parameters"])
    return expected


IQ_CASES = [
    # description, trigger delays, win_count -> channel 0's windows
    ({0: {"wList": [win(1e-6, 200e-9), win(1.15e-6, 100e-9)]}}, {0: 0.0}, 2, [(1000, 250), (1330, 20)]),
    ({0: {"wList": [win(1e-6, 200e-9), win(1.201e-6, 100e-9)]}}, {0: 0.0}, 2, [(1000, 301), (1381, 20)]),
    ({0: {"wList": [win(1e-6, 200e-9), win(1.202e-6, 100e-9)]}}, {0: 0.0}, 2, [(1000, 200), (1202, 100)]),
    ({0: {"wList": [win(1e-6, 0.2e-6, begin=3e-6)]}}, {0: 0.0}, 1, [(1000, 199)]),
    ({0: {"wList": [win(1e-6, 5e-6)]}}, {0: 0.0}, 1, [(1000, 4000)]),
    ({0: {"wList": [win(1e-6, 200e-9)]}}, {0: 0.0}, 4, [(1000, 200), (1280, 20), (1480, 20), (1780, 20)]),
    ({0: {"start": 0.5e-6, "wList": [win(1e-6, 200e-9)]}, 1: {"wList": []}}, {0: 2e-6, 1: 1e-6, 4: 3e-6}, 1,
     [(1000, 200)]),
    ({0: {"wList": [win(1.001e-6, 100e-9, phase=0.25)]}}, {0: 1.501e-6}, 1, [(1001, 100)]),
    ({0: {"wList": [win(1e-6, 200e-9), win(2e-6, 10e-9), win(3e-6, 10e-9)]}}, {0: 0.0}, 2,
     [(1000, 200), (2000, 10)]),
]


@pytest.mark.parametrize("coefficient,delays,wc,dmo0", IQ_CASES)
def test_iq_planning(acq_link, fake_adc, coefficient, delays, wc, dmo0):
    expected = iq_round(acq_link, coefficient, delays, win_count=wc)
    assert acq_link.last_iqparams["dmo_settings"][0] == dmo0
    assert fake_adc.wait("register", 6)
    if 1 in coefficient:  # an empty list: no entry, delay converted
        assert 1 not in acq_link.last_iqparams["dmo_settings"] and delays[1] == pytest.approx(1000)
        assert delays[0] == pytest.approx(1500) and delays[4] == 3e-6
    if "phase" in coefficient[0]["wList"][0] and coefficient[0]["wList"][0]["phase"] == 0.25:
        ph = expected["mix_table_parameters"][0][0][1]
        assert ph == pytest.approx(0.25 + 2 * np.pi * 0.1 * 2508)


def test_later_channel_keeps_its_own_seat(acq_link, fake_adc):
    coefficient = {0: {"wList": [win(1e-6, 100e-9), win(2e-6, 100e-9)]},
                   1: {"wList": [win(1e-6, 100e-9), win(1.05e-6, 100e-9)]}}
    acq_link.IQ(coefficient, {0: 0.0, 1: 0.0}, 3, 2)
    assert acq_link.seat2seat == {0: 0, 1: 0}  # as planned: the later channel's seats
    data = fake_adc.expected_demod(3, 2)
    got = acq_link.startcapture(0)
    want = np.column_stack([data[0, 0, 0, 0] + 1j * data[0, 0, 0, 1], data[1, 1, 0, 0] + 1j * data[1, 1, 0, 1]])
    assert got.dtype == np.complex128 and (got == want).all()  # channel 0 reads its second window at seat 1


# ------------------------------------------------------------ IQ, startcapture, retry

def test_iq_startcapture(acq_link, fake_adc):
    coefficient = {0: {"wList": [win(1e-6, 200e-9), win(1.5e-6, 100e-9)]}, 3: {"wList": [win(2e-6, 50e-9)]}}
    delays = {0: 1e-6, 3: 2e-6}
    assert acq_link.IQ(coefficient, delays, 4, 3, channel_cnt=2, raw_data=True) is None
    assert acq_link.f is not None
    data = fake_adc.expected_demod(4, 3)
    got = acq_link.startcapture(0)
    assert got.shape == (4, 2)
    for k in range(2):
        seat = acq_link.seat2seat[k]
        assert (got[:, k] == data[seat, k, 0, 0] + 1j * data[seat, k, 0, 1]).all()
    assert acq_link.f is None
    with pytest.raises(AttributeError):
        acq_link.startcapture(3)
    # channels outside the description get the first channel's windows and tables
    regs = {r.channel: r for r in fake_adc.requests("register")}
    windows = {r.channel: r for r in fake_adc.requests("window")}
    assert sorted(regs) == list(range(6))
    assert windows[5].data[2:] == windows[0].data[2:]
    assert all(r.fields["M"] == 4 for r in regs.values())


def test_startcapture_channel_without_windows_consumes(acq_link, fake_adc):
    acq_link.IQ({0: {"wList": [win(1e-6, 100e-9)]}}, {0: 0.0}, 2, 1)
    assert acq_link.startcapture(4) is None
    with pytest.raises(AttributeError):
        acq_link.startcapture(0)


def test_failed_collection_keeps_the_pending_result(acq_link, fake_adc):
    # the three-window layout's result has no channel axis: the collection fails
    acq_link.handle.windowsnumber = 3
    fake_adc.set_demod(three_window=True)
    acq_link.IQ({0: {"wList": [win(1e-6, 100e-9)]}}, {0: 0.0}, 2, 1)
    pending = acq_link.f
    with pytest.raises(IndexError) as first:
        acq_link.startcapture(0)
    assert acq_link.f is pending and pending.result().shape == (1, 20, 2, 2)
    with pytest.raises(IndexError) as second:  # the same failure, not a missing result
        acq_link.startcapture(0)
    assert second.value.args == first.value.args and acq_link.f is pending
    assert acq_link.startcapture(4) is None and acq_link.f is None  # a collection that succeeds consumes it


def test_failed_receive_kept_then_retry(acq_link, fake_adc):
    fake_adc.set_demod(short=2)
    coefficient = {1: {"wList": [win(1e-6, 100e-9)]}}
    acq_link.IQ(coefficient, {1: 0.0}, 5, 1)
    fake_adc.wait("register", 6)
    sent_iq = [r.data for r in fake_adc.requests() if r.kind in ("mixtable", "window", "register")]
    with pytest.raises(Exception) as first:
        acq_link.startcapture(1)
    assert acq_link.f is not None
    with pytest.raises(type(first.value)):
        acq_link.startcapture(1)
    fake_adc.set_demod(short=0)
    fake_adc.clear()
    acq_link.retry()
    fake_adc.wait("register", 6)
    sent_retry = [r.data for r in fake_adc.requests() if r.kind in ("mixtable", "window", "register")]
    assert sent_retry == sent_iq
    data = fake_adc.expected_demod(5, 1)
    assert (acq_link.startcapture(1)[:, 0] == data[0, 0, 1, 0] + 1j * data[0, 0, 1, 1]).all()


def test_retry_before_iq(acq_link, fake_adc):
    with pytest.raises(TypeError):
        acq_link.retry()
    with pytest.raises(TypeError):
        acq_link.retry(1)
    assert fake_adc.requests() == [] and acq_link.f is None


def test_iq_waits_for_running_receive(acq_link, fake_adc):
    fake_adc.fault("demod", silent=1)  # the first readout gets no frames: its receive runs out its 3 s
    coefficient = {0: {"wList": [win(1e-6, 100e-9)]}}
    acq_link.IQ(coefficient, {0: 0.0}, 2, 1)
    first = acq_link.f
    ended = []
    first.add_done_callback(lambda _: ended.append(time.monotonic()))
    acq_link.IQ(coefficient, {0: 0.0}, 2, 1)
    assert first.done() and first.exception() is not None  # its frames never came
    regs = fake_adc.wait("register", 12)
    assert len(regs) == 12 and min(r.time for r in regs[6:]) >= ended[0]
    assert acq_link.startcapture(0).shape == (2, 1)


# ------------------------------------------------------------ demodulation

def test_demodulation_examples(acq_link, fake_adc):
    h = acq_link.handle
    assert h.sampling_rate == 2.56
    coefficient = {0: {"wList": [win(1e-6, 0.2e-6), win(1.3e-6, 0.2e-6)]}, 2: {"wList": []}}
    delays = {0: 0.5e-6, 2: 1e-6, 5: 7e-6}
    expected = ref.plan(copy.deepcopy(coefficient), dict(delays), 2, h.period, h.sampling_rate, sync=True)
    assert expected["dmo_settings"][0] == [(1500, 812), (2392, 20)]
    out = acq_link.demodulation(coefficient, delays, 3, 2)
    assert delays == {0: pytest.approx(500), 2: pytest.approx(1000), 5: 7e-6}
    assert type(out) is dict and list(out) == [0]
    data = fake_adc.expected_demod(3, 2)
    for k in range(2):
        assert out[0][k].shape == (3, 1)
        assert (out[0][k][:, 0] == data[0, k, 0, 0] + 1j * data[0, k, 0, 1]).all()
    # tables: width 512 at 2.56 GS/s
    assert [m.fields["point"] for m in fake_adc.requests("mixtable")][:1] == [0]
    # the same mapping again: now 500 s, every window beyond the scan: refused, nothing sent
    fake_adc.clear()
    with pytest.raises(ValueError):
        acq_link.demodulation(coefficient, delays, 3, 2)
    assert fake_adc.requests() == [] and delays[0] == pytest.approx(500)


def test_demodulation_raw_data(acq_link, fake_adc):
    out = acq_link.demodulation({1: {"wList": [win(1e-6, 0.1e-6)]}}, {1: 0.0}, 2, 1, True)
    assert out.shape == (1, 16, 8, 2, 2) and (out == fake_adc.expected_demod(2, 1)).all()


REFUSALS = [
    ({6: {"wList": [win(1e-6, 100e-9)]}}, "IQ"),                             # channel not configured
    ({"0": {"wList": [win(1e-6, 100e-9)]}}, "IQ"),
    ({0: {"wList": [win(1e-6, 0.0)]}}, "IQ"),                                # width 0
    ({0: {"wList": [win(1e-6, -1e-7)]}}, "demodulation"),                    # negative width
    ({0: {"wList": [win(599.9e-6, 100e-9)]}}, "IQ"),                         # beyond 599 998
    ({0: {"wList": [win(1999.9e-6, 100e-9)]}}, "demodulation"),              # beyond 1 999 998
    ({0: {"wList": [win(1e-6 * (i + 1), 10e-9) for i in range(17)]}}, "IQ"),  # 17 windows
    ({0: {"wList": [win(1e-6, 5e-6)]}}, "demodulation"),                     # 10240 wide: 26214 samples
    ({1: {"wList": [win(1e-6, 10e-9)]}, 0: {"wList": [win(1e-6, 0.0)]}}, "IQ"),
]


@pytest.mark.parametrize("coefficient,op", REFUSALS)
def test_refusals_send_nothing(acq_link, fake_adc, coefficient, op):
    delays = {0: 1e-7, 1: 1e-7, 6: 1e-7, "0": 1e-7}
    before = dict(delays)
    with pytest.raises(ValueError):
        getattr(acq_link, op)(coefficient, delays, 2, 20)
    assert delays == before and fake_adc.requests() == [] and acq_link.f is None


def test_refusal_names_a_table_no_count_holds(acq_link, fake_adc):
    # a rate whose table length is beyond every integer is named as such
    acq_link.handle.sampling_rate = 1e306
    with pytest.raises(ValueError, match=r"^channel 0, window 0: coefficient table of inf samples, the board holds"):
        acq_link.IQ({0: {"wList": [win(1e-6, 4e-6)]}}, {0: 1e-7}, 2, 1)
    assert fake_adc.requests() == [] and acq_link.f is None


@pytest.mark.parametrize("op", ["IQ", "demodulation"])
def test_parts_errors(acq_link, fake_adc, op):
    call = getattr(acq_link, op)
    with pytest.raises(AssertionError, match="频率未设置"):
        call({0: {"wList": [{"t0": 1e-6, "weight": W(begin=0, end=1e-7)}]}}, {0: 0.0}, 2, 1)
    with pytest.raises(TypeError):
        call({0: {"wList": [{"Delta": 1e8, "weight": W(begin=0, end=1e-7)}]}}, {0: 0.0}, 2, 1)
    with pytest.raises(AttributeError):
        call({0: {"wList": [{"Delta": 1e8, "t0": 1e-6}]}}, {0: 0.0}, 2, 1)
    with pytest.raises(KeyError):
        call({0: {"wList": [win(1e-6, 1e-7)]}}, {}, 2, 1)
    with pytest.raises(ValueError):
        call({0: {"wList": [win(1e-6, 1e-7)]}}, {0: 0.0}, 2, 0)
    with pytest.raises(TypeError):
        call(defaultdict(dict), {0: 0.0}, 2, 1)
    with pytest.raises(TypeError):
        call({}, {0: 0.0}, 2.0, 1)
    with pytest.raises(TypeError):
        call({}, {0: 0.0}, 2, True)
    with pytest.raises(TypeError):
        call({}, {0: 0.0}, 2, 1, bogus=1)
    # a later channel's error keeps the earlier channel converted
    delays = {0: 1e-6, 1: 1e-6}
    with pytest.raises(AssertionError):
        call({0: {"wList": [win(1e-6, 1e-7)]}, 1: {"wList": [{"t0": 0}]}}, delays, 2, 1)
    assert delays[0] == pytest.approx(1000) and delays[1] == 1e-6
    assert fake_adc.requests() == []


# ------------------------------------------------------------ toComplex

def test_to_complex(acq_link):
    out = acq_link.toComplex(np.array([[1, 2, 3], [4, 5, 6]]))
    assert out.dtype == np.complex128 and out.shape == (3, 1)
    assert (out[:, 0] == [1 + 4j, 2 + 5j, 3 + 6j]).all()
    assert (acq_link.toComplex(np.array([[1.0], [2.0], [9.0]])) == [[1 + 2j]]).all()
    empty = acq_link.toComplex(np.zeros((2, 0)))
    assert empty.shape == (0, 1) and empty.dtype == np.complex128
    with pytest.raises(AttributeError):
        acq_link.toComplex([[1, 2], [3, 4]])
    with pytest.raises(IndexError):
        acq_link.toComplex(np.zeros(3))
    with pytest.raises(IndexError):
        acq_link.toComplex(np.zeros((1, 3)))


def test_example_runs(tmp_path):
    import subprocess
    import sys
    root = __import__("pathlib").Path(__file__).resolve().parents[1]
    out = subprocess.run([sys.executable, str(root / "examples" / "adc_readout.py"), "--out", str(tmp_path)],
                         capture_output=True, text=True, timeout=120, cwd=tmp_path)
    assert out.returncode == 0, out.stderr
    assert "IQ + startcapture, channel 0: 400 shots x 2 windows" in out.stdout
    import matplotlib.image as mpimg
    assert mpimg.imread(tmp_path / "adc_iq.png").std() > 0


# ------------------------------------------------------------ raw-Ethernet bench

@pytest.mark.parametrize("fake_adc_eth", [V5], indirect=True)
def test_bench_open_avg_iq(fake_adc_eth):
    board = fake_adc_eth
    lk = AcqLink(board.host)
    try:
        lk.open()
        avg = lk.avg_mode(0, 100, 1000, channel=2)
        assert (avg == board.expected_avg(len(avg), 2)).all()
        lk.IQ({0: {"wList": [win(1e-6, 100e-9), win(1.5e-6, 100e-9)]}}, {0: 0.0}, 3, 2)
        got = lk.startcapture(0)
        data = board.expected_demod(3, 2)
        assert (got[:, 1] == data[1, 1, 0, 0] + 1j * data[1, 1, 0, 1]).all()
    finally:
        lk.handle.close()
