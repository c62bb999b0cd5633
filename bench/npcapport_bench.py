"""npcapport benchmark on the raw-Ethernet bench (run as root from the checkout):

    python3 bench/npcapport_bench.py [ROUND_TRIPS] [BATCH] [rate ...]

1. Request/reply round trip (40-byte request, 64-byte reply) against the fake
   board: ROUND_TRIPS (default 2000) times through npcapport._drop_queued +
   send + recv_by_type (the board link's request; without the drop a receive
   would take a reply to the reference's request from the capture's
   early-reply backlog), and as many times through the bare reference of
   bench/packet_rtt.cpp: one long-lived process with one packet socket bound as
   the library's capture is (the interface, every protocol, inbound frames
   only), sending the request and reading the reply on the same thread; the
   two alternate in blocks. Prints p50 and p99 of both and the ratio of the
   medians against the goal (at most 1.5): met or NOT met.
2. Batch receive: BATCH (default 100000) 1024-byte frames from the board end by
   the C sender bench/eth_blast.c (sendmmsg, SENDERS threads, default 3) at
   each offered rate (frames/s, 0 = as fast as they go) into one
   recv_batch_by_type(1024, BATCH, timeout=1) and into the bare pcap
   counter of bench/pcap_count.c (same capture settings), both capturing the
   same frames. Both are timed from the first frame sent to their end (the
   receive's return with its list; the counter's last frame). Goal at every
   rate the counter takes without loss: no loss and >= 0.9x its frames/s; met
   or NOT met over those rates, with the worst of them (not judged when the
   counter lost frames at every rate).

Ratios are printed with as many decimals as it takes to stand on the side of
their goal that the figure stands on (1.5003 against at most 1.5 is not 1.500).
"""
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, ROOT)

import capture_tools as tools  # noqa: E402
from bench_tools import goal_text, meets, ratio_text  # noqa: E402
from src.infrastructure.npcapport import npcapport  # noqa: E402
from tests.fakes.ethbench import EthBench, available  # noqa: E402

REQ = 40
REPLY = 64
BATCH_LEN = 1024
LIMIT = 1.0
GOAL_RTT = 1.5    # p50 round trip, ours over the bare socket's: at most
GOAL_BATCH = 0.9  # batch frames/s, ours over the counter's: at least (and no loss)
SENDERS = int(os.environ.get("SENDERS", "3"))


def pct(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(round(p / 100.0 * (len(values) - 1))))]


class BareRtt:
    """The long-lived bare round-trip process."""

    def __init__(self, exe, bench):
        self.proc = subprocess.Popen([exe, bench.host_if, bench.board_mac.hex(), bench.host_mac.hex(), str(REQ),
                                      str(REPLY)],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
        if self.proc.stdout.readline().strip() != "ready":
            raise RuntimeError("packet_rtt did not start")

    def run(self, n):
        self.proc.stdin.write("%d\n" % n)
        self.proc.stdin.flush()
        times, lost = [], 0
        for line in iter(self.proc.stdout.readline, ""):
            line = line.strip()
            if line == "done":
                break
            if line == "lost":
                lost += 1
            else:
                times.append(float(line))
        return times, lost

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=10)


def port_rtts(port, n):
    """n round trips as a board link makes them: what is queued for the board
    (here: the replies to the bare reference, which the capture keeps for a
    while) is dropped before each request, as BoardCore does."""
    req = (b"REQ!" + bytes(REQ))[:REQ]
    times, lost = [], 0
    for _ in range(n):
        t0 = time.perf_counter()
        port._drop_queued()
        port.send(req)
        got = port.recv_by_type(REPLY, timeout=1)
        t1 = time.perf_counter()
        if got is None:
            lost += 1
        else:
            times.append((t1 - t0) * 1e6)
    return times, lost


def round_trips(bench, port, rtt_exe, n):
    bench.rules({REQ: {"length": REPLY}})
    bare_proc = BareRtt(rtt_exe, bench)
    try:
        port_rtts(port, 200)  # warm up both paths
        bare_proc.run(200)
        ours, bare, lost_o, lost_b = [], [], 0, 0
        block = max(1, n // 4)
        for _ in range(4):
            t, lo = port_rtts(port, block)
            ours += t
            lost_o += lo
            t, lb = bare_proc.run(block)
            bare += t
            lost_b += lb
    finally:
        bare_proc.close()
    p50o, p99o, p50b, p99b = pct(ours, 50), pct(ours, 99), pct(bare, 50), pct(bare, 99)
    print("round trip, %d x (%d-byte request, %d-byte reply), microseconds (%s):" % (
        len(ours), REQ, REPLY, tools.load()))
    print("  %-26s p50 %8.1f  p99 %8.1f  lost %d" % ("npcapport", p50o, p99o, lost_o))
    print("  %-26s p50 %8.1f  p99 %8.1f  lost %d" % ("bare packet socket", p50b, p99b, lost_b))
    print("  mean %.1f vs %.1f" % (statistics.mean(ours), statistics.mean(bare)))
    print("  p50 ratio " + goal_text(p50o / p50b, GOAL_RTT, at_least=False))


def batch(bench, port, exes, n, rate):
    """One blast into both receivers at once: (sent/s, (got, frames/s) of ours, of the counter)."""
    counter = tools.Counter(exes["pcap_count"], bench, BATCH_LEN, n)
    out = {}

    def receiver():
        out["r"] = port.recv_batch_by_type(BATCH_LEN, n, timeout=LIMIT)
        out["end"] = time.monotonic()

    th = threading.Thread(target=receiver)
    th.start()
    time.sleep(0.1)  # the receive is registered
    first, last, sent = tools.blast(exes["eth_blast"], bench, n, BATCH_LEN, rate, SENDERS)
    th.join()
    got = out["r"][1]
    # the receive ends on its last frame, or one limit after the last frame
    seconds = out["end"] - first - (0 if got == n else LIMIT)
    bare, _, bare_last = counter.result()
    return sent / max(last - first, 1e-9), (got, got / max(seconds, 1e-9)), (bare, bare / max(bare_last - first, 1e-9))


def batches(bench, port, exes, n, rates):
    print("batch receive of %d frames of %d bytes into npcapport and the bare counter at once, "
          "from the first frame sent, %d senders (%s):" % (n, BATCH_LEN, SENDERS, tools.load()))
    print("  %10s %10s | %9s %7s %10s | %9s %7s %10s | %6s" % (
        "offered/s", "sent/s", "npcapport", "loss", "frames/s", "bare", "loss", "frames/s", "ratio"))
    judged = []  # (met, ratio, lost, rate) at each rate where the counter lost nothing
    for rate in rates:
        sent, (og, of), (bg, bf) = batch(bench, port, exes, n, rate)
        ratio = of / bf if bf else 0.0
        print("  %10s %10.0f | %9d %7d %10.0f | %9d %7d %10.0f | %6s" % (
            "max" if not rate else "%d" % rate, sent, og, n - og, of, bg, n - bg, bf,
            ratio_text(ratio, GOAL_BATCH)))
        if bg == n:
            judged.append((og == n and meets(ratio, GOAL_BATCH), ratio, n - og, rate))
    goal = "no loss and >= %gx the counter at every rate where it loses nothing" % GOAL_BATCH
    if not judged:
        print("  batch goal (%s): not judged, the counter lost frames at every rate" % goal)
        return
    met, ratio, lost, rate = min(judged)  # a miss first, then the lowest ratio
    print("  batch goal (%s; judged at %d of %d rates): %s; worst at %s: %d lost, %sx" % (
        goal, len(judged), len(rates), "met" if met else "NOT met", "max" if not rate else "%d/s" % rate, lost,
        ratio_text(ratio, GOAL_BATCH)))


def main():
    ok, why = available()
    if not ok:
        print("npcapport_bench: " + why)
        return 0
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 2000
    big = int(sys.argv[2]) if len(sys.argv) > 2 else 100000
    rates = [float(r) for r in sys.argv[3:]] or [20000, 50000, 100000, 200000, 400000, 0]
    with tempfile.TemporaryDirectory() as tmp, EthBench() as bench:
        exes = tools.build(tmp, "packet_rtt", "pcap_count", "eth_blast")
        port = npcapport(bench.board_mac, bench.host_if, host_mac=bench.board_mac_text)
        port.run()
        try:
            round_trips(bench, port, exes["packet_rtt"], n)
            batches(bench, port, exes, big, rates)
        finally:
            port.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
