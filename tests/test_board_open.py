"""Opening a board link with readback and retry, one contract for every driver
(AcqLink.open, WaveLink.open, VeskLink.open, BurstLink.connect): `retry` is an
integer in the operator.index sense (int, NumPy integers; not bool, not 1.0),
counting attempts; anything else is refused with one TypeError before any
readback request. Each driver runs against its fake board on loopback UDP."""
import contextlib
import logging
import uuid

import numpy as np
import pytest

from src.acqlink import AcqLink
from src.burstlink import BurstLink
from src.infrastructure import config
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
