"""Fuzz target: demodulation frames through ``DemodulationData.get_list`` and
``get_list_old``.

Parameter bytes: M, wid_count, freq_cnt, channel_cnt, offset, mode. Mode bit
0 picks ``get_list_old``; bit 1 reads M as a signed byte (negative counts are
refused). The result or the error must match the NumPy reference.
"""
import numpy as np

from src.adc.acq_frames import DemodulationData
from tests.reference import frames_reference as ref
from tests.fuzz import acq_common as C

PARAMS = 6


def seeds():
    rng = np.random.default_rng(3)
    v5 = [ref.demod_frame(ref.samples(rng, 64).reshape(2, 2, 8, 2), offset=2, tail=64) for _ in range(3)]
    v9 = [ref.demod_frame(ref.samples(rng, 40).reshape(1, 20, 1, 2), offset=0, tail=8) for _ in range(2)]
    old = [ref.old_demod_frame(ref.samples(rng, 40).reshape(20, 2), window=i, counter=i) for i in range(4)]
    return [C.encode(0, [3, 2, 2, 8, 2, 0], v5), C.encode(1, [2, 1, 20, 1, 0, 0], v9),
            C.encode(2, [2, 2, 0, 0, 0, 1], old), C.encode(0, [0, 1, 0, 8, 0, 0], v5),
            C.encode(4, [255, 1, 1, 1, 0, 2], v9)]


def fuzz(data):
    if len(data) < 1 + PARAMS:
        return
    p = data[1:1 + PARAMS]
    frames = C.frames_of(data[0], data[1 + PARAMS:])
    before = C.snapshot(frames)
    M = C.s8(p[0]) if p[5] & 2 else p[0] % 8
    w, f, c, off = p[1] % 4, p[2] % 24, p[3] % 9, p[4] % 8
    dec = DemodulationData(frames)
    if p[5] & 1:
        C.check_same(lambda: dec.get_list_old(M, w), lambda: ref.ref_demod_old(frames, M, w))
    else:
        C.check_same(lambda: dec.get_list(M, w, f, c, off), lambda: ref.ref_demod(frames, M, w, f, c, off))
    assert dec.data is frames and C.snapshot(frames) == before
