"""Four-channel AWG upload speed: BurstLink.write_wave against a plain-Python sender.

One write_wave of 4 segments (about 1,048,000 samples: a full SRAM image, 2048
packets of 1026 bytes) goes to a loopback UDP sink in a child process. Beside
it, in the same run, a plain-Python sender makes the same packets with NumPy
(scale, clip, truncate, per-segment padding and blank tail, zero prefix) and
sends them with socket.sendto. The sink hashes each sender's stream; the run
fails unless both streams are equal and complete.

Conversion and sending are timed apart: the driver's conversion is write_wave
with a board stub that sends nothing, its sending the board's flushSramContent
of the same image. Goals: whole call >= 2x the Python sender, conversion >= 5x
its NumPy steps.

    python3 bench/burstlink_upload.py [repeat]
"""
import hashlib
import multiprocessing as mp
import os
import socket
import struct
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

import numpy as np  # noqa: E402

SEGMENT = 261952          # samples per segment: 4 segments fill the image exactly (no padding warning)
SEGMENTS = 4
FACTOR = 2.355072463768116e-05
CHANNEL = 2               # driver channel; board channel 1
SO_RCVBUFFORCE = getattr(socket, "SO_RCVBUFFORCE", 33)


def sink(conn, ip):
    """Child process: receive datagrams on (ip, 10000), hash them per sender."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    for opt in (SO_RCVBUFFORCE, socket.SO_RCVBUF):
        try:
            s.setsockopt(socket.SOL_SOCKET, opt, 64 << 20)
            break
        except OSError:
            pass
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


def best(fn, repeat):
    return min(fn() for _ in range(repeat))


def main(repeat):
    from tests.fakes.udp_board import local_endpoint, random_loopback_ip

    ip = random_loopback_ip()
    ctx = mp.get_context("fork")
    parent, child = ctx.Pipe()
    proc = ctx.Process(target=sink, args=(child, ip), daemon=True)
    proc.start()
    assert parent.recv() == "ready"

    from src.burstlink import BurstLink
    from src.infrastructure import config

    host_ip, host_port = local_endpoint()
    tmp = tempfile.mkdtemp()
    path = os.path.join(tmp, "boards.toml")
    with open(path, "w") as fh:
        fh.write(f'[installation]\nversion = "v7"\nnetif = "lo"\nnetif_ip = "{host_ip}"\n\n'
                 f'[boards."bench-awg4"]\nip = "{ip}"\nport = {host_port}\nsocket_type = "datagramport"\n'
                 f'channels = 4\nnetif_ip = "{host_ip}"\n')
    config.use_file(path)

    rng = np.random.default_rng(7)
    segments = [rng.uniform(-45000, 45000, SEGMENT) for _ in range(SEGMENTS)]
    link = BurstLink(log_level="ERROR")
    link.connect("bench-awg4", try_readback=False)
    board = link.handle
    stub = NoSend()
    py_sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    py_sock.bind((host_ip, 0))
    addr = (ip, 10000)
    sent = 0

    def timed(fn):
        nonlocal sent
        t0 = time.perf_counter()
        fn()
        dt = time.perf_counter() - t0
        return dt

    def settle(extra):
        nonlocal sent
        sent += extra
        got = wait_count(parent, sent)
        if got != sent:
            raise SystemExit(f"sink got {got} of {sent} packets: datagrams were dropped")

    # conversion only
    link.handle = stub
    conv_driver = best(lambda: timed(lambda: link.write_wave(segments, CHANNEL)), repeat)
    content = stub.content
    conv_numpy = best(lambda: timed(lambda: numpy_image(segments, FACTOR)), repeat)
    stream = numpy_image(segments, FACTOR)
    packets = len(stream) // 1024
    if bytes(1024) + content != stream:
        raise SystemExit("the NumPy image differs from the driver's")
    link.handle = board

    # sending only, and whole calls, each into the sink
    def one(fn):
        dt = timed(fn)
        settle(packets)
        return dt

    send_driver = best(lambda: one(lambda: board.flushSramContent(content, CHANNEL - 1)), repeat)
    send_python = best(lambda: one(lambda: python_send(py_sock, addr, stream, CHANNEL - 1)), repeat)
    whole_driver = best(lambda: one(lambda: link.write_wave(segments, CHANNEL)), repeat)
    whole_python = best(lambda: one(lambda: python_send(py_sock, addr, numpy_image(segments, FACTOR),
                                                        CHANNEL - 1)), repeat)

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
          f"best of {repeat}; streams equal at the sink ({d[0]} packets each)")
    print(f"conversion: driver {conv_driver * 1e3:8.2f} ms   NumPy steps   {conv_numpy * 1e3:8.2f} ms   "
          f"{conv_numpy / conv_driver:5.1f}x (goal >= 5) {'OK' if conv_numpy / conv_driver >= 5 else 'MISSED'}")
    print(f"sending:    driver {send_driver * 1e3:8.2f} ms   socket.sendto {send_python * 1e3:8.2f} ms   "
          f"{send_python / send_driver:5.1f}x")
    print(f"whole call: driver {whole_driver * 1e3:8.2f} ms   Python sender {whole_python * 1e3:8.2f} ms   "
          f"{whole_python / whole_driver:5.1f}x (goal >= 2) {'OK' if whole_python / whole_driver >= 2 else 'MISSED'}")
    board.close()
    py_sock.close()
    config.use_file(None)


if __name__ == "__main__":
    main(int(sys.argv[1]) if len(sys.argv) > 1 else 5)
