"""etherport: the board transport over Linux packet sockets, on the raw-Ethernet
bench (a fake board behind two veth links in a namespace of its own)."""
import logging
import os
import secrets
import shutil
import subprocess
import sys
import threading
import time

import pytest

from src.infrastructure import config
from src.infrastructure.etherport import etherport
from src.infrastructure.portbase import PortBase
from src.infrastructure.transcoding import PackingError
from tests.fakes.ethbench import EthBench, available

BOARD = bytes.fromhex("001122334455")
MAGIC = b"RLYF" + bytes(4)

BAD_RELAY = "Received a bad RLYF packet"
OTHER_IF = "Received a packet not for the specific interface"
NOT_OURS = "Received a packet not for this connection"
WRONG_TYPE = "The received packet has a wrong packet type, continue"
CAPTURED = "The given type packet is captured"


class Lines(logging.Handler):
    """A logger of its own (DEBUG) that keeps (level, text) of every line."""

    def __init__(self):
        super().__init__(logging.DEBUG)
        self.lines = []
        self.logger = logging.getLogger("etherport-test-" + secrets.token_hex(4))
        self.logger.setLevel(logging.DEBUG)
        self.logger.propagate = False
        self.logger.addHandler(self)

    def emit(self, record):
        self.lines.append((record.levelname, record.getMessage()))

    def texts(self, level=None):
        return [t for lv, t in self.lines if level in (None, lv)]

    def count(self, text):
        return sum(1 for _, t in self.lines if t == text)


@pytest.fixture
def lines():
    return Lines()


@pytest.fixture(scope="module")
def bench():
    ok, why = available()
    if not ok:
        pytest.skip(why)
    # the host ends in a namespace of their own: the unbound receive socket
    # there sees no traffic of other test runs on this machine
    with EthBench(second_link=True, host_ns=True) as b:
        yield b


@pytest.fixture
def board(bench):
    """The module's bench, with no rules and an empty record of received frames."""
    bench.rules({})
    bench.frames()
    yield bench
    bench.rules({})


@pytest.fixture
def port(board, lines):
    p = board.host_call(lambda: etherport(board.board_mac, board.host_if, logger=lines.logger))
    yield p
    p.close()


def frame(dst, src, length_field, payload):
    return dst + src + length_field.to_bytes(2, "big") + payload


def to_host(b, payload, **kw):
    """A board reply frame: board -> host, length field = len(payload)."""
    return frame(kw.get("dst", b.host_mac), kw.get("src", b.board_mac), kw.get("length", len(payload)), payload)


def relayed(b, inner, header=MAGIC + bytes(12), outer_dst=None, outer_src=None):
    return frame(outer_dst or b.host_mac, outer_src or b.relay_mac, len(inner) + 20, header + inner)


def open_fds():
    return len(os.listdir("/proc/self/fd"))


# ------------------------------------------------------------ without a bench

def test_defaults_on_loopback():
    p = etherport(BOARD, "lo")
    try:
        assert isinstance(p, PortBase)
        assert (p.dst, p.netif, p.src) == (BOARD, "lo", bytes(6))
        assert p.transparency is False and p.timeout == 3
        assert p.logger.name == "etherport" and p.logger.level == logging.INFO
        assert p.__enter__() is p and p.open() is None
    finally:
        p.close()


def test_other_systems_are_refused_before_any_socket(monkeypatch):
    import platform
    monkeypatch.setattr(platform, "system", lambda: "Darwin")
    before = open_fds()
    with pytest.raises(SystemError) as e:
        etherport(BOARD, "lo")
    assert e.value.args == ("未适配的操作系统:", "darwin")
    assert open_fds() == before
    # the base constructor runs first (on Windows "lo" has no MAC text of that system)
    for system in ("Darwin", "Windows"):
        monkeypatch.setattr(platform, "system", lambda: system)
        with pytest.raises(ValueError) as e:
            etherport(BOARD, "no-such-if0" if system == "Darwin" else "lo")
        assert e.value.args == ("网络设备状态异常",)
    assert open_fds() == before


def test_close_is_idempotent_and_later_operations_fail():
    p = etherport(BOARD, "lo", timeout=0.1)
    before = open_fds()
    p.close()
    p.close()
    assert open_fds() == before - 2
    for op in (lambda: p.send(b"x"), p.recv, lambda: p.recv_by_type(1),
               lambda: p.recv_batch_by_type(1, 2, 0.1), lambda: p.send(b"x", 1)):
        with pytest.raises(OSError) as e:
            op()
        assert e.value.errno == 9
    assert p.send(b"") is None  # an empty payload returns before any socket work


def test_scope_closes_and_swallows_the_error():
    with etherport(BOARD, "lo") as p:
        raise RuntimeError("inside the scope")
    with pytest.raises(OSError):
        p.send(b"x")
    assert p.__exit__(None, None, None) is True


@pytest.mark.skipif(os.geteuid() != 0 or not shutil.which("capsh"), reason="needs root and capsh")
def test_without_raw_network_privilege_the_system_error_comes_through():
    code = ("from src.infrastructure.etherport import etherport\n"
            "try:\n    etherport(b'\\0' * 6, 'lo')\nexcept PermissionError as e:\n    print('refused', e.errno)\n")
    out = subprocess.run(["capsh", "--drop=cap_net_raw", "--", "-c", '"$0" -c "$1"', sys.executable, code],
                         capture_output=True, text=True, timeout=60, cwd=os.path.dirname(os.path.dirname(__file__)))
    assert out.stdout.strip() == "refused 1", out.stderr


def test_receive_limits_and_bad_arguments(lines):
    p = etherport(BOARD, "lo", logger=lines.logger, timeout=0.2)
    try:
        t0 = time.monotonic()
        assert p.recv_by_type(60, -1) is None
        assert time.monotonic() - t0 < 0.1
        assert p.recv_by_type(60) is None  # the transport's limit, written as given
        assert p.recv_batch_by_type(60, 0) == ([], 0)
        assert lines.texts("WARNING") == ["recvByType timeout: -1s", "recvByType timeout: 0.2s"]
        for bad in (-1, 65536, "60", 1.5):
            with pytest.raises(PackingError):
                p.recv_by_type(bad, 0.1)
        with pytest.raises(ValueError):
            p.recv_by_type(60, float("nan"))
        with pytest.raises(TypeError):
            p.recv_batch_by_type(60, "3", 0.1)
    finally:
        p.close()


# ------------------------------------------------------------ on the bench

def test_frame_layout_and_empty_or_oversized_payloads(board, port):
    port.send(bytes(range(10)))
    port.send(b"")
    with pytest.raises(PackingError):
        port.send(bytes(65536))
    with pytest.raises(OSError):  # larger than the link carries
        port.send(bytes(3000))
    port.send(bytearray(b"abc"))
    time.sleep(0.2)
    got = board.frames()
    assert got == [board.board_mac + board.host_mac + b"\x00\x0a" + bytes(range(10)),
                   board.board_mac + board.host_mac + b"\x00\x03abc"]


@pytest.mark.parametrize("rule,want", [
    ({"length": 64}, 64),
    ({"length": 5, "pad": True}, 46),  # a short reply comes back with its padding
    ({"length": 1400}, 1400),
])
def test_reply_round_trip(board, port, lines, rule, want):
    board.rules({12: rule})
    port.send(b"REQ1" + bytes(8))
    payload = port.recv_by_type(rule["length"], 2)
    assert len(payload) == want and payload[:8] == b"REQ1" + bytes(4)
    # the host's own outgoing copy was seen and refused on the way
    assert lines.count(NOT_OURS) >= 1 and lines.texts()[-1] == CAPTURED
    assert not lines.texts("WARNING")


def test_recv_reads_one_frame(board, port):
    board.inject([to_host(board, b"hello" + bytes(50))])
    assert port.recv() == (b"hello" + bytes(50), b"\x00\x37")
    board.inject([to_host(board, b"x" * 50, length=7)])
    assert port.recv() == (b"x" * 50, b"\x00\x07")  # the field is returned, never used to cut


def test_own_outgoing_copies_are_refused_even_when_addressed_to_us(board, lines):
    # a transport whose board address is the host's own: every copy of what it
    # sends carries the wanted addresses, and none may come back as a reply
    with board.host_call(lambda: etherport(board.host_mac, board.host_if, logger=lines.logger)) as p:
        p.send(b"E" * 40)
        assert p.recv_by_type(40, 0.3) is None
        assert lines.count(NOT_OURS) == 1 and lines.count(CAPTURED) == 0


def test_frames_on_another_interface_are_refused(board, port, lines):
    reply = to_host(board, b"W" * 30)
    board.inject([reply], link=2)
    assert port.recv_by_type(30, 0.3) is None
    assert lines.count(OTHER_IF) == 1
    board.inject([reply], link=1)
    assert port.recv_by_type(30, 0.5) == b"W" * 30


def direct_cases(b):
    foreign = bytes.fromhex("02aaaaaaaaaa")
    return [
        ("accepted", to_host(b, b"D" * 46), 1, (b"D" * 46, b"\x00\x2e")),
        ("other link", to_host(b, b"D" * 46), 2, OTHER_IF),
        ("other link, foreign", to_host(b, b"D" * 46, dst=foreign), 2, OTHER_IF),
        ("to another host", to_host(b, b"D" * 46, dst=foreign), 1, NOT_OURS),
        ("from another source", to_host(b, b"D" * 46, src=foreign), 1, NOT_OURS),
        ("relay frame", relayed(b, to_host(b, b"D" * 30)), 1, NOT_OURS),
        ("header only", to_host(b, b"", length=9), 1, (b"", b"\x00\x09")),
    ]


def relay_cases(b):
    foreign = bytes.fromhex("02aaaaaaaaaa")
    inner = to_host(b, b"R" * 40)
    return [
        ("accepted", relayed(b, inner), 1, (b"R" * 40, b"\x00\x28")),
        ("any outer addresses", relayed(b, inner, outer_dst=foreign, outer_src=foreign), 1, (b"R" * 40, b"\x00\x28")),
        ("limit and reserved bytes", relayed(b, to_host(b, b"R" * 40, length=3), header=MAGIC + b"\x01\x02\x00\x07" + b"\xee" * 8),
         1, (b"R" * 40, b"\x00\x03")),
        ("bad magic first", to_host(b, b"R" * 60), 2, BAD_RELAY),
        ("magic cut short", frame(b.host_mac, b.relay_mac, 4, b"RLYF"), 1, BAD_RELAY),
        ("other link", relayed(b, inner), 2, OTHER_IF),
        ("inner to another host", relayed(b, to_host(b, b"R" * 40, dst=foreign)), 1, NOT_OURS),
        ("inner from another source", relayed(b, to_host(b, b"R" * 40, src=foreign)), 1, NOT_OURS),
        ("no inner frame", relayed(b, b""), 1, NOT_OURS),
    ]


@pytest.mark.parametrize("mode", ["direct", "relay"])
def test_checks_and_their_order(board, port, lines, mode):
    cases = direct_cases(board) if mode == "direct" else relay_cases(board)
    port.transparency = mode == "relay"
    for name, f, link, want in cases:
        lines.lines.clear()
        board.inject([f], link=link)
        got = port.recv()
        if isinstance(want, tuple):
            assert got == want, name
            assert lines.lines == [], name
        else:
            assert got == (None, None), name
            assert lines.lines == [("DEBUG", want)], name


def test_relay_mode_both_ways(board, port, lines, tmp_path):
    config.use_file(board.write_boards_file(tmp_path / "boards.toml", relay=True))
    try:
        board.rules({16: {"length": 100}})
        port.transparency = True
        port.send(b"RLY1" + bytes(12))
        assert port.recv_by_type(100, 2)[:4] == b"RLY1"
        port.send(b"RLY2" + bytes(12), 2.5)
        port.send(b"RLY3" + bytes(12), timeout=7, other="ignored")
        assert port.recv_batch_by_type(100, 2, 2) == ([p for p in port_payloads(b"RLY2", b"RLY3")], 2)
        sent = board.frames()
        assert [f[24:26] for f in sent] == [b"\x00\x00", b"\x00\x03", b"\x00\x07"]
        for f in sent:
            assert f[:6] == board.relay_mac and f[6:12] == board.host_mac and f[14:22] == MAGIC
            assert f[34:48] == board.board_mac + board.host_mac + b"\x00\x10"
        # back to direct mode, read anew at the next send and receive
        port.transparency = False
        port.send(b"RLY4" + bytes(12))
        assert port.recv_by_type(100, 2)[:4] == b"RLY4"
        assert board.frames()[0][:6] == board.board_mac
    finally:
        config.use_file(None)


def port_payloads(*tags):
    from tests.fakes.eth_board import payload_for
    return [payload_for(100, 0, t + bytes(12)) for t in tags]


def test_relay_mode_without_relay_node_fails_the_send(board, port, tmp_path):
    config.use_file(board.write_boards_file(tmp_path / "boards.toml", relay=False))
    try:
        port.transparency = True
        with pytest.raises(TypeError):
            port.send(b"x" * 16)
        assert board.frames() == []
    finally:
        config.use_file(None)


def test_only_other_lengths_until_the_limit(board, port, lines):
    board.blast(3, 31)
    t0 = time.monotonic()
    assert port.recv_by_type(30, 0.5) is None
    assert 0.45 <= time.monotonic() - t0 < 1.5
    assert lines.count(WRONG_TYPE) == 3
    assert lines.texts("WARNING") == ["recvByType timeout: 0.5s"]


def test_batch_limit_restarts_after_each_frame(board, port, lines):
    board.rules({20: {"length": 50, "count": 2, "rate": 1.25}})  # 0.8 s apart
    port.send(b"BAT1" + bytes(16))
    t0 = time.monotonic()
    payloads, n = port.recv_batch_by_type(50, 3, 1)
    took = time.monotonic() - t0
    assert n == 2 and [p[4:8] for p in payloads] == [b"\0\0\0\0", b"\0\0\0\1"]
    assert 1.7 <= took < 2.6
    assert lines.texts("WARNING") == ["recvByType timeout: 1s", "3 pkts should be captured, but only 2 captured"]


def test_full_batch_in_arrival_order_and_other_lengths_silent(board, port, lines):
    frames = []
    for i in range(5):
        frames.append(to_host(board, b"B" * 10 + bytes([i]) * 30))
        frames.append(to_host(board, b"O" * 41))
    board.inject(frames)
    payloads, n = port.recv_batch_by_type(40, 5, 1)
    assert n == 5 and [p[10] for p in payloads] == list(range(5))
    assert lines.count(WRONG_TYPE) == 0 and not lines.texts("WARNING")


def test_late_reply_waits_for_a_later_receive(board, port, lines):
    board.rules({24: {"length": 70, "delay": 0.4}, 25: {"length": 71, "delay": 0.4}})
    port.send(b"LATE" + bytes(20))
    assert port.recv_by_type(70, 0.1) is None
    time.sleep(0.5)
    assert port.recv_by_type(70, 0.5)[:4] == b"LATE"
    # one that another receive reads is passed over and gone
    port.send(b"GONE" + bytes(21))
    time.sleep(0.5)
    assert port.recv_by_type(70, 0.2) is None
    assert port.recv_by_type(71, 0.2) is None


def test_waits_leave_other_threads_running(board, port):
    ticks = []
    stop = threading.Event()

    def tick():
        while not stop.is_set():
            ticks.append(1)
            time.sleep(0.005)

    t = threading.Thread(target=tick)
    t.start()
    try:
        port.recv_by_type(33, 0.4)
    finally:
        stop.set()
        t.join()
    assert len(ticks) > 20
