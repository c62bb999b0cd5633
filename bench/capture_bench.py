"""Capture path benchmark on the raw-Ethernet bench (run as root from the checkout):

    python3 bench/capture_bench.py [N] [rate ...]

The board end sends N (default 100000) 1024-byte frames at each offered rate
(frames/s; 0 = as fast as the senders go) with the C sender bench/eth_blast.c
(sendmmsg, SENDERS threads, default 3: a veth pair delivers each frame on the
sending CPU, so one sender alone is slower than the receivers). Each rate is
sent twice, once into each side, so the two never share the cores or a blast:

- ours: the capture handler feeding a task scheduler in which one batch
  receive (TaskScheduler.receive: task, token queue, the payloads as a list of
  bytes made as they arrive; the transports' receive) waits for all N frames;
- bare: the C pcap_loop counter of bench/pcap_count.c (same capture settings).

For each rate it prints the rate the senders reached, the frames each side got,
its loss and its frames/s from the first frame sent to its end (the receive's
return with its list; the counter's last frame). Then, from every row, the
highest lossless rate of each side: the highest rate the senders reached with
that side losing nothing, below the lowest rate at which it lost any (the rate
reached, not the one offered: a side that slows the senders is credited no
more than they reached; a lossless row above a lossy one is not credited),
with that lowest lossy rate beside it; a side that lost nothing in any row has
its ceiling at or above the senders' highest rate, and it says so. Last, the
ratio of the two (ours / bare) against the goal: at least 0.9, met or NOT met
(not judged when the counter lost frames at its lowest rate: it has no
lossless rate).
"""
import os
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, ROOT)

import capture_tools as tools  # noqa: E402
from bench_tools import goal_text  # noqa: E402
from src.infrastructure import pcap, task  # noqa: E402
from tests.fakes.ethbench import EthBench, available  # noqa: E402

LENGTH = 1024
LIMIT = 1.0
GOAL = 0.9  # ours' highest lossless rate over the bare counter's
SENDERS = int(os.environ.get("SENDERS", "3"))


def ours(bench, sched, blast_exe, n, rate):
    """One round into the capture handler, opened for it alone: no capture of ours runs while the
    counter counts (each capture on the interface costs the senders a copy of every frame)."""
    h = pcap.PcapHandler(bench.host_if, bench.board_mac_text)
    with h:
        loop = threading.Thread(target=h.run, args=(sched.frame_callback(),), daemon=True)
        loop.start()
        result = ours_round(bench, sched, blast_exe, n, rate)
        stats = h.stats()
    loop.join(5)
    return result + (stats,)


def ours_round(bench, sched, blast_exe, n, rate):
    out = {}

    def receiver():
        out["r"] = sched.receive(bench.board_mac, LENGTH, n, LIMIT)
        out["end"] = time.monotonic()

    th = threading.Thread(target=receiver)
    th.start()
    time.sleep(0.1)  # the receive is registered
    first, last, sent = tools.blast(blast_exe, bench, n, LENGTH, rate, SENDERS)
    th.join()
    got = out["r"][1]
    seconds = out["end"] - first - (0 if got == n else LIMIT)
    return sent / max(last - first, 1e-9), got, got / max(seconds, 1e-9)


def bare(bench, count_exe, blast_exe, n, rate):
    counter = tools.Counter(count_exe, bench, LENGTH, n)
    first, last, sent = tools.blast(blast_exe, bench, n, LENGTH, rate, SENDERS)
    got, _, seen = counter.result()
    return sent / max(last - first, 1e-9), got, got / max(seen - first, 1e-9)


def report(mine, theirs, n):
    """Each side's highest lossless rate from all its rows, their ratio and the goal."""
    rates, first_loss = {}, {}
    for name, rows in (("ours", mine), ("bare", theirs)):
        rates[name], first_loss[name] = tools.lossless_ceiling(rows, n)
        print("highest lossless rate, %s: %.0f frames/s (%s)" % (
            name, rates[name], "no loss in any row: its ceiling lies at or above the senders' highest rate"
            if first_loss[name] is None else "first loss at %.0f frames/s" % first_loss[name]))
    if not rates["bare"]:
        lost_in_all = all(got < n for _, _, got in theirs)
        print("highest lossless rates, ours / bare: not judged (goal >= %g): the bare counter lost frames "
              "at %s" % (GOAL, "every rate" if lost_in_all else "its lowest rate (%.0f frames/s)" % first_loss["bare"]))
    else:
        print("highest lossless rates, ours / bare: " + goal_text(rates["ours"] / rates["bare"], GOAL))


def main():
    ok, why = available()
    if not ok:
        print("capture_bench: " + why)
        return 0
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 100000
    rates = [float(r) for r in sys.argv[2:]] or [50000, 100000, 200000, 300000, 400000, 600000, 800000, 0]
    with tempfile.TemporaryDirectory() as tmp, EthBench() as bench:
        exes = tools.build(tmp, "pcap_count", "eth_blast")
        sched = task.TaskScheduler()
        mine, theirs = [], []
        dropped = 0
        print("N=%d frames of %d bytes per rate, %d senders (%s)" % (n, LENGTH, SENDERS, tools.load()))
        print("%10s | %10s %9s %7s %10s | %10s %9s %7s %10s" % (
            "offered/s", "reached/s", "ours", "loss", "frames/s", "reached/s", "bare", "loss", "frames/s"))
        for rate in rates:
            o_sent, o_got, o_fps, stats = ours(bench, sched, exes["eth_blast"], n, rate)
            dropped += stats["dropped"]
            b_sent, b_got, b_fps = bare(bench, exes["pcap_count"], exes["eth_blast"], n, rate)
            mine.append((rate, o_sent, o_got))
            theirs.append((rate, b_sent, b_got))
            print("%10s | %10.0f %9d %7d %10.0f | %10.0f %9d %7d %10.0f" % (
                "max" if not rate else "%d" % rate, o_sent, o_got, n - o_got, o_fps, b_sent, b_got, n - b_got,
                b_fps))
        print("capture buffer drops of ours: %d; scheduler: %s" % (dropped, sched.stats()))
        report(mine, theirs, n)
    return 0


if __name__ == "__main__":
    sys.exit(main())
