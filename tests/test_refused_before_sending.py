"""Values a command refuses are refused before its first packet: for each
board kind, a table of bad calls against the fake board, each asserting the
error and that the board received nothing (a reset sent afterwards is the
first and only request it records)."""
import logging
import math
import tracemalloc
import uuid
from types import SimpleNamespace

import numpy as np
import pytest

from src.acqlink import AcqLink
from src.adc.acqboard import acqboard
from src.awg import parameter as P
from src.awg.awgboard import awgboard
from src.slowvesklink import LVeskLink
from src.vesk.veskboard import veskboard
from src.vesk.veskboard_first import veskboard_first
from src.vesklink import VeskLink
from src.wave.samplecurve import Samplecurve
from src.wavelink import WaveLink
from tests.fakes.adc_board import FakeAdcBoard

NAN, INF = math.nan, math.inf
A = np.linspace(-0.5, 0.5, 100)


def with_inf(where=-1, value=INF, n=None):
    a = A.copy() if n is None else np.linspace(-0.5, 0.5, n)
    a[where] = value
    return a


def zero_runs(value):
    """A waveform with long zero runs (idle entries) and one bad sample inside a wave segment."""
    a = np.full(20000, 0.25)
    a[2000:8000] = 0
    a[12000:18000] = 0
    a[9000] = value
    return a


# ------------------------------------------------------------------ ADC board

@pytest.fixture
def adc(tmp_path):
    with FakeAdcBoard(boards_file=tmp_path / "adc.toml", version="v5", samplerate=4e9, period=4.0) as fake:
        link = AcqLink(fake.host)
        yield fake, link
        link.handle.close()


def iq_window():
    return {0: {"wList": [{"Delta": 100e6, "t0": 1e-6, "weight": SimpleNamespace(begin=0.0, end=100e-9)}]}}


def one_channel(b, M, **kw):
    tables = acqboard._generate_mixtable([b.mixer_table(0.1, 0, 100, 2.56)])
    return b.demodulation_mode({0: tables}, {0: 0}, M, {0: [(0, 40)]}, 1, channel_cnt=1, **kw)


ADC_CASES = [
    # the board's own commands
    ("avg n 0", lambda lk, b: b.avg_mode(0, 100, 1000, 0), ValueError, "^n 0 sums no acquisition"),
    ("avg width negative", lambda lk, b: b.avg_mode(0, 100, -1000, 100), ValueError, "^width -1000 ns is negative"),
    ("raw width negative", lambda lk, b: b.raw_mode(0, -5), ValueError, "^width -5 ns is negative"),
    ("raw start negative", lambda lk, b: b.raw_mode(-1, 1000), ValueError, "^start_delay -1 ns is negative"),
    ("reg trig_count negative", lambda lk, b: b.avg_mode_reg(0, -1, 1000, 1), ValueError,
     "^trig_count -1 is negative"),
    ("avg timeout nan", lambda lk, b: b.avg_mode(0, 100, 1000, 100, timeout=NAN), ValueError,
     "^timeout must be a number of seconds or None, not nan$"),
    ("raw timeout nan", lambda lk, b: b.raw_mode(0, 1000, timeout=NAN), ValueError, "^timeout .* not nan$"),
    ("readback timeout nan", lambda lk, b: b.readback(timeout=NAN), ValueError, "^timeout .* not nan$"),
    ("readback timeout text", lambda lk, b: b.readback(timeout="1"), TypeError, "^timeout .* not str$"),
    ("demod reg M negative", lambda lk, b: b.demodulation_mode_reg(0, -1, [(0, 100)]), ValueError,
     "^M -1 is negative"),
    ("demod reg start negative", lambda lk, b: b.demodulation_mode_reg(-4, 10, [(0, 100)]), ValueError,
     "^start_delay -4 ns is negative"),
    ("demod reg window negative", lambda lk, b: b.demodulation_mode_reg(0, 10, [(0, 100), (-8, 100)]), ValueError,
     "^window 1: delay -8 ns is negative"),
    ("demod reg length negative", lambda lk, b: b.demodulation_mode_reg(0, 10, [(0, -100)]), ValueError,
     "^window 0: length -100 ns is negative"),
    ("demod M negative", lambda lk, b: one_channel(b, -1), ValueError, "^M -1 is negative"),
    ("demod timeout nan", lambda lk, b: one_channel(b, 5, timeout=NAN), ValueError, "^timeout .* not nan$"),
    ("demod freq_cnt float", lambda lk, b: one_channel(b, 5, freq_cnt=16.0), TypeError, "^freq_cnt must be int"),
    ("mixer table too large", lambda lk, b: b.mixer_table(0.1, 0, 1e9, 2.56), ValueError,
     "^mix table of window_len 1000000000.0 ns at sampling_rate 2.56 GS/s holds 2560000000 pairs"),
    ("mixer table sampling_rate 0", lambda lk, b: b.mixer_table(0.1, 0, 100, 0), ZeroDivisionError,
     r"^sampling_rate must be a positive number of GS/s \(samples per ns\), not 0$"),
    ("mixer table sampling_rate negative", lambda lk, b: b.mixer_table(0.1, 0, 100, -2.56), ValueError,
     r"^sampling_rate must be a positive number of GS/s \(samples per ns\), not -2\.56$"),
    ("mixer table sampling_rate nan", lambda lk, b: b.mixer_table(0.1, 0, 100, NAN), ValueError,
     "^sampling_rate must be a positive number .* not nan$"),
    ("mixer table window negative", lambda lk, b: b.mixer_table(0.1, 0, -5, 2.56), ValueError,
     "^window_len must be a positive number of ns, not -5$"),
    ("mixer table window nan", lambda lk, b: b.mixer_table(0.1, 0, NAN, 2.56), ValueError,
     "^window_len must be a positive number of ns, not nan$"),
    ("mixer table window inf", lambda lk, b: b.mixer_table(0.1, 0, INF, 2.56), OverflowError,
     "^window_len must be a finite number of ns, not inf$"),
    ("mixer table window below a sample", lambda lk, b: b.mixer_table(0.1, 0, 0.1, 2.56), ValueError,
     r"^window_len 0\.1 ns holds no sample at sampling_rate 2\.56 GS/s: it must last at least one sample "
     r"period \(0\.390625 ns\)$"),
    ("feedback list shorter than center_i", lambda lk, b: b.write_feedback([1, 2], [1], [1], [1], [1]),
     IndexError, "^center_q has no entry 1 while center_i has 2: each feedback slot takes one entry of every list$"),
    ("feedback dis_value shorter", lambda lk, b: b.write_feedback([1, 2], [1, 2], [1, 2], [1, 2], (5,)),
     IndexError, "^dis_value has no entry 1 while center_i has 2"),
    ("feedback not a list", lambda lk, b: b.write_feedback(5, [], [], [], []), TypeError,
     "^center_i must be a sequence of at most 20 integers, not int$"),
    # the driver
    ("driver avg trig_count negative", lambda lk, b: lk.avg_mode(0, -1, 1000), ValueError,
     "^trig_count -1 is negative"),
    ("driver demod M negative", lambda lk, b: lk.demodulation_mode(
        {0: [[0.1, 0, 100, None]]}, [0], -1, [[(0, 40)]], 1, channel_cnt=1), ValueError, "^M -1 is negative"),
    ("demodulation shots 0", lambda lk, b: lk.demodulation(iq_window(), {0: 0.0}, 0, 1), ValueError,
     r"^shots 0 is outside 1\.\.4294967295"),
    ("demodulation shots negative", lambda lk, b: lk.demodulation(iq_window(), {0: 0.0}, -1, 1), ValueError,
     r"^shots -1 is outside 1\.\.4294967295"),
    ("demodulation shots too many", lambda lk, b: lk.demodulation(iq_window(), {0: 0.0}, 2 ** 32, 1), ValueError,
     r"^shots 4294967296 is outside"),
    ("IQ shots 0", lambda lk, b: lk.IQ(iq_window(), {0: 0.0}, 0, 1), ValueError, r"^shots 0 is outside"),
    ("IQ shots negative", lambda lk, b: lk.IQ(iq_window(), {0: 0.0}, -1, 1), ValueError, r"^shots -1 is outside"),
    ("driver feedback list short", lambda lk, b: lk.write_feedback([1, 2, 3], [1, 2, 3], [1], [1], [1]),
     IndexError, "^cos has no entry 1 while center_i has 3"),
]


@pytest.mark.parametrize("name,call,error,match", ADC_CASES, ids=[c[0] for c in ADC_CASES])
def test_adc_refuses_before_sending(adc, name, call, error, match):
    fake, link = adc
    with pytest.raises(error, match=match):
        call(link, link.handle)
    assert link.f is None  # no receive was started either
    link.handle.reset()
    fake.wait("reset", 1)
    assert [r.kind for r in fake.requests()] == ["reset"]


def test_adc_refusals_convert_no_trigger_delay(adc):
    fake, link = adc
    delays = {0: 1e-6}
    for readout in (link.demodulation, link.IQ):
        with pytest.raises(ValueError, match="^shots 0"):
            readout(iq_window(), delays, 0, 1)
    assert delays == {0: 1e-6}
    link.handle.windowsnumber = 3  # the three-window register holds 16 bits of shots
    with pytest.raises(ValueError, match=r"^shots 65536 is outside 1\.\.65535"):
        link.IQ(iq_window(), delays, 65536, 1)


def test_adc_largest_values_still_go_out(adc):
    fake, link = adc
    b = link.handle
    assert len(b.mixer_table(0.1, 0, 4800, 2.56)[0]) == 12288  # the most a frequency point takes
    b.avg_mode_reg(0, 0, 0, 255)  # zero triggers and width, 255 summed: values the fields hold
    b.demodulation_mode_reg(0, 0, [(0, 0)])
    assert len(fake.wait("register", 2)) == 2


# ------------------------------------------------------------------ AWG board

def wavelink(fake):
    return WaveLink(fake.host)


AWG_CASES = [
    ("amplitude -1", lambda w, b: b.updateParameter(P.AMPLITUDE, -1, 0), ValueError,
     r"^value of AMPLITUDE -1 is outside 0\.\.32768"),
    ("amplitude over full scale", lambda w, b: b.updateParameter(P.AMPLITUDE, 32769, 0), ValueError,
     r"^value of AMPLITUDE 32769 is outside 0\.\.32768"),
    ("offset beyond int16", lambda w, b: b.updateParameter(P.OFFSET, 40000, 0), ValueError,
     r"^value of OFFSET 40000 is outside -32768\.\.32767"),
    ("dds phase negative", lambda w, b: b.updateParameter(P.DDS_PHASE, -1, 0, 4), ValueError,
     r"^value of DDS_PHASE -1 is outside 0\.\.16777216"),
    ("idelay cnt negative", lambda w, b: b.idelay(1, cnt=-1), ValueError, "^cnt -1 is negative"),
    ("idelay download negative", lambda w, b: b.idelay(4, idelay_download=-1), ValueError,
     "^idelay_download -1 is negative"),
    ("idelay test_cnt negative", lambda w, b: b.idelay(1, test_cnt=-1), ValueError, "^test_cnt -1 is negative"),
    ("idelay timeout nan", lambda w, b: b.idelay(1, timeout=NAN), ValueError, "^timeout .* not nan$"),
    ("readback timeout nan", lambda w, b: b.readback(timeout=NAN), ValueError, "^timeout .* not nan$"),
    ("adelay timeout nan", lambda w, b: b.adelay(timeout=NAN), ValueError, "^timeout .* not nan$"),
    ("strobetime timeout nan", lambda w, b: b.strobetime(1, timeout=NAN), ValueError, "^timeout .* not nan$"),
    ("run +inf sample", lambda w, b: w.run(with_inf(), channel=0), ValueError,
     r"^wave1 holds a sample that is not finite \(inf at index 99\)"),
    ("run -inf sample", lambda w, b: w.run(with_inf(3, -INF)), ValueError, r"^wave1 .*\(-inf at index 3\)"),
    ("run inf in a list", lambda w, b: w.run([A, with_inf(0)], channel=1), ValueError,
     r"^wave2 .*\(inf at index 0\)"),
    ("run inf curve", lambda w, b: w.run(Samplecurve(with_inf(5), "mine"), channel=0), ValueError,
     r"^mine .*\(inf at index 5\)"),
    ("run inf curve in a list", lambda w, b: w.run([Samplecurve(with_inf(5), "mine")], channel=0), ValueError,
     r"^mine .*\(inf at index 5\)"),
    ("run float32 inf", lambda w, b: w.run(with_inf().astype(np.float32), channel=0), ValueError, "^wave1 .*inf"),
    ("run complex inf", lambda w, b: w.run(with_inf().astype(complex), channel=0), ValueError, "^wave1 .*inf"),
    ("run offset nan", lambda w, b: w.run(A, channel=0, offset=NAN), ValueError, "NaN"),
    ("run offset inf", lambda w, b: w.run(A, channel=0, offset=INF), OverflowError, "infinity"),
    ("run jt_cycles negative", lambda w, b: w.run(A, jt_cycles=-1, channel=[1, 2]), ValueError,
     "^循环次数设置异常，应大于0$"),
    ("run startdelay negative", lambda w, b: w.run(A, startdelay=-1, channel=0), ValueError,
     "^启动延时设置异常，应为非负整数$"),
    ("run startdelay beyond 16 bits", lambda w, b: w.run(A, startdelay=70000, channel=0), ValueError,
     r"^值超出范围\(0~65535\)$"),
    ("run jt_cycles beyond 16 bits", lambda w, b: w.run(A, jt_cycles=65536, channel=0), ValueError,
     r"^值超出范围\(0~65535\)$"),
    # every upload of samples: NaN as infinity, and one dimension
    ("run nan sample", lambda w, b: w.run(with_inf(3, NAN), channel=0), ValueError,
     r"^wave1 holds a sample that is not finite \(nan at index 3\): samples are fractions of full scale"),
    ("run nan curve", lambda w, b: w.run([Samplecurve(with_inf(7, NAN), "mine")], channel=0), ValueError,
     r"^mine .*\(nan at index 7\)"),
    ("run two-dimensional", lambda w, b: w.run(np.ones((3, 64)) * 0.1, channel=[0]), ValueError,
     r"^wave1 must be a one-dimensional array of samples, not one of shape \(3, 64\)$"),
    ("run two-dimensional in a list", lambda w, b: w.run([A, np.ones((64, 1))], channel=0), ValueError,
     r"^wave2 must be a one-dimensional array of samples, not one of shape \(64, 1\)$"),
    ("compressed inf", lambda w, b: w.set_waver_compressed(with_inf(256, INF, 1000)), ValueError,
     r"^wave holds a sample that is not finite \(inf at index 256\): samples are fractions of full scale"),
    ("compressed nan", lambda w, b: w.set_waver_compressed(with_inf(256, NAN, 1000), channel=2), ValueError,
     r"^wave holds a sample that is not finite \(nan at index 256\)"),
    ("compressed -inf among zero runs", lambda w, b: w.set_waver_compressed(zero_runs(-INF)), ValueError,
     r"^wave .*\(-inf at index 9000\)"),
    ("compressed float32 nan", lambda w, b: w.set_waver_compressed(with_inf(5, NAN).astype(np.float32)),
     ValueError, r"^wave .*\(nan at index 5\)"),
    ("compressed two-dimensional", lambda w, b: w.set_waver_compressed(np.ones((3000, 2)) * 0.1), ValueError,
     r"^wave must be a one-dimensional array of samples, not one of shape \(3000, 2\)$"),
    ("set_waver nan", lambda w, b: w.set_waver(with_inf(40, NAN), 1), ValueError,
     r"^sample_curve holds a sample that is not finite \(nan at index 40\)"),
    ("write Waveform inf", lambda w, b: w.write("Waveform", with_inf(2), ch=4), ValueError,
     r"^sample_curve .*\(inf at index 2\)"),
    ("envelope of 50 ms", lambda w, b: w.set_envelope(0.5, 0.05, freq=100e6, channel=3), ValueError,
     r"^SRAM image of channel 3 is 200000512 bytes, more than the 2096128 bytes one upload holds "
     r"\(duration 0\.05 s at srate 2000000000\.0 S/s: 100000000 samples\)$"),
    ("envelope of an hour", lambda w, b: w.set_envelope(0.5, 3600.0, channel=[1, 2]), ValueError,
     r"^SRAM image of channel 1 is 14400000001024 bytes, more than the 2096128 bytes"),
    ("envelope beyond counting", lambda w, b: w.set_envelope(0.5, 1e290), ValueError,
     r"^SRAM image of channel 0 is more than 562949953421312 bytes, more than the 2096128 bytes .*"
     r"\(duration 1e\+290 s"),
    ("envelope of a negative duration beyond counting", lambda w, b: w.set_envelope(0.5, -1e290), ValueError,
     r"^Number of samples, -\d+, must be non-negative\.$"),
    ("iir section not a pair of pairs", lambda w, b: w.set_iir([[1, 2, 3]], 0), TypeError,
     r"^value\[0\] must be an IIR section \[\[b0, b1\], \[a0, a1\]\], not \[1, 2, 3\]$"),
    ("iir denominator short", lambda w, b: w.set_iir([((0.9, 0.1), (1,))], 0), TypeError,
     r"^value\[0\] must be an IIR section .*, not \(\(0\.9, 0\.1\), \(1,\)\)$"),
    ("iir not a sequence", lambda w, b: w.set_iir(5, 0), TypeError,
     r"^value must be a sequence of IIR sections \[\[b0, b1\], \[a0, a1\]\], not int$"),
    ("write IIR flat", lambda w, b: w.write("IIR", [0.9, 0.1], ch=1), TypeError, r"^value\[0\] must be an IIR"),
]


@pytest.mark.parametrize("name,call,error,match", AWG_CASES, ids=[c[0] for c in AWG_CASES])
def test_awg_refuses_before_sending(fake_awg, name, call, error, match):
    w = wavelink(fake_awg)
    try:
        with pytest.raises(error, match=match):
            call(w, w.handle)
        w.handle.reset(0)
        fake_awg.wait("reset", 1)
        assert [r.kind for r in fake_awg.requests()] == ["reset"]
        assert w.amplitudes == [0.816] * 4 and w.offsets == [0] * 4
    finally:
        w.handle.close()


def test_awg_values_at_their_limits_still_go_out(fake_awg):
    w = wavelink(fake_awg)
    try:
        b = w.handle
        b.updateParameter(P.AMPLITUDE, 32768, 0)
        b.updateParameter(P.OFFSET, -32768, 0)
        b.updateParameter(P.DDS_PHASE, 1 << 24, 0, 4)
        b.updateParameter(P.DDS_FREQ, 100000000, 0, 4)
        assert b.idelay(4, cnt=0, idelay_download=0, test_cnt=0, timeout=None) is None
        assert b.readback(timeout=5.0) is not None
        w.run(A, channel=0, jt_cycles=65535, startdelay=65535, execute=False)  # the register is not sent
        w.run(A, channel=0, run_mode=2, jt_cycles=70000, startdelay=70000)  # test mode writes neither
        got = fake_awg.wait("reg", 1)
        assert got[-1].fields["mode"] == 2
    finally:
        b.close()


# ------------------------------------------------------------------ DC bias boards

def lg():
    logger = logging.getLogger("test.refused." + uuid.uuid4().hex[:6])
    logger.setLevel(logging.INFO)
    return logger


VESK_CASES = [
    ("current", "board readback timeout nan", lambda h: veskboard(h, logger=lg()).readback(timeout=NAN),
     ValueError, "^timeout .* not nan$"),
    ("current", "board readback cycles negative",
     lambda h: veskboard(h, logger=lg()).readback(readback_mode=2, readback_cycles=-1), ValueError,
     "^readback_cycles -1 is negative"),
    ("current", "board trigger_times negative",
     lambda h: veskboard(h, logger=lg()).setDynamicBias(1, [1.0, 0.0], [400, 400], -1), ValueError,
     "^trigger_times -1 is negative"),
    ("current", "driver trigger_times negative",
     lambda h: VeskLink(h).setDynamicBias(2, [1.0], [400], trigger_times=-1), ValueError,
     "^trigger_times -1 is negative"),
    ("current", "offset inf", lambda h: LVeskLink(h).write("Offset", INF, ch=1), ValueError,
     "^offset inf V is not a finite level$"),
    ("current", "offset -inf", lambda h: LVeskLink(h).set_offset(-INF, 3), ValueError,
     "^offset -inf V is not a finite level$"),
    ("first", "first board readback cycles negative",
     lambda h: veskboard_first(h, logger=lg()).readback(readback_cycles=-1), ValueError,
     "^readback_cycles -1 is negative"),
    ("first", "first board reg cycles negative",
     lambda h: veskboard_first(h, logger=lg()).reg(0, 2, -1), ValueError, "^readback_cycles -1 is negative"),
    # tables the board's memory cannot take, refused before they are built
    ("current", "driver wait of 1e15 ns", lambda h: VeskLink(h).setDynamicBias(3, [1.0], [1e15]), ValueError,
     r"^channel 3: a sequence of 1 time length, 1000000000000000\.0 ns in all, needs an operation table of "
     r"23841885 words \(93133 memory packets\); the board's memory takes at most 1048576 words "
     r"\(4096 memory packets\)$"),
    ("current", "board lengths from an iterator",
     lambda h: veskboard(h, logger=lg()).setDynamicBias(2, [1.0, 0.0, 1.0], iter([1e14] * 3), 2), ValueError,
     r"^channel 2: a sequence of 3 time lengths, 300000000000000\.0 ns in all, needs an operation table of "
     r"7152575 words"),
    ("current", "board too many steps", lambda h: veskboard(h, logger=lg()).setDynamicBias(
        8, [0.5] * 400000, [40] * 400000), ValueError,
     r"^channel 8: a sequence of 400000 time lengths, 16000000\.0 ns in all, needs an operation table of "
     r"1200002 words \(4688 memory packets\)"),
    ("current", "board wait beyond any table", lambda h: veskboard(h, logger=lg()).setDynamicBias(
        1, [1.0], [1e300]), ValueError, "^channel 1: .* needs an operation table of more than 2\\*\\*64 words"),
    ("first", "first driver wait of 1e15 ns", lambda h: VeskLink(h).setDynamicBias(3, [1.0], [1e15]), ValueError,
     r"^channel 3: a sequence of 1 time length, 1000000000000000\.0 ns in all, needs an operation table of "
     r"23841885 words"),
    ("first", "first board: the sequences held together", lambda h: two_halves(veskboard_first(h, logger=lg())),
     ValueError, r"^channel 2: a sequence of 300000 time lengths, 12000000\.0 ns in all, needs an operation "
     r"table of 1200002 words"),
]


def two_halves(board):
    """Two channels whose tables fit alone but not together (the first
    generation compiles every held sequence into one table): the same 300000
    times, so the second adds one level word per time."""
    board.setDynamicBias(1, [0.5] * 300000, [40] * 300000)
    board.setDynamicBias(2, [-0.5] * 300000, [40] * 300000)


@pytest.mark.parametrize("generation,name,call,error,match", VESK_CASES, ids=[c[1] for c in VESK_CASES])
def test_vesk_refuses_before_sending(fake_vesk, generation, name, call, error, match):
    board = fake_vesk(generation)
    host = board.host
    with pytest.raises(error, match=match):
        call(host)
    probe = (veskboard if generation == "current" else veskboard_first)(host, logger=lg())
    try:
        probe.reset()
        got = board.wait_packets(1)
        assert len(got) == 1 and got[0]["kind"] == "reset"
    finally:
        probe.close()


def test_vesk_offset_clamp_and_counts_still_go_out(fake_vesk):
    board = fake_vesk("current")
    host = board.host
    link = LVeskLink(host)
    b = veskboard(host, logger=lg())
    try:
        link.write("Offset", 7.2, ch=2)  # finite levels beyond max_v are still clamped
        assert link.read("Offset", ch=2) == 5
        with pytest.raises(ValueError, match="^offset nan is not a number$"):
            link.write("Offset", np.float64(NAN), ch=1)
        b.setDynamicBias(4, [1.0, 0.0], [400, 400], 16777215)
        recs = board.wait_packets(4)
        assert recs[-1]["kind"] == "registry" and recs[-1]["trigger_times"] == 16777215
    finally:
        b.close()
        link.handle.close()


def test_vesk_table_at_the_memory_bound_is_taken(fake_vesk):
    """349524 steps of 40 ns make 3k + 2 = 1048574 words; a last wait of two
    full DELAY words more (2 x 0xFFFFF cycles) makes 2**20, the most the
    board's memory takes; one more full word is refused. The first generation
    only stores the sequence, so nothing is sent either way."""
    board = fake_vesk("first")
    b = veskboard_first(board.host, logger=lg())
    try:
        steps = 349524
        full = 0xFFFFF * 40  # ns of one full DELAY word
        b.setDynamicBias(4, [0.25] * steps, [40] * (steps - 1) + [40 + 2 * full])
        assert len(b._vesk.dynamic_time_lens[3]) == steps
        with pytest.raises(ValueError, match="needs an operation table of 1048577 words"):
            b.setDynamicBias(4, [0.25] * steps, [40] * (steps - 1) + [40 + 3 * full])
        assert b._vesk.dynamic_time_lens[3][-1] == 40 + 2 * full  # the held sequence stays
        assert b._vesk.compile() and len(b._vesk.getMemroyContent()) == 3 * 2 ** 20
    finally:
        b.close()


def test_vesk_held_sequence_the_editor_cannot_read_is_left_to_its_compile(fake_vesk):
    """The table count reads the held sequences; one with fewer levels than
    time lengths does not stop another channel's sequence from being stored:
    the compile at play refuses it, as before any count."""
    board = fake_vesk("first")
    b = veskboard_first(board.host, logger=lg())
    try:
        b.setDynamicBias(1, [0.5, 0.5], [40, 40])
        b._vesk.dynamic_biases[0].pop()
        b.setDynamicBias(2, [0.25], [40])
        assert b._vesk.dynamic_time_lens[1] == [40]
        with pytest.raises(IndexError, match="^list index out of range$"):
            b.play()
    finally:
        b.close()


def test_vesk_refused_table_leaves_the_editor_as_it_was(fake_vesk):
    board = fake_vesk("current")
    b = veskboard(board.host, logger=lg())
    try:
        with pytest.raises(ValueError, match="^channel 5: "):
            b.setDynamicBias(5, [1.0], [1e15], 7)
        ed = b._vesk
        assert ed.single_channel == 1 and ed.dynamic_time_lens == [None] * 8 and ed.modes == [0] * 8
        b.setDynamicBias(5, [1.0, 0.0], [400, 400])  # a table that fits still goes out
        recs = board.wait_packets(2)
        assert [r["kind"] for r in recs] == ["memory", "registry"]
    finally:
        b.close()


# One waveform's image as run lays it out (the samples and the blank fragment
# of 64 - n % 32 samples behind them, each padded to whole addresses, then
# whole 1024-byte packets); an upload holds 2047 packets after its prefix.
# `run` below is the oracle that this count is the image's.
def image_bytes(n, per_address=8):
    def whole(x, unit):
        return -(-x // unit) * unit
    size = 2 * whole(n, per_address) + 2 * whole(64 - n % 32, per_address)
    return whole(size, 1024)


LARGEST = max(n for n in range(1047900, 1048100) if image_bytes(n) <= 2047 * 1024)


@pytest.mark.parametrize("n", [LARGEST, LARGEST + 1, LARGEST + 40])
def test_envelope_refused_as_run_refuses_its_image(fake_awg, n):
    """set_envelope's early refusal decides and reads as run's image check on
    the samples it would compute (channel [] : nothing is sent either way)."""
    w = wavelink(fake_awg)
    try:
        duration = (n + 0.5) / w.srate
        errors = []
        for call in (lambda: w.set_envelope(0.5, duration, freq=100e6, channel=[]),
                     lambda: w.run(0.5 * np.sin(2 * np.pi * 100e6 * np.linspace(0, duration, n, endpoint=False)),
                                   channel=[])):
            try:
                call()
                errors.append(None)
            except ValueError as e:
                errors.append(str(e))
        early, late = errors
        assert (early is None) == (late is None) == (n == LARGEST)
        if late is not None:
            assert early == late + f" (duration {duration!r} s at srate 2000000000.0 S/s: {n} samples)"
        w.handle.reset(0)
        fake_awg.wait("reset", 1)
        assert [r.kind for r in fake_awg.requests()] == ["reset"]
    finally:
        w.handle.close()


def test_envelope_refused_before_a_sample_is_computed(fake_awg):
    """4 M samples (32 MB of float64 before the image) are refused while
    Python and NumPy hold well under a megabyte more than before."""
    w = wavelink(fake_awg)
    try:
        tracemalloc.start()
        try:
            with pytest.raises(ValueError, match=r"^SRAM image of channel 0 is 8000512 bytes"):
                w.set_envelope(np.float64(0.5), 2e-3, freq=100e6)
            peak = tracemalloc.get_traced_memory()[1]
        finally:
            tracemalloc.stop()
        assert peak < 1 << 20
    finally:
        w.handle.close()
