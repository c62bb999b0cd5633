"""libpcap capture handler on the raw-Ethernet bench: the path libpcap -> scheduler -> receive."""
import gc
import threading
import time

import pytest

from src.infrastructure import config, myri_pcap, pcap, task
from src.infrastructure.transparent import Transparent

pytestmark = pytest.mark.skipif(not pcap.HAVE_PCAP, reason="built without libpcap")


def request(bench, length, tag=b"REQ!"):
    return bench.board_mac + bench.host_mac + length.to_bytes(2, "big") + (tag + bytes(length))[:length]


def wait_for(cond, limit=3.0):
    deadline = time.monotonic() + limit
    while not cond():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.005)
    return True


class Capture:
    """A handler capturing into a scheduler on a thread of its own."""

    def __init__(self, bench, callback=None, Handler=pcap.PcapHandler, **sched):
        self.handler = Handler(bench.host_if, bench.board_mac_text)
        self.sched = task.TaskScheduler(**sched)
        self.handler.__enter__()
        cb = callback if callback is not None else self.sched.frame_callback()
        self.thread = threading.Thread(target=self.handler.run, args=(cb,), daemon=True)
        self.thread.start()

    def close(self):
        self.handler.__exit__(None, None, None)
        self.thread.join(5)
        assert not self.thread.is_alive()


@pytest.fixture
def capture(eth_bench):
    caps = []

    def make(**kw):
        caps.append(Capture(eth_bench, **kw))
        return caps[-1]

    yield make
    for c in caps:
        c.close()


@pytest.mark.parametrize("rule,length,want", [
    ({"length": 64}, 64, 64),
    ({"length": 10, "pad": True}, 10, 46),      # padded to 60 bytes: padding stays
    ({"length": 1024, "count": 5}, 1024, 1024),
    ({"length": 1500}, 1500, 1500),                # a full-MTU frame is not cut
])
def test_round_trip(eth_bench, capture, rule, length, want):
    eth_bench.rules({length: rule})
    c = capture()
    count = rule.get("count", 1)
    c.handler.send(request(eth_bench, length))
    payloads, n = c.sched.receive(eth_bench.board_mac, length, count, 2.0)
    assert n == count
    assert [len(p) for p in payloads] == [want] * count
    assert [p[:8] for p in payloads] == [b"REQ!" + i.to_bytes(4, "big") for i in range(count)]


def test_wrong_length_and_source_are_not_taken(eth_bench, capture):
    eth_bench.rules({32: {"length": 32, "len_field": 33}, 31: {"length": 31, "src": "02:aa:aa:aa:aa:aa"}})
    c = capture()
    c.handler.send(request(eth_bench, 32))
    c.handler.send(request(eth_bench, 31))
    # the replies are there, under the keys they carry ...
    assert c.sched.receive(bytes.fromhex("02aaaaaaaaaa"), 31, 1, 1.0)[1] == 1
    assert c.sched.receive(eth_bench.board_mac, 33, 1, 1.0)[1] == 1
    # ... and not under the key that was asked for
    c.handler.send(request(eth_bench, 32))
    c.handler.send(request(eth_bench, 31))
    assert c.sched.receive(eth_bench.board_mac, 32, 1, 0.2) == ([], 0)
    assert c.sched.receive(eth_bench.board_mac, 31, 1, 0.01) == ([], 0)


def test_relay_frames(eth_bench, capture, tmp_path):
    config.use_file(eth_bench.write_boards_file(tmp_path / "boards.toml", relay=True))
    try:
        eth_bench.rules({100: {"length": 100}})
        c = capture()
        c.handler.send(Transparent.pack(eth_bench.board_mac, eth_bench.host_mac, request(eth_bench, 100), 2))
        payloads, n = c.sched.receive(eth_bench.relay_mac, 100 + 34, 1, 2.0)
        assert n == 1
        assert Transparent.unpack(payloads)[0][:4] == b"REQ!" and len(payloads[0]) == 134
        sent = [f for f in eth_bench.frames() if f[:6] == eth_bench.relay_mac]
        assert sent and sent[0][12:14] == (114).to_bytes(2, "big") and sent[0][24:26] == b"\x00\x02"
    finally:
        config.use_file(None)


def test_concurrent_senders(eth_bench):
    h = pcap.PcapHandler(eth_bench.host_if, None)
    frames = {(t, i): request(eth_bench, 200, b"%02d%03d" % (t, i)) for t in range(4) for i in range(150)}
    with h:
        def sender(t):
            for i in range(150):
                h.send(frames[t, i])
        threads = [threading.Thread(target=sender, args=(t,)) for t in range(4)]
        for th in threads:
            th.start()
        for th in threads:
            th.join()
    deadline = time.monotonic() + 3
    got = []
    while len(got) < len(frames) and time.monotonic() < deadline:
        got += [f for f in eth_bench.frames() if f[12:14] == (200).to_bytes(2, "big")]
    assert sorted(got) == sorted(frames.values())        # every frame whole, none lost


def test_early_reply_window_on_the_wire(eth_bench, capture):
    eth_bench.rules({48: {"length": 48}})
    c = capture(backlog_window=0.3)
    c.handler.send(request(eth_bench, 48, b"EARL"))
    time.sleep(0.1)                                      # reply arrives before the receive
    assert c.sched.receive(eth_bench.board_mac, 48, 1, 1.0)[0][0][:4] == b"EARL"
    before = c.sched.stats()["backlogged"]
    c.handler.send(request(eth_bench, 48, b"LATE"))
    assert wait_for(lambda: c.sched.stats()["backlogged"] > before)   # the reply is in
    time.sleep(0.45)                                     # older than the window: discarded
    assert c.sched.receive(eth_bench.board_mac, 48, 1, 0.2) == ([], 0)


def test_python_callback_form_and_bad_frames(eth_bench, capture):
    seen = []

    def callback(win_pcap, param, header, pkt_data):
        seen.append((win_pcap, param, header, pkt_data))
        raise RuntimeError("a callback failure drops this frame only")

    eth_bench.rules({20: {"length": 20, "count": 3}})
    c = capture(callback=callback)
    c.handler.send(request(eth_bench, 20))
    deadline = time.monotonic() + 2
    while len(seen) < 3 and time.monotonic() < deadline:
        time.sleep(0.01)
    assert len(seen) == 3 and c.thread.is_alive()
    win_pcap, param, header, data = seen[0]
    assert win_pcap is c.handler and param is None
    assert header[1:] == (len(data), len(data)) and data[6:12] == eth_bench.board_mac


def test_full_task_does_not_stop_the_capture(eth_bench, capture):
    eth_bench.rules({24: {"length": 24, "count": 2}})
    c = capture()
    t = task.CaptureTask(eth_bench.board_mac, 24, 0, task.TokenQueue(1))   # live, no slot
    c.sched.registry(t)
    c.handler.send(request(eth_bench, 24))
    assert wait_for(lambda: c.sched.stats()["full"] == 2) and c.thread.is_alive()
    t.get_cache()
    c.handler.send(request(eth_bench, 24))
    assert c.sched.receive(eth_bench.board_mac, 24, 2, 1.0)[1] == 2


@pytest.mark.parametrize("python_callback", [False, True])
def test_close_while_capturing(eth_bench, python_callback):
    for _ in range(3):
        c = Capture(eth_bench, callback=(lambda *a: None) if python_callback else None)
        blaster = threading.Thread(target=eth_bench.blast, args=(3000, 512))
        blaster.start()
        time.sleep(0.02)
        c.close()                                        # stops, waits for the loop, closes
        del c
        gc.collect()
        blaster.join()


def test_handler_dropped_while_running(eth_bench):
    h = pcap.PcapHandler(eth_bench.host_if, None)
    h.__enter__()
    sched = task.TaskScheduler()
    th = threading.Thread(target=h.run, args=(sched.frame_callback(),), daemon=True)
    th.start()
    time.sleep(0.05)
    stop = h.stop
    del h, sched
    gc.collect()
    eth_bench.blast(200, 64)
    stop()                                               # the loop owns what it uses
    th.join(5)
    assert not th.is_alive()


def test_lifecycle_errors(eth_bench):
    h = myri_pcap.PcapHandlerMyri(eth_bench.host_if, eth_bench.board_mac_text)
    assert isinstance(h, pcap.PcapHandler) and h.host_mac == eth_bench.board_mac_text
    with pytest.raises(OSError):
        h.run(lambda *a: None)                           # never opened
    with pytest.raises(OSError):
        h.send(b"x" * 60)
    with pytest.raises(OSError):
        pcap.PcapHandler("tarn-no-such-if").__enter__()
    with pytest.raises(TypeError):
        pcap.PcapHandler(b"eth0")
    h.__enter__()
    h.__exit__(None, None, None)
    assert h.run(lambda *a: None) == 0                   # closed: returns at once
    h.__exit__(None, None, None)                         # twice is fine
