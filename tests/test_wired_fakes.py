"""The wired fake boards (tests/fakes/wired.py): every fault knob means the
same on the AWG, ADC and DC bias fakes, the fakes stop by themselves, and
they put the configuration back when they close."""
import socket
import time

import numpy as np
import pytest

from src.adc.acqboard import acqboard
from src.infrastructure import config
from tests.fakes.adc_board import FakeAdcBoard
from tests.fakes.awg_board import FakeAwgBoard
from tests.fakes.vesk_board import FakeVeskBoard
from tests.fakes.wired import AllBut, Faults

# each fake with one readback request of its protocol and its reply length on loopback UDP
FAKES = {
    "awg": (lambda **kw: FakeAwgBoard(**kw), bytes(18), 72),
    "adc": (lambda **kw: FakeAdcBoard(**kw), bytes(56), 72),
    "vesk": (lambda **kw: FakeVeskBoard("current", **kw), bytes([0, 0, 0, 1, 0, 0, 0]), 70),
}


def exchange(fake, request, count=2, quiet=0.3):
    """Send `request` `count` times from the host's address; per request the
    replies as (length, from the board's own address, seconds after sending)."""
    out = []
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind((fake.host_ip, fake.host_port))
        for _ in range(count):
            t0 = time.monotonic()
            s.sendto(request, (fake.ip, 10000))
            got = []
            s.settimeout(quiet + 0.5)
            while True:
                try:
                    data, sender = s.recvfrom(65536)
                except socket.timeout:
                    break
                got.append((len(data), sender[0] == fake.ip, time.monotonic() - t0))
                s.settimeout(quiet)
            out.append(got)
    return out


KNOB_CASES = [
    ({}, [[0], [0]], 2),
    ({"silent": 1}, [[], [0]], 2),
    ({"silent": True}, [[], []], 2),
    ({"silent": AllBut(2)}, [[], [0]], 2),
    ({"silent": AllBut(1)}, [[0], []], 2),
    ({"drop": 1}, [[], [0]], 1),
    ({"drop": AllBut(1)}, [[0], []], 1),
    ({"truncate": 1}, [[-1], [-1]], 2),
    ({"truncate": True}, [[-1], [-1]], 2),
    ({"truncate": -2}, [[2], [2]], 2),
    ({"duplicate": 2}, [[0, 0, 0], [0, 0, 0]], 2),
    ({"duplicate": True, "reorder": True, "rate": 1000}, [[0, 0], [0, 0]], 2),
]


@pytest.mark.parametrize("which", FAKES)
@pytest.mark.parametrize("knobs,lengths,recorded", KNOB_CASES, ids=[repr(c[0]) for c in KNOB_CASES])
def test_knobs_mean_the_same_on_every_fake(tmp_path, which, knobs, lengths, recorded):
    make, request, length = FAKES[which]
    with make(boards_file=tmp_path / "boards.toml") as fake:
        fake.fault("readback", **knobs)
        got = exchange(fake, request)
        assert [[n - length for n, _, _ in replies] for replies in got] == lengths
        assert all(own for replies in got for _, own, _ in replies)
        assert len(fake.requests("readback")) == recorded
        assert len(fake.wait("readback", recorded, timeout=1)) == recorded


@pytest.mark.parametrize("which", FAKES)
def test_wrong_sender_delay_and_clear(tmp_path, which):
    make, request, length = FAKES[which]
    with make(boards_file=tmp_path / "boards.toml") as fake:
        fake.fault(None, wrong_sender=True)
        fake.fault("readback", delay=0.4)
        (first,) = exchange(fake, request, count=1)
        assert [(n, own) for n, own, _ in first] == [(length, False)] and first[0][2] >= 0.35
        fake.clear_faults()
        (second,) = exchange(fake, request, count=1)
        assert [(n, own) for n, own, _ in second] == [(length, True)]
        fake.clear()
        assert fake.requests() == []
        with pytest.raises(ValueError, match="unknown fault knob"):
            fake.fault("readback", slow=1)


def test_stream_knobs_count_frames_over_the_fakes_life(tmp_path):
    # "v5" average acquisition of 8 frames: drop takes frames, counted from the first acquisition on
    with FakeAdcBoard(boards_file=tmp_path / "b.toml", version="v5", samplerate=4e9, period=4.0) as fake:
        b = acqboard(fake.host)
        try:
            fake.fault("avg", drop=AllBut(2))  # only the second frame of all arrives
            data = b.avg_mode(0, 100, 1000, 100, timeout=0.3)
            np.testing.assert_array_equal(data, fake.expected_avg(8 * 512)[512:1024])
            assert b.avg_mode(0, 100, 1000, 100, timeout=0.3).shape == (0,)  # later frames: all lost
            fake.clear_faults()
            fake.fault("avg", silent=AllBut(2))  # whole acquisitions: only the second is answered
            assert b.avg_mode(0, 100, 1000, 100, timeout=0.3).shape == (0,)
            np.testing.assert_array_equal(b.avg_mode(0, 100, 1000, 100, timeout=1), fake.expected_avg(4000))
            assert fake.errors == []
        finally:
            b.close()


def test_faults_shape_table():
    f = Faults()
    f.set("x", truncate=2, duplicate=1, delay=0.5, rate=10, reorder=True)
    assert f.shape("x", [b"abcd", b"efgh"]) == [(0.5, b"ef", False), (0.5, b"ef", False),
                                                (0.6, b"ab", False), (0.6, b"ab", False)]
    f.set(None, wrong_sender=True, drop=1)
    assert f.shape("y", [b"1", b"2"], stream=True) == [(0.0, b"2", True)]
    assert f.shape("y", [b"3"], stream=True) == [(0.0, b"3", True)]  # counted over the life, not per answer
    f.clear()
    assert f.shape("x", [b"z"]) == [(0.0, b"z", False)]


@pytest.mark.parametrize("which", FAKES)
def test_stops_by_itself_and_restores_the_configuration(tmp_path, which):
    make, request, length = FAKES[which]
    before = config._explicit_path
    fake = make(boards_file=tmp_path / "boards.toml", lifetime=0.5)
    try:
        assert config._explicit_path == str(fake.boards_file)
        time.sleep(0.8)
        assert exchange(fake, request, count=1, quiet=0.1) == [[]]
    finally:
        fake.close()
    fake.close()  # twice is harmless
    assert config._explicit_path == before


@pytest.mark.fake_adc(version="v5", period=2.0)
@pytest.mark.parametrize("fake_adc", [{"samplerate": 4e9}], indirect=True)
def test_fixture_options_from_marker_and_parameter(fake_adc):
    assert (fake_adc.version, fake_adc.period, fake_adc.rate) == ("v5", 2.0, 4.0)
