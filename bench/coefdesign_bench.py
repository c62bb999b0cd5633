"""Filter designer speed, each operation beside its NumPy/SciPy reference in
the same run (tests/reference/coefdesign_reference.py):

- the board IIR simulation over 10**6 samples vs SciPy lfilter on the eight
  interleaved sub-sequences (goal: at least as fast, ratio >= 1);
- fir_coe_cal at n = 65, 500, 2000 vs the same steps written with NumPy
  (goal: at most 1.1x the reference's time at every n).

    python3 bench/coefdesign_bench.py [samples] [n ...]

BLAS threads follow OpenBLAS's own settings (OPENBLAS_NUM_THREADS); on a busy
machine OPENBLAS_NUM_THREADS=1 gives steadier numbers.
"""
import os
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

from bench_tools import best, meets, ratio_text  # noqa: E402

from src.filter.coefdesign import coefdesign  # noqa: E402
from tests.reference.coefdesign_reference import board_iir_reference, fir_reference  # noqa: E402


def step_response(n):
    t = np.arange(n, dtype=np.float64)
    rel = np.maximum(t - 5, 0.0)
    rise = 1 - np.exp(-rel / 2.0)
    return 200.0 * (rise + 0.05 * rise * np.exp(-rel / 8.0))


def main():
    samples = int(sys.argv[1]) if len(sys.argv) > 1 else 10**6
    sizes = [int(a) for a in sys.argv[2:]] or [65, 500, 2000]
    cd = coefdesign()
    ok = True
    print(f"{'case':34} {'ours ms':>10} {'ref ms':>10} {'ref/ours':>9}  goal")

    rng = np.random.default_rng(1)
    data = rng.normal(size=samples)
    b0, b1, a1 = cd.iir_coe_cal(1.0, 0.15, 20.0, 0.5)
    t_ours, a = best(lambda: cd.first_order_IIR_filter_hard_simulation(b0, b1, a1, data), 7)
    t_ref, b = best(lambda: board_iir_reference(b0, b1, a1, data), 7)
    if not np.allclose(a, b, rtol=1e-12, atol=1e-12):
        raise SystemExit("MISMATCH in the board IIR simulation")
    ratio = t_ref / t_ours
    ok &= meets(ratio, 1.0)
    print(f"{'board IIR, %d samples' % samples:34} {t_ours * 1e3:10.2f} {t_ref * 1e3:10.2f} "
          f"{ratio_text(ratio, 1.0):>8}x  >= 1x")

    for n in sizes:
        step = step_response(n)
        pos = min(40, n - 1)
        repeat = 7 if n <= 500 else 3
        # interleave the two so that load changes on the machine hit both
        t_ours = t_ref = float("inf")
        for _ in range(repeat):
            t, a = best(lambda: cd.fir_coe_cal(step, 2.0, pos), 1)
            t_ours = min(t_ours, t)
            t, b = best(lambda: fir_reference(step, 2.0, pos), 1)
            t_ref = min(t_ref, t)
        if not np.allclose(a, b, rtol=1e-9, atol=1e-12):
            raise SystemExit(f"MISMATCH in fir_coe_cal at n={n}")
        ratio = t_ours / t_ref
        ok &= meets(ratio, 1.1, at_least=False)
        print(f"{'fir_coe_cal, n=%d' % n:34} {t_ours * 1e3:10.2f} {t_ref * 1e3:10.2f} {t_ref / t_ours:8.2f}x"
              f"  ours/ref {ratio_text(ratio, 1.1, at_least=False)} <= 1.1")
    print("results agree with the references; goals", "met" if ok else "NOT met")


if __name__ == "__main__":
    main()
