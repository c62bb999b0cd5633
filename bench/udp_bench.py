"""UDP transport figures, all on loopback, each beside its bare reference in the same run.

1. One send per call: N payloads of 1026 bytes through DatagramPort.send,
   beside Python's own socket.sendto and a bare C++ sendto loop
   (bench/udp_loops.cpp, loaded in this process), all to the same unread
   receiver from sockets bound to the same host address (the board link's
   socket is bound: the kernel checks that source address on every send),
   rounds interleaved, best of each. Reported against sendto. No
   goal: every one of them makes one system call per datagram, and the bare
   C++ loop itself is only a little faster than sendto (its ratio is printed
   beside ours), so a per-call goal of 1.2x sendto is beyond one system call
   per send. The board link's own per-call send (awgboard.blindsend, which
   first drops stale replies: one more system call) is printed too.
2. The bulk path: awgboard.flushSramContent of a full SRAM image (2048
   packets of 1026 bytes, built by the driver and sent by sendmmsg through the
   transport's C++ send path), beside a bare C++ sendmmsg loop
   (bench/udp_loops.cpp, 64 datagrams per call, from a socket bound to
   the board link's address as the transport's is) of the same payloads to
   the same receiver. Goal: at least 0.9x the bare loop's packet rate.
3. Batch receive: a C++ blaster sends N 1024-byte datagrams from the board's
   address; DatagramPort.recv_batch_by_type collects them. Loss and frames/s.

The sending thread is pinned to one core of those allowed (use taskset to
choose them); the load average is printed beside the figures.

    python bench/udp_bench.py [N]        (needs g++)
"""
import ctypes
import logging
import os
import pathlib
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from bench_tools import goal_text, meets  # noqa: E402
from src.infrastructure import config  # noqa: E402
from src.infrastructure.datagramport import DatagramPort  # noqa: E402
from tests.fakes.boards_file import write_boards  # noqa: E402
from tests.fakes.udp_board import local_endpoint, random_loopback_ip  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
GOAL_BULK = 0.9
SRAM_CONTENT = 2047 * 1024
BATCH = 64


def load():
    return "load %.2f %.2f %.2f" % os.getloadavg()


def build_blaster(folder):
    exe = os.path.join(folder, "udp_blast")
    subprocess.run(["g++", "-O2", "-std=c++20", "-o", exe, os.path.join(HERE, "udp_blast.cpp")], check=True)
    return exe


def build_loops(folder):
    """The bare C++ loops (bench/udp_loops.cpp), loaded in this process:
    (sendto_loop_from, sendmmsg_loop)."""
    lib = os.path.join(folder, "udp_loops.so")
    subprocess.run(["g++", "-O2", "-std=c++20", "-shared", "-fPIC", "-o", lib, os.path.join(HERE, "udp_loops.cpp")],
                   check=True)
    loops = ctypes.CDLL(lib)
    head = [ctypes.c_char_p, ctypes.c_int, ctypes.c_char_p, ctypes.c_long, ctypes.c_long]
    loops.sendto_loop_from.argtypes = head + [ctypes.c_char_p]
    loops.sendmmsg_loop.argtypes = head + [ctypes.c_long, ctypes.c_char_p]
    for fn in (loops.sendto_loop_from, loops.sendmmsg_loop):
        fn.restype = ctypes.c_double
    return loops.sendto_loop_from, loops.sendmmsg_loop


def checked(took):
    if took < 0:
        raise OSError(-int(took), os.strerror(-int(took)))
    return took


def unread_sink():
    """A receiver that is never read: every sender meets the same full queue."""
    ip = random_loopback_ip()
    sink = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sink.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1)  # the smallest queue: full after a few
    sink.bind((ip, 10000))
    return ip, sink


def awg_board(folder, sink_ip, host_ip):
    """An AWG board on the UDP transport whose board address is the sink."""
    from src.awg.awgboard import awgboard

    host_ip, host_port = local_endpoint(host_ip)
    record = {"mac": "02:00:00:00:00:01", "ip": sink_ip, "port": host_port, "socket_type": "datagramport",
              "netif_ip": host_ip}
    config.use_file(write_boards(pathlib.Path(folder) / "boards.toml",
                                 {"version": "v7", "netif": "lo", "netif_ip": host_ip}, {"udp-bench": record}))
    return awgboard("udp-bench", log_level="ERROR")


def per_call(board, sink_ip, host_ip, sendto_loop, n, rounds=7):
    payload = bytes(1026)
    # every sender's socket bound to an address of its own, as the board link's is
    port = DatagramPort(sink_ip, local_endpoint(host_ip)[1], host_ip)
    plain = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    plain.bind((host_ip, 0))
    same = payload * n
    best = {"lib": 0.0, "sendto": 0.0, "bare": 0.0, "board": 0.0}
    for _ in range(rounds):  # interleaved, best of each: the machine may be busy
        send = port.send
        t = time.perf_counter()
        for _ in range(n):
            send(payload)
        best["lib"] = max(best["lib"], n / (time.perf_counter() - t))
        sendto, dest = plain.sendto, (sink_ip, 10000)
        t = time.perf_counter()
        for _ in range(n):
            sendto(payload, dest)
        best["sendto"] = max(best["sendto"], n / (time.perf_counter() - t))
        best["bare"] = max(best["bare"], n / checked(sendto_loop(sink_ip.encode(), 10000, same, n, 1026,
                                                                 host_ip.encode())))
        blindsend = board.blindsend
        t = time.perf_counter()
        for _ in range(n // 4):
            blindsend(payload)
        best["board"] = max(best["board"], (n // 4) / (time.perf_counter() - t))
    port.close()
    plain.close()
    py = best["sendto"]
    print("1. one send per call, 1026 B, %d calls (best of %d rounds; %s)" % (n, rounds, load()))
    print("   DatagramPort.send       %9.0f /s   %.3fx Python's socket.sendto" % (best["lib"], best["lib"] / py))
    print("   socket.sendto (Python)  %9.0f /s   1.000x" % py)
    print("   bare C++ sendto loop    %9.0f /s   %.3fx   (DatagramPort.send is %.3fx the bare loop)"
          % (best["bare"], best["bare"] / py, best["lib"] / best["bare"]))
    print("   awgboard.blindsend      %9.0f /s   %.3fx   (drops stale replies first: a second system call)"
          % (best["board"], best["board"] / py))
    print("   per call: %.3fx socket.sendto; no goal: the bare C++ loop itself reaches only %.3fx, so a "
          "1.2x per-call goal is beyond one system call per send" % (best["lib"] / py, best["bare"] / py))


def bulk(board, sink_ip, host_ip, sendmmsg_loop, rounds=15, uploads=4):
    content = os.urandom(SRAM_CONTENT)
    image = bytes(1024) + content
    packets = len(image) // 1024
    payloads = b"".join(k.to_bytes(2, "little") + image[k * 1024:(k + 1) * 1024] for k in range(packets))
    best_lib = best_bare = 0.0
    board.flushSramContent(content)  # warm-up
    for _ in range(rounds):  # interleaved, best of each; a round is `uploads` images
        t = time.perf_counter()
        for _ in range(uploads):
            board.flushSramContent(content)
        best_lib = max(best_lib, uploads * packets / (time.perf_counter() - t))
        took = sum(checked(sendmmsg_loop(sink_ip.encode(), 10000, payloads, packets, 1026, BATCH,
                                         host_ip.encode())) for _ in range(uploads))
        best_bare = max(best_bare, uploads * packets / took)
    ratio = best_lib / best_bare
    print("2. bulk path: SRAM image, %d packets of 1026 B (best of %d rounds of %d images; %s)"
          % (packets, rounds, uploads, load()))
    print("   awgboard.flushSramContent   %9.0f packets/s" % best_lib)
    print("   bare C++ sendmmsg loop      %9.0f packets/s   (%d per call, from the board link's address)"
          % (best_bare, BATCH))
    print("   bulk against the bare sendmmsg loop: " + goal_text(ratio, GOAL_BULK))
    return meets(ratio, GOAL_BULK)


def batch(exe, n, limit=0.5):
    board_ip = random_loopback_ip()
    host = local_endpoint()
    port = DatagramPort(board_ip, host[1], host[0])
    t = time.perf_counter()
    blaster = subprocess.Popen([exe, host[0], str(host[1]), str(n), "1024", board_ip], stdout=subprocess.PIPE)
    got, count = port.recv_batch_by_type(1024, n, limit)
    took = time.perf_counter() - t - (limit if count < n else 0)
    blaster.wait()
    port.close()
    print(f"batch 1024 B  received {count} of {n}   loss {100 * (n - count) / n:.2f} %"
          f"   {count / took:12.0f} frames/s")


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 200000
    logging.getLogger("DatagramPort").setLevel(logging.ERROR)
    cpus = sorted(os.sched_getaffinity(0))
    os.sched_setaffinity(0, {cpus[0]})
    print("sender on cpu %d; %s" % (cpus[0], load()))
    with tempfile.TemporaryDirectory() as folder:
        exe = build_blaster(folder)
        sendto_loop, sendmmsg_loop = build_loops(folder)
        sink_ip, sink = unread_sink()
        host_ip = random_loopback_ip()
        board = awg_board(folder, sink_ip, host_ip)
        try:
            per_call(board, sink_ip, host_ip, sendto_loop, n)
            ok = bulk(board, sink_ip, host_ip, sendmmsg_loop)
        finally:
            board.close()
            sink.close()
            config.use_file(None)
        os.sched_setaffinity(0, set(cpus))
        batch(exe, n)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
