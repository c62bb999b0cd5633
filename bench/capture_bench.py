"""Capture path benchmark on the raw-Ethernet bench (run as root from the checkout):

    python3 bench/capture_bench.py [N] [rate ...]

The fake board blasts N (default 100000) 1024-byte frames at each offered rate
(frames/s; 0 = as fast as it can). Two captures run on the same veth end in the
same run: the capture handler feeding a scheduler in which one batch receive
waits for all N frames (task + token queue, the transports' structure), and a
bare C pcap_loop counter (bench/pcap_count.c, same capture settings). For each
rate it prints the frames each side got, their loss, frames per second (first
to last frame) and the ratio of the two rates.
"""
import os
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, ROOT)

from src.infrastructure import pcap, task  # noqa: E402
from tests.fakes.ethbench import EthBench, available  # noqa: E402

LENGTH = 1024


def build_counter(tmp):
    exe = os.path.join(tmp, "pcap_count")
    subprocess.run(["cc", "-O2", "-o", exe, os.path.join(ROOT, "bench", "pcap_count.c"), "-lpcap"],
                   check=True)
    return exe


def one_rate(bench, sched, counter, n, rate):
    with open("/sys/class/net/%s/mtu" % bench.host_if) as fh:
        snaplen = int(fh.read()) + 18
    proc = subprocess.Popen([counter, bench.host_if, bench.board_mac.hex(), str(LENGTH), str(n), "1000",
                             str(snaplen)],
                            stdout=subprocess.PIPE, text=True)
    assert proc.stdout.readline().strip() == "ready"

    q = task.TokenQueue(n)
    t = task.CaptureTask(bench.board_mac, LENGTH, n, q)
    sched.registry(t)
    times = {}

    def receiver():
        got = 0
        try:
            q.get(timeout=30)
            times["first"] = time.perf_counter()
            got = 1
            while got < n:
                q.get(timeout=1.0)
                got += 1
        except Exception:
            pass
        times["last"] = time.perf_counter() if got == n else times.get("lastseen", time.perf_counter())
        times["got"] = got

    # the timestamps of a short batch: remember when the last token came
    def watch():
        seen = -1
        while "got" not in times:
            s = t.get_size()
            if s != seen:
                seen = s
                times["lastseen"] = time.perf_counter()
            time.sleep(0.001)

    th = threading.Thread(target=receiver)
    w = threading.Thread(target=watch)
    th.start()
    w.start()
    time.sleep(0.1)
    sent = bench.blast(n, LENGTH, rate)
    th.join()
    w.join()
    payloads = t.get_cache()
    ours = len(payloads)
    ours_s = max(times["last"] - times.get("first", times["last"]), 1e-9)
    bare, bare_s = proc.communicate(timeout=60)[0].split()
    bare, bare_s = int(bare), max(float(bare_s), 1e-9)
    return sent, ours, ours_s, bare, bare_s


def main():
    ok, why = available()
    if not ok:
        print("capture_bench: " + why)
        return 0
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 100000
    rates = [float(r) for r in sys.argv[2:]] or [20000, 50000, 100000, 0]
    with tempfile.TemporaryDirectory() as tmp, EthBench() as bench:
        counter = build_counter(tmp)
        h = pcap.PcapHandler(bench.host_if, bench.board_mac_text)
        sched = task.TaskScheduler()
        with h:
            loop = threading.Thread(target=h.run, args=(sched.frame_callback(),), daemon=True)
            loop.start()
            print("N=%d frames of %d bytes per rate" % (n, LENGTH))
            print("%10s %10s | %9s %7s %10s | %9s %7s %10s | %6s" % (
                "offered/s", "sent/s", "sorted", "loss", "frames/s", "bare", "loss", "frames/s", "ratio"))
            for rate in rates:
                sent, ours, ours_s, bare, bare_s = one_rate(bench, sched, counter, n, rate)
                ours_r, bare_r = ours / ours_s, bare / bare_s
                print("%10s %10.0f | %9d %7d %10.0f | %9d %7d %10.0f | %6.3f" % (
                    "max" if not rate else "%d" % rate, sent["sent"] / sent["seconds"],
                    ours, n - ours, ours_r, bare, n - bare, bare_r, ours_r / bare_r if bare_r else 0))
            print("handler:", h.stats(), "scheduler:", sched.stats())
    return 0


if __name__ == "__main__":
    sys.exit(main())
