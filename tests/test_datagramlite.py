"""DatagramLite against a fake peer on loopback UDP port 5081."""
import pytest

from src.infrastructure.datagramlite import DatagramLite
from tests.fakes.udp_board import FakeUdpBoard, local_endpoint


@pytest.fixture
def lite():
    with FakeUdpBoard(port=5081) as peer:
        host = local_endpoint()
        yield peer, DatagramLite(peer.ip, host[1], host[0], logger=None, timeout=9), host


def test_attributes(lite):
    peer, d, _ = lite
    assert (d.ip, d.port, d.timeout) == (peer.ip, 5081, 3)


@pytest.mark.parametrize("payload", [b"abc", b"", bytes(range(256)) * 4])
def test_send_one_bare_datagram(lite, payload):
    peer, d, host = lite
    d.send(payload, 1, timeout=2)
    assert peer.wait_requests(1) == [(payload, host)]


def test_recv_hands_back_datagrams_in_order_from_anyone(lite):
    peer, d, host = lite
    peer.push(host, b"x" * 72)
    peer.push(host, b"y", delay=0.05, from_alt=True)
    assert d.recv(4096) == (b"x" * 72, 72)
    assert d.recv(size=4096) == (b"y", 1)


def test_recv_cuts_a_longer_datagram(lite):
    peer, d, host = lite
    peer.push(host, b"z" * 100)
    assert d.recv(10) == (b"z" * 10, 10)


@pytest.mark.parametrize("call,err", [(lambda d: d.recv(), TypeError), (lambda d: d.recv(n=3), TypeError),
                                      (lambda d: d.recv(1.5), TypeError), (lambda d: d.recv(-1), ValueError)])
def test_recv_argument_errors(lite, call, err):
    with pytest.raises(err):
        call(lite[1])


def test_scope_keeps_the_socket(lite):
    peer, d, host = lite
    with d as same:
        assert same is d
        raise KeyError("swallowed")
    d.send(b"after")
    peer.wait_requests(1)
    peer.push(host, b"back")
    assert d.recv(16) == (b"back", 4)
    assert peer.payloads() == [b"after"]


def test_bad_local_port():
    with pytest.raises(ValueError):
        DatagramLite("127.0.0.1", "x", "127.0.0.1")


def test_ctrl_c_ends_recv(lite):
    import time

    from tests.fakes.interrupt import interrupt_after

    with interrupt_after(0.2) as ctrl_c, pytest.raises(KeyboardInterrupt):
        lite[1].recv(16)
    assert time.monotonic() - ctrl_c.fired_at < 2


def test_address_without_utf8_form_is_unicode_error():
    with pytest.raises(UnicodeEncodeError):
        DatagramLite("127.0.0.\udc80", 0, "127.0.0.1")
    with pytest.raises(UnicodeEncodeError):
        DatagramLite("127.0.0.1", 0, "\udc80")
