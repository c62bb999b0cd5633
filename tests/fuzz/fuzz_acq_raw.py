"""Fuzz target: raw-mode frames through ``RawData.get_list``.

Parameter bytes as for the average target. Frames of 1280 bytes decode into
(8, T); too few values, a total of 0, other sizes or kinds are refused as the
NumPy reference refuses them.
"""
import numpy as np

from src.adc.acq_frames import RawData
from tests.reference import frames_reference as ref
from tests.fuzz import acq_common as C
from tests.fuzz.fuzz_acq_average import run


def seeds():
    rng = np.random.default_rng(2)
    frames = [ref.raw_frame_v5(i, ref.samples(rng, 640))[2:] for i in range(3)]
    return [C.encode(0, [3, 254, 1, 4], frames), C.encode(1, [6, 8, 1, 4], frames),
            C.encode(2, [0, 10, 1, 4], frames), C.encode(0, [1, 200, 1, 4], frames[:1]),
            C.encode(0, [1, 10, 1, 4], [bytes(1024)])]


def fuzz(data):
    run(RawData, ref.ref_raw, data)
