"""The board link's send road over the package's own UDP transport (loopback
fakes): the transport's send is reached without argument tuples, and what the
road always did stays: the logged failure line of `send`, the transport's own
error out of `blindsend`, the drop of stale replies once per command, and
Python overrides (of the board's send/blindsend, of the transport's send, on a
class or on the object) taking the packets."""
import logging
import time

import pytest

from src.adc.acqboard import acqboard
from src.infrastructure.datagramport import DatagramPort
from src.vesk.veskboard import veskboard
from tests.helpers.logs import captured_logger

REPLY = bytes.fromhex("0510000000") + bytes(range(1, 66))


@pytest.fixture
def log(caplog):
    return captured_logger(caplog, "boardsend-")


@pytest.fixture
def vesk(fake_vesk, log):
    """(fake board, veskboard on its DatagramPort)."""
    fake = fake_vesk("current")
    board = veskboard(fake.host, logger=log)
    log.setLevel(logging.DEBUG)  # the editor set the board logger to INFO
    yield fake, board
    board.close()


def play_table(board, levels=2000):
    """A table of a few memory packets; how many."""
    board._vesk.setDynamicBias(1, [round(((i % 200) - 100) / 25.0, 3) for i in range(levels)], [40] * levels)
    assert board._vesk.compile()
    return len(list(board._vesk.memroyContentIter()))


def errors(log):
    return [text for level, text in log.lines() if level == "ERROR"]


def own_error(board):
    """What the board's transport raises itself for a send now."""
    with pytest.raises(Exception) as info:
        board._sock.send(b"x")
    return info.value


def same_error(got, want):
    return type(got) is type(want) and got.args == want.args


# ------------------------------------------------------------ failures

@pytest.mark.parametrize("call,packets", [
    (lambda b: b.send(b"abc"), lambda n: 1),
    (lambda b: b.send(b"abc", 2, timeout=1), lambda n: 1),
    (lambda b: b.reset(), lambda n: 1),      # sent by the board class in C++
    (lambda b: b.memory(), lambda n: n),     # one line per packet; the rest still go
], ids=["send", "send-extra-args", "reset", "memory"])
def test_failure_line_on_the_own_transport(vesk, log, call, packets):
    _, board = vesk
    n = play_table(board)
    board._sock.close()
    want = own_error(board)
    assert call(board) is None
    assert errors(log) == ["Send packet to board-%s failed, because of %s" % (board.host, want)] * packets(n)


def test_blindsend_raises_the_transports_own_error(vesk, log):
    _, board = vesk
    board._sock.close()
    want = own_error(board)
    with pytest.raises(OSError) as info:
        board.blindsend(b"abc")
    assert same_error(info.value, want) and errors(log) == []


def test_blindsend_of_a_board_class_raises_the_transports_own_error(fake_adc, log):
    board = acqboard(fake_adc.host, logger=log)
    board._sock.close()
    want = own_error(board)
    with pytest.raises(OSError) as info:
        board.reset()  # blindsend in C++
    assert same_error(info.value, want)


# ------------------------------------------------------------ stale replies

class CountingPort(DatagramPort):
    """The package's transport with its drops counted."""

    drops = 0

    def _drop_queued(self, *grace):
        self.drops += 1
        return super()._drop_queued(*grace)


def rebind(board, fake, cls):
    """The board's link replaced by a `cls` on the same local address."""
    board._sock.close()
    board._sock = cls(fake.ip, fake.host_port, fake.host_ip)
    return board._sock


def test_stale_replies_dropped_before_the_first_packet_only(vesk, log):
    fake, board = vesk
    port = rebind(board, fake, CountingPort)
    n = play_table(board)
    board.memory()
    assert port.drops == 1
    board.reg()
    board.send(b"x" * 17)
    assert port.drops == 3
    assert len(fake.wait_packets(n + 2)) == n + 2


def dropped(log):
    return [text for _, text in log.lines() if text.startswith("Dropped ")]


@pytest.mark.parametrize("call", [
    lambda b: b.send(b"x" * 7),
    lambda b: b.reset(),   # in C++
    lambda b: b.reg(),
], ids=["send", "reset", "reg"])
def test_stale_replies_dropped_and_logged_on_the_own_transport(vesk, log, call):
    fake, board = vesk
    for _ in range(2):
        fake.udp.push((fake.host_ip, fake.host_port), REPLY)
    fake.udp.wait_sent(2)
    time.sleep(0.05)  # on loopback they are queued at the board link once sent
    call(board)
    assert dropped(log) == ["Dropped 2 queued replies of board-%s before sending" % board.host]
    assert board._sock._drop_queued() == 0
    assert len(fake.wait_packets(1)) == 1


# ------------------------------------------------------------ overrides

def test_board_send_override_takes_every_packet_of_the_board_class(vesk):
    fake, _ = vesk
    seen = []

    class Watched(veskboard):
        def send(self, payload, *args, **kwargs):
            seen.append(payload)

    board = Watched(fake.host)
    try:
        n = play_table(board)
        board.memory()
        board.reg()
        board.reset()
        assert len(seen) == n + 2 and all(type(p) is bytes for p in seen)
        assert [len(p) for p in seen] == [769] * n + [17, 7]
        time.sleep(0.1)
        assert fake.requests() == []  # the override sent nothing
    finally:
        board.close()


def test_board_blindsend_override_takes_the_packets_of_the_board_class(fake_adc, log):
    seen = []

    class Watched(acqboard):
        def blindsend(self, payload):
            seen.append(payload)

    board = Watched(fake_adc.host, logger=log)
    try:
        board.reset()
        assert len(seen) == 1
        time.sleep(0.1)
        assert fake_adc.requests() == []
    finally:
        board.close()


def test_override_that_calls_super_reaches_the_transport_once(vesk):
    fake, _ = vesk
    seen = []

    class Passing(veskboard):
        def send(self, payload, *args, **kwargs):
            seen.append(payload)
            super().send(payload, *args, **kwargs)

    board = Passing(fake.host)
    try:
        n = play_table(board)
        board.memory()
        board.reg()
        assert len(seen) == n + 1
        assert [r["kind"] for r in fake.wait_packets(n + 1)].count("memory") == n
    finally:
        board.close()


def test_override_set_on_the_board_class_later_is_used(vesk, monkeypatch):
    fake, board = vesk
    seen = []
    monkeypatch.setattr(veskboard, "send", lambda self, payload, *a, **k: seen.append(payload))
    board.reset()
    assert len(seen) == 1


class RecordingPort(DatagramPort):
    """The package's transport with a send of its own."""

    def __init__(self, *args):
        super().__init__(*args)
        self.seen = []

    def send(self, payload, *args, **kwargs):
        self.seen.append((payload, args, kwargs))
        return super().send(payload)


def test_transport_subclass_send_is_used(vesk):
    fake, board = vesk
    port = rebind(board, fake, RecordingPort)
    n = play_table(board)
    board.memory()
    board.send(b"q" * 17, 5, timeout=2)
    board.blindsend(b"r" * 7)
    assert len(port.seen) == n + 2
    assert port.seen[-2] == (b"q" * 17, (5,), {"timeout": 2}) and port.seen[-1] == (b"r" * 7, (), {})
    assert len(fake.wait_packets(n + 2)) == n + 2


def test_send_set_on_the_transport_object_is_used(vesk):
    fake, board = vesk
    seen = []
    board._sock.send = lambda payload, *a, **k: seen.append((payload, a, k))
    board.send(b"a", timeout=1)
    board.blindsend(b"b")
    board.reset()
    assert [s[0] for s in seen] == [b"a", b"b", seen[2][0]] and seen[0][2] == {"timeout": 1}
    assert len(seen[2][0]) == 7
    time.sleep(0.1)
    assert fake.requests() == []
