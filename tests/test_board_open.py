"""Opening a board link with readback and retry, one contract for every driver
(AcqLink.open, WaveLink.open, VeskLink.open, BurstLink.connect): `retry` is an
integer in the operator.index sense (int, NumPy integers; not bool, not 1.0),
counting attempts; anything else is refused with one TypeError before any
readback request. A board whose open found no answer stays closed: every call
that needs its link raises OSError naming the board, closing again does
nothing, and the board's send logs the failure as it logs every other. Each
driver runs against its fake board on loopback UDP."""
import contextlib
import errno
import logging
import time
import uuid

import numpy as np
import pytest

from src.acqlink import AcqLink
from src.awg.awgboard import awgboard
from src.burstlink import BurstLink
from src.infrastructure import config
from src.slowvesklink import LVeskLink
from src.vesklink import VeskLink
from src.wavelink import WaveLink
from tests.fakes.adc_board import FakeAdcBoard
from tests.fakes.awg_board import FakeAwgBoard
from tests.fakes.vesk_board import FakeVeskBoard

ANSWERED = "设备初始化成功，可以连接至设备"
REFUSED = "无法连接至设备, 驱动程序关闭"
DRIVERS = ["acqlink", "wavelink", "vesklink", "burstlink"]


class Driver:
    """One driver over its fake board: `open(**kw)` is the driver's open (or
    connect); `readbacks()` counts the readback requests the board received;
    `host` names the driver's logger."""

    def __init__(self, host, open_, readbacks):
        self.host, self.open, self.readbacks = host, open_, readbacks


@contextlib.contextmanager
def driver(kind, tmp_path):
    if kind == "acqlink":
        with FakeAdcBoard(version="v7", boards_file=tmp_path / "adc.toml") as fake:
            link = AcqLink(fake.host)
            try:
                yield Driver(fake.host, link.open, lambda: len(fake.requests("readback")))
            finally:
                link.handle.close()
    elif kind in ("wavelink", "burstlink"):
        with FakeAwgBoard(wire="udp", version="v7", channels=4, boards_file=tmp_path / "awg.toml") as fake:
            if kind == "wavelink":
                link = WaveLink(fake.host, log_level=logging.INFO)
                open_ = link.open
            else:
                link = BurstLink()

                def open_(**kw):
                    link.connect(fake.host, **kw)
            try:
                yield Driver(fake.host, open_, lambda: len(fake.requests("readback")))
            finally:
                if getattr(link, "handle", None) is not None:
                    link.handle.close()
    else:
        host = "vesk-" + uuid.uuid4().hex[:8]
        fake = FakeVeskBoard("current", lifetime=30)
        try:
            config.use_file(fake.write_boards_file(tmp_path / "vesk.toml", host=host))
            link = VeskLink(host, timeout=0.3)
            try:
                yield Driver(host, link.open, lambda: len(fake.model.of_kind("readback")))
            finally:
                link.handle.close()
        finally:
            fake.close()
            config.use_file(None)


@pytest.mark.parametrize("kind", DRIVERS)
@pytest.mark.parametrize("retry", [1, np.int64(1), np.uint8(3), 2**70], ids=["int", "int64", "uint8", "huge"])
def test_integer_retry_counts_attempts(kind, retry, tmp_path, caplog):
    caplog.set_level(logging.INFO)
    with driver(kind, tmp_path) as d:
        assert d.open(retry=retry) is None
        assert [r.getMessage() for r in caplog.records if r.name == d.host].count(ANSWERED) == 1
        assert d.readbacks() == 1  # the board answers the first


@pytest.mark.parametrize("kind", DRIVERS)
@pytest.mark.parametrize("retry,named", [(True, "bool"), (False, "bool"), (1.0, "float"), ("3", "str"),
                                         (None, "NoneType")])
def test_retry_that_is_no_count_is_refused_before_any_request(kind, retry, named, tmp_path):
    with driver(kind, tmp_path) as d:
        with pytest.raises(TypeError) as info:
            d.open(retry=retry)
        assert info.value.args == (f"retry must be an integer, not <class '{named}'>",)
        assert d.readbacks() == 0
        # the link stays usable: a later open with a count succeeds
        d.open(retry=np.int16(2))
        assert d.readbacks() == 1


@pytest.mark.parametrize("kind", DRIVERS)
@pytest.mark.parametrize("retry", [0, -5, np.int64(-1)])
def test_no_attempt_refuses_the_connection(kind, retry, tmp_path):
    with driver(kind, tmp_path) as d:
        with pytest.raises(ConnectionError) as info:
            d.open(retry=retry)
        assert info.value.args == (REFUSED,)
        # none from the check itself (the ADC driver's close asks once)
        assert d.readbacks() == (1 if kind == "acqlink" else 0)


@pytest.mark.parametrize("kind", DRIVERS)
def test_retry_is_not_read_without_the_check(kind, tmp_path):
    with driver(kind, tmp_path) as d:
        assert d.open(try_readback=False, retry=1.5) is None
        assert d.readbacks() == 0


# ------------------------------------------------------------ a closed board

CLOSED = "board-%s is closed: build a new driver to reconnect"


@contextlib.contextmanager
def refused(kind, tmp_path):
    """(driver, host, fake) after the driver's open (BurstLink: connect) found
    no board: the board never answers a readback, and its link is closed."""
    if kind == "acqlink":
        fake = FakeAdcBoard(version="v7", boards_file=tmp_path / "adc.toml")
        make = AcqLink
    elif kind in ("wavelink", "burstlink"):
        fake = FakeAwgBoard(wire="udp", version="v7", channels=4, boards_file=tmp_path / "awg.toml")
        make = WaveLink
    else:
        fake = FakeVeskBoard("current", lifetime=30, boards_file=tmp_path / "vesk.toml")
        make = VeskLink if kind == "vesklink" else LVeskLink
    with fake:
        fake.fault("readback", silent=True)
        host = fake.host
        with pytest.raises(ConnectionError):
            if kind == "burstlink":
                link = BurstLink()
                link.connect(host, retry=1)
            else:
                link = make(host)
                link.open(retry=1) if kind != "lvesklink" else link.open()
        yield link, host, fake


def requests_of(fake):
    return len(fake.model.records) if isinstance(fake, FakeVeskBoard) else len(fake.requests())


# What the failed open sent: its readback, and what the driver's close sends
# (AcqLink one more readback, WaveLink a reset per channel, LVeskLink two resets).
OPEN_SENT = {"acqlink": 2, "wavelink": 5, "vesklink": 1, "lvesklink": 3, "burstlink": 1}


# What each driver asks of its closed board: every call raises the closed error.
NEEDS_THE_LINK = {
    "acqlink": [lambda d: d.open(), lambda d: d.readback(), lambda d: d.avg_mode(0, 1, 400),
                lambda d: d.demodulation_mode_receive(4, 1)],
    "wavelink": [lambda d: d.open(), lambda d: d.readback()],
    "vesklink": [lambda d: d.open(), lambda d: d.readback()],
    "lvesklink": [lambda d: d.open()],
    "burstlink": [lambda d: d.handle.readback()],
}


@pytest.mark.parametrize("kind", sorted(NEEDS_THE_LINK))
def test_a_closed_board_says_so(kind, tmp_path, caplog):
    caplog.set_level(logging.DEBUG)
    with refused(kind, tmp_path) as (link, host, fake):
        assert link.handle.closed is True
        fake.wait(None, OPEN_SENT[kind])
        sent = requests_of(fake)
        assert sent == OPEN_SENT[kind]
        for call in NEEDS_THE_LINK[kind]:
            with pytest.raises(OSError) as info:
                call(link)
            assert type(info.value) is OSError
            assert info.value.errno == errno.EBADF and info.value.strerror == CLOSED % host
            assert str(info.value) == "[Errno 9] " + CLOSED % host
        # closing again, any number of times, sends nothing and raises nothing
        for _ in range(2):
            assert (link.disconnect() if kind == "burstlink" else link.close()) is None
            assert link.handle.close() is None
        # the board's send still absorbs and logs what fails
        caplog.clear()
        assert link.handle.send(b"abc") is None
        lines = [r.getMessage() for r in caplog.records if r.name == host and r.levelname == "ERROR"]
        assert lines == ["Send packet to board-%s failed, because of [Errno 9] %s" % (host, CLOSED % host)]
        time.sleep(0.1)
        assert requests_of(fake) == sent  # nothing reached the board


@pytest.mark.parametrize("fixture,closes", [("fake_awg", False), ("fake_awg_eth", True)])
def test_a_scoped_use_closes_the_board_as_its_transport_closes(fixture, closes, request):
    # the datagram transport keeps its socket open when a scope ends; the
    # capture transport exits its capture handler
    fake = request.getfixturevalue(fixture)
    fake.fault("readback", silent=True)
    board = awgboard(fake.host)
    try:
        with board as b:
            assert b is board
        assert board.closed is closes
        if closes:
            with pytest.raises(OSError, match="is closed: build a new driver to reconnect"):
                board.readback(timeout=0.1)
            board.close()
        else:
            assert board.readback(timeout=0.1) is None
    finally:
        board.close()
        board.close()
    assert board.closed
