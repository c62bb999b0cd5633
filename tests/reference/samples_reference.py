"""NumPy reference of the array waveform's sample pipeline.

``reference_array`` and ``reference_content`` compute what
``Samplecurve.getArray`` / ``getContent`` must return, step by step with NumPy
on float64 arrays (tile, cut, scale, offset, clip, truncate to int16, RFSoC
shift, marker in bit 0). Tests use them as the oracle, the benchmark as the
baseline.
"""
import math

import numpy as np

__all__ = ["reference_array", "reference_content"]


def reference_array(wave, cycle=1, amplitude=32767, offset=0, rfsoc_flag=0):
    unit = np.asarray(wave, dtype=np.float64)
    if cycle == 1:
        v = unit * float(amplitude) + float(offset)
    else:
        ticks = int(cycle * len(unit))
        reps = math.floor(cycle) + 1 if cycle % 1 else int(cycle)
        v = np.tile(unit, reps)[:ticks] * float(amplitude) + float(offset)
    v = np.clip(v, -32768, 32767).astype(np.int16)
    if rfsoc_flag != 0:
        v = v >> 2
    return v


def reference_content(wave, cycle=1, amplitude=32767, offset=0, rfsoc_flag=0, marker=None):
    s = reference_array(wave, cycle, amplitude, offset, rfsoc_flag)
    if marker is not None:
        m = np.asarray(marker)[: len(s)]
        m = np.pad(m, (0, len(s) - len(m)), mode="constant")
        s = ((s.astype(np.int64) & 0xFFFE) | m.astype(np.int64)).astype(np.uint16).view(np.int16)
    return s.astype("<i2").tobytes()
