"""ADC mix tables: computation and upload.

1. mixer_table beside the NumPy reference (tests/reference/mixtable_reference.py)
   for the board's default window (1000 ns at 2.56 GS/s, 2560 entries) and a
   3072 ns window at 4 GS/s (12288 entries, the largest table a frequency
   point takes). Goal: ratio (reference time / ours)
   at least 1.0.
2. write_mixtable of 6 channels x 16 frequency points (2304 packets of 1026
   bytes) to an unread loopback UDP sink, beside a bare C++ sendto loop
   (bench/sendto_loop.cpp, loaded in this process) of the same payloads to the
   same sink in the same run. Goal: ratio (our packet rate / bare rate) at
   least 0.7.
Each goal line says met or NOT met.

    python bench/mixtable_bench.py [rounds]        (needs g++)
"""
import ctypes
import logging
import os

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")  # idle BLAS threads spin and skew the timings
import pathlib
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from bench_tools import best, goal_text  # noqa: E402
from src.adc.acqboard import acqboard  # noqa: E402
from src.infrastructure import config  # noqa: E402
from tests.fakes.boards_file import write_boards  # noqa: E402
from tests.reference.mixtable_reference import reference_mixer_table, reference_packets  # noqa: E402
from tests.fakes.udp_board import local_endpoint, random_loopback_ip  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))


def tables(board, rounds):
    for args in [(6.5, 0.0, 1000, 2.56), (6.5, 0.3, 3072, 4.0)]:
        ours, table = best(lambda: board.mixer_table(*args), rounds)
        ref, _ = best(lambda: reference_mixer_table(*args), rounds)
        n = len(table[0])
        print(f"mixer_table N={n:6d}   ours {ours * 1e6:9.1f} us   NumPy reference {ref * 1e6:9.1f} us"
              f"   ratio " + goal_text(ref / ours, 1.0))


def upload(board, sink_ip, sink_port, loop, rounds):
    mt = acqboard._generate_mixtable([board.mixer_table(0.01 * (k + 1), 0, 1000, 2.56) for k in range(16)])
    payloads = b"".join(p for c in range(6) for p in reference_packets(mt, c, v5=True))
    packets = 6 * 16 * 24
    best_ours = best_bare = 0.0
    for _ in range(rounds):  # interleaved, best of each: the machine may be busy
        t = time.perf_counter()
        for channel in range(6):
            board.write_mixtable(mt, channel)
        best_ours = max(best_ours, packets / (time.perf_counter() - t))
        took = loop(sink_ip.encode(), sink_port, payloads, packets, 1026)
        if took < 0:
            raise OSError(-int(took), os.strerror(-int(took)))
        best_bare = max(best_bare, packets / took)
    print(f"write_mixtable 6 x 16 points ({packets} packets)   {best_ours:9.0f} packets/s"
          f"   bare C++ sendto {best_bare:9.0f} packets/s   ratio " + goal_text(best_ours / best_bare, 0.7))


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 20
    logging.getLogger("DatagramPort").setLevel(logging.ERROR)
    with tempfile.TemporaryDirectory() as folder:
        lib = os.path.join(folder, "sendto_loop.so")
        subprocess.run(["g++", "-O2", "-std=c++20", "-shared", "-fPIC", "-o", lib,
                        os.path.join(HERE, "sendto_loop.cpp")], check=True)
        loop = ctypes.CDLL(lib).sendto_loop
        loop.restype = ctypes.c_double
        loop.argtypes = [ctypes.c_char_p, ctypes.c_int, ctypes.c_char_p, ctypes.c_long, ctypes.c_long]
        sink_ip = random_loopback_ip()
        sink = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sink.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1)  # the smallest queue: full after a few
        sink_port = 10000  # the board's command port
        sink.bind((sink_ip, sink_port))  # never read: both senders meet the same full queue
        host_ip, host_port = local_endpoint()
        record = {"mac": "02:00:00:00:00:01", "ip": sink_ip, "port": host_port, "socket_type": "datagramport",
                  "netif_ip": host_ip}
        boards = write_boards(pathlib.Path(folder) / "boards.toml",
                              {"version": "v5", "netif": "lo", "netif_ip": host_ip}, {"adc-bench": record})
        previous = config._explicit_path
        config.use_file(boards)
        try:
            board = acqboard("adc-bench")
            try:
                tables(board, rounds)
                upload(board, sink_ip, sink_port, loop, max(3, rounds // 4))
            finally:
                board.close()
        finally:
            config.use_file(previous)
            sink.close()


if __name__ == "__main__":
    main()
