"""What the benchmarks conclude from their figures: goal lines, the capture
path's highest lossless rates, the threads a call ran on, and the fresh memory
both sides of the decode benchmark write. The benchmarks themselves are not
run here (speed is measured under bench/, never in tests)."""
import hashlib
import os
import re
import subprocess
import sys
import threading

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BENCH = os.path.join(ROOT, "bench")
sys.path.append(BENCH)  # the benchmarks import their helpers by bare name

import bench_tools  # noqa: E402
import capture_tools  # noqa: E402


@pytest.mark.parametrize("value, goal, at_least, text, met", [
    (1.503, 1.5, False, "1.503", False),
    (1.5003, 1.5, False, "1.5003", False),    # 1.500 would read as meeting "at most 1.5"
    (1.5, 1.5, False, "1.500", True),
    (1.4996, 1.5, False, "1.500", True),
    (0.8996, 0.9, True, "0.8996", False),     # 0.900 would read as meeting "at least 0.9"
    (0.9004, 0.9, True, "0.900", True),
    (4.96, 5.0, True, "4.960", False),
    (12.25, 10.0, True, "12.250", True),
])
def test_a_ratio_never_prints_on_the_other_side_of_its_goal(value, goal, at_least, text, met):
    assert bench_tools.ratio_text(value, goal, at_least) == text
    assert bench_tools.verdict(value, goal, at_least) == ("met" if met else "NOT met")


def test_goal_line():
    assert bench_tools.goal_text(1.503, 1.5, at_least=False) == "1.503x (goal <= 1.5x): NOT met"
    assert bench_tools.goal_text(0.95, 0.9) == "0.950x (goal >= 0.9x): met"


# rows (offered, reached, got) of N frames each
N = 100000
LOST_AT_800K = [(400000, 399000.0, N), (600000, 598000.0, N), (800000, 790000.0, N - 16600), (0, 760000.0, N)]
LOSSLESS = [(400000, 399000.0, N), (0, 905000.0, N)]


@pytest.mark.parametrize("rows, rate, first_loss", [
    # lossless at the senders' top speed, yet it lost frames at a higher rate: credited up to 760 000
    (LOST_AT_800K, 760000.0, 790000.0),
    # a lossless row above a lossy one is not credited
    ([(400000, 399000.0, N - 1), (0, 905000.0, N)], 0.0, 399000.0),
    ([(200000, 199000.0, N), (400000, 399000.0, N - 5), (0, 905000.0, N)], 199000.0, 399000.0),
    (LOSSLESS, 905000.0, None),
])
def test_highest_lossless_rate_from_every_row(rows, rate, first_loss):
    assert capture_tools.lossless_ceiling(rows, N) == (rate, first_loss)


@pytest.mark.parametrize("ours, bare, lines", [
    (LOST_AT_800K, LOSSLESS, [
        "highest lossless rate, ours: 760000 frames/s (first loss at 790000 frames/s)",
        "highest lossless rate, bare: 905000 frames/s (no loss in any row: its ceiling lies at or above the "
        "senders' highest rate)",
        "highest lossless rates, ours / bare: 0.840x (goal >= 0.9x): NOT met"]),
    (LOSSLESS, LOST_AT_800K, [
        "highest lossless rate, ours: 905000 frames/s (no loss in any row: its ceiling lies at or above the "
        "senders' highest rate)",
        "highest lossless rate, bare: 760000 frames/s (first loss at 790000 frames/s)",
        "highest lossless rates, ours / bare: 1.191x (goal >= 0.9x): met"]),
    (LOSSLESS, [(0, 905000.0, N - 1)], [
        "highest lossless rate, ours: 905000 frames/s (no loss in any row: its ceiling lies at or above the "
        "senders' highest rate)",
        "highest lossless rate, bare: 0 frames/s (first loss at 905000 frames/s)",
        "highest lossless rates, ours / bare: not judged (goal >= 0.9): the bare counter lost frames at every "
        "rate"]),
    # lossless higher up, yet lossy at its lowest rate: no rate to credit, and it did not lose at every rate
    (LOSSLESS, [(400000, 399000.0, N - 1), (0, 905000.0, N)], [
        "highest lossless rate, ours: 905000 frames/s (no loss in any row: its ceiling lies at or above the "
        "senders' highest rate)",
        "highest lossless rate, bare: 0 frames/s (first loss at 399000 frames/s)",
        "highest lossless rates, ours / bare: not judged (goal >= 0.9): the bare counter lost frames at its "
        "lowest rate (399000 frames/s)"]),
])
def test_capture_report(ours, bare, lines, capsys):
    import capture_bench
    capture_bench.report(ours, bare, N)
    assert capsys.readouterr().out.splitlines() == lines


def _hash_until(stop, data):
    while not stop.is_set():
        hashlib.sha256(data).digest()  # releases the GIL: the threads run side by side


def test_threads_counted_are_those_that_worked():
    """Three workers of a pool take shares of the call; a fourth stays asleep; a thread outside the
    pool busy all along (as OpenBLAS's spin after a BLAS call) is not counted."""
    data = bytes(1 << 20)
    stop_outsider, go, done = threading.Event(), threading.Barrier(4), threading.Barrier(4)
    outsider = threading.Thread(target=_hash_until, args=(stop_outsider, data), daemon=True)
    outsider.start()

    idle = threading.Event()

    def worker():
        go.wait()
        for _ in range(40):
            hashlib.sha256(data).digest()
        done.wait()
        idle.wait()  # alive when the call's CPU times are read, as a pool's workers are
    workers = [threading.Thread(target=worker, daemon=True) for _ in range(3)]
    sleeper = threading.Thread(target=idle.wait, daemon=True)
    before = bench_tools.other_threads()
    for t in workers + [sleeper]:
        t.start()
    pool = bench_tools.other_threads() - before

    def call():
        go.wait()
        for _ in range(40):
            hashlib.sha256(data).digest()
        done.wait()

    try:
        _, threads, _ = bench_tools.timed_threads(call, pool)
        assert threads == 4
        _, alone, _ = bench_tools.timed_threads(lambda: [hashlib.sha256(data).digest() for _ in range(40)], pool)
        assert alone == 1
    finally:
        stop_outsider.set()
        idle.set()
        for t in workers + [sleeper, outsider]:
            t.join(30)


FRESH = r"""
import resource, sys
sys.path.insert(0, sys.argv[1])
import numpy as np
if sys.argv[2] == "fresh":
    import decode_bench
    decode_bench.fresh_memory()
faults = []
for _ in range(4):
    before = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
    a = np.empty(10 << 20, dtype=np.uint8)
    a.fill(1)
    faults.append(resource.getrusage(resource.RUSAGE_SELF).ru_minflt - before)
    del a
print(" ".join(map(str, faults)))
"""


def test_decode_bench_sides_write_fresh_memory():
    """A 10 MB result freed and made again: without the decode benchmark's setting glibc hands the
    same warm pages back from the third time on (no page faults), while a decoder's larger result is
    fresh every time; with it, every one is fresh."""
    def faults(mode):
        out = subprocess.run([sys.executable, "-c", FRESH, BENCH, mode], cwd=ROOT, capture_output=True, text=True,
                             timeout=120, env=dict(os.environ, PYTHONPATH=ROOT))
        assert out.returncode == 0, out.stderr
        return [int(x) for x in re.findall(r"\d+", out.stdout.strip().splitlines()[-1])]

    assert 0 in faults("default")[2:]
    assert all(f > 0 for f in faults("fresh"))
