"""Compile time of sequence descriptions of 256 and 2048 segments, beside a
plain-Python loop doing the same dict reads.

    python3 bench/compile_bench.py [rounds]     # default 300 rounds

The completed descriptions (leading nop and trailing end included) hold 256 and
2048 segments, one jump table entry each: waves (four distinct loop counts)
alternating with idles, triggers and fibre outputs. Each size has its own
Compiler, so a compile releases only the state of the previous compile of its
size.

The reference reads the records the compile reads, by the keys it reads them:
one compile of each description runs over records that log every key looked
up, and the reference does a ``record.get(key)`` on the plain records for each
distinct (record, key) pair of that log, in its order. The compile does more
than this (it copies the description, stores each record's "index" and makes
one bytes object per entry), so the reference is the least Python could spend
on the same reads.

Every round runs, in turn, the compile and the reference of each size, so both
see the same machine load; the cyclic garbage collector is off while timing,
as in timeit. Reports the median (and the 10th and 90th percentiles) of the
wall time per compile and per reference walk, their ratio, and whether the
goal is met: a median under 1 ms for the 2048-segment compile.
"""
import gc
import os
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

from src.flowdeck.compiler import Compiler  # noqa: E402
from src.infrastructure import config  # noqa: E402

SIZES = (256, 2048)
GOAL_MS = 1.0  # median of the 2048-segment compile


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


class LoggingRecord:
    """A mapping (not a dict) over a copy of a record that logs each key read."""

    def __init__(self, record, log):
        self._d = dict(record)
        self._log = log

    def __getitem__(self, key):
        self._log.append((id(self), key))
        return self._d[key]

    def __setitem__(self, key, value):
        self._d[key] = value

    def __iter__(self):
        return iter(self._d)

    def __len__(self):
        return len(self._d)


def reads_of(desc):
    """(record, key) pairs the compile reads, each once, in the order of the
    first read: logged from one compile over logging copies of the records."""
    log = []
    spies = {name: LoggingRecord(rec, log) for name, rec in desc.items()}
    back = {id(spy): desc[name] for name, spy in spies.items()}
    fd = Compiler(Image(1024)).compile(spies)
    assert fd.length() == len(desc) + 2
    seen, plan = set(), []
    for ident, key in log:
        if (ident, key) not in seen:
            seen.add((ident, key))
            plan.append((back[ident], key))
    return plan, len(log)


def reference(plan):
    for rec, key in plan:
        rec.get(key)


def measure(descs, plans, rounds):
    compilers = {n: Compiler(Image(1024)) for n in descs}
    times = {n: ([], []) for n in descs}  # compile, reference
    gc.disable()
    try:
        for _ in range(rounds):
            for n, desc in descs.items():
                compiler, plan = compilers[n], plans[n]
                t0 = time.perf_counter()
                fd = compiler.compile(desc)
                t1 = time.perf_counter()
                reference(plan)
                t2 = time.perf_counter()
                assert fd.length() == n
                times[n][0].append(t1 - t0)
                times[n][1].append(t2 - t1)
    finally:
        gc.enable()
    return times


def spread(samples):
    q = statistics.quantiles(samples, n=10)
    return statistics.median(samples), q[0], q[-1]


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 300
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "boards.toml")
        with open(path, "w") as fh:
            fh.write("[installation]\nmax_jt_index = 2047\n")
        config.use_file(path)
        try:
            descs = {n: description(n) for n in SIZES}
            plans = {}
            for n, desc in descs.items():
                plans[n], logged = reads_of(desc)
                print(f"{n:5d} segments: the compile reads {len(plans[n])} distinct (record, key) pairs "
                      f"({logged} reads through a mapping's lookup)")
            load0 = os.getloadavg()
            times = measure(descs, plans, rounds)
            load1 = os.getloadavg()
        finally:
            config.use_file(None)
    print(f"median of {rounds} runs each, wall time (10th-90th percentile), compile and reference alternating:")
    medians = {}
    for n in SIZES:
        c, r = spread(times[n][0]), spread(times[n][1])
        medians[n] = c[0]
        print(f"{n:5d} segments: compile {c[0] * 1e3:7.3f} ms ({c[1] * 1e3:.3f}-{c[2] * 1e3:.3f}, "
              f"{c[0] / n * 1e9:4.0f} ns per segment)   reference reads {r[0] * 1e3:7.3f} ms "
              f"({r[1] * 1e3:.3f}-{r[2] * 1e3:.3f})   compile/reference {c[0] / r[0]:.2f}")
    print(f"ratio of the medians 2048/256: {medians[2048] / medians[256]:.2f} (linear work: near 8)")
    met = medians[2048] * 1e3 < GOAL_MS
    print(f"goal: median 2048-segment compile under {GOAL_MS:g} ms: {'met' if met else 'NOT met'} "
          f"({medians[2048] * 1e3:.3f} ms)")
    try:
        cpus = len(os.sched_getaffinity(0))
    except AttributeError:
        cpus = os.cpu_count()
    print("load average before/after: %.2f %.2f %.2f / %.2f %.2f %.2f; %d CPUs usable of %d"
          % (*load0, *load1, cpus, os.cpu_count()))


if __name__ == "__main__":
    main()
