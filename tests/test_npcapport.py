"""npcapport, the raw-Ethernet board link, against the fake board on the veth bench."""
import gc
import platform
import threading
import time

import pytest

from src.infrastructure import config, pcap, transcoding
from src.infrastructure.npcapport import npcapport
from tests.fakes.ethbench import windows_host
from tests.helpers.capture import SHORT, running
from tests.helpers.logs import captured_logger

pytestmark = pytest.mark.skipif(not pcap.HAVE_PCAP, reason="built without libpcap")

@pytest.fixture
def log(caplog):
    return captured_logger(caplog, "npcaptest-")


@pytest.fixture
def link(eth_bench, log):
    """A running npcapport to the bench board; closed at the end."""
    yield from running(npcapport, eth_bench, log)


def request(length, tag=b"REQ!"):
    return (tag + bytes(length))[:length]


# ------------------------------------------------------------ construction

def test_constructed_transport_holds_its_parts(eth_bench, log):
    port = npcapport(eth_bench.board_mac, eth_bench.host_if, host_mac=eth_bench.board_mac_text, logger=log)
    assert (port.dst, port.src, port.netif) == (eth_bench.board_mac, eth_bench.host_mac, eth_bench.host_if)
    assert port.transparency is False and port.run_flag is False and port.logger is log
    assert port.host_mac == eth_bench.board_mac_text
    handler = port._npcapport__capture
    assert isinstance(handler, pcap.PcapHandler) and not handler.is_open()
    assert handler.device == eth_bench.host_if and handler.host_mac == eth_bench.board_mac_text
    assert port.task_scheduler._task_dict == {}
    assert npcapport(eth_bench.board_mac, eth_bench.host_if).host_mac is None
    assert npcapport(eth_bench.board_mac, eth_bench.host_if).logger.name == "npcapport"


def test_interface_without_mac_is_refused():
    with pytest.raises(ValueError) as info:
        npcapport(b"\x02" * 6, "nosuch-if0")
    assert info.value.args == ("网络设备状态异常",)


# ------------------------------------------------------------ round trips

@pytest.mark.parametrize("rule,length,want", [
    ({"length": 64}, 64, 64),
    ({"length": 1024}, 1024, 1024),
    ({"length": 10, "pad": True}, 10, 46),  # padded to the Ethernet minimum: the padding stays
])
def test_round_trip(link, rule, length, want):
    bench, port, log = link
    bench.rules({40: rule})
    port.send(request(40))
    got = port.recv_by_type(length, timeout=2)
    assert len(got) == want and got[:4] == b"REQ!" and got[4:8] == bytes(4)
    sent = bench.frames()[-1]
    assert sent[:14] == bench.board_mac + bench.host_mac + (40).to_bytes(2, "big")
    assert sent[14:54] == request(40)
    assert log.lines() == []
    assert port.task_scheduler._task_dict == {bench.board_mac + length.to_bytes(2, "big"): None}


@pytest.mark.parametrize("delay,got", [(0.05, 1), (0.6, 0)])
def test_early_reply_kept_only_inside_the_backlog_window(link, delay, got):
    bench, port, log = link
    bench.rules({40: {"length": 64}})
    port.send(request(40))
    time.sleep(delay)
    payloads, count = port.recv_batch_by_type(64, 1, 0.3)
    assert count == got and len(payloads) == got
    assert (("WARNING", SHORT.format(1, 0)) in log.lines()) == (got == 0)


def test_batch_shortfall_returns_what_came_in_order(link):
    bench, port, log = link
    bench.rules({40: {"length": 100, "count": 2, "rate": 4}, 41: {"length": 100, "count": 3}})
    port.send(request(40))
    t0 = time.monotonic()
    payloads, count = port.recv_batch_by_type(100, 3, 0.6)
    took = time.monotonic() - t0
    assert count == 2 and [p[4:8] for p in payloads] == [(0).to_bytes(4, "big"), (1).to_bytes(4, "big")]
    assert 0.25 + 0.5 < took < 0.25 + 1.2  # second frame at ~0.25 s, then one limit
    assert log.lines() == [("WARNING", SHORT.format(3, 2))]


def test_full_batch_returns_at_once_and_leaves_no_task(link):
    bench, port, log = link
    bench.rules({41: {"length": 100, "count": 3}})
    port.send(request(41))
    t0 = time.monotonic()
    payloads, count = port.recv_batch_by_type(100, 3, 5)
    assert time.monotonic() - t0 < 1
    assert count == 3 and [p[7] for p in payloads] == [0, 1, 2]
    assert log.lines() == []
    assert set(port.task_scheduler._task_dict.values()) == {None}


def test_long_batch_arrives_whole_and_in_order(link):
    bench, port, log = link
    n, key = 3000, bench.board_mac + (1024).to_bytes(2, "big")
    got = {}
    t = threading.Thread(target=lambda: got.update(r=port.recv_batch_by_type(1024, n, 5)))
    t.start()
    end = time.monotonic() + 5
    while key not in port.task_scheduler._task_dict and time.monotonic() < end:
        time.sleep(0.002)  # registered: no frame depends on the early-reply backlog
    bench.blast(n, 1024)
    t.join()
    payloads, count = got["r"]
    assert count == n and len(payloads) == n
    assert [int.from_bytes(p[4:8], "big") for p in payloads] == list(range(n))
    assert all(p[:4] == b"BLST" and p[8:] == bytes([i & 0xFF]) * 1016 for i, p in enumerate(payloads))
    assert log.lines() == []


def test_batch_size_zero_returns_empty_at_once(link):
    bench, port, log = link
    t0 = time.monotonic()
    assert port.recv_batch_by_type(64, 0, 5) == ([], 0)
    assert time.monotonic() - t0 < 0.2 and log.lines() == []


@pytest.mark.parametrize("limit", [0, -1, -0.5])
def test_zero_or_negative_limit_returns_at_once(link, limit):
    bench, port, log = link
    t0 = time.monotonic()
    assert port.recv_batch_by_type(64, 2, limit) == ([], 0)
    assert time.monotonic() - t0 < 0.2
    assert log.lines() == [("WARNING", SHORT.format(2, 0))]


def test_limit_that_is_no_number_ends_the_wait_like_a_time_out(link):
    bench, port, log = link
    assert port.recv_batch_by_type(64, 1, "soon") == ([], 0)
    assert log.lines() == [("WARNING", SHORT.format(1, 0))]


def test_ctrl_c_stops_an_endless_receive_and_frees_its_key(link):
    from tests.fakes.interrupt import interrupt_after

    bench, port, log = link
    with interrupt_after(0.2), pytest.raises(KeyboardInterrupt):
        port.recv_batch_by_type(64, 1, None)
    bench.rules({40: {"length": 64, "delay": 0.1}})
    port.send(request(40))
    assert len(port.recv_by_type(64, timeout=2)) == 64  # the interrupted task was collected
    assert not [m for lvl, m in log.lines() if "already waiting" in m]


def test_recv_by_type_timeout_logs_two_warnings_in_order(link):
    bench, port, log = link
    assert port.recv_by_type(64, timeout=0.2) is None
    assert log.lines() == [("WARNING", SHORT.format(1, 0)), ("WARNING", "recvByType timeout: 0.2s")]


def test_recv_by_type_without_limit_waits_for_the_frame(link):
    bench, port, log = link
    bench.rules({40: {"length": 64, "delay": 0.4}})
    port.send(request(40))
    t0 = time.monotonic()
    assert len(port.recv_by_type(64)) == 64
    assert 0.3 < time.monotonic() - t0 < 3


@pytest.mark.parametrize("rule", [
    {"length": 64, "len_field": 65},          # another length field
    {"length": 64, "src": "02:11:22:33:44:55"},  # another source MAC
])
def test_other_frames_are_dropped(link, rule):
    bench, port, log = link
    bench.rules({40: rule})
    port.send(request(40))
    assert port.recv_batch_by_type(64, 1, 0.3) == ([], 0)


@pytest.mark.parametrize("args,text", [
    (("64", 1, 1), "length must be <class 'int'>, not <class 'str'>"),
    ((64, 1.0, 1), "cnt must be <class 'int'>, not <class 'float'>"),
    ((70000, 1, 1), "int too big to convert"),
])
def test_batch_failures_are_printed_and_logged(link, capsys, args, text):
    bench, port, log = link
    assert port.recv_batch_by_type(*args) is None
    assert capsys.readouterr().out == text + "\n"
    assert log.lines() == [("ERROR", text)]


def test_failed_batch_makes_recv_by_type_raise(link, capsys):
    bench, port, log = link
    with pytest.raises(TypeError):
        port.recv_by_type("64", timeout=0.1)


# ------------------------------------------------------------ concurrency

def test_two_receives_of_one_key(link):
    bench, port, log = link
    bench.rules({40: {"length": 64, "delay": 0.4}})
    first = {}
    t = threading.Thread(target=lambda: first.update(r=port.recv_batch_by_type(64, 1, 2)))
    t.start()
    time.sleep(0.1)
    port.send(request(40))
    t0 = time.monotonic()
    assert port.recv_batch_by_type(64, 1, 0.2) == ([], 0)
    assert 0.15 < time.monotonic() - t0 < 1
    # without a limit a refused receive returns at once instead of waiting forever
    t0 = time.monotonic()
    assert port.recv_batch_by_type(64, 1, None) == ([], 0)
    assert time.monotonic() - t0 < 0.2
    t.join(5)
    assert first["r"][1] == 1 and len(first["r"][0][0]) == 64
    refused = [m for lvl, m in log.lines() if lvl == "WARNING" and "already waiting" in m]
    assert len(refused) == 2
    assert log.lines().count(("WARNING", SHORT.format(1, 0))) == 2


def test_receives_of_different_keys_wait_together(link):
    bench, port, log = link
    bench.rules({40: {"length": 64, "delay": 0.2}, 41: {"length": 80, "delay": 0.1}})
    out = {}
    threads = [threading.Thread(target=lambda n=n: out.update({n: port.recv_by_type(n, timeout=2)}))
               for n in (64, 80)]
    for t in threads:
        t.start()
    time.sleep(0.1)
    port.send(request(40))
    port.send(request(41))
    for t in threads:
        t.join(5)
    assert len(out[64]) == 64 and len(out[80]) == 80


# ------------------------------------------------------------ a receive of one frame reads the capture

@pytest.mark.parametrize("receive,reads", [
    (lambda port: port.recv_by_type(64, timeout=2), True),
    (lambda port: port.recv_batch_by_type(64, 1, 2)[0][0], True),
    (lambda port: port.recv_any(64, 2), True),
    (lambda port: port.recv_batch_by_type(64, 2, 0.3)[0][0], False),  # a batch: the capture thread's
], ids=["recv_by_type", "batch_of_one", "recv_any", "batch_of_two"])
def test_waiting_receive_of_one_frame_reads_its_reply_itself(link, receive, reads):
    bench, port, log = link
    bench.rules({40: {"length": 64}})
    handler = port._npcapport__capture
    key = bench.board_mac + (64).to_bytes(2, "big")
    before = handler.stats()["led"]
    out = {}
    t = threading.Thread(target=lambda: out.update(got=receive(port)))
    t.start()
    while key not in port.task_scheduler._task_dict:  # registered
        time.sleep(0.001)
    if reads:                                          # and reading the capture
        deadline = time.monotonic() + 10
        while not handler.stats()["leading"] and time.monotonic() < deadline:
            time.sleep(0.001)
    else:
        time.sleep(0.05)                               # and waiting
    port.send(request(40))
    t.join(5)
    assert len(out["got"]) == 64 and out["got"][:4] == b"REQ!"
    led = handler.stats()["led"] - before
    assert led >= 1 if reads else led == 0
    # the capture thread takes over again: a batch receive gets its frames
    port.send(request(40))
    port.send(request(40))
    payloads, count = port.recv_batch_by_type(64, 2, 2)
    assert count == 2


def test_recv_by_type_takes_a_replaced_batch_receive(link):
    bench, port, log = link
    calls = []

    class Recording(npcapport):
        def recv_batch_by_type(self, pkt_type, batch_size=1, timeout=3):
            calls.append((pkt_type, batch_size, timeout))
            return [b"subclass"], 1

    sub = Recording(bench.board_mac, bench.host_if, logger=log)
    assert sub.recv_by_type(64, timeout=0.5) == b"subclass"
    assert sub.recv_by_type(type=80) == b"subclass"
    assert calls == [(64, 1, 0.5), (80, 1, None)]
    port.recv_batch_by_type = lambda *args, **kw: (calls.append((args, kw)) or ([b"instance"], 1))
    assert port.recv_by_type(64, 0.5) == b"instance"
    assert calls[-1] == ((64,), {"batch_size": 1, "timeout": 0.5})
    del port.recv_batch_by_type
    assert port.recv_by_type(64, timeout=0.1) is None   # the transport's own again


@pytest.mark.parametrize("args,kwargs", [
    ((), {}),
    ((64, 1, 2), {}),
    ((64,), {"type": 64}),
    ((64,), {"timeo": 1}),
])
def test_recv_by_type_arguments(link, args, kwargs):
    bench, port, log = link
    with pytest.raises(TypeError):
        port.recv_by_type(*args, **kwargs)


# ------------------------------------------------------------ recv_any

def test_recv_any_raises_empty_then_works(link):
    import queue
    bench, port, log = link
    with pytest.raises(queue.Empty):
        port.recv_any(64, timeout=0.2)
    bench.rules({40: {"length": 64, "delay": 0.2}})
    port.send(request(40))
    assert len(port.recv_any(64, timeout=2)) == 64
    with pytest.raises(TypeError):
        port.recv_any(64.0)
    with pytest.raises(TypeError):
        port.recv_any(64, "soon")
    with pytest.raises(ValueError):
        port.recv_any(64, -1)
    with pytest.raises(queue.Empty):
        port.recv_any(64, 0)


# ------------------------------------------------------------ relay mode

def test_relay_mode_round_trip(link, tmp_path):
    bench, port, log = link
    config.use_file(bench.write_boards_file(tmp_path / "boards.toml", relay=True))
    try:
        bench.rules({40: {"length": 1024}})
        port.transparency = True
        port.send(request(40))
        got = port.recv_by_type(1024, timeout=2)
        assert len(got) == 1024 and got[:4] == b"REQ!"
        sent = bench.frames()[-1]
        assert sent[:6] == bench.relay_mac and sent[14:18] == b"RLYF"
        assert sent[34:48] == bench.board_mac + bench.host_mac + (40).to_bytes(2, "big")
        assert sent[24:26] == b"\x00\x00"  # no time limit given: 0
        key = bench.relay_mac + (1024 + 34).to_bytes(2, "big")
        assert key in port.task_scheduler._task_dict
        port.send(request(41), 2.5)  # the time limit goes to the relay header, rounded up
        time.sleep(0.1)
        assert bench.frames()[-1][24:26] == b"\x00\x03"
        port.transparency = False
        port.send(request(41), 2.5)  # ignored outside relay mode
        time.sleep(0.1)
        assert bench.frames()[-1][:14] == bench.board_mac + bench.host_mac + (41).to_bytes(2, "big")
    finally:
        config.use_file(None)


@pytest.mark.parametrize("switch_off", [False, True])
def test_relay_flag_is_read_at_key_time_and_after_the_wait(link, tmp_path, switch_off):
    bench, port, log = link
    config.use_file(bench.write_boards_file(tmp_path / "boards.toml", relay=True))
    try:
        port.transparency = True

        def board_answers():
            if switch_off:
                port.transparency = False
            bench.blast(count=2, length=64, relay=True)

        t = threading.Timer(0.1, board_answers)
        t.start()
        payloads, count = port.recv_batch_by_type(64, 2, 2)
        t.join()
        assert count == 2
        assert [len(p) for p in payloads] == [64 + 34 if switch_off else 64] * 2
    finally:
        config.use_file(None)


def test_relay_mode_without_relay_node(link, tmp_path, capsys):
    bench, port, log = link
    config.use_file(bench.write_boards_file(tmp_path / "boards.toml", relay=False))
    try:
        port.transparency = True
        assert port.recv_batch_by_type(64, 1, 0.1) is None
        out = capsys.readouterr().out
        assert out.count("\n") == 1 and log.lines() == [("ERROR", out[:-1])]
    finally:
        config.use_file(None)


# ------------------------------------------------------------ send

def test_send_empty_and_oversized(link):
    bench, port, log = link
    port.send(b"")
    with pytest.raises(transcoding.PackingError):
        port.send(bytes(65536))
    time.sleep(0.1)
    assert bench.frames() == []


def test_send_arguments(link):
    bench, port, log = link
    port.send(payload=request(40))
    port.send(request(41), 2.5, timeout=1)  # ignored outside relay mode
    for bad in (lambda: port.send(), lambda: port.send(request(40), payload=request(40))):
        with pytest.raises(TypeError):
            bad()
    time.sleep(0.1)
    assert [f[:14] for f in bench.frames()] == [bench.board_mac + bench.host_mac + bytes([0, n]) for n in (40, 41)]


def test_send_set_on_the_handler_object_is_used(link):
    bench, port, log = link
    handler = port._npcapport__capture
    seen = []
    handler.send = seen.append
    port.send(request(40))
    del handler.send
    port.send(request(41))
    assert seen == [bench.board_mac + bench.host_mac + bytes([0, 40]) + request(40)]
    time.sleep(0.1)
    assert [f[12:14] for f in bench.frames()] == [bytes([0, 41])]


def test_send_failure_is_the_handlers_own(eth_bench, log):
    port = npcapport(eth_bench.board_mac, eth_bench.host_if, logger=log)  # not run: the capture is closed
    frame = eth_bench.board_mac + eth_bench.host_mac + bytes([0, 40]) + request(40)
    with pytest.raises(OSError) as own:
        port._npcapport__capture.send(frame)
    with pytest.raises(OSError) as info:
        port.send(request(40))
    assert type(info.value) is type(own.value) and info.value.args == own.value.args


# ------------------------------------------------------------ lifecycle

def test_close_while_capturing_then_collect(eth_bench, log):
    port = npcapport(eth_bench.board_mac, eth_bench.host_if, logger=log)
    port.run()
    handler = port._npcapport__capture
    eth_bench.blast(count=2000, length=64, rate=0)
    port.close()
    assert not handler.is_open() and not handler.is_running()
    del port, handler
    gc.collect()


def test_dropped_transport_stops_its_capture(eth_bench, log):
    port = npcapport(eth_bench.board_mac, eth_bench.host_if, logger=log)
    port.run()
    handler = port._npcapport__capture
    assert port.run_flag is True
    del port
    gc.collect()
    deadline = time.monotonic() + 3
    while handler.is_running() and time.monotonic() < deadline:
        time.sleep(0.01)
    assert not handler.is_running()
    handler.__exit__(None, None, None)


def test_scoped_use_closes_and_swallows(eth_bench, log):
    port = npcapport(eth_bench.board_mac, eth_bench.host_if, logger=log)
    port.run()
    with port as p:
        assert p is port
        raise RuntimeError("inside")
    assert not port._npcapport__capture.is_open()


def test_stop_ends_the_capture(link):
    bench, port, log = link
    port.stop()
    assert port.run_flag is False
    deadline = time.monotonic() + 3
    while port._npcapport__capture.is_running() and time.monotonic() < deadline:
        time.sleep(0.01)
    assert not port._npcapport__capture.is_running()


# ------------------------------------------------------------ other systems

def test_windows_road_captures_on_the_adapter_device(eth_bench, log, monkeypatch, tmp_path):
    windows_host(eth_bench, monkeypatch, tmp_path)
    port = npcapport(eth_bench.board_mac, eth_bench.host_if, host_mac=eth_bench.board_mac_text, logger=log)
    assert port._npcapport__capture.device == eth_bench.host_if  # the getmac device name
    port.run()
    try:
        eth_bench.rules({40: {"length": 64}})
        port.send(request(40))
        assert len(port.recv_by_type(64, timeout=2)) == 64
    finally:
        port.close()


def test_darwin_road_captures_on_the_interface(eth_bench, log, monkeypatch):
    monkeypatch.setattr(platform, "system", lambda: "Darwin")
    port = npcapport(eth_bench.board_mac, eth_bench.host_if, logger=log)
    assert port._npcapport__capture.device == eth_bench.host_if
