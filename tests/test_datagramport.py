"""DatagramPort against the fake board on loopback UDP."""
import logging
import threading
import time

import pytest

from src.infrastructure.datagramport import DatagramPort
from tests.fakes.udp_board import Reply, local_endpoint

WRONG = "The received packet has a wrong packet type, continue"
CAPTURED = "The given type packet is captured"


@pytest.fixture
def link(fake_board):
    """(board, port, host address) with the port's logger capturing at DEBUG."""
    host = local_endpoint()
    port = DatagramPort(fake_board.ip, host[1], host[0])
    yield fake_board, port, host
    port.close()


def lines(caplog, name="DatagramPort"):
    return [(r.levelname, r.getMessage()) for r in caplog.records if r.name == name]


@pytest.fixture(autouse=True)
def debug_logs(caplog):
    caplog.set_level(logging.DEBUG, logger="DatagramPort")


@pytest.mark.parametrize("request_len,reply_len", [(16, 72), (0, 0), (4, 4096)])
def test_reply_by_length_returned_whole(link, caplog, request_len, reply_len):
    board, port, host = link
    reply = bytes(range(256)) * 16
    board.on(request_len, reply[:reply_len])
    port.send(b"q" * request_len, 5, timeout=1)  # further arguments are ignored
    assert port.recv_by_type(reply_len, 2) == reply[:reply_len]
    assert board.payloads() == [b"q" * request_len]
    assert board.requests()[0][1] == host
    assert lines(caplog)[-1] == ("DEBUG", CAPTURED)


def test_wrong_lengths_passed_over_with_one_debug_line(link, caplog):
    board, port, _ = link
    board.on(8, [b"a" * 70, b"b" * 72])
    port.send(b"q" * 8)
    assert port.recv_by_type(72, 2) == b"b" * 72
    assert lines(caplog).count(("DEBUG", WRONG)) == 1
    # the 70-byte datagram was consumed
    assert port.recv_by_type(70, 0.2) is None


@pytest.mark.parametrize("limit,text", [(0.3, "0.3"), (1 / 4, "0.25")])
def test_no_reply_gives_none_after_the_limit_with_one_warning(link, caplog, limit, text):
    _, port, _ = link
    t = time.monotonic()
    assert port.recv_by_type(72, limit) is None
    took = time.monotonic() - t
    assert limit * 0.9 <= took < limit + 0.5
    assert [l for l in lines(caplog) if l[0] == "WARNING"] == [("WARNING", f"recvByType timeout: {text}s")]


def test_default_limit_is_the_timeout_attribute_and_the_option_is_ignored(fake_board, caplog):
    host = local_endpoint()
    port = DatagramPort(fake_board.ip, str(host[1]), host[0], timeout=0.1)
    assert port.timeout == 3 and port.port == 10000 and port.ip == fake_board.ip
    port.timeout = 0.2
    t = time.monotonic()
    assert port.recv_by_type(5) is None
    assert time.monotonic() - t < 1.0
    assert ("WARNING", "recvByType timeout: 0.2s") in lines(caplog)


def test_other_lengths_do_not_extend_the_limit(link):
    board, port, _ = link
    board.on(1, Reply(b"x" * 10, interval=0.05, copies=40))
    port.send(b"q")
    t = time.monotonic()
    assert port.recv_by_type(72, 0.3) is None
    assert 0.3 <= time.monotonic() - t < 1.5


def test_reply_that_comes_before_the_call_is_kept(link):
    board, port, host = link
    board.push(host, b"r" * 72)
    board.on(2, b"s" * 72)
    port.send(b"qq")
    board.wait_requests(1)
    time.sleep(0.1)  # both replies are queued before any receive runs
    assert port.recv_by_type(72, 1) == b"r" * 72
    assert port.recv_by_type(72, 1) == b"s" * 72


def test_reply_after_a_receive_gave_up_goes_to_the_next_receive(link):
    board, port, _ = link
    board.on(3, Reply(b"late", delay=0.3))
    port.send(b"abc")
    assert port.recv_by_type(4, 0.1) is None
    assert port.recv_by_type(4, 1) == b"late"


def test_reply_from_another_address_is_refused(link, caplog):
    board, port, _ = link
    board.script(Reply([b"f" * 72], from_alt=True), Reply([b"g" * 72]))
    port.send(b"1")
    assert port.recv_by_type(72, 0.3) is None
    refused = [m for lvl, m in lines(caplog) if lvl == "DEBUG" and board.alt_ip in m]
    assert len(refused) == 1
    port.send(b"2")
    assert port.recv_by_type(72, 1) == b"g" * 72


def test_broadcast_board_address_accepts_any_sender(fake_board):
    host = local_endpoint()
    port = DatagramPort("255.255.255.255", host[1], host[0])
    try:
        fake_board.push(host, b"z" * 6, from_alt=True)
        assert port.recv_by_type(6, 1) == b"z" * 6
    finally:
        port.close()


def test_batch_limit_restarts_after_each_accepted_datagram(link, caplog):
    board, port, _ = link
    board.on(1, Reply([b"d" * 32, b"w" * 5] * 5, interval=0.1))
    port.send(b"q")
    t = time.monotonic()
    got, n = port.recv_batch_by_type(32, 5, 0.6)
    assert (got, n) == ([b"d" * 32] * 5, 5)
    assert time.monotonic() - t > 0.6  # the batch took longer than one limit
    assert [l for l in lines(caplog) if l[0] != "DEBUG"] == []  # no warning, no wrong-length line
    assert ("DEBUG", WRONG) not in lines(caplog)


def test_batch_shortfall_logs_timeout_then_shortfall(link, caplog):
    board, port, _ = link
    board.on(1, [b"d" * 32, b"d" * 32])
    port.send(b"q")
    got, n = port.recv_batch_by_type(32, 5, 0.3)
    assert (got, n) == ([b"d" * 32] * 2, 2)
    assert [l for l in lines(caplog) if l[0] == "WARNING"] == [
        ("WARNING", "recvByType timeout: 0.3s"),
        ("WARNING", "5 pkts should be captured, but only 2 captured"),
    ]


def test_batch_refuses_other_senders(link):
    board, port, _ = link
    board.on(1, [b"d" * 8, b"d" * 8])
    board.script(Reply([b"e" * 8] * 3, from_alt=True))
    port.send(b"q")
    port.send(b"q")
    got, n = port.recv_batch_by_type(8, 2, 0.5)
    assert (got, n) == ([b"d" * 8] * 2, 2)


@pytest.mark.parametrize("size", [4097, 8258, 65507])
def test_long_datagrams_are_received_whole(link, size):
    board, port, host = link
    body = bytes(range(256)) * (size // 256 + 1)
    board.on(1, [body[:size], body[:size - 1]])
    port.send(b"q")
    assert port.recv_by_type(size, 1) == body[:size]
    assert port.recv_by_type(size - 1, 1) == body[:size - 1]
    # selection by length holds for them: a longer one is no shorter one
    board.on(2, [body[:size], b"t" * 4096])
    port.send(b"qq")
    assert port.recv_by_type(4096, 1) == b"t" * 4096
    board.push(host, body[:size])
    assert port.recv() == (body[:size], size)
    board.push(host, body[:size])
    assert port.recv_batch_by_type(size, 1, 1) == ([body[:size]], 1)


@pytest.mark.parametrize("batch", [False, True])
def test_time_out_names_what_was_passed_over(link, caplog, batch):
    board, port, _ = link
    board.on(1, [b"a" * 4096, b"b" * 8258, b"c" * 4096])
    port.send(b"q")
    board.wait_requests(1)
    if batch:
        assert port.recv_batch_by_type(4162, 2, 0.3) == ([], 0)
    else:
        assert port.recv_by_type(4162, 0.3) is None
    note = "3 datagrams of another length than 4162 bytes passed over: 4096 bytes (2), 8258 bytes (1)"
    assert [l for l in lines(caplog) if l[0] == "WARNING"][-1] == ("WARNING", note)
    assert port._passed_over == note
    # a receive that meets nothing says nothing more than the time-out lines
    caplog.clear()
    assert port.recv_by_type(4162, 0.1) is None
    assert [l for l in lines(caplog) if l[0] == "WARNING"] == [("WARNING", "recvByType timeout: 0.1s")]
    assert port._passed_over is None


def test_exit_keeps_the_socket_and_close_ends_it(link):
    board, port, _ = link
    board.on(None, b"ok")
    with port as p:
        assert p is port
        raise RuntimeError("swallowed")
    assert port.__exit__(None, None, None) is True
    port.send(b"x")
    assert port.recv_by_type(2, 1) == b"ok"
    board.push(("127.0.0.1", 9), b"")  # keep the board busy; irrelevant to the port
    port.close()
    for op in (lambda: port.send(b"x"), lambda: port.recv_by_type(2, 0.1),
               lambda: port.recv_batch_by_type(2, 1, 0.1)):
        with pytest.raises(OSError) as e:
            op()
        assert e.value.errno == 9


def test_plain_recv_returns_datagram_and_length(link):
    board, port, host = link
    board.push(host, b"hello", from_alt=True)
    assert port.recv() == (b"hello", 5)


def test_logger_options_and_subclass_name(fake_board):
    class Sub(DatagramPort):
        pass

    given = logging.getLogger("given-for-udp-test")
    host = local_endpoint()
    ports = [
        DatagramPort(fake_board.ip, host[1], host[0]),
        Sub(fake_board.ip, host[1], host[0], log_level="DEBUG"),  # address reuse: same binding
        DatagramPort(fake_board.ip, host[1], host[0], logger=given, log_level="DEBUG"),
    ]
    try:
        assert ports[0].logger.name == "DatagramPort"
        assert ports[1].logger.name == "Sub"
        assert ports[2].logger is given
        ports[0].transparency = True  # the relay switch may set it
        assert ports[0].transparency is True
    finally:
        for p in ports:
            p.close()


@pytest.mark.parametrize("send_port,err", [("http", ValueError), (70000, OverflowError), (None, TypeError)])
def test_bad_local_port(fake_board, send_port, err):
    with pytest.raises(err):
        DatagramPort(fake_board.ip, send_port, "127.0.0.1")


def test_bind_to_an_address_the_host_lacks_fails():
    with pytest.raises(OSError):
        DatagramPort("127.0.0.1", 0, "192.0.2.1")


@pytest.mark.parametrize("call", [lambda p: p.recv(), lambda p: p.recv_by_type(72, 30),
                                  lambda p: p.recv_batch_by_type(72, 2, 30)])
def test_ctrl_c_ends_a_wait(link, call):
    from tests.fakes.interrupt import interrupt_after

    _, port, _ = link
    with interrupt_after(0.2) as ctrl_c, pytest.raises(KeyboardInterrupt):
        call(port)
    assert time.monotonic() - ctrl_c.fired_at < 2


# ------------------------------------------------------------ batches

def numbered(i, size=64):
    return i.to_bytes(4, "big") + bytes(size - 4)


def queued(board, port, answers):
    """The board sends `answers` (in order) to the port's address; returns once all are queued there."""
    board.on(3, answers)
    port.send(b"qqq")
    board.wait_sent(len(answers))


def test_batch_ends_in_the_middle_of_a_read_and_leaves_the_rest_queued(link, caplog):
    board, port, _ = link
    answers = []
    for i in range(300):
        answers.append(numbered(i))
        if i % 3 == 0:
            answers.append(b"w" * 70)  # another length between them
    queued(board, port, answers)
    # 199 datagrams end with numbered(198), which a 70-byte one follows
    got, n = port.recv_batch_by_type(64, 199, 1)
    assert n == 199 and got == [numbered(i) for i in range(199)]
    # what lies behind it is still queued, in order: the 70 bytes come first
    assert port.recv_by_type(70, 1) == b"w" * 70
    assert port._passed_over is None
    got, n = port.recv_batch_by_type(64, 101, 1)
    assert n == 101 and got == [numbered(i) for i in range(199, 300)]
    assert port._drop_queued() == 0
    assert [l for l in lines(caplog) if l[0] == "WARNING"] == []


def test_batch_of_mixed_lengths_longer_datagrams_passed_over(link):
    board, port, _ = link
    queued(board, port, [b"a" * 72, b"b" * 8258, b"c" * 72, b"d" * 65507, b"" , b"e" * 72, b"f" * 4096,
                         b"g" * 70])
    assert port.recv_batch_by_type(72, 3, 1) == ([b"a" * 72, b"c" * 72, b"e" * 72], 3)
    assert port._passed_over == ("3 datagrams of another length than 72 bytes passed over: "
                                 "0 bytes (1), 8258 bytes (1), 65507 bytes (1)")
    assert port.recv_batch_by_type(70, 1, 1) == ([b"g" * 70], 1)  # past the 4096-byte one


def test_batch_of_empty_datagrams(link):
    board, port, _ = link
    queued(board, port, [b"", b"x", b"", b"", b"y" * 3])
    assert port.recv_batch_by_type(0, 3, 1) == ([b"", b"", b""], 3)
    assert port.recv_by_type(3, 1) == b"yyy"


def test_two_batches_at_once_share_the_datagrams(link):
    board, port, _ = link
    out = [None, None]

    def take(k):
        out[k] = port.recv_batch_by_type(64, 150, 2)

    threads = [threading.Thread(target=take, args=(k,)) for k in range(2)]
    for t in threads:
        t.start()
    queued(board, port, [numbered(i) for i in range(300)])
    for t in threads:
        t.join()
    assert [n for _, n in out] == [150, 150]
    for got, _ in out:  # each in arrival order, each datagram to one of them
        idx = [int.from_bytes(p[:4], "big") for p in got]
        assert idx == sorted(idx)
    assert sorted(out[0][0] + out[1][0]) == sorted(numbered(i) for i in range(300))
