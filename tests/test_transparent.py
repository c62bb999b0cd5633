"""Relay frame codec: MAC text, Transparent.pack/unpack, Transit."""
import os
import subprocess
import sys
import threading
import time

import pytest

from src.infrastructure import config
from src.infrastructure.transparent import ETH_P_ALL, MacFromBytes, MacToBytes, Transit, Transparent

BOARD = bytes.fromhex("001aff3c4d5e")
HOST = bytes.fromhex("111111111111")
RELAY = "02:00:00:00:00:09"


@pytest.fixture
def relay_config(tmp_path):
    path = tmp_path / "boards.toml"
    path.write_text('[boards.b1]\nmac = "00-1A-FF-3C-4D-5E"\nrelay = "%s"\n'
                    '[boards.b2]\nmac = "02:00:00:00:00:77"\n' % RELAY)
    config.use_file(path)
    yield
    config.use_file(None)


def test_loads_without_board_modules():
    # in a fresh interpreter: other tests of this run load the board module
    code = ("import sys, src.infrastructure.transparent; "
            "print([m for m in sys.modules if m.endswith(('boardcore', 'wavelink'))])")
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    out = subprocess.run([sys.executable, "-c", code], cwd=root, capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "[]"
    assert ETH_P_ALL == 3
    assert Transparent.RLYF_FLAG == b"RLYF" + bytes(16)


@pytest.mark.parametrize("raw,text", [
    (BOARD, "00:1a:ff:3c:4d:5e"), (b"\x0a", "0a"), (b"", ""),
])
def test_mac_from_bytes(raw, text):
    assert MacFromBytes(raw) == text


@pytest.mark.parametrize("text,raw", [("00:1A:ff", b"\x00\x1a\xff"), ("1:2", b"\x01\x02")])
def test_mac_to_bytes(text, raw):
    assert MacToBytes(text) == raw


@pytest.mark.parametrize("fn,value,exc", [
    (MacToBytes, "00-1a-ff", ValueError),
    (MacToBytes, "", ValueError),
    (MacToBytes, "1::2", ValueError),
    (MacToBytes, "100", OverflowError),
    (MacToBytes, None, TypeError),
    (MacToBytes, b"00:1a", TypeError),
    (MacFromBytes, bytearray(b"\x01"), TypeError),
    (MacFromBytes, None, TypeError),
])
def test_mac_failures(fn, value, exc):
    with pytest.raises(exc):
        fn(value)


def test_mac_round_trip():
    for raw in (bytes(range(256)), os.urandom(6), b"\xff"):
        assert MacToBytes(MacFromBytes(raw)) == raw


def test_pack_layout(relay_config):
    inner = BOARD + HOST + (64).to_bytes(2, "big") + bytes(range(64))
    out = Transparent.pack(BOARD, HOST, inner)
    assert len(out) == 112
    assert out[0:6] == bytes.fromhex("020000000009") and out[6:12] == HOST
    assert out[12:14] == b"\x00\x4e"                 # the wrapped frame alone
    assert out[14:22] == b"RLYF\0\0\0\0" and out[22:34] == bytes(12)
    assert out[34:] == inner


@pytest.mark.parametrize("args,kwargs,limit", [
    ((), {}, b"\x00\x00"), ((0,), {}, b"\x00\x00"), ((2.1,), {}, b"\x00\x03"),
    ((2.0,), {}, b"\x00\x02"), ((-0.5,), {}, b"\x00\x00"), ((), {"timeout": 7}, b"\x00\x07"),
    ((1, "extra", 3), {"unused": True}, b"\x00\x01"),
])
def test_pack_time_limit(relay_config, args, kwargs, limit):
    assert Transparent.pack(BOARD, HOST, b"x" * 20, *args, **kwargs)[24:26] == limit


@pytest.mark.parametrize("dst,src,payload,kw,exc", [
    (BOARD, HOST, b"x", {"timeout": 65536}, OverflowError),
    (BOARD, HOST, b"x", {"timeout": -1}, OverflowError),
    (BOARD, HOST, b"x", {"timeout": "1"}, TypeError),
    (bytes.fromhex("020000000077"), HOST, b"x", {}, TypeError),   # no relay node
    (bytearray(BOARD), HOST, b"x", {}, TypeError),
    (BOARD, HOST, 5, {}, TypeError),
    (BOARD, HOST, bytes(65536), {}, OverflowError),
])
def test_pack_failures(relay_config, dst, src, payload, kw, exc):
    with pytest.raises(exc):
        Transparent.pack(dst, src, payload, **kw)


def test_pack_needs_three_arguments():
    with pytest.raises(TypeError, match="payload"):
        Transparent.pack(BOARD, HOST)


def test_pack_mac_fill_and_cut(relay_config):
    out = Transparent.pack(dst=BOARD, src=b"\x01\x02", payload=b"p")
    assert out[6:12] == b"\x01\x02" + bytes(4)
    assert Transparent.pack(BOARD, bytes(range(9)), b"p")[6:12] == bytes(range(6))


def test_unpack():
    items = [bytes(30), bytes(34), bytes(34) + b"payload"]
    assert Transparent.unpack(items) == [b"", b"", b"payload"]
    assert items[0] == bytes(30)
    assert Transparent.unpack([]) == []
    assert Transparent.unpack(iter([b"r" * 35])) == [b"r"]
    with pytest.raises(TypeError):
        Transparent.unpack(5)
    with pytest.raises(TypeError):
        Transparent.unpack([5])


def test_transit_on_the_bench(eth_bench):
    t = Transit(eth_bench.host_if)
    assert t.net_interface == eth_bench.host_if
    t.send(eth_bench.board_mac, eth_bench.host_mac, b"")          # nothing sent
    t.send(eth_bench.board_mac[:2], eth_bench.host_mac, b"hello")
    got, deadline = [], time.monotonic() + 3
    while not got and time.monotonic() < deadline:
        got = [f for f in eth_bench.frames() if f[12:14] == b"\x00\x05"]
    assert got == [
        eth_bench.board_mac[:2] + bytes(4) + eth_bench.host_mac + b"\x00\x05hello"]
    eth_bench.rules({4: {"length": 4}})
    got = []

    def read():  # receive() blocks without limit: read on a thread of its own
        while True:
            header, pkt_len, payload, address = t.receive()
            if address[0] == eth_bench.host_if and header[6:12] == eth_bench.board_mac:
                got.append((header, pkt_len, payload))
                return

    reader = threading.Thread(target=read, daemon=True)
    reader.start()
    deadline = time.monotonic() + 20
    while reader.is_alive() and time.monotonic() < deadline:
        # The reading socket sees every interface: other traffic on a busy
        # machine can overflow it, so the request is repeated until answered.
        t.send(eth_bench.board_mac, eth_bench.host_mac, b"ping")
        reader.join(1)
    header, pkt_len, payload = got[0]
    assert header[:6] == eth_bench.host_mac and pkt_len == b"\x00\x04"
    assert payload[:4] == b"ping"


