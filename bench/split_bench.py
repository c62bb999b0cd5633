"""Zero-run scan speed: WaveLink.split beside the NumPy reference of the same
scan (tests/reference/split_reference.py), same run, same waveforms.

Waveforms of 1.2 M and 20 M samples, float64, at 2e9 S/s (window 2000
samples, step 4000 or 8000):
  mostly nonzero  random samples with a few long zero runs: a window test
                  stops at its first nonzero sample, the reference counts
                  the whole window; goal at least 5x faster;
  mostly zero     a few short bursts in long zero runs: both read every zero
                  sample; goal no slower (ratio >= 1).

    python3 bench/split_bench.py [repeat]

Each figure is the best of `repeat` runs (default 5), the same on both sides.
Per waveform kind, the slowest ratio of the two sizes against its goal: met or
NOT met.

The driver talks to a fake AWG board on loopback (no hardware, no root).
"""
import os
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

from bench_tools import best, goal_text, meets, ratio_text  # noqa: E402
from src.wavelink import WaveLink  # noqa: E402
from tests.fakes.awg_board import FakeAwgBoard  # noqa: E402
from tests.reference.split_reference import reference_split  # noqa: E402

GOALS = {"mostly nonzero": 5.0, "mostly zero": 1.0}


def mostly_nonzero(n, rng):
    wave = rng.uniform(-1, 1, n)
    for start in rng.integers(0, n - 60_000, 5):
        wave[start:start + int(rng.integers(20_000, 60_000))] = 0
    return wave


def mostly_zero(n, rng):
    wave = np.zeros(n)
    for start in rng.integers(0, n - 2000, 5):
        wave[start:start + 1000] = rng.uniform(-1, 1, 1000)
    return wave


def main(argv):
    repeat = int(argv[1]) if len(argv) > 1 else 5
    rng = np.random.default_rng(11)
    ok = True
    with FakeAwgBoard(version="v7") as fake:
        driver = WaveLink(fake.host)
        pts = driver.continuous_zeros_pts
        print(f"window {pts} samples; best of {repeat} on each side")
        print(f"{'waveform':16s} {'samples':>10s} {'split ms':>10s} {'numpy ms':>10s} {'ratio':>8s} {'goal':>6s}")
        worst = {}
        for kind, make in (("mostly nonzero", mostly_nonzero), ("mostly zero", mostly_zero)):
            goal = GOALS[kind]
            for n in (1_200_000, 20_000_000):
                wave = make(n, rng)
                t_lib, got = best(lambda: driver.split(wave), repeat)
                t_ref, want = best(lambda: reference_split(wave, pts), repeat)
                assert got == want, (kind, n)
                ratio = t_ref / t_lib
                worst[kind] = min(worst.get(kind, ratio), ratio)
                print(f"{kind:16s} {n:10d} {t_lib * 1e3:10.3f} {t_ref * 1e3:10.3f} {ratio_text(ratio, goal):>8s}"
                      f" {goal:6.1f}{'' if meets(ratio, goal) else '  NOT met'}")
        for kind, ratio in worst.items():
            ok &= meets(ratio, GOALS[kind])
            print(f"{kind}, slowest of the sizes: " + goal_text(ratio, GOALS[kind]))
        driver.handle.close()
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
