"""The AWG driver's zero-run scan done step by step with NumPy.

``reference_split(wave, pts)`` follows the scan step by step: a window of
``pts`` samples is counted with ``np.count_nonzero`` every ``step`` samples,
and a zero run is extended while the window from its start to the step's
end + ``pts`` stays all zero (only the samples added since the previous
step are counted: the same result as counting the whole window again). Oracle of ``WaveLink.split`` in the tests, baseline of
``bench/split_bench.py``. ``reference_idle(length, per_cycle)`` is the idle
count of a zero run.
"""
import numpy as np

__all__ = ["reference_split", "scan_step", "reference_idle"]


def scan_step(n):
    if n <= 400_000:
        return 800
    if n <= 1_000_000:
        return 4000
    return 8000


def reference_split(wave, pts):
    n = len(wave)
    if n <= pts:
        return [(1, (0, n))]
    step = scan_step(n)
    out = []
    start = i = 0
    while i < n - pts:
        if np.count_nonzero(wave[i:i + pts]) == 0:
            if i > 0 and start != i:
                out.append((1, (start, i)))
            j = i + step
            checked = i + pts
            while j < n:
                to = min(j + pts, n)
                if np.count_nonzero(wave[checked:to]) != 0:
                    break
                checked = max(checked, to)
                j += step
            e = j - step + pts
            out.append((0, (i, e)))
            i = start = e
        else:
            i += step
    if start < n:
        out.append((1, (start, n)))
    return out


def reference_idle(length, per_cycle):
    return (length - 1) // per_cycle
