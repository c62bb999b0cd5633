"""ADC result frame decoders (src.adc.acq_frames) against the NumPy reference."""
import logging
import math

import numpy as np
import pytest

from src.adc import acq_frames
from src.adc.acq_frames import AvgData, BaseData, DemodulationData, RawData
from tests.fuzz.acq_common import check_same
from tests.reference import frames_reference as ref

RNG = np.random.default_rng(24)


def avg_frames(count, start=0):
    return [ref.avg_frame(np.arange(512) + 512 * i - 30000) for i in range(start, start + count)]


def raw_frames(count):
    return [ref.raw_frame_v5(i, np.arange(640) + 640 * i - 32768)[2:] for i in range(count)]


def same(a, b):
    assert a.dtype == np.float64 and a.shape == b.shape
    assert np.array_equal(a, b)


# ------------------------------------------------------------ module and objects

def test_constants_and_class_values():
    assert (acq_frames.AVG_MODE_DATA_LEN, acq_frames.Demodulation_MODE_DATA_LEN,
            acq_frames.AVG_MODE_DATA_LEN_V5, acq_frames.RAW_MODE_DATA_LEN_V5) == (1024, 88, 1026, 1282)
    assert (AvgData.START, AvgData.END, RawData.START, RawData.END) == (0, 1024, 0, 1024)
    assert (DemodulationData.START, DemodulationData.END,
            DemodulationData.WINDOW, DemodulationData.COUNTER) == (0, 80, 81, 82)
    for cls in (AvgData, RawData, DemodulationData):
        assert issubclass(cls, BaseData)


@pytest.mark.parametrize("generation,wid_count,freq_cnt,length", [
    ("v5", 2, 16, 1090), ("v5", 5, 16, 2626), ("v5", 0, 16, 66), ("v9", 3, 20, 248), ("v9", 1, 16, 88),
    ("v7", 1, 16, 84), ("v3", 2, 7, 164), ("V5", 1, 16, 84), ("v5", np.int64(1), True, 98),
])
def test_demod_frame_length(generation, wid_count, freq_cnt, length):
    assert acq_frames.demod_frame_length(generation, wid_count, freq_cnt) == length


@pytest.mark.parametrize("args,exc", [
    (("v5", 2.0, 16), TypeError), (("v5", 1, "16"), TypeError),
    (("v5", -1, 16), ValueError), (("v9", 1, -1), ValueError), (("v5", 2 ** 40, 2 ** 40), ValueError),
    (("v7", 2 ** 70, 1), ValueError),
])
def test_demod_frame_length_refusals(args, exc):
    with pytest.raises(exc):
        acq_frames.demod_frame_length(*args)


def test_constructors_set_their_attributes():
    b = BaseData(3, 9, b"x")
    assert (b.start, b.end, b.data) == (3, 9, b"x")
    with pytest.raises(TypeError):
        BaseData(0, 1)
    a = AvgData(None)
    assert (a.data, a.start, a.end, a._period, a._samplerate) == (None, 0, 1024, 4, 4)
    r = RawData([b""], 8, samplerate=2.5)
    assert (r.data, r._period, r._samplerate) == ([b""], 8, 2.5)
    with pytest.raises(TypeError):
        AvgData()
    d = DemodulationData()
    assert (d.data, d.start, d.end) == (None, 0, 80)
    assert DemodulationData(data=[b"a"]).data == [b"a"]
    a.set_period(12)
    a.set_samplerate(2)
    a.set_data([b"q"])
    assert (a._period, a._samplerate, a.data) == (12, 2, [b"q"])


def test_python_subclass_start_and_end_are_used():
    class Shifted(AvgData):
        START = 2
        END = 4

    s = Shifted(b"\x00\x01\x02\x03\x04")
    assert (s.start, s.end, s.get_content(), s.get_filed(0), s.get_double(1)) == (2, 4, b"\x02\x03", 2, 0x0304)


# ------------------------------------------------------------ cut and field readers

@pytest.mark.parametrize("data,start,end,index,content,filed,double", [
    (b"\x01\x02\x03\x04", 0, 80, 0, b"\x01\x02\x03\x04", 1, 0x0102),
    (b"\x01\x02\x03\x04", 1, 3, 2, b"\x02\x03", 4, 4),         # last byte alone
    (b"\x01\x02\x03\x04", 0, 80, 4, b"\x01\x02\x03\x04", 0, 0),  # past the end
    (bytearray(b"\xff\xfe"), 0, 2, 0, bytearray(b"\xff\xfe"), 255, 0xFFFE),
    (b"\x01\x02\x03\x04", 0, -1, -2, b"\x01\x02\x03", 3, 0),  # Python slicing: [-2:0] is empty
    ([b"a", b"b", b"c"], 1, 9, 5, [b"b", b"c"], 0, 0),            # empty cut of a list
])
def test_content_and_field_readers(data, start, end, index, content, filed, double):
    b = BaseData(start, end, data)
    assert b.get_content() == content
    assert b.get_filed(index) == filed and b.get_double(index) == double


def test_field_readers_refuse_a_list_cut():
    b = BaseData(0, 80, [b"\x01", b"\x02"])
    with pytest.raises(TypeError):
        b.get_filed(0)
    with pytest.raises(TypeError):
        b.get_double(0)


def test_window_and_count_index():
    frame = bytes(81) + b"\x02\x01\x02"
    d = DemodulationData(frame)
    assert (d.get_window_index(), d.get_count_index()) == (2, 258)
    assert d.get_content() == bytes(80)
    assert DemodulationData(frame[:82]).get_count_index() == 0  # past the end (one byte would be kept alone)
    with pytest.raises(TypeError):
        DemodulationData([frame] * 100).get_window_index()  # the cut holds a frame, not a byte


# ------------------------------------------------------------ packet-number ordering

def numbered(*numbers):
    return [n.to_bytes(2, "big") + bytes([n & 0xFF, i]) for i, n in enumerate(numbers)]


@pytest.mark.parametrize("numbers,order,warning", [
    ((2, 0, 1), [1, 2, 0], None),
    ((1, 0, 1), [1, 2], "packet numbers of 3 frames (0 to 1): 1 repeat (1), the later frame kept; 2 frames in order"),
    ((0, 1, 3), [0, 1, 2], "packet numbers of 3 frames (0 to 3): 1 missing (2); 3 frames in order"),
    ((), [], None),
    ((65535, 7, 7, 7), [3, 0],
     "packet numbers of 4 frames (7 to 65535): 2 repeats (7, 7), the later frame kept; "
     "65527 missing (8, 9, 10, 11, 12, 13, 14, 15, ...); 2 frames in order"),
])
def test_ordering(numbers, order, warning, caplog):
    frames = numbered(*numbers)
    caplog.set_level(logging.WARNING, logger="tarn")
    dec = AvgData(None)
    got = dec.parse_unordered_data(frames)
    assert got == [frames[i][2:] for i in order] == ref.ref_order(frames)
    assert all(type(f) is bytes for f in got)
    assert dec.data is None
    lines = [r.getMessage() for r in caplog.records if r.name == "tarn"]
    assert lines == ([] if warning is None else [warning])


def test_ordering_takes_every_bytes_like_frame():
    frames = [bytearray(b"\x00\x01B"), memoryview(b"\x00\x00A"), b"\x00\x02C"]
    assert RawData(None).parse_unordered_data(frames) == [b"A", b"B", b"C"]


@pytest.mark.parametrize("datalist,exc,text", [
    ((b"\x00\x00",), TypeError, "datalist must be a list, not tuple"),
    ([b"\x00\x00", "ab"], TypeError, "frame 1 is str"),
    ([b"\x00\x00", b"\x01"], ValueError, "frame 1 holds 1 byte; the decoder needs at least 2"),
    ([b""], ValueError, "frame 0 holds 0 bytes"),
])
def test_ordering_errors(datalist, exc, text):
    with pytest.raises(exc, match=text.replace("(", r"\(").replace(")", r"\)")):
        AvgData(None).parse_unordered_data(datalist)


# ------------------------------------------------------------ average decoding

@pytest.mark.parametrize("frames,trig_count,width,n,samplerate,total", [
    (3, 2, 10.1, 1, 4, 80),        # int(80.8)
    (10, 1, 1000, 1, 4, 4000),     # at most the total
    (3, 1, 1000, 1, 4, 1536),      # fewer frames than the total: all of them
    (3, 0, 100, 1, 4, 0),
    (0, 5, 100, 1, 4, 0),
    (2, 7, 3, 2, 4, 48),           # ceil(3.5) = 4
    (2, 7, 3, 2.0, 0.5, 6),
    (2, 1, 1e300, 1, 4, 1024),     # beyond any array: all values
    (2, 2**80, 10, 1, 4, 1024),
])
def test_average_totals(frames, trig_count, width, n, samplerate, total):
    data = avg_frames(frames)
    got = AvgData(data, samplerate=samplerate).get_list(trig_count, width, n)
    assert got.shape == (total,)
    same(got, ref.ref_avg(data, trig_count, width, n, samplerate))


def test_average_values_with_extremes_and_repeat_calls():
    vals = [ref.samples(RNG, 512) for _ in range(6)]
    data = [ref.avg_frame(v) for v in vals]
    dec = AvgData(data)
    first = dec.get_list(6, 512, 1, )
    assert first.shape == (3072,)
    same(first, np.concatenate(vals).astype(np.float64))
    same(dec.get_list(6, 512, 1), first)
    assert first.min() == -32768 and first.max() == 32767


def test_v5_average_frames_need_ordering_first():
    framed = [ref.avg_frame_v5(i, np.full(512, i)) for i in (1, 0)]
    dec = AvgData(None)
    dec.set_period(8)
    with pytest.raises(ValueError, match="frame 0 holds 1026 bytes; the decoder needs 1024"):
        AvgData(framed).get_list(1, 100, 1)
    dec.set_data(dec.parse_unordered_data(framed))
    same(dec.get_list(2, 128, 1), np.repeat([0.0, 1.0], 512))


# ------------------------------------------------------------ raw decoding

def test_raw_layout_and_totals():
    data = raw_frames(50)
    got = RawData(data).get_list(1, 1000, 1)
    assert got.shape == (8, 4000)
    assert got[3][85] == 640 + 5 * 8 + 3 - 32768  # channel 3, time point 5 of the second frame
    same(got, ref.ref_raw(data, 1, 1000, 1))
    got = RawData(raw_frames(2)).get_list(2, 10.1, 1)  # ceil(80.8)
    assert got.shape == (8, 81)
    same(got, ref.ref_raw(raw_frames(2), 2, 10.1, 1))
    assert RawData([]).get_list(1, 1000, 1).shape == (0, 4000)


@pytest.mark.parametrize("frames,args,text", [
    (32, (1, 1000, 1), "32 raw frames hold 20480 values; 8 channels x 4000 time points need 32000"),
    (5, (1, 100, 1), None),
    (1, (1, 1e300, 1), "1 raw frame holds 640 values"),
    (0, (0, 100, 1), "no time points to arrange: the total is 0"),
    (3, (0, 100, 1), "no time points to arrange: the total is 0"),
    (0, (1, 1e300, 1), "beyond any array size"),
])
def test_raw_refuses_scrambled_or_empty_layouts(frames, args, text):
    dec = RawData(raw_frames(frames))
    if text is None:  # exactly enough: decodes
        assert dec.get_list(*args).shape == (8, 400)
        return
    with pytest.raises(ValueError, match=text):
        dec.get_list(*args)
    with pytest.raises(ValueError):
        ref.ref_raw(raw_frames(frames), *args)


def test_raw_frames_of_other_generations_are_refused():
    with pytest.raises(ValueError, match="frame 1 holds 1024 bytes; the decoder needs 1280"):
        RawData(raw_frames(1) + [bytes(1024)]).get_list(1, 10, 1)


# ------------------------------------------------------------ errors of the totals

@pytest.mark.parametrize("cls", [AvgData, RawData])
@pytest.mark.parametrize("data,args,exc,text", [
    (None, (1, 10, 1), TypeError, "data is None"),
    ([5], (1, 10, 1), TypeError, "frame 0 is int, not bytes-like"),
    ("abc", (1, 10, 1), TypeError, "frame 0 is str"),
    (5, (1, 10, 1), TypeError, "data must be a list of frames"),
    ([], (1, 10, 0), ZeroDivisionError, None),
    ([], (1, float("nan"), 1), ValueError, "NaN"),
    ([], (1, float("inf"), 1), OverflowError, None),
    ([], (-1, 10, 1), ValueError, "negative total"),
    ([], (1, 10, -1), ValueError, "negative total"),
    ([], (1, -10, 1), ValueError, "negative total"),
    ([], (1, 10.1, 1.0), None, None),
    ([], ("1", 10, 1), TypeError, None),
])
def test_total_and_input_errors(cls, data, args, exc, text):
    if cls is RawData and data == [] and exc is None:
        assert cls([]).get_list(*args).shape == (0, 41)
        return
    if exc is None:
        assert cls([]).get_list(*args).shape == (0,)
        return
    with pytest.raises(exc, match=text):
        cls(data).get_list(*args)


def test_frames_may_be_bytearray_or_memoryview_not_strided_views():
    v = np.arange(512) - 256
    frames = [bytearray(ref.avg_frame(v)), memoryview(ref.avg_frame(v)), ref.avg_frame(v)]
    same(AvgData(frames).get_list(3, 128, 1), np.tile(v, 3).astype(np.float64))
    strided = memoryview(ref.avg_frame(v) * 2)[::2]
    with pytest.raises(TypeError, match="frame 0 is a memoryview without contiguous bytes"):
        AvgData([strided]).get_list(1, 10, 1)
    released = memoryview(ref.avg_frame(v))
    released.release()
    with pytest.raises(TypeError, match="frame 1 is a memoryview .*released"):
        AvgData([ref.avg_frame(v), released]).get_list(1, 10, 1)


# ------------------------------------------------------------ demodulation

DEMOD_CASES = [(M, w, f, c, off) for M in (0, 1, 7) for w in (1, 2) for f in (1, 16)
               for c in (1, 8) for off in (0, 2)]


@pytest.mark.parametrize("M,w,f,c,offset", DEMOD_CASES)
def test_demodulation_against_the_reference(M, w, f, c, offset):
    values = [ref.samples(RNG, w * f * c * 2).reshape(w, f, c, 2) for _ in range(M)]
    frames = [ref.demod_frame(v, offset=offset, tail=64 if offset else 3) for v in values]
    got = DemodulationData(frames).get_list(M, w, freq_cnt=f, channel_cnt=c, offset=offset)
    assert got.shape == (w, f, c, 2, M)
    same(got, ref.ref_demod(frames, M, w, f, c, offset))
    if M:
        same(got[..., M - 1], values[-1].astype(np.float64))


def test_v5_demodulation_spot_values():
    M = 3
    frames = [bytes(RNG.integers(0, 256, 1090, dtype=np.uint8)) for _ in range(M)]
    frames[2] = frames[2][:632] + b"\xff\xfe" + frames[2][634:]
    got = DemodulationData(frames).get_list(M, 2, freq_cnt=16, channel_cnt=8, offset=2)
    assert got.shape == (2, 16, 8, 2, M)
    for m in range(M):
        assert got[1][3][5][1][m] == int.from_bytes(frames[m][632:634], "big", signed=True)
    assert got[1][3][5][1][2] == -2.0
    # bytes past 1025 are not read
    longer = [f[:1026] + b"\x7f" * 64 for f in frames]
    same(DemodulationData(longer).get_list(M, 2, 16, 8, 2), got)


def test_demodulation_defaults_read_512_bytes():
    frames = [bytes(range(256)) * 2 + b"\x01\x02"]
    got = DemodulationData(frames).get_list(1, 1)
    same(got, ref.ref_demod(frames, 1, 1))
    with pytest.raises(ValueError, match="frame 0 holds 510 bytes; the decoder needs 512"):
        DemodulationData([bytes(510)]).get_list(1, 1)


@pytest.mark.parametrize("w", [1, 3])
def test_v9_frames_decode_where_they_hold_the_values(w):
    """"v9": 80 w + 8 bytes per trigger; 20 frequencies of one channel need 80 w of them."""
    M = 4
    values = [ref.samples(RNG, w * 20 * 2).reshape(w, 20, 1, 2) for _ in range(M)]
    frames = [ref.demod_frame(v, offset=0, tail=8) for v in values]
    assert {len(f) for f in frames} == {80 * w + 8}
    got = DemodulationData(frames).get_list(M, w, freq_cnt=20, channel_cnt=1, offset=0)
    assert got.shape == (w, 20, 1, 2, M)
    same(got, ref.ref_demod(frames, M, w, 20, 1, 0))
    with pytest.raises(ValueError, match="frame 0 holds %d bytes" % (80 * w + 8)):
        DemodulationData(frames).get_list(M, w, freq_cnt=16, channel_cnt=8, offset=0)


def test_demodulation_without_values_shapes_any_count():
    got = DemodulationData([b"", b"abc"]).get_list(5, 2, freq_cnt=0, channel_cnt=8)
    assert got.shape == (2, 0, 8, 2, 5)
    assert DemodulationData([]).get_list(0, 2).shape == (2, 16, 8, 2, 0)


@pytest.mark.parametrize("frames,args,kw,exc,text", [
    (2, (3, 1), {}, ValueError, "2 frames for 3 triggers: the decoder needs exactly 3"),
    (1, (0, 1), {}, ValueError, "1 frame for 0 triggers"),
    (0, (1, 1), {}, ValueError, "0 frames for 1 trigger"),
    (1, (1, 1), {"offset": 4}, ValueError, r"frame 0 holds 514 bytes; the decoder needs 516 \(256 values from byte 4\)"),
    (1, (1, 1), {"freq_cnt": 16.0}, TypeError, "freq_cnt must be int, not float"),
    (1, (1, 1), {"channel_cnt": True}, TypeError, "channel_cnt must be int, not bool"),
    (1, (1, 1), {"offset": np.int64(2)}, TypeError, "offset must be int, not numpy.int64"),
    (1, (1.0, 1), {}, TypeError, "cannot be interpreted as an integer"),
    (1, (-1, 1), {}, ValueError, "M must not be negative"),
    (1, (1, -2), {}, ValueError, "wid_count must not be negative"),
    (1, (1, 1), {"freq_cnt": -16}, ValueError, "freq_cnt must not be negative"),
    (1, (1, 1), {"channel_cnt": -8}, ValueError, "channel_cnt must not be negative"),
    (1, (1, 1), {"offset": -2}, ValueError, "offset must not be negative"),
    (1, (1, 1), {"freq_cnt": 2**40, "channel_cnt": 2**40}, ValueError, "beyond any frame size"),
    (1, (2**70, 1), {}, ValueError, "beyond any array size"),
])
def test_demodulation_errors(frames, args, kw, exc, text):
    data = [bytes(514)] * frames
    with pytest.raises(exc, match=text):
        DemodulationData(data).get_list(*args, **kw)


def test_demodulation_one_value_short_and_integer_kinds():
    P = 16 * 4 * 8 * 2
    with pytest.raises(ValueError, match="frame 1 holds"):
        DemodulationData([bytes(2 + P), bytes(P)]).get_list(2, 2, 16, 8, 2)
    frames = [bytes(2 + P)] * 2
    assert DemodulationData(frames).get_list(np.int64(2), True, 16, 8, 2).shape == (1, 16, 8, 2, 2)
    with pytest.raises(TypeError, match="data is None"):
        DemodulationData().get_list(1, 1)


def test_one_window_frames():
    values = [ref.samples(RNG, 40).reshape(20, 2) for _ in range(6)]
    frames = [ref.old_demod_frame(v, window=i % 2, counter=i) for i, v in enumerate(values)]
    got = DemodulationData(frames).get_list_old(3, 2)
    assert got.shape == (2, 20, 2, 3)
    assert got[1][0][1][2] == int.from_bytes(frames[5][2:4], "big", signed=True)
    same(got, ref.ref_demod_old(frames, 3, 2))
    with pytest.raises(ValueError, match="3 frames for 3 triggers of 2 windows: the decoder needs exactly 6"):
        DemodulationData(frames[:3]).get_list_old(3, 2)
    with pytest.raises(ValueError, match="frame 1 holds 79 bytes; the decoder needs 80"):
        DemodulationData([frames[0], frames[1][:79]]).get_list_old(2, 1)
    assert DemodulationData([]).get_list_old(0, 3).shape == (3, 20, 2, 0)
    with pytest.raises(ValueError, match="M must not be negative"):
        DemodulationData([]).get_list_old(-1, 1)


# ------------------------------------------------------------ random frame lists

def _random_item(rng):
    kind = rng.integers(0, 10)
    if kind == 0:
        return [None, 5, "ab", 1.5, [b"x"]][rng.integers(0, 5)]
    size = int(rng.choice([0, 1, 2, 79, 80, 84, 511, 512, 513, 1023, 1024, 1025, 1026, 1280, 1282, 1090]))
    b = bytes(rng.integers(0, 256, size, dtype=np.uint8))
    return [b, bytearray(b), memoryview(b)][rng.integers(0, 3)]


def test_random_frame_lists_give_a_result_or_a_clear_error():
    """Also run once under the AddressSanitizer build (CONTRIBUTING)."""
    rng = np.random.default_rng(2424)
    for _ in range(300):
        frames = [_random_item(rng) for _ in range(int(rng.integers(0, 6)))]
        t, w, n = int(rng.integers(-1, 4)), float(rng.choice([0.5, 10.1, 128, 1e6])), int(rng.integers(0, 3))
        M, wid, f, c, off = (int(x) for x in rng.integers(0, 4, 5))
        pairs = [
            (lambda: AvgData(frames).get_list(t, w, n), lambda: ref.ref_avg(frames, t, w, n)),
            (lambda: RawData(frames).get_list(t, w, n), lambda: ref.ref_raw(frames, t, w, n)),
            (lambda: DemodulationData(frames).get_list(M, wid, f, c, off),
             lambda: ref.ref_demod(frames, M, wid, f, c, off)),
            (lambda: DemodulationData(frames).get_list_old(M, wid), lambda: ref.ref_demod_old(frames, M, wid)),
            (lambda: AvgData(None).parse_unordered_data(frames), lambda: ref.ref_order(frames)),
        ]
        for ours, theirs in pairs:
            check_same(ours, theirs)  # the same result, or the same documented error
