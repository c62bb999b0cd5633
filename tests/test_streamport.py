import socket
import threading
import time

import pytest

from fakes import netns
from src.infrastructure.streamport import StreamPort

pytestmark = pytest.mark.skipif(not netns.available(),
                                reason="needs permission to make network namespaces")


@pytest.fixture
def net():
    """A private network namespace, so port 5080 is ours alone."""
    with netns.PrivateNet() as ns:
        yield ns


@pytest.fixture
def link(net):
    """(StreamPort, the server side of its connection)."""
    server = net.call(lambda: socket.create_server(("127.0.0.1", 5080)))
    port = net.call(lambda: StreamPort())
    conn, _ = server.accept()
    conn.settimeout(5)
    yield port, conn
    port.close()
    conn.close()
    server.close()


def read_exactly(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(min(1 << 20, n - len(data)))
        if not chunk:
            break
        data += chunk
    return data


def test_refused_without_a_server(net):
    with pytest.raises(ConnectionRefusedError):
        net.call(lambda: StreamPort())


def test_attributes_and_options(net):
    server = net.call(lambda: socket.create_server(("127.0.0.1", 5080)))
    try:
        port = net.call(lambda: StreamPort(timeout=9, port=1, anything="x"))
        assert (port.timeout, port.ip, port.port) == (3, "127.0.0.1", 5080)
        port.close()
        with pytest.raises(TypeError):
            net.call(lambda: StreamPort("127.0.0.1"))
    finally:
        server.close()


def test_send_utf8_and_empty(link):
    port, conn = link
    assert port.send("") is None
    assert port.send("é") is None
    assert port.send(payload="✓ ok") is None
    assert read_exactly(conn, 2 + 6) == b"\xc3\xa9" + "✓ ok".encode("utf-8")


@pytest.mark.parametrize("payload", [b"bytes", 5, None, bytearray(b"x")])
def test_send_refuses_non_text(link, payload):
    port, conn = link
    with pytest.raises(TypeError, match="payload"):
        port.send(payload)
    with pytest.raises(UnicodeEncodeError):
        port.send("\ud800")                       # no UTF-8 form
    port.send("after")
    assert read_exactly(conn, 5) == b"after"      # nothing else was sent


def test_long_text_arrives_whole(link):
    port, conn = link
    text = "数据" * (3 << 20)                     # 18 MiB of UTF-8, far over the socket buffers
    expected = text.encode("utf-8")
    got = {}
    reader = threading.Thread(target=lambda: got.setdefault("data", read_exactly(conn, len(expected))))
    reader.start()
    port.send(text)
    reader.join(30)
    assert got["data"] == expected


def test_recv_resp_sizes_and_order(link):
    port, conn = link
    conn.sendall(b"0123456789")
    time.sleep(0.05)
    assert port.recv_resp(4) == b"0123"
    rest = b""
    while len(rest) < 6:
        rest += port.recv_resp(100)
    assert rest == b"456789"
    assert port.recv_resp(0) == b""
    with pytest.raises(ValueError):
        port.recv_resp(-1)
    with pytest.raises(TypeError):
        port.recv_resp("4")


def test_recv_resp_waits_without_holding_others(link):
    port, conn = link
    timer = threading.Timer(0.2, lambda: conn.sendall(b"late"))
    timer.start()
    t0 = time.monotonic()
    assert port.recv_resp(16) == b"late"
    assert time.monotonic() - t0 >= 0.15
    timer.join()


def test_recv_after_peer_closed(link):
    port, conn = link
    conn.close()
    assert port.recv_resp(5) == b""


def test_scope_swallows_errors_and_keeps_the_connection(link):
    port, conn = link
    with port as p:
        assert p is port
        raise RuntimeError("dropped")
    port.send("still open")
    assert read_exactly(conn, 10) == b"still open"


def test_close_then_operations_fail(link):
    port, _ = link
    port.close()
    port.close()                                  # a second close is harmless
    with pytest.raises(OSError):
        port.send("x")
    with pytest.raises(OSError):
        port.recv_resp(1)


def test_ctrl_c_stops_a_waiting_receive(link):
    from tests.fakes.interrupt import interrupt_after

    port, conn = link
    with interrupt_after(0.2, signal=True), pytest.raises(KeyboardInterrupt):   # a real SIGINT
        port.recv_resp(10)
    conn.sendall(b"next")
    assert port.recv_resp(10) == b"next"
