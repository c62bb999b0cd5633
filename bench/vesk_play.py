"""DC bias play speed over UDP: about 1000 memory packets to a loopback receiver.

One setDynamicBias whose table fills about 1000 memory packets is compiled and
sent by veskboard (memory packets, then the registry packet), with the board
logger at "WARNING" and at "INFO" (lines to a handler that drops them). Beside
it, in the same run, a plain loop of DatagramPort.send over the same packets.
Goal: the board's send phase within 1.3x of the plain loop at "WARNING".

    python3 bench/vesk_play.py [levels]
"""
import logging
import os
import socket
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

from src.infrastructure import config  # noqa: E402
from src.infrastructure.datagramport import DatagramPort  # noqa: E402
from src.vesk.veskboard import veskboard  # noqa: E402
from tests.fakes.udp_board import local_endpoint, random_loopback_ip  # noqa: E402


class Sink:
    """A loopback UDP receiver on port 10000 that counts and drops datagrams."""

    def __init__(self):
        self.ip = random_loopback_ip()
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        for opt in (getattr(socket, "SO_RCVBUFFORCE", None), socket.SO_RCVBUF):
            if opt is not None:
                try:
                    self.sock.setsockopt(socket.SOL_SOCKET, opt, 32 << 20)
                    break
                except OSError:
                    pass
        self.sock.bind((self.ip, 10000))
        self.sock.settimeout(0.2)
        self.count = 0
        self._stop = False
        self._t = threading.Thread(target=self._run, daemon=True)
        self._t.start()

    def _run(self):
        while not self._stop:
            try:
                self.sock.recv(2048)
                self.count += 1
            except socket.timeout:
                pass

    def close(self):
        self._stop = True
        self._t.join()
        self.sock.close()


def best(fn, repeat=5):
    out = []
    for _ in range(repeat):
        out.append(fn())
    return min(out, key=lambda r: r[-1])


def main(levels):
    sink = Sink()
    host_ip, host_port = local_endpoint()
    tmp = tempfile.mkdtemp()
    path = os.path.join(tmp, "boards.toml")
    with open(path, "w") as fh:
        fh.write(f'[installation]\nversion = "v7"\nnetif = "lo"\nnetif_ip = "{host_ip}"\n\n'
                 f'[boards."bench-vesk"]\nip = "{sink.ip}"\nport = {host_port}\nsocket_type = "datagramport"\n'
                 f'netif_ip = "{host_ip}"\n')
    config.use_file(path)
    quiet = logging.getLogger("bench.vesk.play")
    quiet.propagate = False
    quiet.addHandler(logging.NullHandler())
    board = veskboard("bench-vesk", logger=quiet)
    values = [round(((i % 200) - 100) / 25.0, 3) for i in range(levels)]
    lens = [40] * levels

    def board_run(level):
        quiet.setLevel(level)
        board._vesk.setDynamicBias(1, values, lens)
        t0 = time.perf_counter()
        assert board._vesk.compile()
        t1 = time.perf_counter()
        board.memory()
        board.reg()
        t2 = time.perf_counter()
        return t1 - t0, t2 - t1

    board._vesk.setDynamicBias(1, values, lens)
    board._vesk.compile()
    packets = list(board._vesk.memroyContentIter()) + [bytes(17)]
    port = DatagramPort(sink.ip, local_endpoint(host_ip)[1], host_ip, logger=quiet)

    def plain():
        t0 = time.perf_counter()
        for p in packets:
            port.send(p)
        return (time.perf_counter() - t0,)

    print(f"{len(packets) - 1} memory packets + 1 registry packet per play")
    (loop,) = best(plain)
    print(f"plain DatagramPort.send loop: {loop * 1e3:8.2f} ms")
    ratio_warning = None
    for level in ("WARNING", "INFO"):
        c, s = best(lambda: board_run(level))
        ratio = s / loop
        if level == "WARNING":
            ratio_warning = ratio
        print(f"board at {level:<7}: compile {c * 1e3:8.2f} ms, send {s * 1e3:8.2f} ms ({ratio:.2f}x the loop)")
    print(f"send phase at WARNING: {ratio_warning:.2f}x the plain loop (goal <= 1.3) "
          f"{'OK' if ratio_warning <= 1.3 else 'MISSED'}")
    board.close()
    port.close()
    sink.close()
    config.use_file(None)


if __name__ == "__main__":
    main(int(sys.argv[1]) if len(sys.argv) > 1 else 85000)
