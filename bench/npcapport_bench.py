"""npcapport benchmark on the raw-Ethernet bench (run as root from the checkout):

    python3 bench/npcapport_bench.py [ROUND_TRIPS] [BATCH] [rate ...]

1. Request/reply round trip (64-byte request and reply) against the fake board:
   ROUND_TRIPS (default 2000) times through npcapport.send + recv_by_type, and
   as many times through a bare C++ packet socket on the same veth end
   (bench/packet_rtt.cpp), alternating in blocks. Prints p50 and p99 of both
   and the ratio of the medians (goal: at most 1.5).
2. Batch receive: the board blasts BATCH (default 100000) 1024-byte frames at
   each offered rate (frames/s, 0 = as fast as it can) while one
   recv_batch_by_type(1024, BATCH, timeout=1) waits for them, beside the bare
   pcap counter of bench/pcap_count.c on the same device. Prints frames, loss
   and frames per second of both (npcapport: from the blast command to the
   last frame, so it includes the command's start-up; the counter: first to
   last frame).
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

from src.infrastructure.npcapport import npcapport  # noqa: E402
from tests.fakes.ethbench import EthBench, available  # noqa: E402

REQ = 40
REPLY = 64
BATCH_LEN = 1024


def build(tmp):
    rtt = os.path.join(tmp, "packet_rtt")
    subprocess.run(["c++", "-O2", "-std=c++20", "-o", rtt, os.path.join(ROOT, "bench", "packet_rtt.cpp")],
                   check=True)
    count = os.path.join(tmp, "pcap_count")
    subprocess.run(["cc", "-O2", "-o", count, os.path.join(ROOT, "bench", "pcap_count.c"), "-lpcap"],
                   check=True)
    return rtt, count


def pct(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(round(p / 100.0 * (len(values) - 1))))]


def bare_rtts(exe, bench, n):
    out = subprocess.run([exe, bench.host_if, bench.board_mac.hex(), bench.host_mac.hex(), str(REQ),
                          str(REPLY), str(n)], check=True, capture_output=True, text=True).stdout.split()
    return [float(x) for x in out if x != "lost"], out.count("lost")


def port_rtts(port, n):
    req = (b"REQ!" + bytes(REQ))[:REQ]
    times, lost = [], 0
    for _ in range(n):
        t0 = time.perf_counter()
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
    port_rtts(port, 200)  # warm up both paths
    bare_rtts(rtt_exe, bench, 200)
    ours, bare, lost_o, lost_b = [], [], 0, 0
    block = max(1, n // 4)
    for _ in range(4):
        t, lo = port_rtts(port, block)
        ours += t
        lost_o += lo
        t, lb = bare_rtts(rtt_exe, bench, block)
        bare += t
        lost_b += lb
    p50o, p99o, p50b, p99b = pct(ours, 50), pct(ours, 99), pct(bare, 50), pct(bare, 99)
    print("round trip, %d x (%d-byte request, %d-byte reply), microseconds:" % (len(ours), REQ, REPLY))
    print("  %-22s p50 %8.1f  p99 %8.1f  lost %d" % ("npcapport", p50o, p99o, lost_o))
    print("  %-22s p50 %8.1f  p99 %8.1f  lost %d" % ("bare packet socket", p50b, p99b, lost_b))
    print("  p50 ratio %.2f (goal <= 1.5), mean %.1f vs %.1f" % (
        p50o / p50b, statistics.mean(ours), statistics.mean(bare)))


def batch(bench, port, count_exe, n, rate):
    with open("/sys/class/net/%s/mtu" % bench.host_if) as fh:
        snaplen = int(fh.read()) + 18
    proc = subprocess.Popen([count_exe, bench.host_if, bench.board_mac.hex(), str(BATCH_LEN), str(n), "1000",
                             str(snaplen)], stdout=subprocess.PIPE, text=True)
    assert proc.stdout.readline().strip() == "ready"
    out = {}

    def receiver():
        t0 = time.perf_counter()
        out["r"] = port.recv_batch_by_type(BATCH_LEN, n, timeout=1)
        out["t"] = time.perf_counter() - t0

    th = threading.Thread(target=receiver)
    th.start()
    time.sleep(0.1)
    sent = bench.blast(n, BATCH_LEN, rate)
    th.join()
    got = out["r"][1]
    # the receive ends on its last frame, or one limit after the last frame
    seconds = out["t"] - 0.1 - (0 if got == n else 1.0)
    bare, bare_s = proc.communicate(timeout=60)[0].split()
    bare, bare_s = int(bare), max(float(bare_s), 1e-9)
    print("  %10s %10.0f | %9d %7d %10.0f | %9d %7d %10.0f" % (
        "max" if not rate else "%d" % rate, sent["sent"] / sent["seconds"], got, n - got,
        got / max(seconds, 1e-9), bare, n - bare, bare / bare_s))


def main():
    ok, why = available()
    if not ok:
        print("npcapport_bench: " + why)
        return 0
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 2000
    big = int(sys.argv[2]) if len(sys.argv) > 2 else 100000
    rates = [float(r) for r in sys.argv[3:]] or [20000, 50000, 0]
    with tempfile.TemporaryDirectory() as tmp, EthBench() as bench:
        rtt_exe, count_exe = build(tmp)
        port = npcapport(bench.board_mac, bench.host_if, host_mac=bench.board_mac_text)
        port.run()
        try:
            round_trips(bench, port, rtt_exe, n)
            print("batch receive of %d frames of %d bytes (npcapport | bare pcap counter):" % (big, BATCH_LEN))
            print("  %10s %10s | %9s %7s %10s | %9s %7s %10s" % (
                "offered/s", "sent/s", "got", "loss", "frames/s", "bare", "loss", "frames/s"))
            for rate in rates:
                batch(bench, port, count_exe, big, rate)
        finally:
            port.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
