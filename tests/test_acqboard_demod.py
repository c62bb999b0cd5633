"""acqboard's demodulation: the coefficient tables (against the NumPy
reference, bit for bit), their upload, the feedback packet and the
demodulated acquisition end to end against the fake ADC board."""
import logging
import math

import numpy as np
import pytest

from src.adc.acqboard import acqboard
from tests.fakes.adc_board import FakeAdcBoard
from tests.reference.mixtable_reference import reference_mixer_table, reference_packets
from tests.helpers.logs import fresh_logger

V5 = {"version": "v5", "samplerate": 4e9, "period": 4.0}
V7 = {"version": "v7"}


@pytest.fixture
def logger():
    return fresh_logger("adc-demod-")


def board_on_fake(settings, logger, tmp_path):
    """(fake board, acqboard on it), both closed after the test."""
    with FakeAdcBoard(boards_file=tmp_path / (settings["version"] + ".toml"), **settings) as fake:
        b = acqboard(fake.host, logger=logger)
        yield fake, b
        b.close()


@pytest.fixture
def v5(logger, tmp_path):
    yield from board_on_fake(V5, logger, tmp_path)


@pytest.fixture
def v7(logger, tmp_path):
    yield from board_on_fake(V7, logger, tmp_path)


# ---------------------------------------------------------------- mixer_table

def test_mixer_table_examples(v7):
    _, b = v7
    i, q = b.mixer_table(0, 0, 4, 1)
    assert i.tolist() == [127] * 4 and q.tolist() == [0] * 4
    i, q = b.mixer_table(0.25, 0, 4, 1)
    assert i.tolist() == [127, 0, -127, 0] and q.tolist() == [0, -127, 0, 127]
    assert i.dtype == np.int64


def test_mixer_table_defaults_are_the_board_attributes_read_at_the_call(v7):
    _, b = v7
    i, q = b.mixer_table()
    assert len(i) == len(q) == 2560
    ri, rq = reference_mixer_table(6.5, 0.0, 1000, 2.56)
    assert np.array_equal(i, ri) and np.array_equal(q, rq)
    b.window_len, b.demod_freq = 8, 0.125
    i, q = b.mixer_table(None, demod_phase=None, sampling_rate=1)
    assert np.array_equal(i, reference_mixer_table(0.125, 0, 8, 1)[0])
    assert len(b.mixer_table(window_len=4)[0]) == 10  # 4 ns at the board rate 2.56


def sweep():
    rng = np.random.default_rng(2026)
    # (0.1, 1.0, 3072, 4.0): the largest table a frequency point takes, 12288 pairs
    cases = [(6.5, 0.0, 1000, 2.56), (0.1, 1.0, 3072, 4.0), (0.3, -2.0, 4, 4.0), (1.0, 0.5, 1000, 2.56),
             (0.2, 0.0, 4800, 2.56)]
    while len(cases) < 50:
        f = float(rng.uniform(-8, 8))
        phi = float(rng.uniform(-10, 10))
        length = int(rng.integers(1, 5000)) if rng.random() < 0.5 else float(rng.uniform(1, 5000))
        rate = float(rng.choice([2.56, 4.0, 1.0, 3.2, float(rng.uniform(0.5, 5))]))
        if math.floor(length / (1 / rate)) <= 12288:  # larger tables are refused (test below)
            cases.append((f, phi, length, rate))
    return cases


@pytest.mark.parametrize("args", sweep())
def test_mixer_table_equals_the_reference_bit_for_bit(v7, args):
    _, b = v7
    i, q = b.mixer_table(*args)
    ri, rq = reference_mixer_table(*args)
    assert np.array_equal(i, ri) and np.array_equal(q, rq)
    assert np.abs(i).max() <= 127 and np.abs(q).max() <= 127


@pytest.mark.parametrize("args,error", [
    ((1, 0, 10, 0), ZeroDivisionError),
    ((1, 0, 0.1, 1), ValueError),          # N = 0
    ((1, 0, -10, 1), ValueError),          # negative N
    ((1, 0, math.inf, 1), OverflowError),
    ((math.nan, 0, 10, 1), ValueError),    # not finite
    (("6.5", 0, 10, 1), TypeError),
    ((0.1, 0, 4801, 2.56), ValueError),    # 12290 pairs: more than a frequency point takes
    ((0.1, 0, 1e9, 2.56), ValueError),     # 2.56e9 pairs: refused before any allocation
    ((0.1, 0, 1e300, 2.56), ValueError),
    ((0.1, 0, -1e300, 2.56), ValueError),
])
def test_mixer_table_refusals(v7, args, error):
    _, b = v7
    with pytest.raises(error):
        b.mixer_table(*args)


def test_mixer_table_unknown_keyword(v7):
    _, b = v7
    with pytest.raises(TypeError):
        b.mixer_table(freq=1)


def test_generate_mixtable():
    i, q = np.array([1, 2, 3]), np.array([4, 5, 6, 7])
    out = acqboard._generate_mixtable([(i, q)])
    assert out == [[[[1, 4], [2, 5], [3, 6]]]]
    assert acqboard._generate_mixtable([]) == []
    assert acqboard._generate_mixtable([([], [])]) == [[[]]]
    with pytest.raises(TypeError, match="_mt_list"):
        acqboard._generate_mixtable(((i, q),))
    with pytest.raises(IndexError):
        acqboard._generate_mixtable([(q, i)])


# ---------------------------------------------------------------- write_mixtable

def two_entries(b):
    return acqboard._generate_mixtable([b.mixer_table(0.25, 0, 1000, 2.56), b.mixer_table(0.5, 1, 1000, 2.56)])


@pytest.mark.parametrize("board", ["v5", "v7"])
def test_write_mixtable_numbering_as_the_board_records_it(board, request):
    fake, b = request.getfixturevalue(board)
    table = two_entries(b)
    b.write_mixtable(table, 3)
    got = fake.wait("mixtable", 48)
    assert len(got) == 48
    numbers = [r.data[:2].hex() for r in got]
    if board == "v5":
        assert numbers[0] == "6000" and numbers[24] == "6020" and numbers[47] == "6037"
    else:
        assert numbers[:24] == ["%04x" % p for p in range(24)]
        assert numbers[24:] == ["%04x" % (0x20 + p) for p in range(24)]
    assert [r.data for r in got] == reference_packets(table, 3, v5=board == "v5")
    # the default window: 5120 image bytes, packets 5..23 all zero
    assert all(r.data[2:] == bytes(1024) for r in got[5:24])
    assert all(any(r.data[2:]) for r in got[:5])


def test_write_mixtable_edges(v5):
    fake, b = v5
    b.write_mixtable([])
    b.write_mixtable([[]], channel=7)
    got = fake.wait("mixtable", 24)
    assert len(got) == 24 and all(r.data[2:] == bytes(1024) for r in got)
    fake.clear()
    b.write_mixtable([[[1, -1]]] * 20, channel=7)
    got = fake.wait("mixtable", 480)
    assert got[-1].data[:2] == bytes.fromhex("E277") and got[0].data[2:4] == b"\x01\xff"
    assert set(fake.mixtables()) == {(7, f, p) for f in range(20) for p in range(24)}


@pytest.mark.parametrize("board,table,channel,error,match", [
    ("v5", [[[1, 2]]], 8, ValueError, "值超出范围"),
    ("v5", [[[1, 2]]], -1, ValueError, "channel -1"),
    ("v5", [[[1, 2]]], True, TypeError, "channel"),
    ("v7", [[[1, 2]]], 1.0, TypeError, "channel"),
    ("v7", 5, 0, TypeError, "not iterable"),
    ("v7", [[[1, 2]]] * 21, 0, ValueError, "20 frequency points"),
    ("v7", [[[0, 0]] * 12289], 0, ValueError, "12288 pairs"),
    ("v7", [[[1, 2]], [[128, 0]]], 0, ValueError, "-128..127"),
    ("v7", [[[1, 2]], [[-129, 0]]], 0, ValueError, "-128..127"),
    ("v7", [[[1, 2]], [[1, 2], [3]]], 0, ValueError, None),
    ("v7", [[[1, 2]], [["a", "b"]]], 0, TypeError, "not integers"),
    ("v7", [[[1, 2]], [[0.5, 1]]], 0, ValueError, "whole numbers"),
])
def test_write_mixtable_refusals_send_nothing(board, table, channel, error, match, request):
    fake, b = request.getfixturevalue(board)
    with pytest.raises(error, match=match):
        b.write_mixtable(table, channel)
    b.readback(timeout=0.5)  # a later command arrives: everything before it would have too
    assert fake.wait("readback", 1) and fake.requests("mixtable") == []


def test_write_mixtable_ignores_the_channel_on_other_generations(v7):
    fake, b = v7
    b.write_mixtable([[[1, 2]]], channel=-5)
    assert [r.data[:2] for r in fake.wait("mixtable", 24)][:2] == [b"\x00\x00", b"\x00\x01"]


# ---------------------------------------------------------------- write_feedback

def test_write_feedback_bytes_and_log(v7, caplog):
    fake, b = v7
    with caplog.at_level(logging.INFO, logger=b.logger.name):
        b.write_feedback([], [], [], [], [])
        b.write_feedback([1], [2], [3], [4], [5])
        b.write_feedback([-1], [0], [-1], [0], [0], channel=3)
        b.write_feedback([1] * 20, [2] * 20, [3] * 20, [4] * 20, [5] * 20, channel=7)
        b.write_feedback([1], [2], [3, 9], [4], [5])
    got = fake.wait("feedback", 5)
    assert got[0].data == bytes(322)
    assert got[1].data == bytes.fromhex("0000 00000001 00000002 0003 0004 00000005") + bytes(304)
    assert got[2].data[:12] == bytes.fromhex("0300 FFFFFFFF 00000000 FFFF")
    assert got[3].data[:2] == b"\x07\x00" and got[3].fields["entries"] == [(1, 2, 3, 4, 5)] * 20
    assert got[4].data == got[1].data
    assert [r.getMessage() for r in caplog.records].count("Send feedback option to " + fake.host) == 5


@pytest.mark.parametrize("args,kw,error,match", [
    (([0] * 21, [], [], [], []), {}, ValueError, "^center_i 数量需要<=20$"),
    (([], [], [0] * 21, [], [0] * 21), {}, ValueError, "^cos 数量需要<=20$"),
    (([], [], [], [], [0] * 21), {}, ValueError, "^dis_value 数量需要<=20$"),
    (([1], [2], [65536], [4], [5]), {}, ValueError, r"值超出范围\(0~65535\)"),
    (([1.0], [2], [3], [4], [5]), {}, TypeError, "值类型异常"),
    (([1, 2], [2], [3, 3], [4, 4], [5, 5]), {}, IndexError, None),
    (([1], [2], [3], [4], [5]), {"channel": 8}, AssertionError, None),
    (([1], [2], [3], [4], [5]), {"channel": -1}, AssertionError, None),
    ((5, [], [], [], []), {}, TypeError, None),
])
def test_write_feedback_errors_then_a_clean_packet(v7, args, kw, error, match):
    fake, b = v7
    with pytest.raises(error, match=match):
        b.write_feedback(*args, **kw)
    b.write_feedback([7], [7], [7], [7], [7])
    got = fake.wait("feedback", 1)
    assert len(got) == 1
    assert got[0].fields["entries"][0] == (7, 7, 7, 7, 7) and got[0].data[18:] == bytes(304)


# ---------------------------------------------------------------- demodulation_mode

def tables(b, n=16):
    return acqboard._generate_mixtable([b.mixer_table(0.01 * (k + 1), 0, 100, 2.56) for k in range(n)])


def windows(w):
    return [(100 * k, 40) for k in range(w)]


def test_v5_end_to_end_every_value(v5):
    fake, b = v5
    mt = {c: tables(b) for c in range(6)}
    data = b.demodulation_mode(mt, {c: 10 for c in range(6)}, 1000, {c: windows(5) for c in range(6)}, 5)
    assert data.shape == (5, 16, 8, 2, 1000)
    assert np.array_equal(data, fake.expected_demod(1000, 5))
    regs = fake.requests("register")
    assert sorted(r.channel for r in regs) == list(range(6))
    assert all(r.fields["M"] == 1000 and r.fields["wid_count"] == 5 for r in regs)
    assert len(fake.wait("mixtable", 6 * 16 * 24)) == 6 * 16 * 24


@pytest.mark.parametrize("w", [8, 16])
def test_v5_long_frames_over_udp(v5, w):
    # 32*w*16 + 66 bytes: 4162 at 8 windows, 8258 at 16, longer than 4096
    fake, b = v5
    mt = {c: tables(b) for c in range(6)}
    data = b.demodulation_mode(mt, {c: 10 for c in range(6)}, 100, {c: windows(w) for c in range(6)}, w)
    assert fake.demod_frame_length(w) == 512 * w + 66
    assert data.shape == (w, 16, 8, 2, 100)
    assert np.array_equal(data, fake.expected_demod(100, w))


def test_failure_names_the_frames_passed_over(v5, caplog):
    fake, b = v5
    fake.set_demod(channels=(0,), wid_count=8)  # the board sends 8-window frames, 5 are asked for
    with caplog.at_level(logging.WARNING):
        with pytest.raises(ValueError) as e:
            b.demodulation_mode({0: tables(b)}, {0: 0}, 2, {0: windows(5)}, 5, channel_cnt=1, timeout=0.5)
    note = "2 datagrams of another length than 2626 bytes passed over: 4162 bytes (2)"
    assert str(e.value) == "0 frames for 2 triggers: the decoder needs exactly 2 (one per trigger); " + note
    assert note in [r.getMessage() for r in caplog.records]
    # nothing at all: the failure says no more than the decoder's
    fake.set_demod(wid_count=None, short=2)
    with pytest.raises(ValueError) as e:
        b.demodulation_mode({0: tables(b)}, {0: 0}, 2, {0: windows(5)}, 5, channel_cnt=1, timeout=0.3)
    assert str(e.value) == "0 frames for 2 triggers: the decoder needs exactly 2 (one per trigger)"


def test_fallback_to_the_first_entries(v5):
    fake, b = v5
    fake.set_demod(channels=(0, 1), freq_cnt=2)
    table = tables(b, 2)
    data = b.demodulation_mode({3: table}, {3: 40}, 4, {3: windows(2)}, 2, freq_cnt=2, channel_cnt=2)
    assert data.shape == (2, 2, 8, 2, 4)
    mix = fake.wait("mixtable", 96)
    assert sorted({r.channel for r in mix}) == [0, 1]
    ref = reference_packets(table, 0, v5=True)
    assert sorted(r.data[2:] for r in mix if r.channel == 0) == sorted(p[2:] for p in ref)
    regs = fake.requests("register")
    assert sorted(r.channel for r in regs) == [0, 1] and all(r.fields["start_delay"] == 10 for r in regs)
    wins = fake.requests("window")
    assert all(w.fields["slots"][:2] == [(0, 10), (25, 10)] for w in wins)


def test_six_channels_distinct_tables_and_windows_repeated(v5):
    fake, b = v5
    mt = {c: acqboard._generate_mixtable([b.mixer_table(0.05 * (c + 1), 0.1 * k, 40, 2.56) for k in range(3)])
          for c in range(6)}
    ws = {c: [(8 * c, 4 * (c + 1)), (200, 8)] for c in range(6)}
    fake.set_demod(freq_cnt=3)
    for _ in range(3):
        fake.clear()
        data = b.demodulation_mode(mt, {c: 4 * c for c in range(6)}, 20, ws, 2, freq_cnt=3)
        assert np.array_equal(data, fake.expected_demod(20, 2))
        mix = fake.wait("mixtable", 6 * 3 * 24)
        for c in range(6):
            ref = reference_packets(mt[c], c, v5=True)
            assert sorted(r.data for r in mix if r.channel == c) == sorted(ref)
        for w in fake.requests("window"):
            c = w.data[0]
            assert w.fields["slots"][:2] == [(2 * c, c + 1), (50, 2)]
        assert sorted((r.channel, r.fields["start_delay"]) for r in fake.requests("register")) == \
            [(c, c) for c in range(6)]


def test_shortfall_warns_then_value_error(v5, caplog):
    fake, b = v5
    fake.set_demod(short=1, freq_cnt=1, channels=(0,))
    with caplog.at_level(logging.WARNING):
        with pytest.raises(ValueError):
            b.demodulation_mode({0: tables(b, 1)}, {0: 0}, 1000, {0: windows(1)}, 1, freq_cnt=1, channel_cnt=1,
                                timeout=0.5)
    assert any("1000" in r.getMessage() and "999" in r.getMessage() for r in caplog.records)


def test_v9_frames_through_the_second_transport(v7):
    fake, b = v7
    b.version = "v9"
    b.snifport = b._sock  # a transport with the same batch receive stands in for the capture
    fake.set_demod(generation="v9", freq_cnt=20, channel_cnt=1, channels=(0,))
    b.demodulation_mode_reg(0, 10, windows(3))
    data = b.demodulation_mode_receive(10, 3, freq_cnt=20, channel_cnt=1)
    assert fake.demod_frame_length(3) == 248
    assert data.shape == (3, 20, 1, 2, 10) and np.array_equal(data, fake.expected_demod(10, 3))


@pytest.mark.parametrize("generation,wid,freq,channels,match", [
    ("v9", 3, 20, 8, "generation v9 are 248 bytes; 3 windows x 20 frequency points x 8 channels need 1920"),
    ("v7", 1, 16, 8, "generation v7 are 84 bytes; 1 windows x 16 frequency points x 8 channels need 512"),
])
def test_undecodable_frames_after_the_collection(v7, generation, wid, freq, channels, match):
    fake, b = v7
    b.version = generation
    b.snifport = b._sock
    fake.set_demod(generation=generation, freq_cnt=freq, channel_cnt=channels, channels=(0,))
    with pytest.raises(ValueError, match=match):
        b.demodulation_mode({0: tables(b, 1)}, {0: 0}, 5, {0: windows(wid)}, wid, freq_cnt=freq, channel_cnt=1)
    # the frames were collected: none waits for the next receive
    assert b.recv_batch(fake.demod_frame_length(wid), 1, timeout=0.2)[1] == 0


def test_three_window_layout(v7):
    fake, b = v7
    b.windowsnumber = 3
    fake.set_demod(freq_cnt=20, channel_cnt=1, channels=(0,), three_window=True)
    b.demodulation_mode_reg(0, 4, windows(1))
    data = b.demodulation_mode_receive(4, 1)
    assert data.shape == (1, 20, 2, 4)
    assert np.array_equal(data, fake.expected_demod(4, 1)[:, :, 0])
    with pytest.raises(ValueError, match="three-window layout decodes one window per frame"):
        b.demodulation_mode_receive(4, 2, timeout=0.1)


def test_receive_argument_kinds_and_empty_windows(v7):
    fake, b = v7
    with pytest.raises(TypeError, match="freq_cnt"):
        b.demodulation_mode_receive(1, 1, freq_cnt=16.0)
    with pytest.raises(TypeError, match="channel_cnt"):
        b.demodulation_mode_receive(1, 1, channel_cnt=True)
    assert b.demodulation_mode_receive(3, 0, timeout=0.1).shape == (0, 16, 8, 2, 3)


@pytest.mark.parametrize("call,error,match", [
    (lambda b, t: b.demodulation_mode(t, __import__("collections").defaultdict(list), 1, {0: []}, 1),
     TypeError, "start_delays"),
    (lambda b, t: b.demodulation_mode(t, {0: 0}, 1, __import__("collections").OrderedDict({0: []}), 1),
     TypeError, "dmo_settings"),
    (lambda b, t: b.demodulation_mode({}, {0: 0}, 1, {0: []}, 1), IndexError, None),
    (lambda b, t: b.demodulation_mode(t, {}, 1, {0: []}, 1), IndexError, None),
    (lambda b, t: b.demodulation_mode(t, {0: 0}, 1, {}, 1), IndexError, None),
    (lambda b, t: b.demodulation_mode(t, {0: 0}, 1, {0: windows(1)}, 1, channel_cnt=9), ValueError, "值超出范围"),
    (lambda b, t: b.demodulation_mode({0: t[0], 4: [[[300, 0]]]}, {0: 0}, 1, {0: windows(1)}, 1), ValueError,
     "-128..127"),
])
def test_demodulation_mode_refusals_send_nothing(v5, call, error, match):
    fake, b = v5
    with pytest.raises(error, match=match):
        call(b, {0: tables(b, 1)})
    b.readback(timeout=0.5)
    assert fake.wait("readback", 1)
    assert [r.kind for r in fake.requests()] == ["readback"]


class FailingSend:
    def __init__(self, inner, after):
        self.inner, self.left = inner, after

    def send(self, payload, *a, **k):
        self.left -= 1
        if self.left < 0:
            raise OSError("link down")
        return self.inner.send(payload, *a, **k)

    def __getattr__(self, name):
        return getattr(self.inner, name)


def test_failing_send_on_the_pool_is_raised_after_the_receive(v7):
    fake, b = v7
    fake.set_demod(channels=(0,), freq_cnt=1, channel_cnt=20)
    real = b._sock
    b._sock = FailingSend(real, 5)
    try:
        with pytest.raises(OSError, match="link down") as info:
            b.demodulation_mode({0: tables(b, 1)}, {0: 0}, 3, {0: windows(1)}, 1, freq_cnt=1, channel_cnt=1,
                                timeout=0.2)
        # Whether frames came in before the failure depends on which packets the
        # wrapper saw (bulk uploads go past it), so the decode may or may not
        # have failed as well; the send failure is what the caller must get.
        assert info.value.__context__ is None or isinstance(info.value.__context__, ValueError)
    finally:
        b._sock = real


def test_two_state_mode_is_seeded(v5):
    fake, b = v5
    fake.set_demod(mode="two_state", seed=7, channels=(0,), freq_cnt=1)
    data = b.demodulation_mode({0: tables(b, 1)}, {0: 0}, 200, {0: windows(1)}, 1, freq_cnt=1, channel_cnt=1)
    assert np.array_equal(data, fake.expected_demod(200, 1))
    states = fake.two_state_states(200)
    i = data[0, 0, 0, 0]
    assert (i[states == 0] > 600).all() and (i[states == 1] < -300).all()


def test_v5_frames_out_of_order_keep_their_arrival_order(v5):
    fake, b = v5
    fake.set_demod(channels=(0,), freq_cnt=1)
    fake.fault("demod", reorder=True)
    data = b.demodulation_mode({0: tables(b, 1)}, {0: 0}, 50, {0: windows(1)}, 1, freq_cnt=1, channel_cnt=1)
    assert np.array_equal(data, fake.expected_demod(50, 1)[..., ::-1])


def test_upload_on_a_closed_link_raises(logger, tmp_path):
    with FakeAdcBoard(boards_file=tmp_path / "c.toml", **V5) as fake:
        b = acqboard(fake.host, logger=logger)
        b.close()
        with pytest.raises(OSError):
            b.write_mixtable([[[1, 2]]])
        with pytest.raises(OSError):
            b.blindsend(b"x")  # as the link's own send reports it


def test_upload_through_a_replaced_transport_uses_its_send(v7):
    fake, b = v7
    real = b._sock
    sent = []

    class Recording:
        def send(self, payload, *a, **k):
            sent.append(payload)
            return real.send(payload, *a, **k)

    b._sock = Recording()
    try:
        b.write_mixtable([[[1, 2]]], 0)
    finally:
        b._sock = real
    assert len(sent) == 24 and [r.data for r in fake.wait("mixtable", 24)] == sent


def test_v9_frames_through_snifport_on_the_bench(fake_v9, logger):
    fake = fake_v9
    b = fake.bench.host_call(lambda: acqboard(fake.host, logger=logger))
    try:
        fake.set_demod(freq_cnt=20, channel_cnt=1, channels=(0,))
        b.demodulation_mode_reg(0, 10, windows(3))  # the frames leave at once: the capture keeps them
        data = b.demodulation_mode_receive(10, 3, freq_cnt=20, channel_cnt=1, timeout=1)
        assert data.shape == (3, 20, 1, 2, 10)
        assert np.array_equal(data, fake.expected_demod(10, 3))
        # the full call decodes 8 channels: 248-byte frames cannot hold them
        with pytest.raises(ValueError, match="generation v9 are 248 bytes"):
            b.demodulation_mode({0: tables(b, 1)}, {0: 0}, 10, {0: windows(3)}, 3, freq_cnt=20, channel_cnt=1,
                                timeout=1)
    finally:
        b.close()


@pytest.mark.parametrize("fake_adc_eth", [V5], indirect=True, ids=["v5"])
def test_v5_over_the_raw_ethernet_bench(fake_adc_eth, logger):
    import subprocess

    fake = fake_adc_eth
    bench = fake.bench
    # result frames of 32*5*16 + 66 bytes need more than the default MTU
    bench._host("link", "set", bench.host_if, "mtu", "9000")
    subprocess.run(["ip", "-n", bench.ns, "link", "set", bench.board_if, "mtu", "9000"], check=True)
    b = acqboard(fake.host, logger=logger)
    try:
        mt = {c: tables(b) for c in range(6)}
        data = b.demodulation_mode(mt, {c: 0 for c in range(6)}, 200, {c: windows(5) for c in range(6)}, 5,
                                   timeout=2)
        assert data.shape == (5, 16, 8, 2, 200)
        assert np.array_equal(data, fake.expected_demod(200, 5))
        mix = fake.wait("mixtable", 6 * 16 * 24)
        assert sorted({r.channel for r in mix}) == list(range(6))
        assert fake.errors == []
    finally:
        b.close()


# ------------------------------------------- frames decoded as they arrive

class Listed(acqboard):
    """An acqboard whose recv_batch is its own: the readout takes the list of frames and decodes it after."""

    calls = 0

    def recv_batch(self, type_len, batch_size, timeout=3):
        Listed.calls += 1
        return super().recv_batch(type_len, batch_size, timeout)


@pytest.fixture
def both_roads(logger, tmp_path):
    """(fake board, run(cls, M, w)): a readout through a new board of class cls (one board at a time:
    both would bind the same local port)."""
    with FakeAdcBoard(boards_file=tmp_path / "v5.toml", **V5) as fake:
        def run(cls, M, w):
            b = cls(fake.host, logger=logger)
            try:
                return readout(fake, b, M, w)
            finally:
                b.close()
        yield fake, run


def readout(fake, b, M, w, timeout=0.5):
    """demodulation_mode_receive of M frames of w windows sent by the fake board: the array, or the ValueError's text."""
    b.demodulation_mode_reg(0, M, windows(w))  # the board sends its frames now; the transport queues them
    fake.wait("register", 1)
    try:
        return b.demodulation_mode_receive(M, w, timeout=timeout)
    except ValueError as e:
        return str(e)
    finally:
        fake.clear()


@pytest.mark.parametrize("knobs,M,w", [
    ({}, 300, 5),                        # whole batch: several reads of many frames each
    ({"short": 7}, 50, 2),               # a shortfall: the decoder's refusal, word for word
    ({"wid_count": 8}, 4, 5),            # frames of another length only: the refusal names them
    ({"reorder": True}, 40, 3),          # arrival order is the trigger order
])
def test_streamed_readout_equals_the_list_road(both_roads, knobs, M, w):
    fake, run = both_roads
    knobs = dict(knobs)
    demod = {k: knobs.pop(k) for k in ("short", "wid_count") if k in knobs}
    fake.set_demod(channels=(0,), **demod)
    for k, v in knobs.items():
        fake.fault("demod", **{k: v})
    Listed.calls = 0
    got = run(acqboard, M, w)
    assert Listed.calls == 0
    want = run(Listed, M, w)
    assert Listed.calls == 1
    if isinstance(want, str):
        assert got == want
    else:
        assert isinstance(got, np.ndarray) and got.shape == want.shape == (w, 16, 8, 2, M)
        assert np.array_equal(got, want)
        assert not got.flags.c_contiguous and got.base is not None  # the (M, ...) block transposed, no copy


def test_streamed_readout_through_a_replaced_transport_takes_the_list_road(v5):
    fake, b = v5

    class Wrapped:  # a transport of the user's own: its recv_batch_by_type is called
        def __init__(self, inner):
            self.inner, self.calls = inner, 0

        def recv_batch_by_type(self, *args):
            self.calls += 1
            return self.inner.recv_batch_by_type(*args)

        def __getattr__(self, name):
            return getattr(self.inner, name)

    real = b._sock
    b._sock = w = Wrapped(real)
    try:
        fake.set_demod(channels=(0,))
        data = readout(fake, b, 20, 2)
        assert w.calls == 1 and np.array_equal(data, fake.expected_demod(20, 2))
    finally:
        b._sock = real
