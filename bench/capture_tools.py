"""What the capture benchmarks share (bench/capture_bench.py, bench/npcapport_bench.py,
bench/adc_readout_bench.py): the C and C++ tools built into a folder, the fast
sender run at the board end of the veth bench, the bare pcap counter, and the
highest lossless rate of a side over all the rates it was offered.

Times are CLOCK_MONOTONIC seconds, as time.monotonic() gives them, so the
sender's "first frame sent" and each receiver's "done" compare directly.
"""
import os
import subprocess

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def build(folder, *names):
    """Builds the named tools of bench/ ("eth_blast", "pcap_count", "packet_rtt", "frame_sender") into
    folder: {name: path}."""
    out = {}
    for name in names:
        exe = os.path.join(folder, name)
        cxx = os.path.join(ROOT, "bench", name + ".cpp")
        if os.path.exists(cxx):
            cmd = ["c++", "-O2", "-std=c++20", "-o", exe, cxx]
        else:
            cmd = ["cc", "-O2", "-o", exe, os.path.join(ROOT, "bench", name + ".c")]
            cmd.append("-lpcap" if name == "pcap_count" else "-pthread")
        subprocess.run(cmd, check=True)
        out[name] = exe
    return out


def snaplen(bench):
    with open("/sys/class/net/%s/mtu" % bench.host_if) as fh:
        return int(fh.read()) + 18


def blast(exe, bench, n, length, rate, threads=1):
    """Sends n frames of `length` payload bytes from the board end at `rate` frames/s (0: flat out),
    from `threads` senders. Returns (first, last, sent): when the first and the last frame left,
    and how many."""
    out = subprocess.run(["ip", "netns", "exec", bench.ns, exe, bench.board_if, bench.host_mac.hex(),
                          bench.board_mac.hex(), str(length), str(n), str(rate), str(threads)],
                         check=True, capture_output=True, text=True, timeout=120).stdout.split()
    return float(out[0]), float(out[1]), int(out[2])


class Counter:
    """The bare pcap counter of bench/pcap_count.c on the bench's host end, counting the
    board's frames of one length field; start it before the frames are sent."""

    def __init__(self, exe, bench, length, n, idle_ms=1000):
        self.proc = subprocess.Popen([exe, bench.host_if, bench.board_mac.hex(), str(length), str(n),
                                      str(idle_ms), str(snaplen(bench))], stdout=subprocess.PIPE, text=True)
        if self.proc.stdout.readline().strip() != "ready":
            raise RuntimeError("pcap_count did not start")

    def result(self):
        """(count, first, last): frames counted, when the first and the last came."""
        count, first, last = self.proc.communicate(timeout=90)[0].split()
        return int(count), float(first), float(last)


def load():
    return "load %.2f %.2f %.2f" % os.getloadavg()


def lossless_ceiling(rows, n):
    """The highest lossless rate of one side from all its rows (offered, reached, got), n frames each:
    (rate, first_loss). `rate` is the highest rate the senders reached with the side getting all n
    frames, below every rate at which it lost any (a lossless row above a lossy one is not
    credited; a rate offered but not reached is not either); 0.0 when no such row. `first_loss` is
    the lowest rate reached with a loss: the side's ceiling lies between the two. None: no row lost
    anything, so `rate` is where the senders stopped, and the side's own ceiling lies higher."""
    lossy = [reached for _, reached, got in rows if got < n]
    first_loss = min(lossy) if lossy else None
    rate = max((reached for _, reached, got in rows
                if got >= n and (first_loss is None or reached < first_loss)), default=0.0)
    return rate, first_loss
