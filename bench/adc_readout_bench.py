"""ADC readout benchmark.

1. Demodulation result frames: M = 10 000 "v5" frames (5 windows, 16 frequency
   points, 2626 bytes) from the fake ADC board's frame builder, sent over
   loopback by a C++ sender (bench/frame_sender.cpp) at stepped rates. The
   library's readout (AcqLink.demodulation_mode_receive: receive and decode
   into the (5, 16, 8, 2, M) array) runs beside a plain-Python loop (socket
   receive, NumPy frombuffer/reshape/transpose) of the same frames in the same
   run, each waiting before the sender starts. Both are timed from the moment
   the first frame was sent (the sender reports it on CLOCK_MONOTONIC) to the
   array done, so the sender's start-up counts for neither. Each rate runs
   --repeat rounds of both, alternating; the median frames/s of each side and
   the frames each lost in all rounds are printed.
   Goal: library/plain frames-per-second ratio >= 1.5 at full speed, and no
   loss at any rate where the plain loop lost nothing (not judged when it
   lost frames at every rate).
2. The window planner (6 channels x 16 windows over the scan range) beside the
   point-scan reference (tests/reference/demod_plan_reference.py), a naive
   reference that tests every ns point: the ratio shows the planner is not
   slow, not that it beats a serious competitor. Each side is the best of 5
   plans. Goal: >= 100x.
Each goal says met or NOT met.

    python3 bench/adc_readout_bench.py [--frames N] [--rates 20000,50000,...,0] [--repeat R]
"""
import argparse
import os
import random
import re
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, ROOT)

import numpy as np  # noqa: E402

import capture_tools as tools  # noqa: E402
from bench_tools import best, goal_text, ratio_text  # noqa: E402
from src.acqlink import AcqLink, _plan_runs  # noqa: E402
from tests.reference import demod_plan_reference as ref  # noqa: E402
from tests.fakes.adc_board import FakeAdcBoard  # noqa: E402

W, F, C = 5, 16, 8
PLAIN_LIMIT = 1.0   # the plain loop's receive limit (the library's is its default, 3 s)
GOAL_FULL = 1.5     # library / plain frames per second at full speed: at least


def send(exe, dst, src_ip, frame_file, size, rate):
    """Sends the frames; (first, last): when the first and the last left, time.monotonic() seconds."""
    out = subprocess.run([exe, dst[0], str(dst[1]), src_ip, frame_file, str(size), str(rate)], check=True,
                         capture_output=True, text=True).stdout.split()
    return float(out[0]), float(out[1])


def library_round(link, fake, exe, frame_file, size, M, rate):
    """(frames decoded or None when refused, frames lost, seconds from the first frame sent, sender seconds)."""
    out = {}

    def receive():
        try:
            out["data"] = link.demodulation_mode_receive(M, W)
        except Exception as exc:  # a shortfall the decoder refuses
            out["error"] = exc
        out["end"] = time.monotonic()

    t = threading.Thread(target=receive)
    t.start()
    time.sleep(0.2)  # the receive is waiting
    first, last = send(exe, (fake.host_ip, fake.host_port), fake.ip, frame_file, size, rate)
    t.join()
    if "data" not in out:  # fewer frames than M: the decoder refuses the whole readout
        m = re.match(r"(\d+) frames? for", str(out["error"]))
        got = int(m.group(1)) if m else 0
        return None, M - got, out["end"] - first, last - first
    got = out["data"].shape[-1]
    return got, M - got, out["end"] - first, last - first


def plain_round(exe, frame_file, size, M, rate, src_ip):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16 << 20)
    sock.bind(("127.0.0.1", 0))
    sock.settimeout(PLAIN_LIMIT)
    dst = sock.getsockname()
    sent = {}
    t = threading.Thread(target=lambda: sent.update(t=send(exe, dst, src_ip, frame_file, size, rate)))
    t.start()
    frames = []
    try:
        while len(frames) < M:
            data, _ = sock.recvfrom(4096)
            if len(data) == size:
                frames.append(data)
    except socket.timeout:
        pass
    got = len(frames)
    if got:
        arr = np.stack([np.frombuffer(f, ">i2", offset=2, count=W * F * C * 2) for f in frames])
        arr = arr.reshape(got, W, F, C, 2).transpose(1, 2, 3, 4, 0).astype(float)
    end = time.monotonic() - (PLAIN_LIMIT if got < M else 0.0)
    t.join()
    sock.close()
    first, last = sent["t"]
    return got, M - got, end - first, last - first


def frames_part(M, rates, repeat):
    with tempfile.TemporaryDirectory() as tmp, FakeAdcBoard(version="v5", samplerate=0, period=4.0,
                                                            lifetime=600) as fake:
        exe = tools.build(tmp, "frame_sender")["frame_sender"]
        frames = fake.demod_frames(M, W)
        size = len(frames[0])
        frame_file = os.path.join(tmp, "frames.bin")
        with open(frame_file, "wb") as fh:
            fh.write(b"".join(frames))
        link = AcqLink(fake.host)
        print("demodulation frames: M=%d, %d bytes each, %d rounds per rate, timed from the first frame sent (%s)"
              % (M, size, repeat, tools.load()))
        print("%10s %10s %14s %8s %14s %8s %7s" % ("rate/s", "sent/s", "library fps", "lost", "plain fps",
                                                  "lost", "ratio"))
        full = None
        survived = []  # at each rate where the plain loop lost nothing: whether the library lost nothing either
        for rate in rates:
            lib, plain, sent = [], [], []
            for _ in range(repeat):
                lg, ll, lt, ls = library_round(link, fake, exe, frame_file, size, M, rate)
                pg, pl, pt, ps = plain_round(exe, frame_file, size, M, rate, fake.ip)
                lib.append((lg, ll, lt))
                plain.append((pg, pl, pt))
                sent += [M / ls, M / ps]
            lf = statistics.median((g or 0) / t for g, _, t in lib)
            pf = statistics.median(g / t for g, _, t in plain)
            llost, plost = sum(x[1] for x in lib), sum(x[1] for x in plain)
            refused = sum(1 for x in lib if x[0] is None)
            ratio = lf / pf if pf else float("inf")
            lib_text = "%14.0f %8d" % (lf, llost) if not refused else "%8s (%d short) %3d" % (
                "%.0f" % lf, refused, llost)
            print("%10s %10.0f %s %14.0f %8d %7s" % (rate or "full", statistics.median(sent), lib_text, pf,
                                                    plost, ratio_text(ratio, GOAL_FULL)))
            if plost == 0:
                survived.append(llost == 0)
            if rate == 0:
                full = ratio
        link.handle.close()
    if full is not None:
        print("full-speed ratio " + goal_text(full, GOAL_FULL))
    if not survived:
        print("no loss where the plain loop lost none: not judged, the plain loop lost frames at every rate")
    else:
        print("no loss where the plain loop lost none: %s" % ("met" if all(survived) else "NOT met"))


def planner_part():
    rnd = random.Random(1)
    channels = []
    for _ in range(6):
        starts = sorted(rnd.randint(0, 590000) for _ in range(16))
        widths = [rnd.randint(10, 4000) for _ in range(16)]
        channels.append((starts, widths))
    t_ref, want = best(lambda: [ref.scan_runs(s, w, 600000, 16) for s, w in channels], 5)
    t_lib, got = best(lambda: [_plan_runs(s, w, 600000, 16) for s, w in channels], 5)
    assert got == want
    print("planner, 6 channels x 16 windows, best of 5: naive point-scan reference (every ns point) %.1f ms, "
          "runs %.3f ms, against a naive reference: %s" % (t_ref * 1e3, t_lib * 1e3, goal_text(t_ref / t_lib, 100)))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--frames", type=int, default=10000)
    ap.add_argument("--rates", default="20000,50000,100000,200000,0")
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()
    frames_part(args.frames, [int(r) for r in args.rates.split(",")], args.repeat)
    planner_part()


if __name__ == "__main__":
    main()
