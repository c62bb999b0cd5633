"""DC bias play speed over UDP: about 1000 memory packets to a loopback receiver.

One setDynamicBias whose table fills about 1000 memory packets is compiled and
sent by veskboard (memory packets, then the registry packet), with the board
logger at "WARNING" and at "INFO" (lines to a handler that drops them). Beside
it, in the same run, a plain loop of DatagramPort.send over the same packets
(built beforehand; the board builds each memory packet as it sends it).

The receiver is a child process (it takes no GIL from the sender) that counts
every datagram; each timed play must reach it whole, or the figure is refused.
Rounds are interleaved (loop, board at WARNING, board at INFO) and the best of
each is kept, so a busy spell hits all of them alike; the sending thread's CPU
time is printed beside the wall time (it leaves out time the thread waited
for its core). The load average is printed beside the figures.

Goal: the board's send phase within 1.3x of the plain loop at "WARNING".

    python3 bench/vesk_play_bench.py [levels] [rounds]
"""
import logging
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

from bench_tools import goal_text, large_receive_buffer, meets, ratio_text  # noqa: E402

GOAL = 1.3


def sink_main(ip):
    """Child process: count the datagrams reaching (ip, 10000). It takes them
    from the socket every half millisecond rather than waiting on it, so a
    send never has to wake the receiver (a waiting receiver on another core
    makes every datagram's cost swing with the scheduler, on both senders
    alike). A line "count" on stdin: every datagram queued is counted, then
    the count is written to stdout (loopback queues a datagram before its
    sendto returns, so this is all that was sent). "quit" or the end of stdin
    ends the process."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    large_receive_buffer(sock)
    sock.bind((ip, 10000))
    sock.setblocking(False)
    requests = []
    done = threading.Event()

    def commands():
        for line in sys.stdin:
            if line.strip() != "count":
                break
            requests.append(1)
        done.set()

    threading.Thread(target=commands, daemon=True).start()
    print("ready", flush=True)
    buf = bytearray(65536)
    recv_into = sock.recv_into
    count = 0
    while not done.is_set():
        try:
            while True:
                recv_into(buf)
                count += 1
        except BlockingIOError:
            pass
        if requests:
            requests.pop()
            sys.stdout.write("%d\n" % count)
            sys.stdout.flush()
        else:
            time.sleep(0.0005)


def pin():
    """Sender and receiver on two cores of their own (of those this process
    may use, e.g. under taskset), so neither moves between cores mid-run: the
    sender's core, and the receiver's (None when only one core is allowed)."""
    cpus = sorted(os.sched_getaffinity(0))
    if len(cpus) < 2:
        return cpus[0], None
    os.sched_setaffinity(0, {cpus[0]})
    return cpus[0], cpus[1]


class Sink:
    """The receiving process."""

    def __init__(self, ip, cpu=None):
        self.ip = ip
        self.proc = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--sink", ip],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                     preexec_fn=None if cpu is None else lambda: os.sched_setaffinity(0, {cpu}))
        if self.proc.stdout.readline().strip() != "ready":
            raise RuntimeError("the sink process did not start")

    def count(self):
        self.proc.stdin.write("count\n")
        self.proc.stdin.flush()
        return int(self.proc.stdout.readline())

    def close(self):
        try:
            self.proc.stdin.write("quit\n")
            self.proc.stdin.flush()
        except OSError:
            pass
        self.proc.wait(10)


def load():
    return "load %.2f %.2f %.2f" % os.getloadavg()


def main(levels, rounds):
    from src.infrastructure import config
    from src.infrastructure.datagramport import DatagramPort
    from src.vesk.veskboard import veskboard
    from tests.fakes.udp_board import local_endpoint, random_loopback_ip

    cpu, sink_cpu = pin()
    sink = Sink(random_loopback_ip(), sink_cpu)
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
    logging.getLogger("DatagramPort").setLevel(logging.ERROR)  # the receive buffer note
    board = veskboard("bench-vesk", logger=quiet)
    values = [round(((i % 200) - 100) / 25.0, 3) for i in range(levels)]
    lens = [40] * levels

    board._vesk.setDynamicBias(1, values, lens)
    board._vesk.compile()
    packets = list(board._vesk.memroyContentIter()) + [bytes(17)]
    port = DatagramPort(sink.ip, local_endpoint(host_ip)[1], host_ip, logger=quiet)
    missing = []

    def counted(label, fn):
        before = sink.count()
        took = fn()
        got = sink.count() - before
        if got != len(packets):
            missing.append("%s: %d of %d datagrams reached the sink" % (label, got, len(packets)))
        return took

    # (wall time, CPU time of the sending thread): the CPU time leaves out the
    # time the thread was not running (another process on its core)
    def plain():
        send = port.send
        c0, t0 = time.thread_time(), time.perf_counter()
        for p in packets:
            send(p)
        return time.perf_counter() - t0, time.thread_time() - c0

    def board_run(level):
        quiet.setLevel(level)
        board._vesk.setDynamicBias(1, values, lens)
        assert board._vesk.compile()
        c0, t0 = time.thread_time(), time.perf_counter()
        board.memory()
        board.reg()
        return time.perf_counter() - t0, time.thread_time() - c0

    print(f"{len(packets) - 1} memory packets + 1 registry packet per play; sender on cpu {cpu}, receiver in "
          f"a child process on cpu {sink_cpu}; {load()}")
    best = {"loop": [], "WARNING": [], "INFO": []}
    for _ in range(rounds):
        best["loop"].append(counted("plain loop", plain))
        for level in ("WARNING", "INFO"):
            best[level].append(counted("board at " + level, lambda: board_run(level)))
    loop = min(w for w, _ in best["loop"])
    loop_cpu = min(c for _, c in best["loop"])
    print(f"plain DatagramPort.send loop: {loop * 1e3:8.2f} ms ({loop / len(packets) * 1e6:.2f} us/packet; "
          f"CPU {loop_cpu * 1e3:.2f} ms)")
    ratio = {}
    for level in ("WARNING", "INFO"):
        s = min(w for w, _ in best[level])
        cpu = min(c for _, c in best[level])
        ratio[level] = s / loop
        print(f"board at {level:<7}: send {s * 1e3:8.2f} ms ({s / len(packets) * 1e6:.2f} us/packet, "
              f"{ratio_text(ratio[level], GOAL, at_least=False)}x the loop; CPU {cpu * 1e3:.2f} ms, "
              f"{cpu / loop_cpu:.2f}x the loop's)")
    for line in missing:
        print("LOST: " + line)
    ok = meets(ratio["WARNING"], GOAL, at_least=False) and not missing
    if missing:  # a send that lost datagrams meets no speed goal
        verdict_line = (f"{ratio_text(ratio['WARNING'], GOAL, at_least=False)}x (goal <= {GOAL:g}x, nothing lost): "
                        "datagrams LOST: NOT met")
    else:
        verdict_line = goal_text(ratio["WARNING"], GOAL, at_least=False)
    print(f"send phase at WARNING against the plain loop: {verdict_line}; {load()}")
    board.close()
    port.close()
    sink.close()
    config.use_file(None)
    return 0 if ok else 1


if __name__ == "__main__":
    if len(sys.argv) > 2 and sys.argv[1] == "--sink":
        sink_main(sys.argv[2])
        sys.exit(0)
    sys.exit(main(int(sys.argv[1]) if len(sys.argv) > 1 else 85000,
                  int(sys.argv[2]) if len(sys.argv) > 2 else 25))
