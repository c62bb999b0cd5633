"""ADC result frames: builders and NumPy reference decoders.

Builders make the frames an ADC board sends:

    avg_frame_v5(number, samples)      2-byte packet number + 512 samples (1026 bytes)
    avg_frame(samples)                 512 samples (1024 bytes)
    raw_frame_v5(number, points)       2-byte packet number + 80 x 8 samples (1282 bytes)
    demod_frame(values, offset=2, tail=64)   values of shape (w, f, c, 2) after `offset`
                                       bytes, `tail` bytes after them ("v5": 32wf + 66 bytes)
    old_demod_frame(values, window=0, counter=0)   20 x (I, Q) + byte 80, window byte,
                                       16-bit counter (84 bytes)

The reference decoders do the decoders' steps plainly with NumPy (one
np.frombuffer per frame, concatenate, cut, reshape, transpose) and raise
ValueError / TypeError where the decoders do (not with the same texts). Tests
use them as the oracle, bench/decode_bench.py as the baseline.
"""
import math

import numpy as np

__all__ = [
    "avg_frame_v5", "avg_frame", "raw_frame_v5", "demod_frame", "old_demod_frame", "samples",
    "ref_order", "ref_avg", "ref_raw", "ref_demod", "ref_demod_old",
]

_BYTES_LIKE = (bytes, bytearray, memoryview)


def samples(rng, n):
    """n random int16 samples, the extremes -32768 and 32767 among them."""
    s = rng.integers(-32768, 32768, n, dtype=np.int64)
    s[: min(n, 2)] = [-32768, 32767][: min(n, 2)]
    return s


def _be(values):
    return np.asarray(values, dtype=np.int64).astype(">i2").tobytes()


def avg_frame(values):
    assert len(values) == 512
    return _be(values)


def avg_frame_v5(number, values):
    return int(number).to_bytes(2, "big") + avg_frame(values)


def raw_frame_v5(number, points):
    """points: 80 x 8 samples (time point, channel), or 640 in that order."""
    flat = np.asarray(points).reshape(-1)
    assert flat.size == 640
    return int(number).to_bytes(2, "big") + _be(flat)


def demod_frame(values, offset=2, tail=64, lead=None):
    """values: array (w, f, c, 2); `offset` lead bytes (0xA5 unless given), `tail` zero bytes."""
    lead = bytes([0xA5]) * offset if lead is None else lead
    return lead + _be(np.asarray(values).reshape(-1)) + bytes(tail)


def old_demod_frame(values, window=0, counter=0):
    """values: array (20, 2) of one window; 84 bytes."""
    flat = np.asarray(values).reshape(-1)
    assert flat.size == 40
    return _be(flat) + b"\x00" + bytes([window]) + int(counter).to_bytes(2, "big")


def _frames(data):
    if data is None:
        raise TypeError("data is None")
    return list(data)


def _decode(frame, nbytes, offset=0, exact=True):
    if not isinstance(frame, _BYTES_LIKE):
        raise TypeError("frame is %s" % type(frame).__name__)
    cut = bytes(frame)[offset:offset + nbytes]
    if (exact and len(frame) != nbytes) or len(cut) != nbytes:
        raise ValueError("frame of %d bytes" % len(frame))
    return np.frombuffer(cut, dtype=">i2").astype(np.float64)


def ref_order(datalist):
    """Frames in packet-number order, numbers cut off; last duplicate wins."""
    if not isinstance(datalist, list):
        raise TypeError("datalist must be a list")
    table = {}
    for f in datalist:
        if not isinstance(f, _BYTES_LIKE):
            raise TypeError("frame is %s" % type(f).__name__)
        b = bytes(f)
        if len(b) < 2:
            raise ValueError("frame under 2 bytes")
        table[int.from_bytes(b[:2], "big")] = b[2:]
    return [table[k] for k in sorted(table)]


def _total(trig_count, width, n, samplerate, up):
    product = math.ceil(trig_count / n) * width * samplerate
    total = math.ceil(product) if up else int(product)
    if total < 0:
        raise ValueError("negative total")
    return total


def ref_avg(frames, trig_count, width, n, samplerate=4):
    frames = _frames(frames)
    parts = [_decode(f, 1024) for f in frames]
    values = np.concatenate(parts) if parts else np.zeros(0)
    total = _total(trig_count, width, n, samplerate, False)
    return values[:total]


def ref_raw(frames, trig_count, width, n, samplerate=4):
    frames = _frames(frames)
    parts = [_decode(f, 1280) for f in frames]
    values = np.concatenate(parts) if parts else np.zeros(0)
    total = _total(trig_count, width, n, samplerate, True)
    if total == 0:
        raise ValueError("total 0")
    kept = values[: total * 8]
    if 0 < kept.size < total * 8:
        raise ValueError("%d values kept, %d needed" % (kept.size, total * 8))
    return kept.reshape(total, -1).T


def ref_demod(frames, M, wid_count, freq_cnt=16, channel_cnt=8, offset=0):
    for name, v in (("freq_cnt", freq_cnt), ("channel_cnt", channel_cnt), ("offset", offset)):
        if type(v) is not int:
            raise TypeError(name)
    for v in (M, wid_count, freq_cnt, channel_cnt, offset):
        if v < 0:
            raise ValueError("negative")
    frames = _frames(frames)
    P = freq_cnt * 2 * 2 * channel_cnt * wid_count
    parts = [_decode(f, P, offset, exact=False) for f in frames]
    values = np.concatenate(parts) if parts else np.zeros(0)
    return values.reshape(M, wid_count, freq_cnt, channel_cnt, 2).transpose(1, 2, 3, 4, 0)


def ref_demod_old(frames, M, wid_count):
    if M < 0 or wid_count < 0:
        raise ValueError("negative")
    frames = _frames(frames)
    parts = [_decode(f, 80, 0, exact=False) for f in frames]
    values = np.concatenate(parts) if parts else np.zeros(0)
    return values.reshape(M, wid_count, 20, 2).transpose(1, 2, 3, 0)
