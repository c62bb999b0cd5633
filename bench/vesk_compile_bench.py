"""DC bias compile speed: 8 channels x N steps (N = 10^4, 10^5).

Each run gives every channel a dynamic sequence of N levels (setDynamicBias),
compiles it (compile) and cuts the memory packets (memroyContentIter), once
with VeskEditor and once with a plain-Python version of the same algorithm in
the same process. Reports the best of a few runs per size (5 up to 10^4 steps,
3 above; the same on both sides), the speed-up at the largest size (goal: at
least 10x) and the time ratio of the editor's two sizes (goal: at most 12,
about linear), each met or NOT met.

    python3 bench/vesk_compile_bench.py [N ...]
"""
import gc
import logging
import os
import random
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

from bench_tools import goal_text  # noqa: E402
from src.vesk.veskscript import VeskEditor  # noqa: E402


# ---------------------------------------------------------------- plain Python
def py_encode(v):
    return round((0xFFFFF / 10.0) * v - 0.000001)


def py_word(op, value):
    return ((op << 20) | (value & 0xFFFFF)).to_bytes(4, "little", signed=True)[:3]


def py_compile(seqs, clock=40):
    """seqs: {channel: (levels in volts, lengths in ns)} -> list of memory packets."""
    codes = {ch: [py_encode(v) for v in levels] for ch, (levels, _) in seqs.items()}
    table, end = {}, 0
    for ch in sorted(seqs):
        t = 0
        for j, length in enumerate(seqs[ch][1]):
            table.setdefault(t, {})[ch] = codes[ch][j]
            t = t + length
        if end < t:
            end = t
    if not table:
        return []
    table[end] = {}
    out = [py_word(0, 0)]
    last = 0
    for t in sorted(table):
        gap = t - last
        if gap > 0:
            cycles = round(gap / clock)
            for i in range(cycles // 0xFFFFF + 1):
                left = cycles - i * 0xFFFFF
                out.append(py_word(13, 0xFFFFF if left >= 0xFFFFF else left))
            last = t
        mask = 0
        for ch in sorted(table[t]):
            out.append(py_word(ch, table[t][ch]))
            mask |= 1 << (ch - 1)
        if table[t]:
            out.append(py_word(12, mask))
    out.append(py_word(15, 0))
    data = b"".join(out)
    if len(data) % 768:
        data += bytes(768 - len(data) % 768)
    return [bytes([1]) + data[k:k + 768] for k in range(0, len(data), 768)]


# ---------------------------------------------------------------- runs
def sequences(n, seed=1):
    rng = random.Random(seed)
    return {ch: ([round(rng.uniform(-5, 5), 4) for _ in range(n)], [40 * rng.randint(1, 50) for _ in range(n)])
            for ch in range(1, 9)}


def run_editor(seqs, editor):
    for ch, (levels, lens) in seqs.items():
        editor.setDynamicBias(ch, levels, lens)
    editor.single_channel = 1
    assert editor.compile()
    return list(editor.memroyContentIter())


def best(fn, repeat):
    times = []
    for _ in range(repeat):
        gc.collect()
        gc.disable()
        t0 = time.perf_counter()
        result = fn()
        times.append(time.perf_counter() - t0)
        gc.enable()
    return min(times), result


def main(sizes):
    editor = VeskEditor(logger=logging.getLogger("bench.vesk"))
    rows = []
    for n in sizes:
        seqs = sequences(n)
        repeat = 5 if n <= 10**4 else 3
        t_cpp, packets = best(lambda: run_editor(seqs, editor), repeat)
        t_py, reference = best(lambda: py_compile(seqs), repeat)
        assert packets == reference, "the editor and the plain version disagree"
        rows.append((n, t_cpp, t_py, len(packets)))
        print(f"N={n:>7}  editor {t_cpp * 1e3:9.1f} ms   plain Python {t_py * 1e3:9.1f} ms   "
              f"speed-up {t_py / t_cpp:6.1f}x   {len(packets)} packets")
    if len(rows) >= 2:
        (n0, c0, _, _), (n1, c1, p1, _) = rows[0], rows[-1]
        speed = p1 / c1
        ratio = c1 / c0
        print(f"speed-up at N={n1}: " + goal_text(speed, 10))
        print(f"editor's time ratio N={n1} / N={n0}: " + goal_text(ratio, 12, at_least=False, unit=""))


if __name__ == "__main__":
    main([int(a) for a in sys.argv[1:]] or [10**4, 10**5])
