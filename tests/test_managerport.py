"""ManagerPort against the capture-service stand-in, in a private network namespace."""
import logging
import multiprocessing
import threading
import time

import pytest

from fakes import capture_service as cs
from fakes import netns
from src.infrastructure.managerport import ManagerPort
from src.infrastructure.transcoding import PackingError

pytestmark = pytest.mark.skipif(not netns.available(),
                                reason="needs permission to make network namespaces")

BOARD = bytes.fromhex("001122334455")
HOST = bytes(6)  # the loopback interface's MAC
OTHER_KEY = "qwertyuiopa"


def header(n):
    return BOARD + HOST + n.to_bytes(2, "big")


def lines(caplog, level=None):
    return [r.getMessage() for r in caplog.records
            if r.name == "ManagerPort" and (level is None or r.levelname == level)]


@pytest.fixture(autouse=True)
def no_key_in_env(monkeypatch):
    monkeypatch.delenv(cs.KEY_ENV, raising=False)


@pytest.fixture
def net():
    return cs.shared_net()


@pytest.fixture
def service(net):
    with cs.CaptureService(net) as svc:
        yield svc


@pytest.fixture
def port(net, service, caplog):
    caplog.set_level(logging.DEBUG, logger="ManagerPort")
    p = cs.InNet(net, net.call(lambda: ManagerPort(BOARD, "lo")))
    yield p
    p.close()


def recv_requests(svc):
    return [e[1:] for e in svc.events() if e[0] == "recv"]


# ------------------------------------------------------------ construction


def test_construction_logs_in_and_holds_both_queues_and_a_client(net, port, service):
    assert (port.dst_b, port.src, port.timeout, port._send_cache) == (BOARD, HOST, 3, [])
    assert port.logger.name == "ManagerPort"
    assert type(port.obj.client).__name__ == "Client"
    service.put_answer(BOARD, [b"q"])          # login gave this board's own queue
    assert net.call(lambda: port.obj._msg_queue.get(timeout=2)) == [b"q"]


@pytest.mark.parametrize("how", ["option", "env", "wrong option", "wrong env", "default"])
def test_the_key_is_a_setting_and_a_wrong_key_is_refused(net, monkeypatch, caplog, how):
    caplog.set_level(logging.DEBUG)
    with cs.CaptureService(net, authkey=OTHER_KEY):
        options = {}
        if how == "option":
            options["authkey"] = OTHER_KEY.encode()
        elif how == "env":
            monkeypatch.setenv(cs.KEY_ENV, OTHER_KEY)
        elif how == "wrong option":
            monkeypatch.setenv(cs.KEY_ENV, OTHER_KEY)      # the option wins
            options["authkey"] = "wrongwrongw"
        elif how == "wrong env":
            monkeypatch.setenv(cs.KEY_ENV, "wrongwrongw")
        if how in ("option", "env"):
            net.call(lambda: ManagerPort(BOARD, "lo", **options)).close()
        else:
            with pytest.raises(multiprocessing.AuthenticationError) as e:
                net.call(lambda: ManagerPort(BOARD, "lo", **options))
            assert OTHER_KEY not in str(e.value) and "wrongwrongw" not in str(e.value)
    assert all(OTHER_KEY not in r.getMessage() and "wrongwrongw" not in r.getMessage()
               for r in caplog.records)


def test_default_key_and_bad_key_values(net, service):
    net.call(lambda: ManagerPort(BOARD, "lo", authkey=cs.DEFAULT_KEY.decode())).close()
    with pytest.raises(ValueError):
        net.call(lambda: ManagerPort(BOARD, "lo", authkey=b""))
    with pytest.raises(TypeError):
        net.call(lambda: ManagerPort(BOARD, "lo", authkey=123))


def test_no_service_and_no_interface(net):
    with pytest.raises(ConnectionRefusedError):
        net.call(lambda: ManagerPort(BOARD, "lo"))
    with pytest.raises(ValueError) as e:
        net.call(lambda: ManagerPort(BOARD, "no-such-if0"))
    assert e.value.args == ("网络设备状态异常",)


# ------------------------------------------------------------------- send


def test_send_puts_one_list_with_one_frame(port, service):
    payload = bytes(range(17))
    assert port.send(payload) is None
    assert port.send(b"") is None                        # nothing for an empty payload
    assert port.send(b"ab", 1, "ignored", timeout=2) is None
    assert service.wait_sent(2) == [[header(17) + payload], [header(2) + b"ab"]]
    assert len(service.sent()[0][0]) == 31
    assert port._send_cache == []


def test_too_long_payload_fails_and_leaves_the_cache(port, service):
    port.send_base(b"kept")
    with pytest.raises(PackingError):
        port.send(bytes(65536))
    with pytest.raises(TypeError):
        port.send_base(bytearray(b"x"))
    assert port._send_cache == [b"kept"]
    port.send(bytes(65535))
    assert service.wait_sent(1) == [[b"kept", header(65535) + bytes(65535)]]


def test_send_base_collects_until_a_flush(port, service):
    port.send_base(b"a")
    port.send_base(b"b", False)
    assert port._send_cache == [b"a", b"b"]
    port.send_base(b"c", flush_tag=True)
    assert port._send_cache == []
    assert service.wait_sent(1) == [[b"a", b"b", b"c"]]
    time.sleep(0.2)
    assert len(service.sent()) == 1


def test_a_failed_flush_keeps_the_frames(port, service):
    port.send_base(b"a")
    service.close()                                      # the service is gone
    with pytest.raises((OSError, EOFError)):
        port.send_base(b"b", True)
    assert port._send_cache == [b"a", b"b"]


@pytest.mark.parametrize("total", [2, 3])
def test_send_with_total_collects_total_frames_then_flushes(port, service, total):
    frames = [header(1) + bytes([i]) for i in range(total)]
    for i in range(total - 1):
        port.send(bytes([i]), total)
        assert port._send_cache == frames[: i + 1]
    time.sleep(0.2)
    assert service.sent() == []                          # nothing lost, nothing sent yet
    port.send(bytes([total - 1]), total)
    assert port._send_cache == []
    assert service.wait_sent(1) == [frames]
    with pytest.raises(TypeError):
        port.send(b"x", 1.0)


# ---------------------------------------------------------------- receive


@pytest.mark.parametrize("payloads,expected", [([], None), ([b"r" * 70], b"r" * 70),
                                               ([b"s" * 12, b"r" * 70], b"r" * 70)])
def test_recv_by_type(port, service, caplog, payloads, expected):
    service.script(cs.answer(payloads))
    assert port.recv_by_type(70, 2) == expected
    assert recv_requests(service) == [(BOARD, 70, 1, 2)]
    assert lines(caplog, "WARNING") == []
    assert ("drop a reply of 12 bytes, 70 wanted" in lines(caplog, "DEBUG")) == (len(payloads) == 2)


@pytest.mark.parametrize("payloads", [[], [b"a" * 70], [b"a" * 70, b"b" * 70]])
def test_recv_batch_by_type(port, service, payloads):
    service.script(cs.answer(payloads))
    assert port.recv_batch_by_type(70, 4, 3) == (payloads, len(payloads))
    assert recv_requests(service) == [(BOARD, 70, 4, 3)]


@pytest.mark.parametrize("op,timeout,waited", [("batch", 0.25, 1.25), ("one", None, 3.0)])
def test_no_answer_waits_limit_plus_margin_then_logs(port, service, caplog, op, timeout, waited):
    service.script(cs.NEVER)
    start = time.monotonic()
    if op == "batch":
        assert port.recv_batch_by_type(70, 2, timeout) == ([], 0)
    else:
        assert port.recv_by_type(70, timeout) is None
    took = time.monotonic() - start
    assert waited - 0.05 < took < waited + 1.5
    assert lines(caplog, "WARNING") == [
        f"recvByType timeout: {waited}s, no answer from the capture service"]


def test_late_list_is_not_returned_to_the_next_receive(port, service, caplog):
    service.script(cs.answer([b"o" * 70], delay=1.5))      # after the receive gave up
    assert port.recv_by_type(70, 0.1) is None
    end = time.monotonic() + 5
    while service.waiting(BOARD) == 0 and time.monotonic() < end:
        time.sleep(0.02)
    service.put_answer(BOARD, [b"p" * 70])                # another unasked list
    service.script(cs.answer([b"n" * 70]))
    assert port.recv_batch_by_type(70, 1, 1) == ([b"n" * 70], 1)
    assert lines(caplog, "DEBUG").count("drop a late answer list of 1 payload(s)") == 2


# -------------------------------------------------------------- recv_send


def test_recv_send_arms_before_sending(port, service):
    service.script(cs.answer([b"v" * 70], after_send=True))
    assert port.recv_send(payload=b"rq", type_len=70, batch_size=1, timeout=10, total=1) == ([b"v" * 70], 1)
    events = service.events()
    assert [e[0] for e in events] == ["recv", "send"]
    assert events[0][1:] == (BOARD, 70, 1, 10)
    assert events[1][1] == [header(2) + b"rq"]


def test_recv_send_times_out_in_3s_with_one_error_line(port, service, caplog):
    service.script(cs.NEVER)
    start = time.monotonic()
    assert port.recv_send(b"rq", 70, 1, 30) == ([], 0)
    assert 2.95 < time.monotonic() - start < 4.5
    assert lines(caplog, "ERROR") == ["Recv packet timeout in 3s, because of "]
    assert service.sent() == [[header(2) + b"rq"]]


def test_recv_send_drops_a_waiting_list_first(port, service, caplog):
    service.put_answer(BOARD, [b"o" * 70])
    service.script(cs.answer([b"w" * 5, b"n" * 70], after_send=True))
    assert port.recv_send(b"rq", 70, 2) == ([b"n" * 70], 1)
    assert "drop a late answer list of 1 payload(s)" in lines(caplog, "DEBUG")


# ---------------------------------------------------------------- threads


def test_receives_work_from_another_thread(net, port, service):
    service.script(cs.answer([b"t" * 70]), cs.answer([b"u" * 70]))
    result = []

    def other():
        result.append(port.obj.recv_by_type(70, 1))

    def run_thread():                                    # started in the namespace
        t = threading.Thread(target=other)
        t.start()
        t.join(10)

    net.call(run_thread)
    assert result == [b"t" * 70]
    assert port.recv_by_type(70, 1) == b"u" * 70


# ------------------------------------------------------------ close / exit


def test_close_releases_only_the_rpc_client(net, port, service):
    assert port.close() is None
    assert port.close() is None
    port.send(b"after")
    assert service.wait_sent(1) == [[header(5) + b"after"]]
    with pytest.raises(ConnectionError):
        port.recv_by_type(70, 0.1)
    service.put_answer(BOARD, [b"k"])
    assert net.call(lambda: port.obj._msg_queue.get(timeout=2)) == [b"k"]  # the queues stay usable


def test_scoped_block_swallows_the_error_and_closes_the_client(net, port, service):
    def scoped():
        with port.obj as p:
            assert p is port.obj
            raise RuntimeError("swallowed")
        return "after"

    assert net.call(scoped) == "after"
    with pytest.raises(ConnectionError):
        port.recv_batch_by_type(70, 1, 0.1)
    assert port.__exit__(None, None, None) is True
