"""Sample pipeline speed: Samplecurve.getArray/getContent for 10**7 samples
beside the NumPy reference of the same steps (same run, same inputs).

    python3 bench/samples_bench.py [samples]

Each side is the best of 5 calls; the slowest case against the goal (>= 5x):
met or NOT met.
"""
import os
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

from bench_tools import best, goal_text, ratio_text  # noqa: E402
from src.wave.samplecurve import Samplecurve  # noqa: E402
from tests.reference.samples_reference import reference_array, reference_content  # noqa: E402

GOAL = 5.0


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 10**7
    rng = np.random.default_rng(1)
    cases = [
        ("1 cycle, no marker", rng.uniform(-1, 1, n), 1, {}),
        ("1 cycle, marker + rfsoc", rng.uniform(-1, 1, n), 1,
         {"marker": rng.integers(0, 2, n // 2), "rfsoc_flag": 1, "amplitude": 30000.0, "offset": 12.5}),
        ("10 cycles of n/10, marker", rng.uniform(-1.2, 1.2, n // 10), 10,
         {"marker": rng.integers(0, 2, n)}),
        ("2.5 cycles of n/2.5", rng.uniform(-1, 1, int(n / 2.5)), 2.5, {"offset": -3.0}),
    ]
    print(f"{'case':32} {'ours ms':>9} {'numpy ms':>9} {'speedup':>8}")
    worst = None
    for label, unit, cycle, kw in cases:
        s = Samplecurve(unit, **kw)
        args = (unit, cycle, kw.get("amplitude", 32767), kw.get("offset", 0), kw.get("rfsoc_flag", 0))
        for what, ours, ref in (
            ("getContent", lambda: s.getContent(cycle), lambda: reference_content(*args, kw.get("marker"))),
            ("getArray", lambda: s.getArray(cycle), lambda: reference_array(*args)),
        ):
            t_ours, a = best(ours, 5)
            t_ref, b = best(ref, 5)
            same = (a == b) if isinstance(a, bytes) else np.array_equal(a, b)
            if not same:
                raise SystemExit(f"MISMATCH in {label} {what}")
            speed = t_ref / t_ours
            worst = speed if worst is None else min(worst, speed)
            print(f"{label + ' ' + what:32.32} {t_ours * 1e3:9.2f} {t_ref * 1e3:9.2f} {ratio_text(speed, GOAL):>7}x")
    print(f"samples per case: {n}; results identical; slowest speedup " + goal_text(worst, GOAL))


if __name__ == "__main__":
    main()
