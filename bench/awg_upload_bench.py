"""AWG upload benchmark on the raw-Ethernet bench (run as root from the checkout):

    python3 bench/awg_upload_bench.py [UPLOADS]

A full SRAM image (2047 * 1024 bytes of content: 2048 packets of 1026 bytes)
and a 2048-entry jump table (32 packets; boards file with max_jt_index = 2047)
go through `awgboard.flushSramContent` / `flushFlowdeckContent` over
`npcapport`, the host end of the bench shaped to 1 Gbit/s by a `tc` tbf qdisc
(set up and removed here). In the same run a plain-Python sender sends the
same frames (address word with `int.to_bytes`, slices of the image) on a
packet socket on that link.

1. Rate (UPLOADS uploads per sender, default 100; 20x as many jump tables):
   a checker at the board end of the link (bench/frame_check.c, in the bench's
   namespace, on a TPACKET_V3 ring) compares every frame that arrives with the
   frames an upload must send, byte for byte, and says when (the kernel's
   receive time stamp) it had every one of them. The rate is the frames over
   the time from the first upload's start to that moment: the shaper's queue
   holds several uploads, so the sender may return before the board has them.
   Frames that match none count as bad; frames the checker's own socket lost
   are said apart.
2. User-mode CPU per upload (`getrusage(RUSAGE_THREAD)` of the sending thread):
   the system splits a thread's time into user and system time by the timer
   tick it samples (250 per second here), and the library spends about 3 % of
   an upload in user mode, so a hundred uploads give a handful of ticks and a
   ratio that swings from run to run. The senders take turns in blocks of
   uploads until the mean of each is known to AWG_BENCH_CPU_ERR (relative
   standard error, default 0.05) or AWG_BENCH_CPU_LIMIT seconds (default 240)
   have passed; each figure is printed with its error and block count.

Goals: the library at >= 0.9x line rate with every frame checked at the board
end, and >= 10x less user-mode CPU than the plain-Python sender (SRAM). The
jump table figures have no goal. `AWG_BENCH_BURST` (default 256kb) sets the
tbf bucket. Without tc the link is left unshaped and the figures say so. The
load average is printed with each figure: run it on an otherwise idle machine
(or pinned with taskset), the rates mean little when the cores are shared.
"""
import contextlib
import math
import os
import pathlib
import resource
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
HERE = os.path.join(ROOT, "bench")
sys.path.insert(0, ROOT)

from bench_tools import ratio_text  # noqa: E402
from src.infrastructure import config  # noqa: E402
from tests.fakes.boards_file import write_boards  # noqa: E402
from tests.fakes.ethbench import EthBench, available  # noqa: E402

RATE_BIT = 1_000_000_000
SRAM_CONTENT = 2047 * 1024
JT_BLOCKS = 32
GOAL_RATE = 0.9
GOAL_CPU = 10.0
CPU_ERR = float(os.environ.get("AWG_BENCH_CPU_ERR", "0.05"))
CPU_LIMIT = float(os.environ.get("AWG_BENCH_CPU_LIMIT", "240"))


def load():
    return "load %.2f %.2f %.2f" % os.getloadavg()


def thread_user_cpu():
    return resource.getrusage(resource.RUSAGE_THREAD).ru_utime


def shape(bench):
    if not shutil.which("tc"):
        return False
    # a queue deep enough that the sender is held back by its socket, not dropped
    r = subprocess.run(["tc", "qdisc", "replace", "dev", bench.host_if, "root", "tbf", "rate", "1gbit",
                        "burst", os.environ.get("AWG_BENCH_BURST", "256kb"), "limit", "8mb"],
                       capture_output=True, text=True)
    if r.returncode != 0:
        print("tc tbf failed (%s): unshaped figures" % r.stderr.strip())
        return False
    return True


def unshape(bench):
    subprocess.run(["tc", "qdisc", "del", "dev", bench.host_if, "root"], capture_output=True)


@contextlib.contextmanager
def fake_board_paused(bench):
    """The bench's fake board process stopped for the timed uploads. On veth
    the board end's receive work runs on the sending core, and a Python
    process woken for every frame would be charged to the sender (10 % of the
    rate on this bench); a real board costs the host nothing. Its socket
    queues what it can and drops the rest meanwhile; the checker takes every
    frame through a ring of its own."""
    os.kill(bench.proc.pid, signal.SIGSTOP)
    try:
        yield
    finally:
        os.kill(bench.proc.pid, signal.SIGCONT)


def drained(bench, limit=5.0):
    """Until the shaper's queue on the host end is empty."""
    end = time.monotonic() + limit
    while time.monotonic() < end:
        out = subprocess.run(["tc", "-s", "qdisc", "show", "dev", bench.host_if],
                             capture_output=True, text=True).stdout
        if "backlog 0b 0p" in out or "backlog" not in out:
            break
        time.sleep(0.02)
    time.sleep(0.05)


# ------------------------------------------------------------ the frames

def sram_frames(head, content, bits=0):
    image = bytes(1024) + content
    if len(image) % 1024:
        image += bytes(1024 - len(image) % 1024)
    out = []
    for n in range(len(image) // 1024):
        payload = (bits | n).to_bytes(2, "little") + image[n * 1024:(n + 1) * 1024]
        out.append(head + len(payload).to_bytes(2, "big") + payload)
    return out


def jump_frames(head, content, bits=0, adstart=0):
    out = []
    for k in range((len(content) - 16) // 576):
        block = content[0:592] if k == 0 else content[16 + 576 * k:16 + 576 * (k + 1)]
        payload = (bits | (adstart + 64 * k)).to_bytes(2, "little") + block
        out.append(head + len(payload).to_bytes(2, "big") + payload)
    return out


class PythonSender:
    """The same uploads in plain Python on a packet socket (each upload builds its frames)."""

    def __init__(self, bench):
        self.sock = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, 0)
        self.sock.bind((bench.host_if, 0))
        self.head = bench.board_mac + bench.host_mac

    def sram(self, content, bits=0):
        image = bytes(1024) + content
        if len(image) % 1024:
            image += bytes(1024 - len(image) % 1024)
        for n in range(len(image) // 1024):
            payload = (bits | n).to_bytes(2, "little") + image[n * 1024:(n + 1) * 1024]
            self.sock.send(self.head + len(payload).to_bytes(2, "big") + payload)

    def jump(self, content, bits=0, adstart=0):
        blocks = (len(content) - 16) // 576
        for k in range(blocks):
            block = content[0:592] if k == 0 else content[16 + 576 * k:16 + 576 * (k + 1)]
            payload = (bits | (adstart + 64 * k)).to_bytes(2, "little") + block
            self.sock.send(self.head + len(payload).to_bytes(2, "big") + payload)

    def close(self):
        self.sock.close()


# ------------------------------------------------------------ the board end

def build_checker(folder):
    exe = os.path.join(folder, "frame_check")
    subprocess.run(["gcc", "-O2", "-o", exe, os.path.join(HERE, "frame_check.c")], check=True)
    return exe


class BoardEnd:
    """frame_check on the board's interface, waiting for `want` good frames."""

    def __init__(self, exe, bench, frames, want, folder):
        path = os.path.join(folder, "expected.bin")
        with open(path, "wb") as fh:
            for f in frames:
                fh.write(len(f).to_bytes(2, "big") + f)
        self.proc = subprocess.Popen(
            ["ip", "netns", "exec", bench.ns, exe, bench.board_if, path, str(want), "3000"],
            stdout=subprocess.PIPE, text=True)
        if self.proc.stdout.readline().strip() != "ready":
            raise RuntimeError("the frame checker did not start")

    def result(self):
        """(good, bad, dropped by the checker, receive time of the last good frame as time.time())."""
        fields = self.proc.stdout.readline().split()
        self.proc.wait(10)
        return int(fields[0]), int(fields[1]), int(fields[2]), float(fields[4])


def rate(label, upload, uploads, frames, frame_bytes, bench, shaped, exe, folder):
    drained(bench)
    want = uploads * len(frames)
    end = BoardEnd(exe, bench, frames, want, folder)
    t0 = time.time()  # the clock of the kernel's receive time stamps
    for _ in range(uploads):
        upload()
    t_sent = time.time() - t0
    good, bad, dropped, t_last = end.result()
    took = max(t_last - t0, 1e-9)
    per_s = good / took
    line = RATE_BIT / 8.0 / frame_bytes
    note = "every one" if good == want else "%d MISSING" % (want - good)
    if bad:
        note += ", %d bad" % bad
    if dropped:
        note += ", %d lost by the checker itself" % dropped
    print("  %-13s %7d frames: the board had %s (checked) %.3f s after the start: %9.0f frames/s = %5.2fx %s; "
          "the sender returned after %.3f s"
          % (label, want, note, took, per_s, per_s / line, "shaped line rate" if shaped else "nominal 1 Gbit/s",
             t_sent))
    return per_s / line, good == want and not bad


def rse(values):
    """Relative standard error of the mean of `values`."""
    mean = statistics.fmean(values)
    if len(values) < 2 or mean <= 0:
        return math.inf
    return statistics.stdev(values) / math.sqrt(len(values)) / mean


def user_cpu(senders):
    """Per-upload user CPU of each sender, measured in turns of blocks until
    each mean has a relative standard error of CPU_ERR (at least 5 blocks) or
    CPU_LIMIT seconds passed: {name: (mean s, relative standard error, blocks, uploads)}."""
    per_block = {name: [] for name, _, _ in senders}
    start = time.monotonic()
    while True:
        for name, upload, block in senders:
            u0 = thread_user_cpu()
            for _ in range(block):
                upload()
            per_block[name].append((thread_user_cpu() - u0) / block)

        done = all(len(v) >= 5 and rse(v) <= CPU_ERR for v in per_block.values())
        if done or time.monotonic() - start > CPU_LIMIT:
            break
    out = {}
    for name, upload, block in senders:
        v = per_block[name]
        out[name] = (statistics.fmean(v), rse(v), len(v), len(v) * block)
    return out


def cpu_lines(figures, lib, ref):
    for name, (mean, err, blocks, uploads) in figures.items():
        print("  %-13s user CPU %.4f ms/upload (+-%.1f %%, %d blocks, %d uploads)"
              % (name, 1e3 * mean, 100 * err, blocks, uploads))
    ratio = figures[ref][0] / max(figures[lib][0], 1e-12)
    err = math.hypot(figures[ref][1], figures[lib][1])
    precise = figures[ref][1] <= CPU_ERR and figures[lib][1] <= CPU_ERR
    return ratio, err, precise


def main():
    ok, why = available()
    if not ok:
        print("needs the raw-Ethernet bench: " + why)
        return 2
    uploads = int(sys.argv[1]) if len(sys.argv) > 1 else 100
    from src.awg.awgboard import awgboard

    # nothing is pinned: the capture thread of the board link runs beside the
    # sender, and the board end's receive work is done on the sender's core
    # for the frames it sends (veth); the cores are the ones allowed (taskset)
    cpus = sorted(os.sched_getaffinity(0))
    content = os.urandom(SRAM_CONTENT)
    table = os.urandom(16 + 576 * JT_BLOCKS)
    with EthBench(lifetime=CPU_LIMIT * 2 + 600) as bench, tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "boards.toml")
        write_boards(pathlib.Path(path), {"version": "v7", "netif": bench.host_if, "max_jt_index": 2047},
                     {"bench-awg": {"mac": bench.board_mac_text, "netif": bench.host_if}})
        config.use_file(path)
        exe = build_checker(tmp)
        shaped = shape(bench)
        board = awgboard("bench-awg", log_level="ERROR")
        py = PythonSender(bench)
        head = bench.board_mac + bench.host_mac
        try:
            print("AWG upload benchmark, %s link; cpus %s; %s"
                  % ("1 Gbit/s tbf-shaped" if shaped else "UNSHAPED veth", ",".join(map(str, cpus)), load()))
            board.flushSramContent(content)  # warm-up
            py.sram(content)
            board.flushFlowdeckContent(table)
            py.jump(table)
            sram = sram_frames(head, content)
            jump = jump_frames(head, table)
            args = (bench, shaped, exe, tmp)
            with fake_board_paused(bench):
                print("1. Rate. SRAM image (2048 packets of 1026 bytes, 1040-byte frames), %d uploads each; %s"
                      % (uploads, load()))
                lib = rate("awgboard", lambda: board.flushSramContent(content), uploads, sram, 1040, *args)
                ref = rate("plain Python", lambda: py.sram(content), uploads, sram, 1040, *args)
                print("   Jump table (2048 entries: 32 packets, 608/592-byte frames), %d uploads each; %s"
                      % (uploads * 20, load()))
                jl = rate("awgboard", lambda: board.flushFlowdeckContent(table), uploads * 20, jump, 592.5, *args)
                rate("plain Python", lambda: py.jump(table), uploads * 20, jump, 592.5, *args)
                print("2. User CPU, in turns of blocks until each mean is known to %.0f %% (or %.0f s); %s"
                      % (100 * CPU_ERR, CPU_LIMIT, load()))
                print("   SRAM image:")
                sc = cpu_lines(user_cpu([("awgboard", lambda: board.flushSramContent(content), 250),
                                         ("plain Python", lambda: py.sram(content), 40)]), "awgboard", "plain Python")
                print("   Jump table:")
                jc = cpu_lines(user_cpu([("awgboard", lambda: board.flushFlowdeckContent(table), 2000),
                                         ("plain Python", lambda: py.jump(table), 1000)]), "awgboard", "plain Python")
                print("   (%s)" % load())
        finally:
            py.close()
            board.close()
            if shaped:
                unshape(bench)
            config.use_file(None)
    print("SRAM: library %sx line rate at the board end (goal >= %g), %s; user CPU %sx (+-%.1f) less "
          "than plain Python (goal >= %gx)%s"
          % (ratio_text(lib[0], GOAL_RATE), GOAL_RATE, "every frame checked" if lib[1] else "FRAMES MISSING OR BAD",
             ratio_text(sc[0], GOAL_CPU), sc[0] * sc[1], GOAL_CPU,
             "" if sc[2] else " (PRECISION NOT REACHED in the time limit)"))
    print("Jump table: library %.2fx line rate at the board end, %s; user CPU %.1fx (+-%.1f) less than plain "
          "Python (no goal)" % (jl[0], "every frame checked" if jl[1] else "FRAMES MISSING OR BAD", jc[0],
                                jc[0] * jc[1]))
    print("(plain Python SRAM: %.2fx line rate)" % ref[0])
    met = lib[0] >= GOAL_RATE and lib[1] and sc[0] >= GOAL_CPU and sc[2]
    if not shaped:
        print("(unshaped link: the rate figures are against a nominal 1 Gbit/s, not a shaped line)")
    print("goals met" if met else "goals NOT met")
    return 0 if met else 1


if __name__ == "__main__":
    sys.exit(main())
