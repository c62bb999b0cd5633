"""Snifport, the UDP result-frame capture transport, against UDP frames sent from the veth bench.

It runs on Windows only; here the system name, the interface list and `getmac`
are substituted, so the Windows road captures on the bench's host interface.
"""
import platform
import threading
import time

import pytest

from src.infrastructure import myri_pcap, snifjobs, transcoding
from src.infrastructure.snifport import Snifport
from tests.fakes.ethbench import udp_frame, windows_host
from tests.helpers.capture import SHORT, running
from tests.helpers.logs import captured_logger

pytestmark = pytest.mark.skipif(not myri_pcap.HAVE_PCAP, reason="built without libpcap")

@pytest.fixture
def log(caplog):
    return captured_logger(caplog, "sniftest-")


@pytest.fixture
def windows(eth_bench, monkeypatch, tmp_path):
    """A Windows host whose adapter (getmac device name) is the bench's host interface."""
    return windows_host(eth_bench, monkeypatch, tmp_path)


@pytest.fixture
def link(windows, log):
    """A running Snifport on the bench's host interface; closed at the end."""
    yield from running(Snifport, windows, log)


def result(bench, data, **kw):
    return udp_frame(bench.host_mac, kw.pop("src", bench.board_mac), data, **kw)


def data(i, n=1024):
    return i.to_bytes(4, "big") + bytes([i]) * (n - 4)


def test_refused_on_this_system(eth_bench):
    with pytest.raises(SystemError) as info:
        Snifport(eth_bench.board_mac, eth_bench.host_if)
    assert info.value.args == ("未适配的操作系统:", platform.system().lower())


def test_built_on_windows_without_opening(windows, log):
    port = Snifport(windows.board_mac, windows.host_if, host_mac=windows.board_mac_text, logger=log)
    handler = port._Snifport__capture
    assert isinstance(handler, myri_pcap.PcapHandlerMyri) and not handler.is_open()
    assert handler.device == windows.host_if and handler.host_mac == windows.board_mac_text
    assert port.run_flag is False and isinstance(port.task_scheduler, snifjobs.TaskSchedulerMyri)
    assert Snifport(windows.board_mac, windows.host_if).host_mac is None


def start_later(fn, delay):
    t = threading.Timer(delay, fn)
    t.start()
    return t


@pytest.mark.parametrize("sent,got", [(4, 4), (2, 2), (0, 0)])
def test_batch_of_result_frames(link, sent, got):
    bench, port, log = link
    frames = [result(bench, data(i)) for i in range(sent)]
    t = start_later(lambda: bench.inject(frames), 0.1)
    # the limit leaves the injecting thread room on a busy machine: it bounds
    # the receive, not how soon the helper gets to send
    limit = 1.0
    t0 = time.monotonic()
    payloads, count = port.recv_batch_by_type(1024, 4, timeout=limit)
    took = time.monotonic() - t0
    t.join()
    assert count == got and payloads == [data(i) for i in range(got)]
    if got == 4:
        assert took < limit and log.lines() == []     # the full batch ends the wait
    else:
        assert limit - 0.05 < took < limit + 1.0 and log.lines() == [("WARNING", SHORT.format(4, got))]


def test_other_frames_are_not_collected(link):
    bench, port, log = link
    bench.inject([result(bench, data(0), src=b"\x02\x11\x22\x33\x44\x55"),   # another board
                  result(bench, data(1, 88))])                              # another length
    time.sleep(0.4)  # beyond the backlog window: an early frame is not collected either
    bench.inject([result(bench, data(2))])
    time.sleep(0.4)
    assert port.recv_batch_by_type(1024, 1, timeout=0.2) == ([], 0)


def test_recv_by_type_timeout_logs_two_warnings(link):
    bench, port, log = link
    assert port.recv_by_type(88, timeout=0.2) is None
    assert log.lines() == [("WARNING", SHORT.format(1, 0)), ("WARNING", "recvByType timeout: 0.2s")]


def test_recv_by_type_returns_the_udp_data(link):
    bench, port, log = link
    t = start_later(lambda: bench.inject([result(bench, data(7, 88))]), 0.1)
    assert port.recv_by_type(88, timeout=2) == data(7, 88)
    t.join()


def test_second_receive_of_one_key_gets_nothing(link):
    bench, port, log = link
    first = {}
    th = threading.Thread(target=lambda: first.update(r=port.recv_batch_by_type(1024, 1, 2)))
    th.start()
    time.sleep(0.1)
    assert port.recv_batch_by_type(1024, 1, 0.2) == ([], 0)
    bench.inject([result(bench, data(3))])
    th.join(5)
    assert first["r"] == ([data(3)], 1)


@pytest.mark.parametrize("args,exc", [
    (("88", 1), TypeError), ((88, 1.0), TypeError), ((65535, 1), OverflowError), ((-9, 1), OverflowError),
])
def test_bad_arguments_are_raised(link, args, exc):
    bench, port, log = link
    with pytest.raises(exc):
        port.recv_batch_by_type(*args, timeout=0.1)
    assert port.task_scheduler._task_dict == {}


def test_send_builds_one_frame(link):
    bench, port, log = link
    port.send(b"")
    port.send(bytes(range(256)) * 4, 1.5, extra=True)
    time.sleep(0.1)
    frames = bench.frames()
    assert len(frames) == 1
    assert frames[0] == bench.board_mac + bench.host_mac + b"\x04\x00" + bytes(range(256)) * 4
    with pytest.raises(transcoding.PackingError):
        port.send(bytes(65536))


def test_scoped_use_closes_and_swallows(windows, log):
    port = Snifport(windows.board_mac, windows.host_if, logger=log)
    port.run()
    with port:
        raise KeyError("inside")
    assert not port._Snifport__capture.is_open()
