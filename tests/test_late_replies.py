"""A board that answers just after the caller's limit: every call returns its
own answer, or None / a short result when none came in time, never the answer
to an earlier request. A receive that ends short leaves the replies it still
lacks on record at its transport; before the next request or register write
leaves, the board link takes those as they come (awaited up to the end of that
receive's wait plus the board's `reply_grace`) and drops them, counted at
debug level. On every road: loopback UDP, the raw-Ethernet bench (npcapport)
and the local capture service (ManagerPort). A board that answers in time
leaves nothing on record, so no request waits for anything."""
import logging
import time

import numpy as np
import pytest

from src.adc.acqboard import acqboard
from src.awg.awgboard import awgboard
from src.vesk.veskboard import veskboard
from src.wavelink import WaveLink
from tests.fakes.adc_board import FakeAdcBoard
from tests.helpers.local_service import answer as cs_answer, vesk_over_service
from tests.helpers.logs import fresh_logger

# Generous: a drop waits only until the late reply is in, and a loaded
# machine may deliver it well after its nominal 0.2 s past the limit.
GRACE = 3.0
LATE = "late: owed to a receive that ended short)"
AWG_WIRES = ["fake_awg", "fake_awg_eth"]


@pytest.fixture
def logger():
    return fresh_logger("late-", logging.DEBUG)


def late_lines(caplog, logger):
    return [r.getMessage() for r in caplog.records
            if r.name == logger.name and r.getMessage().startswith("Dropped ") and LATE in r.getMessage()]


# ------------------------------------------------------------------ AWG board

@pytest.mark.parametrize("fixture", AWG_WIRES)
def test_awg_readbacks_answered_just_after_the_limit(fixture, request, logger, caplog):
    # the reply carries the channel its request asked for: request k asks channel k
    fake = request.getfixturevalue(fixture)
    b = awgboard(fake.host, logger=logger, reply_grace=GRACE)
    try:
        fake.fault("readback", delay=0.7)
        with caplog.at_level(logging.DEBUG, logger=logger.name):
            got = [b.readback(channel=k, timeout=0.5) for k in range(4)]
            fake.clear_faults()
            got.append(b.readback(channel=4, timeout=5))  # in time again
        for k, reply in enumerate(got):
            assert reply is None or reply[0] == k, (k, reply and reply[0])
        assert got[-1] is not None
        if None in got[:4]:
            assert late_lines(caplog, logger)
        assert len(fake.requests("readback")) == 5
    finally:
        b.close()


@pytest.mark.parametrize("fixture", AWG_WIRES)
def test_awg_idelay_after_a_late_readback(fixture, request, logger):
    fake = request.getfixturevalue(fixture)
    b = awgboard(fake.host, logger=logger, reply_grace=GRACE)
    try:
        fake.fault(None, delay=0.7)  # every answer 0.2 s past a 0.5 s limit
        b.readback(timeout=0.5)
        result = b.idelay(1, cnt=777, timeout=5)
        assert result["sync_count"] == 777
    finally:
        b.close()


def test_awg_readback_on_the_default_grace(fake_awg, logger, caplog):
    # a board 0.2 s past the caller's limit: 0.7 s answers to readback(timeout=0.5), four times
    b = awgboard(fake_awg.host, logger=logger)
    try:
        assert b.reply_grace == 0.5
        fake_awg.fault("readback", delay=0.7)
        with caplog.at_level(logging.DEBUG, logger=logger.name):
            got = [b.readback(channel=k, timeout=0.5) for k in range(4)]
        for k, reply in enumerate(got):
            assert reply is None or reply[0] == k
    finally:
        b.close()


def test_a_board_that_answers_in_time_waits_for_nothing(fake_awg, logger, caplog):
    b = awgboard(fake_awg.host, logger=logger, reply_grace=600)
    try:
        start = time.monotonic()
        with caplog.at_level(logging.DEBUG, logger=logger.name):
            for k in range(5):
                assert b.readback(channel=k, timeout=5)[0] == k
        assert time.monotonic() - start < 120  # nothing waited for the 600 s grace
        assert not [r for r in caplog.records if r.name == logger.name and r.getMessage().startswith("Dropped ")]
    finally:
        b.close()


def test_a_reply_that_never_comes_is_given_up_after_the_grace(fake_awg, logger):
    b = awgboard(fake_awg.host, logger=logger, reply_grace=0.3)
    try:
        fake_awg.fault("readback", silent=1)
        assert b.readback(channel=1, timeout=0.2) is None
        reply = b.readback(channel=2, timeout=5)
        assert reply[0] == 2 and len(fake_awg.requests("readback")) == 2
    finally:
        b.close()


# ------------------------------------------------------------------ DC bias board

def test_vesk_readback_counts_answered_just_after_the_limit(fake_vesk, logger):
    board = fake_vesk("current")
    b = veskboard(board.host, logger=logger, reply_grace=GRACE)
    try:
        board.fault("readback", delay=0.7)
        seen = []
        for held in range(1, 4):
            board.trigger(1)  # the board holds `held` triggers when asked
            seen.append((held, b.readback(timeout=0.5)))
        board.clear_faults()
        board.trigger(1)
        seen.append((4, b.readback(timeout=5)))
        for held, record in seen:
            assert record is None or record == {"version": "5", "count": held}, (held, record)
        assert seen[-1][1] == {"version": "5", "count": 4}
    finally:
        b.close()


def test_local_service_answer_after_its_due_time(tmp_path, logger):
    # the service answers a receive that gave up after the time its answer
    # was due: the next request's drop awaits it within the grace
    reply = bytes.fromhex("05") + (1).to_bytes(4, "little") + bytes(range(1, 66))
    fresh = reply[:1] + (2).to_bytes(4, "little") + reply[5:]
    with vesk_over_service(tmp_path, logger=logger, reply_grace=GRACE) as (service, b):
        # asked with a 0.3 s limit, due 1.3 s after it was armed; answered at 1.6 s
        service.script(cs_answer([reply], delay=1.6), cs_answer([fresh], delay=1.0, after_send=True))
        assert b.recv(70, 0.3) is None
        assert b.readback() == {"version": "5", "count": 2}


# ------------------------------------------------------------------ ADC board

@pytest.mark.parametrize("wire", ["udp", "eth"])
def test_adc_v5_average_after_a_late_acquisition(wire, logger, tmp_path):
    # channel 0's frames come 0.2 s after its receive gave up; the next
    # acquisition (channel 3) takes only its own, or none
    if wire == "eth":
        from tests.fakes import ethbench

        ok, why = ethbench.available()
        if not ok:
            pytest.skip(why)
    with FakeAdcBoard(wire=wire, version="v5", samplerate=0, period=4.0, boards_file=tmp_path / "v5.toml") as fake:
        b = acqboard(fake.host, logger=logger, reply_grace=GRACE)
        try:
            fake.fault("avg", delay=0.7)
            results = [(0, b.avg_mode(0, 1, 400, 1, channel=0, timeout=0.5)),
                       (3, b.avg_mode(0, 1, 400, 1, channel=3, timeout=0.5))]
            fake.clear_faults()
            results.append((3, b.avg_mode(0, 1, 400, 1, channel=3, timeout=5)))  # in time again
            for channel, data in results:
                assert len(data) == 0 or np.array_equal(data, fake.expected_avg(len(data), channel)), channel
            assert len(results[-1][1]) == 2 * 512  # both frames of a 400 ns window
        finally:
            b.close()


def test_adc_readback_after_a_late_readback(logger, tmp_path):
    with FakeAdcBoard(version="v7", boards_file=tmp_path / "v7.toml") as fake:
        b = acqboard(fake.host, logger=logger, reply_grace=GRACE)
        try:
            fake.fault("readback", delay=0.7)
            fake.readback_values = dict(fake.readback_values, TRIGGER_CNT=1)
            first = b.readback(timeout=0.5)
            fake.readback_values = dict(fake.readback_values, TRIGGER_CNT=2)
            second = b.readback(timeout=5)  # answered late too, within its limit
            assert first is None or b.acq_regmap.parseReadBack(first)["TRIGGER_CNT"] == 1
            assert b.acq_regmap.parseReadBack(second)["TRIGGER_CNT"] == 2
        finally:
            b.close()


# ------------------------------------------------------------------ the option

@pytest.mark.parametrize("value,error,text", [
    (True, TypeError, "reply_grace must be a number of seconds (int or float), not <class 'bool'>"),
    ("1", TypeError, "reply_grace must be a number of seconds (int or float), not <class 'str'>"),
    (None, TypeError, "reply_grace must be a number of seconds (int or float), not <class 'NoneType'>"),
    (-0.1, ValueError, "reply_grace must be a finite number of seconds, 0 or more, not -0.1"),
    (float("nan"), ValueError, "reply_grace must be a finite number of seconds, 0 or more, not nan"),
    (float("inf"), ValueError, "reply_grace must be a finite number of seconds, 0 or more, not inf"),
    (-(2 ** 2000), ValueError, None),
], ids=["bool", "str", "None", "negative", "nan", "inf", "huge"])
def test_reply_grace_refused_before_anything_is_sent(fake_awg, value, error, text):
    for build in (lambda: awgboard(fake_awg.host, reply_grace=value),
                  lambda: WaveLink(fake_awg.host, reply_grace=value)):
        with pytest.raises(error) as info:
            build()
        if text is not None:
            assert info.value.args == (text,)
    assert fake_awg.requests() == []


@pytest.mark.parametrize("value", [0, 2, 0.25, np.float64(1.5), np.int32(3)], ids=str)
def test_reply_grace_accepted(fake_awg, value):
    b = awgboard(fake_awg.host, reply_grace=value)
    try:
        assert b.reply_grace == float(value)
        b.reply_grace = 1
        assert b.reply_grace == 1.0
        with pytest.raises(ValueError):
            b.reply_grace = -1
        assert b.reply_grace == 1.0
    finally:
        b.close()


def test_drivers_pass_the_grace_down(fake_awg):
    link = WaveLink(fake_awg.host, reply_grace=1.25)
    try:
        assert link.handle.reply_grace == 1.25
    finally:
        link.handle.close()
