"""NumPy reference of the ADC board's demodulation coefficient table.

``reference_mixer_table(demod_freq, demod_phase, window_len, sampling_rate)``
computes what ``acqboard.mixer_table`` must return, step by step with NumPy
in double precision: time step 1 / rate; N = floor(window_len / step);
x_k = ((2*pi*f) * k) * step + phase; w = exp(-1j * x) times the weights (all
1.0); division by the largest magnitude hypot(re, im); times 127, truncated
toward zero. Tests use it as the oracle, ``bench/mixtable_bench.py`` as the
baseline. ``reference_image`` and ``reference_packets`` give the coefficient
image and the 1026-byte packets of one channel's table.
"""
import math

import numpy as np

__all__ = ["reference_mixer_table", "reference_image", "reference_packets"]


def _filter(n):
    return np.ones(n)


def reference_mixer_table(demod_freq, demod_phase, window_len, sampling_rate):
    f, phi, length, rate = float(demod_freq), float(demod_phase), float(window_len), float(sampling_rate)
    tstep = 1 / rate
    n = int(math.floor(length / tstep))
    weights = _filter(n)  # negative n: ValueError
    x = 2 * np.pi * f * np.arange(n) * tstep + phi
    w = np.exp(-1j * x)
    re, im = w.real * weights, w.imag * weights
    peak = np.max(np.hypot(re, im))  # empty: ValueError
    i = np.trunc(re / peak * 127).astype(np.int64)
    q = np.trunc(im / peak * 127).astype(np.int64)
    return i, q


def reference_image(entry):
    return np.asarray(entry).astype(np.int8).tobytes()


def reference_packets(mix_table, channel=0, v5=True):
    out = []
    for f, entry in enumerate(mix_table):
        image = reference_image(entry)
        for p in range(24):
            number = ((channel << 13) if v5 else 0) + (f << 5) + p
            piece = image[1024 * p:1024 * p + 1024]
            out.append(number.to_bytes(2, "big") + piece + bytes(1024 - len(piece)))
    return out
