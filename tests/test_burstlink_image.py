"""BurstLink.write_wave's image, made in one pass, against NumPy's steps.

The driver scales, clips and truncates the caller's samples into the board's
words in one pass (split over the core's worker threads for large images) and
keeps the unit image (np.clip(x * factor, -1, 1)) in the channel's Sram. Both
must equal the NumPy steps bit for bit, for every length, value and input
kind, and the image must equal what the kept Sram itself gives.
"""
import logging
import os
import subprocess
import sys

import numpy as np
import pytest

from src import burstlink as bl
from src.sram.sram import Sram
from src.wave.samplecurve import Samplecurve
from tests.helpers.burstlink import settled

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
FACTOR = 2.355072463768116e-05
EDGE = 1 / FACTOR
PARALLEL = 1 << 17  # the core splits jobs of this many samples over its threads


def numpy_units(segments, factor=FACTOR):
    return [np.clip(np.asarray(s, dtype=np.float64) * factor, -1.0, 1.0) for s in segments]


def numpy_image(segments, factor=FACTOR):
    """The upload stream (zero prefix, image, zero fill) made with NumPy's steps."""
    image = numpy_words(segments, factor)
    return bytes(1024) + image + bytes((-len(image)) % 1024)


def numpy_words(segments, factor=FACTOR):
    """The image's segments, each padded to whole addresses and followed by its blank."""
    parts = []
    for unit in numpy_units(segments, factor):
        codes = np.trunc(unit * 32767.0).astype("<i2")
        parts.append(codes)
        parts.append(np.repeat(codes[-1:], (-len(codes)) % 8))  # whole SRAM addresses
        blank = 64 - len(codes) % 32  # the blank segment repeats the last sample
        parts.append(np.full(blank + (-blank) % 8, codes[-1], dtype="<i2"))
    return np.concatenate(parts).tobytes()


def same_bits(a, b):
    a, b = np.asarray(a, dtype=np.float64), np.asarray(b, dtype=np.float64)
    return a.shape == b.shape and np.array_equal(a.view(np.uint64), b.view(np.uint64))


def kept_units(link, channel):
    """The unit arrays of the channel's segments, as its Sram holds them."""
    return [seg.waver.wave for seg in link.srmaers[channel - 1].wavelist
            if not seg.waver.name.startswith("blank_")]


def edges(n):
    """n samples over the clip edges, signed zeros, tiny and huge values."""
    base = [0.0, -0.0, EDGE, -EDGE, np.nextafter(EDGE, 0), np.nextafter(-EDGE, 0), np.nextafter(EDGE, np.inf),
            np.nextafter(-EDGE, -np.inf), 0.5 * EDGE, -0.5 * EDGE, 1e-310, -1e-310, 1e300, -1e300,
            np.finfo(float).max, -np.finfo(float).max, 42461.54, -42461.54, 50000.0, -50000.0, 1000.5]
    steps = [k * 32767 / 40 / 32767 * EDGE for k in range(1, 40)]
    values = base + steps + [-s for s in steps]
    return np.resize(np.array(values), n)


def noise(n, seed):
    return np.random.default_rng(seed).uniform(-50000, 50000, n)


CASES = {
    "one sample": [noise(1, 1)],
    "below a vector": [noise(7, 2)],
    "one address": [noise(8, 3)],
    "past an address": [noise(9, 4)],
    "odd lengths": [noise(15, 5), noise(17, 6), noise(33, 7)],
    "edges": [edges(101), edges(16), edges(31)],
    "blocks": [noise(4097, 8), noise(1, 9), noise(65537, 10)],
    "split over threads": [noise(PARALLEL + 3, 11), edges(PARALLEL - 1)],
    "full image": [noise(261952, k) for k in range(4)],
    "five segments": [noise(n, n) for n in (3, 100, 1000, 10000, 20001)],
}


@pytest.mark.parametrize("channel", [1, 2, 3, 4])
@pytest.mark.parametrize("case", list(CASES))
def test_image_equals_numpy(fake_awg4, drv, case, channel):
    segments = CASES[case]
    drv.write_wave(segments, channel)
    settled(fake_awg4, drv)
    want = numpy_image(segments)
    assert fake_awg4.image(channel - 1) == want
    # the unit image the channel keeps, and what its Sram makes of it
    units = kept_units(drv, channel)
    assert all(same_bits(u, r) for u, r in zip(units, numpy_units(segments), strict=True))
    assert bytes(1024) + drv.srmaers[channel - 1].getSramContent() == want
    assert drv.waves[channel - 1] is segments


@pytest.mark.parametrize("make", [
    lambda x: x.astype(np.int16), lambda x: x.astype(np.int64), lambda x: x.astype(np.float32),
    lambda x: np.abs(x).astype(np.uint8), lambda x: x > 0, lambda x: np.repeat(x, 2)[::2], lambda x: list(x),
    lambda x: np.asfortranarray(x), lambda x: x.astype(">f8"),
], ids=["int16", "int64", "float32", "uint8", "bool", "strided", "list", "fortran", "big-endian"])
def test_input_kinds(fake_awg4, drv, make):
    small = np.clip(edges(37), -30000, 30000)  # every kind holds these
    samples = [make(np.clip(noise(1000, 1), -30000, 30000)), make(small), make(small % 200)]
    drv.write_wave(samples, 1)
    settled(fake_awg4, drv)
    assert fake_awg4.image(0) == numpy_image(samples)
    assert all(same_bits(u, r) for u, r in zip(kept_units(drv, 1), numpy_units(samples), strict=True))


def test_units_are_the_drivers_own(fake_awg4, drv):
    x = noise(1000, 3)
    drv.write_wave([x], 2)
    unit = kept_units(drv, 2)[0]
    assert not np.shares_memory(unit, x)
    x[:] = 0  # the caller's array changes later: the kept image does not
    assert same_bits(unit, numpy_units([noise(1000, 3)])[0])


def logged(caplog, name):
    return [r.getMessage() for r in caplog.records if r.name == name and r.levelno == logging.WARNING]


@pytest.mark.parametrize("sizes", [[8], [100, 37], [261952] * 4, [448]])
def test_fill_warning_as_the_sram_gives_it(fake_awg4, drv, caplog, sizes):
    segments = [noise(n, n) for n in sizes]
    with caplog.at_level(logging.WARNING):
        drv.write_wave(segments, 1)
        sent = logged(caplog, fake_awg4.host)
        caplog.clear()
        drv.srmaers[0].getSramContent()
        assert sent == logged(caplog, fake_awg4.host)
    pad = (-len(numpy_words(segments))) % 1024
    assert sent == ([f"Sram文件大小不是1024的倍数, 填充{pad}个字节的'\\x00'"] if pad else [])


def state(link):
    return ([w for w in link.waves], [s for s in link.srmaers],
            [None if d is None else list(d) for d in link.delays])


@pytest.mark.parametrize("where, bad, segment, index", [
    ("first", np.nan, 1, 0), ("middle", np.inf, 1, 500), ("last", -np.inf, 1, 999),
    ("tail of a vector", np.nan, 2, 16), ("later segment", np.inf, 3, 7),
    ("second part of a split segment", np.nan, 4, PARALLEL + 5),
])
def test_bad_samples_refused(fake_awg4, drv, where, bad, segment, index):
    segments = [noise(1000, 1), noise(17, 2), noise(9, 3), noise(PARALLEL + 100, 4)]
    segments[segment - 1][index] = bad
    if index + 3 < len(segments[segment - 1]):
        segments[segment - 1][index + 3] = np.nan  # a later one does not hide the first
    drv.setTriggerDelays([4], 2)
    drv.write_wave([np.zeros(8)], 2)
    before, sent = state(drv), settled(fake_awg4, drv)
    with pytest.raises(ValueError) as e:
        drv.write_wave(segments, 2)
    assert str(e.value) == f"segment {segment} of channel 2 holds {bad} at index {index}: samples must be finite"
    assert state(drv) == before and settled(fake_awg4, drv) == sent


# ---------------------------------------------- images the one pass leaves to the Sram

class HalfCurve(Samplecurve):
    """A Samplecurve at half amplitude: its words are not the pass's."""

    def __init__(self, wave, name="sample_curve", **kw):
        super().__init__(wave, name, **kw)
        self.amplitude = 16383


class OwnContent(Samplecurve):
    def getContent(self, cycle=1):
        return bytes(len(self.getArray(cycle)) * 2)


class MarkedSram(Sram):
    def __init__(self, *a, **kw):
        super().__init__(*a, **kw)
        self.set_marker_setttings({"m": {"sram_address": 64, "marker": 1}})


@pytest.mark.parametrize("name, replacement", [
    ("Samplecurve", HalfCurve), ("Samplecurve", OwnContent), ("Sram", MarkedSram),
])
def test_replaced_classes_honoured(fake_awg4, drv, monkeypatch, name, replacement):
    monkeypatch.setattr(bl, name, replacement)
    segments = [noise(100, 1), noise(PARALLEL + 1, 2)]
    drv.write_wave(segments, 3)
    settled(fake_awg4, drv)
    kept = drv.srmaers[2]
    assert type(kept) is (replacement if name == "Sram" else Sram)
    assert fake_awg4.image(2) == bytes(1024) + kept.getSramContent()
    assert fake_awg4.image(2) != numpy_image(segments)  # the replacement did change the bytes
    assert all(same_bits(u, r) for u, r in zip(kept_units(drv, 3), numpy_units(segments), strict=True))


class SeeingCurve(Samplecurve):
    """Keeps a copy of the unit array as its constructor gets it."""

    seen = []

    def __init__(self, wave, name="sample_curve", **kw):
        SeeingCurve.seen.append(np.array(wave, copy=True))
        super().__init__(wave, name, **kw)


class SeeingSram(Sram):
    """Keeps a copy of each unit array as addWave gets it."""

    seen = []

    def addWave(self, waver, cycle=1):
        SeeingSram.seen.append(np.array(waver.wave, copy=True))
        return super().addWave(waver, cycle)


@pytest.mark.parametrize("name, replacement", [("Samplecurve", SeeingCurve), ("Sram", SeeingSram)])
def test_replaced_classes_see_finished_units(fake_awg4, drv, monkeypatch, name, replacement):
    """A replaced class may read the unit arrays as it gets them: they are
    already converted (the package's own classes are built while the
    workers convert; others only after)."""
    monkeypatch.setattr(bl, name, replacement)
    replacement.seen.clear()
    segments = [noise(4 * PARALLEL, 3), noise(PARALLEL + 7, 4)]
    drv.write_wave(segments, 1)
    settled(fake_awg4, drv)
    assert len(replacement.seen) == 2
    assert all(same_bits(u, r) for u, r in zip(replacement.seen, numpy_units(segments), strict=True))


def test_exit_while_converting(fake_awg4):
    """Daemon threads converting large images when the interpreter exits: the
    core's workers are stopped after the job in progress and joined, the
    daemon threads stop where they wait for the interpreter, and the process
    ends normally; the main thread still converts while it finalizes (a
    finalizer run by the interpreter's last collection)."""
    code = f"""if True:
        import atexit, threading, time
        import numpy as np
        from src.burstlink import BurstLink

        class NoSend:
            def flushSramContent(self, content, channel):
                pass

        def connected():
            link = BurstLink(log_level="ERROR")
            link.connect({fake_awg4.host!r}, try_readback=False)
            link.handle = NoSend()
            return link

        def loop(channel):
            link = connected()
            segments = [np.random.default_rng(channel).uniform(-5e4, 5e4, 261952) for _ in range(4)]
            while True:
                link.write_wave(segments, channel)

        class Late:
            def __init__(self):
                self.link, self.samples = connected(), [np.ones(300000)]

            def __del__(self):
                self.link.write_wave(self.samples, 3)
                print("converted while finalizing", flush=True)

        for channel in (1, 2):
            threading.Thread(target=loop, args=(channel,), daemon=True).start()
        late = Late()
        late.cycle = late
        holder = [late]  # unreachable from the exit handlers on: the finalizing collection takes it
        del late
        atexit.register(holder.clear)
        time.sleep(1.0)
        print("leaving", flush=True)
    """
    env = dict(os.environ, TARN_BOARDS_FILE=str(fake_awg4.boards_file), PYTHONPATH=ROOT)
    for _ in range(3):
        out = subprocess.run([sys.executable, "-c", code], cwd=ROOT, env=env, capture_output=True, text=True,
                             timeout=120)
        assert out.returncode == 0, out.stderr
        assert out.stdout.splitlines() == ["leaving", "converted while finalizing"]
