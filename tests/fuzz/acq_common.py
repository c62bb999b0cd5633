"""Shared part of the ADC result frame targets (fuzz_acq_*.py).

Input layout: byte 0 is the frame kind (bits 0-1: bytes, bytearray,
memoryview; bit 2: the last frame is replaced by an integer), then the
target's parameter bytes, then the frames (``harness.take_items``). The
decoder's result must equal the NumPy reference of tests/reference/frames_reference.py,
or both must refuse the input with the same documented error; the decoder and
the frame list are left as they were.
"""
import contextlib
import logging

import numpy as np

from tests.fuzz import harness

ERRORS = (TypeError, ValueError, ZeroDivisionError, OverflowError)
KINDS = (bytes, bytearray, memoryview)


def frames_of(flags, rest):
    items = harness.take_items(rest)
    kind = KINDS[flags & 3] if (flags & 3) < 3 else bytes
    frames = [kind(i) if kind is not memoryview else memoryview(bytes(i)) for i in items]
    if flags & 4 and frames:
        frames[-1] = len(frames)
    return frames


def encode(flags, params, frames):
    return bytes([flags]) + bytes(params) + harness.join_items(frames)


def outcome(call):
    try:
        return call()
    except ERRORS as exc:
        return type(exc)


def check_same(ours, theirs):
    a, b = outcome(ours), outcome(theirs)
    if isinstance(a, type) or isinstance(b, type):
        assert a is b, (a, b)
    elif isinstance(a, list):
        assert a == b
    else:
        assert a.dtype == np.float64 and a.shape == b.shape and np.array_equal(a, b), (a.shape, b.shape)


def snapshot(frames):
    return [f if isinstance(f, int) else bytes(f) for f in frames]


@contextlib.contextmanager
def quiet_log():
    """The ordering warning goes to the package logger; silence it per input."""
    logger = logging.getLogger("tarn")
    was = logger.disabled
    logger.disabled = True
    try:
        yield
    finally:
        logger.disabled = was


def s8(b):
    """A byte read as a signed 8-bit number."""
    return b - 256 if b > 127 else b
