"""Remote access client speed, against one local board service in the same run:

1. 1000 forwarded `TarnPortal.readback()` calls beside 1000 bare
   `conn.root.readback()` calls of plain RPyC (goal: at most 1.1x the time);
2. the reader of adcwrite replies (`read_reply`) beside
   `pickle.loads` on one 50 MB array reply at the default protocol
   (goal: at least 0.9x the speed). The reader copies the array's data on
   up to 4 threads (`tarn::copy_array_data`: one per 4 MiB, at most the
   machine's cores), `pickle.loads` on one: the count is printed beside;
3. hostile replies of up to 1 MB (tests/helpers/hostile_replies.py: keys
   that CPython hashes again at every insert or that share one hash, objects
   far larger than the bytes they come from), each read or refused (goal:
   within about 1 s each; `pickle.loads` takes seconds on several, for ever
   on one). Each form is timed at 1 MB, and where 1 MB is refused, also at
   the largest count that still reads in 1 MB (the reply padded after its
   STOP), the costliest reply within the limits. Median of 3 runs each.

    python3 bench/tarnportal_bench.py [calls] [megabytes] [hostile bytes]
"""
import os
import pickle
import statistics
import sys
import time

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

from bench_tools import best  # noqa: E402
from src import rpyc6, tarnportal  # noqa: E402
from src.tarnportal import TarnPortal  # noqa: E402
from tests.fakes.board_service import FakeBoardService  # noqa: E402
from tests.helpers import hostile_replies as hostile  # noqa: E402

HOSTILE_GOAL = 1.0  # seconds


def met(ok):
    return "met" if ok else "NOT met"


def copy_threads(nbytes):
    """The threads `tarn::copy_array_data` copies `nbytes` of array data on."""
    return max(1, min(4, nbytes // (4 << 20), os.cpu_count() or 1))


def read_time(raw, runs=3):
    """Median time of read_reply(raw), and "read" or "refused"."""
    times, out = [], None
    for _ in range(runs):
        t = time.perf_counter()
        try:
            tarnportal.read_reply(raw)
            out = "read"
        except ValueError:
            out = "refused"
        times.append(time.perf_counter() - t)
    return statistics.median(times), out


def hostile_replies(size):
    print("hostile replies of up to %d bytes, read or refused (goal: each within about %g s):" % (size, HOSTILE_GOAL))
    worst = (0.0, "")
    for name, (build, _refusal) in hostile.FORMS.items():
        raw = hostile.fit(build, size)
        t_full, out = read_time(raw)
        line = "  %-26s %8d bytes %-7s %7.1f ms" % (name, len(raw), out, t_full * 1e3)
        worst = max(worst, (t_full, name))
        if out == "refused":
            def reads(count):
                reply = build(count)
                return len(reply) <= size and read_time(hostile.padded(reply, size), 1)[1] == "read"
            count = hostile.largest(reads)
            if count is not None:
                t_limit, _ = read_time(hostile.padded(build(count), size))
                line += "; at the limit (count %d) read %7.1f ms" % (count, t_limit * 1e3)
                worst = max(worst, (t_limit, name))
        print(line)
    print("  worst: %.3f s (%s) (goal within about %g s): %s" % (worst[0], worst[1], HOSTILE_GOAL,
                                                               met(worst[0] <= HOSTILE_GOAL)))


def main(calls=1000, megabytes=50, hostile_size=1_000_000):
    with FakeBoardService() as svc:
        svc.script("readback", result=1)
        portal = TarnPortal(*svc.address)
        bare = rpyc6.connect(*svc.address, config=dict(tarnportal.rpyc_config)).root

        def forwarded():
            for _ in range(calls):
                portal.readback()

        def plain():
            for _ in range(calls):
                bare.readback()

        forwarded(), plain()  # warm up both connections
        t_fwd, t_bare = [], []
        for _ in range(5):  # interleaved, so load on the machine hits both alike
            t_fwd.append(best(forwarded, 1)[0])
            t_bare.append(best(plain, 1)[0])
        ratio = min(t_fwd) / min(t_bare)
        print("forwarded readback: %d calls %.1f ms, bare RPyC %.1f ms: %.2fx the time (goal <= 1.1x): %s"
              % (calls, min(t_fwd) * 1e3, min(t_bare) * 1e3, ratio, met(ratio <= 1.1)))

    n = megabytes * 1_000_000 // 8
    reply = pickle.dumps(np.random.default_rng(1).standard_normal(n))
    assert np.array_equal(tarnportal.read_reply(reply), pickle.loads(reply))
    t_reader = best(lambda: tarnportal.read_reply(reply), 5)[0]
    t_loads = best(lambda: pickle.loads(reply), 5)[0]
    speed = t_loads / t_reader
    print("adcwrite reply of %.0f MB (protocol %d): reader %.1f ms (copy on %d threads), pickle.loads %.1f ms "
          "(1 thread): %.2fx the speed (goal >= 0.9x): %s"
          % (len(reply) / 1e6, pickle.DEFAULT_PROTOCOL, t_reader * 1e3, copy_threads(n * 8), t_loads * 1e3, speed,
             met(speed >= 0.9)))

    hostile_replies(hostile_size)


if __name__ == "__main__":
    args = [int(a) for a in sys.argv[1:4]]
    main(*args)
