"""A request takes only replies to itself: a reply that comes after its receive
gave up, a repeated reply and result frames left from an earlier acquisition
are dropped before the next request leaves, on every road (loopback UDP, the
raw-Ethernet bench, the local capture service), and a receive that already
waits never loses its own replies to that drop."""
import logging
import threading
import time

import numpy as np
import pytest

from src.adc.acqboard import acqboard
from src.awg.awgboard import awgboard
from src.infrastructure.datagramport import DatagramPort
from src.vesk.veskboard import veskboard
from src.vesk.veskboard_first import veskboard_first
from src.vesklink import VeskLink
from tests.fakes.adc_board import FakeAdcBoard, readback_reply
from tests.fakes.udp_board import local_endpoint
from tests.helpers.local_service import answer as cs_answer, vesk_over_service
from tests.helpers.logs import fresh_logger

REPLY = bytes.fromhex("0510000000") + bytes(range(1, 66))


@pytest.fixture
def logger():
    return fresh_logger("stale-", logging.DEBUG)


def wait_backlog(transport, n=1, limit=2.0):
    """Until `n` frames wait in a capture transport's backlog (copies that no
    receive took; they stay there for its 250 ms window)."""
    end = time.monotonic() + limit
    while transport.task_scheduler.backlog_size() < n and time.monotonic() < end:
        time.sleep(0.002)
    assert transport.task_scheduler.backlog_size() >= n


def dropped_lines(caplog, logger):
    return [r.getMessage() for r in caplog.records
            if r.name == logger.name and r.getMessage().startswith("Dropped ")]


# ------------------------------------------------------------------ transport primitive

def test_datagram_drop_takes_what_is_queued(fake_board):
    host = local_endpoint()
    port = DatagramPort(fake_board.ip, host[1], host[0])
    try:
        for size in (72, 72, 8258):
            fake_board.push(host, b"s" * size)
        deadline = time.monotonic() + 2
        dropped = 0
        while dropped < 3 and time.monotonic() < deadline:
            dropped += port._drop_queued()
            time.sleep(0.01)
        assert dropped == 3
        assert port.recv_by_type(72, 0.1) is None
        port.close()
        assert port._drop_queued() == 0  # a closed socket has nothing queued
    finally:
        port.close()


def test_datagram_drop_never_takes_from_a_waiting_receive(fake_board):
    host = local_endpoint()
    port = DatagramPort(fake_board.ip, host[1], host[0])
    try:
        # a receive that passes one datagram over leaves a note, which the
        # next receive clears as it begins: the sign that it reads
        fake_board.push(host, b"x")
        assert port.recv_by_type(64, 0.3) is None and port._passed_over is not None
        got = {}
        t = threading.Thread(target=lambda: got.update(r=port.recv_batch_by_type(64, 40, 5)))
        t.start()
        end = time.monotonic() + 5
        while port._passed_over is not None and time.monotonic() < end:
            time.sleep(0.001)
        assert port._passed_over is None
        for i in range(40):
            fake_board.push(host, bytes([i]) * 64, delay=0.002 * i)
        drops = 0
        while t.is_alive():
            drops += port._drop_queued()
        t.join()
        assert drops == 0
        assert got["r"] == ([bytes([i]) * 64 for i in range(40)], 40)
    finally:
        port.close()


# ------------------------------------------------------------------ AWG board

def frame_count(reply):
    return int.from_bytes(reply[70:72], "little")


def test_awg_readbacks_after_one_late_reply(fake_awg, logger, caplog):
    b = awgboard(fake_awg.host, logger=logger)
    try:
        fake_awg.fault("readback", delay=1.0)
        assert b.readback(timeout=0.2) is None
        fake_awg.clear_faults()
        assert len(fake_awg.udp.wait_sent(1)) == 1  # the late reply is queued by now
        with caplog.at_level(logging.DEBUG, logger=logger.name):
            counts = [frame_count(b.readback(timeout=1)) for _ in range(3)]
        assert counts == [2, 3, 4]
        # one reply dropped; counted late too when a slow host ended that
        # receive so late that the reply came within its grace
        line = "Dropped 1 queued reply of board-%s before sending" % b.host
        assert dropped_lines(caplog, logger) in ([line], [line + " (1 late: owed to a receive that ended short)"])
    finally:
        b.close()


def test_awg_repeated_readback_reply_is_no_idelay_result(fake_awg, logger):
    b = awgboard(fake_awg.host, logger=logger)
    try:
        fake_awg.fault("readback", duplicate=1)
        assert frame_count(b.readback(timeout=1)) == 1
        fake_awg.clear_faults()
        assert len(fake_awg.udp.wait_sent(2)) == 2  # the copy is queued by now
        result = b.idelay(1, cnt=777, timeout=1)
        assert result["sync_count"] == 777 and result["frame_count"] == 2
    finally:
        b.close()


def test_awg_repeated_reply_over_raw_ethernet(fake_awg_eth, logger):
    # the copy waits in the capture backlog, which the next receive would take
    b = awgboard(fake_awg_eth.host, logger=logger)
    try:
        fake_awg_eth.fault("readback", duplicate=1)
        first = b.readback(timeout=1)
        fake_awg_eth.clear_faults()
        fake_awg_eth.readback_values = dict(fake_awg_eth.readback_values, status=9)
        wait_backlog(b.get_sock())
        second = b.readback(timeout=1)
        assert first[1] == 1 and second[1] == 9
    finally:
        b.close()


def test_awg_repeated_reply_not_yet_read_by_the_capture(fake_awg_eth, logger):
    # the copy has left the board but may still wait in the kernel's capture
    # buffer, unsorted, when the next request goes out: it is dropped too
    b = awgboard(fake_awg_eth.host, logger=logger)
    try:
        for status in range(2, 12):
            sent = fake_awg_eth.eth_sent
            fake_awg_eth.fault("readback", duplicate=1)
            first = b.readback(timeout=1)
            fake_awg_eth.clear_faults()
            fake_awg_eth.readback_values = dict(fake_awg_eth.readback_values, status=status)
            fake_awg_eth.wait_eth_sent(sent + 2)
            second = b.readback(timeout=1)
            assert second[1] == status, (first[1], second[1])
    finally:
        b.close()


# ------------------------------------------------------------------ DC bias boards

@pytest.mark.parametrize("generation,cls,count", [
    ("current", veskboard, lambda n: {"version": "5", "count": n}),
    ("first", veskboard_first, lambda n: {"version": 5, "count": n.to_bytes(4, "little")}),
])
def test_vesk_repeated_reply_is_not_the_next_readback(fake_vesk, logger, generation, cls, count):
    board = fake_vesk(generation, duplicate=True)
    host = board.host
    board.trigger(1)
    b = cls(host, logger=logger)
    try:
        assert b.readback() == count(1)
        board.trigger(1)  # the board holds 2 now
        assert len(board.udp.wait_sent(2)) == 2  # the copy is queued
        assert b.readback() == count(2)
    finally:
        b.close()


def test_vesklink_readback_right_after_open(fake_vesk):
    board = fake_vesk("current", duplicate=True)
    host = board.host
    link = VeskLink(host)
    try:
        link.open()
        board.trigger(2)
        assert len(board.udp.wait_sent(2)) == 2  # the copy is queued
        assert link.readback() == {"version": "5", "count": 2}
    finally:
        link.close()


def test_vesk_late_answer_of_the_local_service(tmp_path, logger):
    stale = REPLY
    fresh = REPLY[:1] + (2).to_bytes(4, "little") + REPLY[5:]
    with vesk_over_service(tmp_path, logger=logger) as (service, b):
        # the service answers the first request after the host gave up on it
        service.script(cs_answer([stale], delay=3.6), cs_answer([fresh], delay=1.0, after_send=True))
        assert b.readback() is None
        assert b.readback() == {"version": "5", "count": 2}


# ------------------------------------------------------------------ ADC board

@pytest.fixture
def adc(logger, tmp_path):
    with FakeAdcBoard(boards_file=tmp_path / "v7.toml", version="v7") as fake:
        b = acqboard(fake.host, logger=logger)
        yield fake, b
        b.close()


def test_adc_repeated_readback_reply(adc):
    fake, b = adc
    fake.fault("readback", duplicate=1)
    assert b.readback(timeout=1) == readback_reply(72, **fake.readback_values)
    fake.clear_faults()
    fake.readback_values = dict(fake.readback_values, TRIGGER_CNT=2)
    assert len(fake.udp.wait_sent(2)) == 2  # the copy is queued
    assert b.readback(timeout=1) == readback_reply(72, **fake.readback_values)


def test_adc_repeated_readback_reply_over_raw_ethernet(logger, tmp_path):
    from tests.fakes import ethbench

    ok, why = ethbench.available()
    if not ok:
        pytest.skip(why)
    with FakeAdcBoard(wire="eth", boards_file=tmp_path / "eth.toml") as fake:
        b = acqboard(fake.host, logger=logger)
        try:
            fake.fault("readback", duplicate=1)
            assert b.readback(timeout=1) == readback_reply(70, **fake.readback_values)
            fake.clear_faults()
            fake.readback_values = dict(fake.readback_values, TRIGGER_CNT=2)
            wait_backlog(b.get_sock())
            assert b.readback(timeout=1) == readback_reply(70, **fake.readback_values)
        finally:
            b.close()


# A width of 400 ns is 2 frames of 1024 bytes at 2.56 GS/s, 1000 ns 5 frames.
@pytest.mark.parametrize("fault,sent", [({"duplicate": 1}, 4), ({"delay": 1.0}, 2)], ids=["duplicate", "late"])
def test_adc_frames_of_an_earlier_acquisition(adc, fault, sent):
    fake, b = adc
    fake.fault("avg", **fault)
    try:
        b.avg_mode(0, 1, 400, 1, timeout=0.3)
    except ValueError:
        pass  # a late acquisition fails in its own call
    fake.clear_faults()
    assert len(fake.udp.wait_sent(sent)) == sent  # every frame of it is queued by now
    for _ in range(2):
        data = b.avg_mode(0, 1, 1000, 1, timeout=1)
        assert np.array_equal(data, fake.expected_avg(len(data)))


def test_adc_demodulation_after_repeated_frames(logger, tmp_path):
    with FakeAdcBoard(boards_file=tmp_path / "v7.toml", version="v7") as fake:
        b = acqboard(fake.host, logger=logger)
        try:
            fake.set_demod(channels=(0,), freq_cnt=20, channel_cnt=1, mode="two_state", seed=3)
            table = acqboard._generate_mixtable([b.mixer_table(0.01, 0, 100, 2.56)])
            windows = [(100 * k, 40) for k in range(3)]
            fake.fault("demod", duplicate=1)
            b.demodulation_mode_reg(0, 10, windows)
            b.demodulation_mode_receive(10, 3, freq_cnt=20, channel_cnt=1, timeout=1)
            fake.clear_faults()
            assert len(fake.udp.wait_sent(20)) == 20  # the copies are queued
            fake.set_demod(seed=4)
            b.write_mixtable(table, 0)
            b.demodulation_mode_reg(0, 10, windows)
            data = b.demodulation_mode_receive(10, 3, freq_cnt=20, channel_cnt=1, timeout=1)
            assert np.array_equal(data, fake.expected_demod(10, 3))
        finally:
            b.close()


def test_v9_result_frames_left_in_the_capture(fake_v9, logger):
    # "v9" average frames come through the second capture transport, whose
    # backlog keeps the copies the first acquisition did not take
    fake = fake_v9
    b = fake.bench.host_call(lambda: acqboard(fake.host, logger=logger))
    try:
        fake.fault("avg", duplicate=1)
        b.avg_mode(0, 1, 400, 1, timeout=1)
        fake.clear_faults()
        fake.wait_results_sent()
        wait_backlog(b.snifport, 2)
        data = b.avg_mode(0, 1, 1000, 1, timeout=1)
        assert np.array_equal(data, fake.expected_avg(len(data)))
    finally:
        b.close()


def test_iq_receive_handed_to_the_pool_keeps_its_frames(tmp_path):
    # the pool's receive has not begun to read when the calling thread sends
    # a request: the frames it is owed stay queued for it
    from src.acqlink import AcqLink

    with FakeAdcBoard(boards_file=tmp_path / "v5.toml", version="v5", samplerate=0, period=4.0) as fake:
        link = AcqLink(fake.host)
        go = threading.Event()
        try:
            busy = [link.executor.submit(go.wait, 10) for _ in range(4)]  # every worker
            window = {"Delta": 100e6, "phase": 0.0, "t0": 1e-6,
                      "weight": type("W", (), {"begin": 0.0, "end": 100e-9})()}
            link.IQ({0: {"wList": [window]}}, {0: 0.0}, 4, 1)
            assert len(fake.udp.wait_sent(4)) == 4  # the frames are queued; the receive waits for a worker
            link.handle.reset()
            go.set()
            assert all(f.result(5) for f in busy)
            assert link.startcapture(0).shape == (4, 1)
        finally:
            go.set()
            link.handle.close()
