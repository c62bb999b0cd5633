"""DC bias boards (veskboard, veskboard_first) and drivers (VeskLink, LVeskLink) over the fake board."""
import logging
import threading
import time
import uuid

import pytest

from src.infrastructure import config
from src.slowvesklink import LVeskLink
from src.vesk import veskboard as veskboard_mod
from src.vesk import veskboard_first as first_mod
from src.vesk.veskboard import veskboard
from src.vesk.veskboard_first import veskboard_first
from src.vesk.veskscript import biasEncode
from src.vesklink import VeskLink
from tests.fakes import transports
from tests.fakes.boards_file import use_boards
from tests.fakes.vesk_board import FakeVeskBoard, decode_words

SKIP = "[{}]: 通道值参数值[{}]超出范围[1,{}]，跳过过本次设置"
REPLY = bytes.fromhex("0510000000") + bytes(range(1, 66))


@pytest.fixture
def host():
    return "vesk-" + uuid.uuid4().hex[:8]


@pytest.fixture
def fake(fake_vesk, host):
    """Start a FakeVeskBoard of a generation with knobs; the configuration names it `host`."""
    return lambda generation="current", **knobs: fake_vesk(generation, host=host, **knobs)


@pytest.fixture
def lg(host):
    logger = logging.getLogger("test." + host)
    logger.setLevel(logging.INFO)
    return logger


@pytest.fixture
def driver(fake, host, lg):
    """driver(generation="current", **knobs) -> (fake board, board object of its
    generation on it); the board objects are closed after the test."""
    made = []

    def start(generation="current", **knobs):
        board = fake(generation, **knobs)
        made.append((veskboard if generation == "current" else veskboard_first)(host, logger=lg))
        return board, made[-1]

    yield start
    for b in made:
        b.close()


def messages(caplog):
    return [r.getMessage() for r in caplog.records if "Receive buffer" not in r.getMessage()]


# ------------------------------------------------------------------ current board over UDP
def n_levels(n):
    return [round(0.01 * i, 2) for i in range(n)]


OPERATIONS = [
    (lambda b: b.resetVesk(), [("reset", {"bytes": bytes.fromhex("01000000000000")})], ["reset"]),
    (lambda b: b.reset(), [("reset", {})], ["reset"]),
    (lambda b: b.play(), [("registry", {"bytes": bytes(17)})], ["registry"]),
    (lambda b: b.setBias(3, 1.0), [("registry", {"channel": 3, "mode": 2, "bias": 104857})], ["registry"]),
    (lambda b: b.setBias(9, 1.0), [("registry", {"bytes": bytes(17)})], ["skip:setBias:9", "registry"]),
    (lambda b: b.setOutput(3, True), [("registry", {"bytes": bytes(17)})], ["registry"]),
    (lambda b: b.setOutput(3, False), [("registry", {"channel": 3, "mode": 0})], ["registry"]),
    (lambda b: b.setRunMode(2, 1), [("registry", {"channel": 2, "mode": 1})], ["registry"]),
    (lambda b: b.setDynamicBias(4, [1.0, 0.0], [400, 400], 5),
     [("memory", {"address": 4}), ("registry", {"channel": 4, "mode": 1, "trigger_times": 5})],
     ["memory", "registry"]),
    (lambda b: b.setDynamicBias(6, n_levels(90), [40] * 90),
     [("memory", {"address": 6}), ("memory", {"address": 6}), ("registry", {"channel": 6, "mode": 1})],
     ["memory", "memory", "registry"]),
]


@pytest.mark.parametrize("op,packets,lines", OPERATIONS)
def test_current_operations(driver, host, lg, caplog, op, packets, lines):
    board, b = driver("current")
    with caplog.at_level(logging.INFO, logger=lg.name):
        op(b)
    got = board.wait_packets(len(packets))
    assert [r["kind"] for r in got] == [k for k, _ in packets]
    for rec, (_, fields) in zip(got, packets):
        for key, value in fields.items():
            assert rec[key] == value
    want = [SKIP.format(*l.split(":")[1:], 8) if l.startswith("skip") else f"Send {l} option to {host}"
            for l in lines]
    assert messages(caplog) == want


def test_current_memory_before_registry_and_table(driver):
    board, b = driver("current")
    b.setDynamicBias(2, [1.0, -1.0], [400, 800])
    b.setDynamicBias(2, [0.5], [40])  # the second play uploads again (table replaced)
    recs = board.wait_packets(4)
    assert [r["kind"] for r in recs] == ["memory", "registry", "memory", "registry"]
    assert board.model.program(2) == [(0, 0), (2, biasEncode(0.5)), (12, 2), (13, 1), (15, 0)]
    assert board.model.modes[1] == 1


@pytest.mark.parametrize("count,version,want", [(16, 5, {"version": "5", "count": 16}),
                                                (0xFFFFFFFF, 255, {"version": "255", "count": 4294967295})])
def test_current_readback(driver, count, version, want):
    board, b = driver("current", version=version)
    board.model.count = count
    assert b.readback() == want
    assert board.model.of_kind("readback")[0]["bytes"] == bytes.fromhex("00000001000000")


def test_current_readback_counting_mode(driver):
    board, b = driver("current")
    t = threading.Timer(0.2, board.trigger, args=(300,))
    t.start()
    assert b.readback(readback_mode=2, readback_cycles=300, timeout=3) == {"version": "5", "count": 300}
    t.join()
    assert board.model.of_kind("readback")[0]["bytes"] == bytes.fromhex("002C0102000000")


@pytest.mark.parametrize("knobs", [{"silent": True}, {"truncate": 1}, {"truncate": -1}, {"wrong_sender": True}])
def test_current_readback_none(driver, knobs):
    _, b = driver("current", **knobs)
    assert b.readback(timeout=0.5) is None


def test_current_readback_duplicate(driver):
    board, b = driver("current", duplicate=True)
    assert b.readback() == {"version": "5", "count": 0}
    assert len(board.model.of_kind("readback")) == 1


def test_current_readback_mode_0_waits(driver):
    board, b = driver("current")
    assert b.readback(readback_mode=0, timeout=0.3) is None
    assert board.model.of_kind("readback")[0]["bytes"] == bytes(7)


@pytest.mark.parametrize("reply,want", [
    (REPLY, {"version": "5", "count": 16}),
    (b"\x03\xff\xff\xff\xff" + bytes(65), {"version": "3", "count": 4294967295}),
    (REPLY[:69], None), (REPLY + b"x", None), (None, None), (bytearray(REPLY), {"version": "5", "count": 16}),
])
def test_decode_readback(reply, want):
    assert veskboard_mod._decode_readback(reply) == want
    first = first_mod._decode_readback(reply)
    assert first == (None if want is None else {"version": int(want["version"]), "count": bytes(reply[1:5])})


def test_failing_transport(monkeypatch, tmp_path, host, lg, caplog):
    use_boards(tmp_path, {"version": "v7", "netif": "lo"}, {host: {"mac": "00:11:22:33:44:55"}})
    fakes = transports.install(monkeypatch, only="npcapport")
    try:
        b = veskboard(host, logger=lg)
        sock = fakes.created[-1]
        sock.fail_send = OSError("link down")
        with caplog.at_level(logging.INFO, logger=lg.name):
            b.setDynamicBias(1, [1.0], [40])
            b.resetVesk()
        err = f"Send packet to board-{host} failed, because of link down"
        assert messages(caplog) == [err, f"Send memory option to {host}", err, f"Send registry option to {host}",
                                    err, f"Send reset option to {host}"]
    finally:
        config.use_file(None)


def test_construction_closes_transport(monkeypatch, tmp_path, host, lg):
    use_boards(tmp_path, {"version": "v7", "netif": "lo"}, {host: {"mac": "00:11:22:33:44:55"}})
    fakes = transports.install(monkeypatch, only="npcapport")
    try:
        with pytest.raises(ValueError):
            veskboard(host, logger=lg, log_level="LOUD")
        assert fakes.created[-1].closed
        with pytest.raises(ValueError):
            veskboard_first(host, logger=lg, log_level="LOUD")
        assert fakes.created[-1].closed
    finally:
        config.use_file(None)


def test_managerport_on_v9_reads_back_over_udp(tmp_path, host, lg):
    with FakeVeskBoard("current", lifetime=30) as board:
        use_boards(tmp_path, {"version": "v9", "netif": "lo", "netif_ip": board.host_ip},
                   {host: {"mac": "00:11:22:33:44:55", "ip": board.ip, "port": board.host_port,
                           "socket_type": "managerport"}})
        try:
            b = veskboard(host, logger=lg)
            assert type(b.get_sock()).__name__ == "DatagramPort"
            assert b.readback() == {"version": "5", "count": 0}
            b.close()
        finally:
            config.use_file(None)


# ------------------------------------------------------------------ first generation over UDP
def test_first_generation(driver, lg, caplog):
    board, b = driver("first")
    with caplog.at_level(logging.DEBUG, logger=lg.name):
        b.setBias(2, 1.5)
        b.setDynamicBias(3, [1.0, 0.0], [400, 400])
        b.setOutput(4, False)
        b.setRunMode(5, 2)
        assert board.payloads() == []  # nothing before play
        b.play()
        b.play()
    recs = board.wait_packets(4)
    assert [r["kind"] for r in recs] == ["memory", "registry", "memory", "registry"]
    assert recs[0]["address"] == 0 and recs[0]["bytes"][0] == 0
    assert recs[1]["modes"] == [0, 2, 1, 0, 2, 0, 0, 0]
    assert recs[1]["levels"][1] == biasEncode(1.5)
    assert board.model.program(0)[:4] == [(0, 0), (3, biasEncode(1.0)), (12, 4), (13, 10)]
    assert messages(caplog) == []  # the first generation logs nothing


def test_first_reset_readback(driver):
    board, b = driver("first")
    b.reset()
    board.wait_packets(1)
    board.model.count = 16  # counted after the reset
    rec = b.readback()
    assert rec == {"version": 5, "count": b"\x10\x00\x00\x00"}
    assert type(rec["version"]) is int
    recs = board.wait_packets(2)
    assert recs[0]["bytes"] == bytes(37) + b"\x01" + bytes(48)
    assert recs[1]["bytes"] == bytes(8) + b"\x01" + bytes(77)
    b.resetVesk()
    b.play()
    assert board.wait_packets(3)[2]["bytes"] == bytes(86)
    with pytest.raises(TypeError):
        b.setDynamicBias(1, [1.0], [40], 3)


def test_first_silent_readback(driver):
    board, b = driver("first", silent=True)
    assert b.readback(readback_mode=2, readback_cycles=300) is None  # the fixed 3 s wait
    assert board.model.of_kind("readback")[0]["bytes"][8] == 2
    assert board.model.of_kind("readback")[0]["bytes"][35:37] == b"\x2c\x01"


# ------------------------------------------------------------------ local capture service
@pytest.mark.parametrize("cls,want", [(veskboard, {"version": "5", "count": 16}),
                                      (veskboard_first, {"version": 5, "count": b"\x10\x00\x00\x00"})])
def test_local_service_arms_before_send(tmp_path, host, lg, cls, want):
    from fakes import capture_service as cs
    from fakes import netns

    if not netns.available():
        pytest.skip("needs permission to make network namespaces")
    net = cs.shared_net()
    use_boards(tmp_path, {"version": "v7", "netif": "lo"}, {host: {"mac": "00:11:22:33:44:55",
                                                                    "socket_type": "managerport"}})
    try:
        with cs.CaptureService(net) as service:
            b = cs.InNet(net, net.call(lambda: cls(host, logger=lg)))
            try:
                service.script(cs.answer([REPLY], after_send=True))
                assert b.readback() == want
                events = [e[0] for e in service.events()]
                assert events.index("recv") < events.index("send")
                service.script(cs.answer([]))
                assert b.readback() is None
            finally:
                b.close()
    finally:
        config.use_file(None)


# ------------------------------------------------------------------ VeskLink
def test_vesklink_logger_roads(fake, host, caplog):
    fake("current")
    given = logging.getLogger("test.given." + host)
    link = VeskLink(host, logger=given)
    assert link.logger is logging.getLogger(host) and link.handle.logger is link.logger
    assert link.handle._vesk.logger is link.logger
    with caplog.at_level(logging.WARNING):
        again = VeskLink(host)
    assert f"Logger for {host} already exists" in [r.getMessage() for r in caplog.records]
    link.close()
    again.close()
    bare = "bare-" + host
    logging.getLogger(bare)
    with pytest.raises(ValueError) as e:
        VeskLink(bare)
    assert e.value.args == (f"Problem creating logger for {bare}",)


@pytest.mark.parametrize("answer_from,retry,ok,requests", [(1, 3, True, 1), (3, 3, True, 3), (4, 3, False, 3),
                                                           (1, 0, False, 0)])
def test_vesklink_open(fake, host, caplog, answer_from, retry, ok, requests):
    board = fake("current", answer_from=answer_from)
    link = VeskLink(host, timeout=0.3)
    with caplog.at_level(logging.INFO, logger=host):
        if ok:
            link.open(retry=retry)
        else:
            with pytest.raises(ConnectionError) as e:
                link.open(retry=retry)
            assert e.value.args == ("无法连接至设备, 驱动程序关闭",)
    board.wait_packets(requests, timeout=1)
    assert len(board.model.of_kind("readback")) == requests
    lines = messages(caplog)
    if ok:
        assert "设备初始化成功，可以连接至设备" in lines
        link.close()
    else:
        assert lines[-1] == f"设备[{host}]关闭"
    assert f"设备[{host}]关闭" in messages(caplog) or ok


def test_vesklink_open_without_readback(fake, host, caplog):
    board = fake("current")
    link = VeskLink(host)
    with caplog.at_level(logging.DEBUG, logger=host):
        link.open(try_readback=False)
    assert messages(caplog) == [] and board.payloads() == []
    link.close()
    assert board.payloads() == []


def test_vesklink_current_forwarding(fake, host):
    board = fake("current")
    link = VeskLink(host, log_level="WARNING")
    try:
        assert type(link.handle) is veskboard and link.handle._vesk.logger.level == logging.WARNING
        link.setBias(3, 1.5)
        link.setOutput(3, False)
        link.setRunMode(2, 2)
        link.setDynamicBias(4, [1.0], [40], trigger_times=2)
        link.play()
        link.reset()
        board.wait_packets(7)
        board.model.count = 7
        assert link.readback() == {"version": "5", "count": 7}
        kinds = [r["kind"] for r in board.wait_packets(8)]
        assert kinds == ["registry", "registry", "registry", "memory", "registry", "registry", "reset", "readback"]
    finally:
        link.close()


def test_vesklink_first_generation(fake, host):
    board = fake("first")
    link = VeskLink(host)
    try:
        assert type(link.handle) is veskboard_first
        link.setBias(3, 1.5)
        link.setDynamicBias(4, [1.0], [40])
        with pytest.raises(TypeError):
            link.setDynamicBias(4, [1.0], [40], trigger_times=2)
        assert board.payloads() == []
        link.play()
        link.reset()
        recs = board.wait_packets(3)
        assert [r["kind"] for r in recs] == ["memory", "registry", "reset"]
        assert recs[1]["modes"][2] == 2 and recs[1]["delay"] == 0 and recs[1]["readback"] == 0
    finally:
        link.close()


def test_vesklink_swap_on_v6(monkeypatch, tmp_path, host):
    use_boards(tmp_path, {"version": "v6", "netif": "lo"}, {host: {"mac": "00:11:22:33:44:55"}})
    fakes = transports.install(monkeypatch, only="npcapport")
    try:
        link = VeskLink(host, log_level="DEBUG")
        first, second = fakes.created
        assert first.closed and not second.closed  # closed before the second was built
        assert type(link.handle) is veskboard_first and link.handle.get_sock() is second
        assert first.kwargs["logger"] is link.logger and second.kwargs["log_level"] == "DEBUG"
        link.setBias(1, 1.0)
        assert second.sent == []
        link.play()
        assert [len(p) for p in second.sent] == [86]
    finally:
        config.use_file(None)


# ------------------------------------------------------------------ LVeskLink
def test_lvesklink_properties(fake, host):
    board = fake("current")
    link = LVeskLink(host)
    try:
        assert (LVeskLink.TOTAL_CHANNEL, LVeskLink.MAX_AMP, LVeskLink.SRATE) == (8, 690, 2e9)
        for ch in range(1, 9):
            assert [link.read(n, ch=ch) for n in ("Waveform", "Amplitude", "Offset", "Output")] == [None, 5, 0, True]
        link.write("Amplitude", 2.0, ch=3)
        link.write("Waveform", [0.1, 0.2], ch=3)
        link.write("Marker1", 1)
        assert board.payloads() == [] and link.read("Amplitude", ch=3) == 2.0 and link.read("Marker1") is None
        link.write("Offset", 7.2, ch=2)
        assert link.read("Offset", ch=2) == 5
        link.write("Offset", -5.01)  # channel 1
        assert link.read("Offset") == -5
        link.write("Output", False, ch=4)
        recs = board.wait_packets(6)
        assert [r["kind"] for r in recs] == ["registry"] * 6
        assert (recs[0]["channel"], recs[0]["mode"], recs[0]["bias"]) == (2, 2, biasEncode(5))
        assert recs[1]["bytes"] == bytes(17)  # the second play of each write
        assert recs[2]["bias"] == biasEncode(-5) and recs[4]["mode"] == 0
        for bad in (0, 9):
            with pytest.raises(IndexError):
                link.write("Offset", 1.0, ch=bad)
            with pytest.raises(IndexError):
                link.read("Output", ch=bad)
        with pytest.raises(ValueError):
            link.write("Offset", float("nan"), ch=1)
        assert link.read("Offset") == -5
        assert len(board.wait_packets(7, timeout=0.3)) == 6  # nothing more was sent
    finally:
        link.close()


def test_lvesklink_open_close(fake, host):
    board = fake("current")
    link = LVeskLink(host)
    link.open()
    recs = board.wait_packets(11)
    assert [r["kind"] for r in recs] == ["readback"] + ["registry"] * 9 + ["reset"]
    assert [(r["channel"], r["mode"]) for r in recs[1:9]] == [(ch, 0) for ch in range(1, 9)]
    assert all(link.read("Output", ch=ch) is True for ch in range(1, 9))
    link.close()
    assert [r["kind"] for r in board.wait_packets(13)][-2:] == ["reset", "reset"]


def test_lvesklink_open_silent(fake, host):
    board = fake("current", silent=True)
    link = LVeskLink(host, timeout=0.3)
    with pytest.raises(ConnectionError):
        link.open()
    assert [r["kind"] for r in board.wait_packets(3)] == ["readback", "reset", "reset"]
    link2 = LVeskLink(host)
    link2.open(try_readback=False)
    assert [r["kind"] for r in board.wait_packets(13)][3:] == ["registry"] * 9 + ["reset"]
    link2.close()


# ------------------------------------------------------------------ example
@pytest.mark.parametrize("args", [[], ["--first"]])
def test_example_runs(args):
    import os
    import subprocess
    import sys

    root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    out = subprocess.run([sys.executable, os.path.join(root, "examples", "vesk_demo.py"), *args],
                         capture_output=True, text=True, timeout=60, cwd=root)
    assert out.returncode == 0, out.stderr
    assert "readback: {'version'" in out.stdout and "FINAL" in out.stdout
    assert "packets received: readback" in out.stdout


# ------------------------------------------------------------------ raw Ethernet (root, veth bench)

@pytest.mark.parametrize("generation,version", [("current", "v7"), ("first", "v6")])
def test_over_raw_ethernet(eth_bench, tmp_path, generation, version):
    bench = eth_bench
    bench.vesk(generation)
    host = "vesk-eth-" + uuid.uuid4().hex[:6]
    config.use_file(bench.write_boards_file(tmp_path / "bench.toml", host=host, version=version))
    try:
        link = VeskLink(host)
        try:
            assert type(link.handle.get_sock()).__name__ == "npcapport"
            link.open()
            link.setBias(2, 1.0)
            if generation == "first":
                link.setDynamicBias(3, [1.0, 0.0], [400, 400])
                link.play()
            else:
                link.setDynamicBias(3, [1.0, 0.0], [400, 400], trigger_times=4)
            want = ["readback", "registry", "memory", "registry"] if generation == "current" else \
                ["readback", "memory", "registry"]
            deadline = time.monotonic() + 5
            while True:
                state = bench.vesk_state()
                if len(state["records"]) >= len(want) or time.monotonic() > deadline:
                    break
                time.sleep(0.02)
            assert [r["kind"] for r in state["records"]] == want
            assert state["modes"][1:3] == [2, 1] and state["levels"][1] == biasEncode(1.0)
            address = "3" if generation == "current" else "0"
            assert decode_words(bytes.fromhex(state["tables"][address]))[:3] == [(0, 0), (3, biasEncode(1.0)),
                                                                                 (12, 4)]
            if generation == "current":
                t = threading.Timer(0.3, bench.vesk_trigger, args=(5,))
                t.start()
                assert link.handle.readback(readback_mode=2, readback_cycles=5, timeout=3) == \
                    {"version": "5", "count": 5}
                t.join()
        finally:
            link.close()
    finally:
        config.use_file(None)
