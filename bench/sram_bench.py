"""SRAM image speed: the image of a 2 MiB channel (many short waveforms with
their blanks and one long waveform) built by Sram.getSramContent beside a
NumPy reference of the same layout (same run, same segments).

    python3 bench/sram_bench.py [short_waveforms]

Each side is the best of 7 calls; the slowest layout against the goal (>= 5x):
met or NOT met.
"""
import os
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

from bench_tools import best, goal_text, ratio_text  # noqa: E402

from src.sram.sram import Sram  # noqa: E402
from src.wave.samplecurve import Samplecurve  # noqa: E402
from tests.reference.sram_reference import reference_image  # noqa: E402

CHANNEL_BYTES = 2 * 1024 * 1024
GOAL = 5.0


def build(short, rate):
    rng = np.random.default_rng(7)
    s = Sram(*rate)
    used = 0
    for k in range(short):
        n = int(rng.integers(200, 2000))
        s.addWave(Samplecurve(rng.uniform(-1, 1, n), "w%d" % k, marker=rng.integers(0, 2, n // 3)), 1)
        used = (s.currentAddress - s.BaseAddress) * round(rate[0] * rate[1]) * 2
    long_samples = (CHANNEL_BYTES - used) // 2 - 64
    s.addWave(Samplecurve(rng.uniform(-1.1, 1.1, long_samples), "long", amplitude=30000.0, offset=3.5), 1,
              blank_length=1)
    s.set_marker_setttings({k: {"sram_address": int(a), "marker": int(a) % 2}
                            for k, a in enumerate(rng.integers(s.BaseAddress, s.currentAddress, 64))})
    return s


def main():
    short = int(sys.argv[1]) if len(sys.argv) > 1 else 500
    print(f"{'layout':34} {'ours ms':>9} {'numpy ms':>9} {'speedup':>8}")
    worst = None
    for label, rate in (("8 samples/address", (2e9, 4e-9)), ("32 samples/address (v5)", (6.08e9, 32 / 6.08e9))):
        s = build(short, rate)
        import logging
        logging.getLogger("tarn").setLevel(logging.ERROR)  # the fill warning is not measured
        t_ours, a = best(s.getSramContent)
        t_ref, b = best(lambda: reference_image(s))
        if a != b:
            raise SystemExit("MISMATCH: " + label)
        speed = t_ref / t_ours
        worst = speed if worst is None else min(worst, speed)
        print(f"{label:34} {t_ours * 1e3:9.2f} {t_ref * 1e3:9.2f} {ratio_text(speed, GOAL):>7}x")
        print(f"  {len(s.wavelist)} segments, image {len(a)} bytes")
    print("results identical; slowest speedup " + goal_text(worst, GOAL))


if __name__ == "__main__":
    main()
