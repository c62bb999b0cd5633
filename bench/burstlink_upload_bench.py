"""Four-channel AWG upload speed: BurstLink.write_wave against a plain-Python sender.

One write_wave of 4 segments (1,047,808 samples: a full SRAM image, 2048
packets of 1026 bytes) goes to a loopback UDP sink in a child process. Beside
it, in the same run, a plain-Python sender makes the same packets with NumPy
(scale, clip, truncate, per-segment padding and blank tail, zero prefix) and
sends them with socket.sendto. The sink hashes each sender's stream; the run
fails unless both streams are equal and complete.

Conversion and sending are timed apart: the driver's conversion is write_wave
with a board stub that sends nothing, its sending the board's flushSramContent
of the same image. Each conversion is measured
  - warm: driver and NumPy steps alternate on the same inputs, best of the
    rounds (both run on memory the other has warmed as much);
  - cold: the first call in a fresh process (inputs made, nothing converted
    yet: fresh output memory, and for the driver its worker threads start),
    the median over a few processes;
  - after BLAS: right after a parallel NumPy matrix product, while OpenBLAS's
    threads still busy-wait on the cores (both sides alike).
Goals: conversion >= 3x the NumPy steps (warm and cold), whole call >= 2x the
Python sender, each met or NOT met. The driver converts a large image on
several threads (the core's worker pool) against NumPy's one: each line shows,
per side, the most threads that did a share of one of its timed calls (CPU
time read per thread: the caller and the driver's worker threads; OpenBLAS's,
which spin after a BLAS call, are not counted).
Every figure line shows the load average when it was taken; measure on a
lightly loaded machine (pinning helps: taskset -c 4-7 ...).

    python3 bench/burstlink_upload_bench.py [repeat]
"""
import hashlib
import multiprocessing as mp
import os
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

from bench_tools import goal_text, large_receive_buffer, other_threads, timed_threads  # noqa: E402

import numpy as np  # noqa: E402

SEGMENT = 261952          # samples per segment: 4 segments fill the image exactly (no padding warning)
SEGMENTS = 4
FACTOR = 2.355072463768116e-05
CHANNEL = 2               # driver channel; board channel 1
COLD_RUNS = 5             # fresh processes per cold figure


def sink(conn, ip):
    """Child process: receive datagrams on (ip, 10000), hash them per sender."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    large_receive_buffer(s)
    s.bind((ip, 10000))
    s.settimeout(0.02)
    conn.send("ready")
    streams = {}
    deadline = time.monotonic() + 600
    while time.monotonic() < deadline:
        try:
            while True:
                data, src = s.recvfrom(4096)
                count, digest = streams.setdefault(src, [0, hashlib.md5()])
                streams[src][0] = count + 1
                digest.update(data)
        except (socket.timeout, BlockingIOError):
            pass
        if conn.poll():
            cmd = conn.recv()
            if cmd == "count":
                conn.send(sum(c for c, _ in streams.values()))
            elif cmd == "report":
                conn.send({f"{a[0]}:{a[1]}": (c, d.hexdigest()) for a, (c, d) in streams.items()})
            else:
                break
    s.close()


def wait_count(conn, n, timeout=30.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        conn.send("count")
        got = conn.recv()
        if got >= n:
            return got
        time.sleep(0.01)
    return got


def numpy_image(segments, factor):
    """The SRAM upload stream (zero prefix, image, padding) made with NumPy."""
    parts = []
    for seg in segments:
        unit = np.clip(seg * factor, -1.0, 1.0)
        codes = np.trunc(unit * 32767.0).astype("<i2")
        parts.append(codes)
        short = (-len(codes)) % 8
        if short:
            parts.append(np.repeat(codes[-1:], short))
        blank = 64 - len(seg) % 32                       # the blank tail repeats the last sample
        parts.append(np.full(blank + (-blank) % 8, codes[-1], dtype="<i2"))
    image = np.concatenate(parts).tobytes()
    stream = bytes(1024) + image
    if len(stream) % 1024:
        stream += bytes(1024 - len(stream) % 1024)
    return stream


def python_send(sock, addr, stream, board_channel):
    bits = board_channel << 14
    view = memoryview(stream)
    for n in range(len(stream) // 1024):
        sock.sendto(struct.pack("<H", bits | n) + view[n * 1024:(n + 1) * 1024], addr)


class NoSend:
    """A board stub: the driver's conversion alone."""

    def flushSramContent(self, content, channel):
        self.content = content

    def flushFlowdeckContent(self, **kw):
        pass


def load():
    return "load %.2f" % os.getloadavg()[0]


def write_boards_file(ip, host_ip, host_port):
    path = os.path.join(tempfile.mkdtemp(), "boards.toml")
    with open(path, "w") as fh:
        fh.write(f'[installation]\nversion = "v7"\nnetif = "lo"\nnetif_ip = "{host_ip}"\n\n'
                 f'[boards."bench-awg4"]\nip = "{ip}"\nport = {host_port}\nsocket_type = "datagramport"\n'
                 f'channels = 4\nnetif_ip = "{host_ip}"\n')
    return path


def make_segments():
    rng = np.random.default_rng(7)
    return [rng.uniform(-45000, 45000, SEGMENT) for _ in range(SEGMENTS)]


def stub_link(boards_file):
    """A connected BurstLink whose board stub sends nothing (no readback asked)."""
    from src.burstlink import BurstLink
    from src.infrastructure import config
    config.use_file(boards_file)
    link = BurstLink(log_level="ERROR")
    link.connect("bench-awg4", try_readback=False)
    board = link.handle
    link.handle = NoSend()
    return link, board


def cold_once(which, boards_file):
    """Child process: the first conversion of this process, in seconds, and the threads it ran on."""
    segments = make_segments()
    if which == "driver":
        link, board = stub_link(boards_file)
        dt, threads, _ = timed_threads(lambda: link.write_wave(segments, CHANNEL))
        board.close()
    else:
        dt, threads, _ = timed_threads(lambda: numpy_image(segments, FACTOR))
    print(repr(dt), threads)


def cold(which, boards_file, runs):
    """The median of the first conversion in `runs` fresh processes, and the most threads one ran on."""
    here = os.path.abspath(__file__)
    times, threads = [], 0
    for _ in range(runs):
        out = subprocess.run([sys.executable, here, "--cold", which, boards_file], capture_output=True,
                             text=True, timeout=300)
        if out.returncode != 0:
            raise SystemExit(f"cold {which} run failed: {out.stderr}")
        dt, n = out.stdout.split()[-2:]
        times.append(float(dt))
        threads = max(threads, int(n))
    return statistics.median(times), threads


def after_blas(fn, repeat, pool):
    """Best time of fn right after a parallel matrix product (OpenBLAS's threads spinning), and the
    most threads (OpenBLAS's not counted) that did a share of one call."""
    m = np.random.default_rng(1).standard_normal((400, 400))

    def one():
        m @ m
        return timed_threads(fn, pool)[:2]
    return fastest([one() for _ in range(repeat)])


def fastest(runs):
    """The shortest of (seconds, threads) runs, and the most threads any of them did a share on."""
    return min(t for t, _ in runs), max(n for _, n in runs)


def ratio_line(name, driver, ref, ref_name, goal=None):
    """driver and ref: (seconds, threads)."""
    (d, d_thr), (r, r_thr) = driver, ref
    ratio = f"{r / d:.2f}x" if goal is None else goal_text(r / d, goal)
    return (f"{name:<22} driver {d * 1e3:8.2f} ms on {d_thr} thr   {ref_name:<14} {r * 1e3:8.2f} ms on {r_thr} thr"
            f"   {ratio}   [{load()}]")


def main(repeat):
    from tests.fakes.udp_board import local_endpoint, random_loopback_ip

    ip = random_loopback_ip()
    host_ip, host_port = local_endpoint()
    boards_file = write_boards_file(ip, host_ip, host_port)

    # cold figures first, in fresh processes (this one has warmed nothing yet either)
    cold_driver = cold("driver", boards_file, COLD_RUNS)
    cold_numpy = cold("numpy", boards_file, COLD_RUNS)

    ctx = mp.get_context("fork")
    parent, child = ctx.Pipe()
    proc = ctx.Process(target=sink, args=(child, ip), daemon=True)
    proc.start()
    assert parent.recv() == "ready"

    link, board = stub_link(boards_file)
    stub = link.handle
    segments = make_segments()
    # the driver's worker threads: those its first conversion starts (that call is not timed)
    before = other_threads()
    link.write_wave(segments, CHANNEL)
    pool = other_threads() - before
    py_sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    py_sock.bind((host_ip, 0))
    addr = (ip, 10000)
    sent = 0

    def timed(fn):
        """(seconds, threads that did a share of the call)"""
        dt, threads, _ = timed_threads(fn, pool)
        return dt, threads

    def settle(extra):
        nonlocal sent
        sent += extra
        got = wait_count(parent, sent)
        if got != sent:
            raise SystemExit(f"sink got {got} of {sent} packets: datagrams were dropped")

    # conversion only: driver and NumPy alternate, each on memory as warm as the other's
    conv_driver, conv_numpy = [], []
    for _ in range(repeat):
        conv_driver.append(timed(lambda: link.write_wave(segments, CHANNEL)))
        conv_numpy.append(timed(lambda: numpy_image(segments, FACTOR)))
    warm_line = ratio_line("conversion, warm", fastest(conv_driver), fastest(conv_numpy), "NumPy steps", 3)
    cold_line = ratio_line("conversion, cold", cold_driver, cold_numpy, "NumPy steps", 3)
    blas_line = ratio_line("conversion, after BLAS",
                           after_blas(lambda: link.write_wave(segments, CHANNEL), repeat, pool),
                           after_blas(lambda: numpy_image(segments, FACTOR), repeat, pool), "NumPy steps")
    content = stub.content
    stream = numpy_image(segments, FACTOR)
    packets = len(stream) // 1024
    if bytes(1024) + content != stream:
        raise SystemExit("the NumPy image differs from the driver's")
    link.handle = board

    # sending only, and whole calls, each into the sink; driver and Python alternate
    def one(fn):
        took = timed(fn)
        settle(packets)
        return took

    send_driver, send_python, whole_driver, whole_python = [], [], [], []
    for _ in range(repeat):
        send_driver.append(one(lambda: board.flushSramContent(content, CHANNEL - 1)))
        send_python.append(one(lambda: python_send(py_sock, addr, stream, CHANNEL - 1)))
    send_line = ratio_line("sending", fastest(send_driver), fastest(send_python), "socket.sendto")
    for _ in range(repeat):
        whole_driver.append(one(lambda: link.write_wave(segments, CHANNEL)))
        whole_python.append(one(lambda: python_send(py_sock, addr, numpy_image(segments, FACTOR), CHANNEL - 1)))
    whole_line = ratio_line("whole call", fastest(whole_driver), fastest(whole_python), "Python sender", 2)

    parent.send("report")
    report = parent.recv()
    parent.send("stop")
    proc.join(5)
    driver_src = f"{host_ip}:{host_port}"
    python_src = f"{host_ip}:{py_sock.getsockname()[1]}"
    d, p = report.get(driver_src), report.get(python_src)
    if d is None or p is None or d != p or d[0] != 2 * repeat * packets:
        raise SystemExit(f"streams differ or are incomplete: driver {d}, python {p}")
    print(f"{SEGMENTS} segments, {SEGMENTS * SEGMENT} samples, {packets} packets of 1026 bytes; "
          f"best of {repeat} (cold: median of {COLD_RUNS} fresh processes); "
          f"streams equal at the sink ({d[0]} packets each); {len(os.sched_getaffinity(0))} CPUs")
    for line in (warm_line, cold_line, blas_line, send_line, whole_line):
        print(line)
    board.close()
    py_sock.close()


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--cold":
        cold_once(sys.argv[2], sys.argv[3])
    else:
        main(int(sys.argv[1]) if len(sys.argv) > 1 else 20)
