"""Remote access client speed, against one local board service in the same run:

1. 1000 forwarded `TarnPortal.readback()` calls beside 1000 bare
   `conn.root.readback()` calls of plain RPyC (goal: at most 1.1x the time);
2. the reader of adcwrite replies (`read_reply`) beside
   `pickle.loads` on one 50 MB array reply at the default protocol
   (goal: at least 0.9x the speed).

    python3 bench/tarnportal_bench.py [calls] [megabytes]
"""
import os
import pickle
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

from bench_tools import best  # noqa: E402
from src import rpyc6, tarnportal  # noqa: E402
from src.tarnportal import TarnPortal  # noqa: E402
from tests.fakes.board_service import FakeBoardService  # noqa: E402


def main(calls=1000, megabytes=50):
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
        print("forwarded readback: %d calls %.1f ms, bare RPyC %.1f ms: %.2fx the time (goal <= 1.1x)"
              % (calls, min(t_fwd) * 1e3, min(t_bare) * 1e3, ratio))

    n = megabytes * 1_000_000 // 8
    reply = pickle.dumps(np.random.default_rng(1).standard_normal(n))
    assert np.array_equal(tarnportal.read_reply(reply), pickle.loads(reply))
    t_reader = best(lambda: tarnportal.read_reply(reply), 5)[0]
    t_loads = best(lambda: pickle.loads(reply), 5)[0]
    speed = t_loads / t_reader
    print("adcwrite reply of %.0f MB (protocol %d): reader %.1f ms, pickle.loads %.1f ms: %.2fx the speed "
          "(goal >= 0.9x)" % (len(reply) / 1e6, pickle.DEFAULT_PROTOCOL, t_reader * 1e3, t_loads * 1e3, speed))


if __name__ == "__main__":
    args = [int(a) for a in sys.argv[1:3]]
    main(*args)
