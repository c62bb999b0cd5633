"""AWG upload benchmark on the raw-Ethernet bench (run as root from the checkout):

    python3 bench/awg_upload.py [UPLOADS]

A full SRAM image (2047 * 1024 bytes of content: 2048 packets of 1026 bytes)
and a 2048-entry jump table (32 packets; boards file with max_jt_index = 2047)
go UPLOADS times (default 100) each through `awgboard.flushSramContent` /
`flushFlowdeckContent` over `npcapport`, the host end of the bench shaped to
1 Gbit/s by a `tc` tbf qdisc (set up and removed here). In the same run a
plain-Python sender sends the same frames (address word with `int.to_bytes`,
slices of the image) on a packet socket on that link.

Reported per sender: frames/s against the shaped line rate (tbf counts the
Ethernet frame without preamble and gap), frames counted at the board end of
the link (interface counters) against frames sent, and user-mode CPU per
upload (`getrusage(RUSAGE_THREAD)` of the sending thread, summed over all
uploads). Goals: the library at >= 0.9x line rate with no frame missing, with
>= 10x less user-mode CPU than the plain-Python sender. Without tc the link is
left unshaped and the figures say so.
"""
import os
import resource
import shutil
import socket
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, ROOT)

from src.infrastructure import config  # noqa: E402
from tests.fakes.boards_file import write_boards  # noqa: E402
from tests.fakes.ethbench import EthBench, available  # noqa: E402

RATE_BIT = 1_000_000_000
SRAM_CONTENT = 2047 * 1024
JT_BLOCKS = 32
GOAL_RATE = 0.9
GOAL_CPU = 10.0


def thread_user_cpu():
    return resource.getrusage(resource.RUSAGE_THREAD).ru_utime


def board_rx(bench):
    out = subprocess.run(["ip", "netns", "exec", bench.ns, "cat",
                          "/sys/class/net/%s/statistics/rx_packets" % bench.board_if],
                         check=True, capture_output=True, text=True).stdout
    return int(out.strip())


def shape(bench):
    if not shutil.which("tc"):
        return False
    # a queue deep enough that the sender is held back by its socket, not dropped
    r = subprocess.run(["tc", "qdisc", "replace", "dev", bench.host_if, "root", "tbf", "rate", "1gbit",
                        "burst", os.environ.get("AWG_BENCH_BURST", "256kb"), "limit", "8mb"], capture_output=True, text=True)
    if r.returncode != 0:
        print("tc tbf failed (%s): unshaped figures" % r.stderr.strip())
        return False
    return True


def unshape(bench):
    subprocess.run(["tc", "qdisc", "del", "dev", bench.host_if, "root"], capture_output=True)


class PythonSender:
    """The same uploads in plain Python on a packet socket."""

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


def run(label, upload, uploads, frames_per_upload, frame_bytes, bench, shaped):
    rx0 = board_rx(bench)
    cpu0, t0 = thread_user_cpu(), time.perf_counter()
    for _ in range(uploads):
        upload()
    cpu1, t1 = thread_user_cpu(), time.perf_counter()
    sent = uploads * frames_per_upload
    deadline = time.monotonic() + 5
    rx = board_rx(bench) - rx0
    while rx < sent and time.monotonic() < deadline:  # the shaper's queue drains
        time.sleep(0.05)
        rx = board_rx(bench) - rx0
    t_end = time.perf_counter()
    seconds = max(t1 - t0, 1e-9)
    rate = sent / seconds
    line = RATE_BIT / 8.0 / frame_bytes
    print("  %-22s %7d frames in %6.3f s: %9.0f frames/s = %5.2fx %s line rate; board counted %d (%s); "
          "user CPU %.3f ms/upload"
          % (label, sent, seconds, rate, rate / line, "shaped" if shaped else "nominal 1 Gbit/s", rx,
             "none missing" if rx == sent else "%d missing" % (sent - rx), 1e3 * (cpu1 - cpu0) / uploads))
    del t_end
    return rate / line, rx == sent, (cpu1 - cpu0) / uploads


def main():
    ok, why = available()
    if not ok:
        print("needs the raw-Ethernet bench: " + why)
        return 2
    uploads = int(sys.argv[1]) if len(sys.argv) > 1 else 100
    from src.awg.awgboard import awgboard

    content = os.urandom(SRAM_CONTENT)
    table = os.urandom(16 + 576 * JT_BLOCKS)
    with EthBench() as bench, tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "boards.toml")
        import pathlib
        write_boards(pathlib.Path(path), {"version": "v7", "netif": bench.host_if, "max_jt_index": 2047},
                     {"bench-awg": {"mac": bench.board_mac_text, "netif": bench.host_if}})
        config.use_file(path)
        shaped = shape(bench)
        board = awgboard("bench-awg", log_level="ERROR")
        py = PythonSender(bench)
        try:
            print("AWG upload benchmark, %s link, %d uploads per sender"
                  % ("1 Gbit/s tbf-shaped" if shaped else "UNSHAPED veth", uploads))
            board.flushSramContent(content)  # warm-up
            py.sram(content)
            time.sleep(0.2)
            print("SRAM image (2048 packets of 1026 bytes, 1040-byte frames):")
            lib = run("awgboard", lambda: board.flushSramContent(content), uploads, 2048, 1040, bench, shaped)
            ref = run("plain Python", lambda: py.sram(content), uploads, 2048, 1040, bench, shaped)
            print("Jump table (2048 entries: 32 packets, 608/592-byte frames):")
            jl = run("awgboard", lambda: board.flushFlowdeckContent(table), uploads * 20, 32, 592.5, bench, shaped)
            jr = run("plain Python", lambda: py.jump(table), uploads * 20, 32, 592.5, bench, shaped)
        finally:
            py.close()
            board.close()
            if shaped:
                unshape(bench)
            config.use_file(None)
    cpu_ratio = ref[2] / max(lib[2], 1e-9)
    jt_ratio = jr[2] / max(jl[2], 1e-9)
    print("SRAM: library %.2fx line rate (goal >= %.1f), %s; user CPU %.1fx less than plain Python (goal >= %.0fx)"
          % (lib[0], GOAL_RATE, "no frame missing" if lib[1] else "FRAMES MISSING", cpu_ratio, GOAL_CPU))
    print("Jump table: library %.2fx line rate, %s; user CPU %.1fx less than plain Python"
          % (jl[0], "no frame missing" if jl[1] else "FRAMES MISSING", jt_ratio))
    met = lib[0] >= GOAL_RATE and lib[1] and cpu_ratio >= GOAL_CPU
    if not shaped:
        print("(unshaped link: the rate figures are against a nominal 1 Gbit/s, not a shaped line)")
    print("goals met" if met else "goals NOT met")
    return 0 if met else 1


if __name__ == "__main__":
    sys.exit(main())
