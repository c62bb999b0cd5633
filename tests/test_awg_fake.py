"""The fake AWG board itself: fault knobs, decoding, use outside pytest."""
import time

import pytest

from src.awg.awgboard import awgboard
from tests.fakes.awg_board import AllBut, FakeAwgBoard


@pytest.mark.parametrize("knobs,got", [
    ({"silent": 1}, [None, 72]),
    ({"drop": 1}, [None, 72]),
    ({"silent": AllBut(2)}, [None, 72]),
    ({"silent": AllBut(1)}, [72, None]),
    ({"truncate": 1}, [None, None]),          # 71 bytes: not what the host waits for
    ({"truncate": True, "silent": True}, [None, None]),
    ({"wrong_sender": True}, [None, None]),   # the host takes replies from the board's address only
    ({"delay": 0.2}, [72, 72]),
])
def test_fault_knobs(fake_awg, knobs, got):
    fake_awg.fault("readback", **knobs)
    board = awgboard(fake_awg.host)
    try:
        replies = [board.readback(timeout=0.6) for _ in range(2)]
    finally:
        board.close()
    assert [None if r is None else len(r) for r in replies] == got
    recorded = len(fake_awg.requests("readback"))
    assert recorded == (1 if "drop" in knobs else 2)


def test_duplicate_and_delay(fake_awg):
    fake_awg.fault(None, duplicate=2)
    board = awgboard(fake_awg.host)
    try:
        assert board.adelay(timeout=1) == [4, 3, 2, 1]
        time.sleep(0.1)
        assert board.recv(70, 0.5) is not None and board.recv(70, 0.5) is not None  # the two copies
        assert board.recv(70, 0.2) is None
        fake_awg.clear_faults()
        fake_awg.fault("adelay", delay=0.3)
        t0 = time.monotonic()
        assert board.adelay(timeout=2) is not None and time.monotonic() - t0 >= 0.25
    finally:
        board.close()


def test_outside_pytest_and_decoding():
    with FakeAwgBoard(version="v5", channels=8) as fake:
        board = awgboard(fake.host)
        try:
            assert board.n_channels == 8 and board.baselength == 32
            board.set_udp_ip("10.1.2.3")
            board.idelay(4, idelay_download=300)
            board.flushSramContent(b"\x01\x02" * 700, channel=7, ping_pong=1)
            fake.wait("sram", 3)
        finally:
            board.close()
        kinds = [r.kind for r in fake.requests()]
        assert kinds[:2] == ["udp_ip", "idelay"] and kinds.count("sram") == 3
        assert fake.requests("udp_ip")[0].fields == {"ip": "10.1.2.3"}
        assert fake.requests("idelay")[0].fields["idelay_download"] == 300
        assert fake.image(7, 1)[1024:1024 + 1400] == b"\x01\x02" * 700
        with pytest.raises(ValueError):
            fake.fault("readback", slow=1)
