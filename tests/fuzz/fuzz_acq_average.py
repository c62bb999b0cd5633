"""Fuzz target: average-mode frames through ``AvgData.get_list``.

Parameter bytes: trig_count (signed byte), width (see ``_width``), n (signed
byte), sample rate. Frames of 1024 bytes decode; any other size, kind or
count is compared with the NumPy reference (same result or same error).
"""
import numpy as np

from src.adc.acq_frames import AvgData
from tests.reference import frames_reference as ref
from tests.fuzz import acq_common as C

PARAMS = 4
_SPECIAL = {250: float("nan"), 251: float("inf"), 252: -1, 253: 1e300, 254: 10.1}


def _width(b):
    return _SPECIAL.get(b, b * 2.5)


def seeds():
    rng = np.random.default_rng(1)
    frames = [ref.avg_frame(ref.samples(rng, 512)) for _ in range(3)]
    return [C.encode(0, [3, 254, 1, 4], frames), C.encode(1, [2, 100, 1, 4], frames[:2]),
            C.encode(2, [0, 10, 1, 4], frames), C.encode(4, [1, 10, 0, 4], frames),
            C.encode(0, [1, 20, 1, 4], [frames[0] + b"\x00\x01", frames[1]])]


def run(cls, reference, data):
    if len(data) < 1 + PARAMS:
        return
    p = data[1:1 + PARAMS]
    frames = C.frames_of(data[0], data[1 + PARAMS:])
    before = C.snapshot(frames)
    t, w, n = C.s8(p[0]), _width(p[1]), C.s8(p[2])
    rate = [4, 1, 2, 0.5, 3, 8, 2.5, 4][p[3] & 7]
    dec = cls(frames)
    dec.set_samplerate(rate)
    C.check_same(lambda: dec.get_list(t, w, n), lambda: reference(frames, t, w, n, rate))
    assert dec.data is frames and C.snapshot(frames) == before


def fuzz(data):
    run(AvgData, ref.ref_avg, data)
