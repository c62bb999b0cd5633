"""Compile time of sequence descriptions of 256 and 2048 segments.

The completed descriptions (leading nop and trailing end included) hold 256 and
2048 segments, one jump table entry each: waves (four distinct loop counts)
alternating with idles, triggers and fibre outputs. Reports CPU time and wall
time per compile (best of several runs, garbage collector off as in timeit)
and the ratio of the two sizes; linear
work gives a ratio near 8.
"""
import gc
import os
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

from src.flowdeck.compiler import Compiler  # noqa: E402
from src.infrastructure import config  # noqa: E402


class Image:
    """SRAM address list of 1024 waveforms of 32 addresses each."""

    def __init__(self, waves):
        self.BaseAddress = 64
        self._list = {f"w{i}": [64 + 40 * i, 64 + 40 * i + 31] for i in range(waves)}

    def getSramAddressList(self):
        return dict(self._list)


def description(total):
    given = total - 2
    desc = {}
    for i in range(given):
        if i % 2 == 0:
            desc[f"s{i}"] = {"type": "wave", "waveType": f"w{(i // 2) % 1024}", "count": 1 + (i // 2) % 4}
        elif i % 6 == 1:
            desc[f"s{i}"] = {"type": "idle", "count": 10}
        elif i % 6 == 3:
            desc[f"s{i}"] = {"type": "trig"}
        else:
            desc[f"s{i}"] = {"type": "fiber", "index-fiber": 1, "value": i}
    return desc


def reference_walk(desc):
    """Machine-speed reference: plain Python reading five keys of every record."""
    return [(v.get("type"), v.get("waveType"), v.get("count"), v.get("toSeg"), v.get("dds")) for v in desc.values()]


def measure(compilers, descs, rounds):
    """Best CPU and wall time per description; the sizes alternate so that
    both see the same machine load; each size has its own Compiler, so a
    compile releases only the state of the previous compile of its size. The cyclic garbage collector is off while
    timing, as in timeit."""
    best = {n: [float("inf"), float("inf")] for n in descs}
    gc.disable()
    try:
        for _ in range(rounds):
            for n, desc in descs.items():
                c0, w0 = time.process_time(), time.perf_counter()
                fd = compilers[n].compile(desc)
                cpu, wall = time.process_time() - c0, time.perf_counter() - w0
                assert fd.length() == n
                best[n][0] = min(best[n][0], cpu)
                best[n][1] = min(best[n][1], wall)
    finally:
        gc.enable()
    return best


def main():
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "boards.toml")
        with open(path, "w") as fh:
            fh.write("[installation]\nmax_jt_index = 2047\n")
        config.use_file(path)
        sizes = (256, 2048)
        results = measure({n: Compiler(Image(1024)) for n in sizes}, {n: description(n) for n in sizes}, 100)
        for total, (cpu, wall) in results.items():
            print(f"{total:5d} segments: {cpu * 1e3:8.3f} ms CPU  {wall * 1e3:8.3f} ms wall  "
                  f"({wall / total * 1e9:6.0f} ns per segment)")
        ratio = results[2048][1] / results[256][1]
        print(f"ratio 2048/256 (wall): {ratio:.2f}  (goal: at most 10)")
        print(f"2048-segment compile under 1 ms of CPU time: {'yes' if results[2048][0] < 1e-3 else 'no'}")
        desc = description(2048)
        ref = float("inf")
        gc.disable()
        for _ in range(100):
            w0 = time.perf_counter()
            reference_walk(desc)
            ref = min(ref, time.perf_counter() - w0)
        gc.enable()
        print(f"reference: a Python loop reading five keys of each of the 2048 records: {ref * 1e3:.3f} ms "
              f"(the compile takes {results[2048][1] / ref:.1f} times as long)")
        print("load average while measuring: %.1f %.1f %.1f on %d CPUs" % (*os.getloadavg(), os.cpu_count()))
        config.use_file(None)


if __name__ == "__main__":
    main()
