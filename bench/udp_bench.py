"""UDP transport figures, all on loopback.

1. Sender: N payloads of 1026 bytes through DatagramPort.send, against a bare
   C++ sendto loop to the same unread receiver in the same run. The ratio
   (library rate / bare rate) is the figure; the goal is at least 0.9.
2. Batch receive: a C++ blaster sends N 1024-byte datagrams from the board's
   address; DatagramPort.recv_batch_by_type collects them. Loss and frames/s.

    python bench/udp_bench.py [N]        (needs g++)
"""
import logging
import os
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from src.infrastructure.datagramport import DatagramPort  # noqa: E402
from tests.fakes.udp_board import local_endpoint, random_loopback_ip  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))


def build_blaster(folder):
    exe = os.path.join(folder, "udp_blast")
    subprocess.run(["g++", "-O2", "-std=c++20", "-o", exe, os.path.join(HERE, "udp_blast.cpp")], check=True)
    return exe


def sender(exe, n, rounds=5):
    sink_ip = random_loopback_ip()
    sink = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sink.bind((sink_ip, 10000))  # never read: both senders meet the same full queue
    host = local_endpoint()
    port = DatagramPort(sink_ip, host[1], host[0])
    payload = bytes(1026)
    plain = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    best_lib = best_bare = best_py = 0.0
    # rounds interleaved, best of each: the machine may be busy with other work
    for _ in range(rounds):
        send = port.send
        t = time.perf_counter()
        for _ in range(n):
            send(payload)
        best_lib = max(best_lib, n / (time.perf_counter() - t))
        out = subprocess.run([exe, sink_ip, "10000", str(n), "1026"], check=True, capture_output=True, text=True)
        best_bare = max(best_bare, n / float(out.stdout))
        sendto, dest = plain.sendto, (sink_ip, 10000)
        t = time.perf_counter()
        for _ in range(n):
            sendto(payload, dest)
        best_py = max(best_py, n / (time.perf_counter() - t))
    port.close()
    sink.close()
    plain.close()
    print(f"send 1026 B   DatagramPort {best_lib:9.0f} frames/s   bare C++ sendto {best_bare:9.0f} frames/s"
          f"   ratio {best_lib / best_bare:.3f}   (Python socket.sendto {best_py:9.0f} frames/s)")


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
    with tempfile.TemporaryDirectory() as folder:
        exe = build_blaster(folder)
        sender(exe, n)
        batch(exe, n)


if __name__ == "__main__":
    main()
