"""FunctionWaver: a sine waveform given by frequency and sample rate.

One period holds ``round(samplerate / freq)`` samples; sample i is
``amplitude * sin(2*pi*(i / period + phase / 100)) + bias`` in 16-bit code
units, limited to int16 and truncated toward zero. ``phase`` is a percentage of
a period and is exposed as ``phasePercentage``. The constructor arguments
``(name, freq, samplerate, amplitude, phase, bias)`` rebuild the same waveform.
"""
import math

import numpy as np

from src.wave.filewaver import repeat_period
from src.wave.waver import Waver

__all__ = ["FunctionWaver"]


def _real(value, what):
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise TypeError("%s must be a real number, not %s" % (what, type(value)))
    if not math.isfinite(value):
        raise ValueError("%s must be finite" % what)
    return value


class FunctionWaver(Waver):
    """Sine waveform: frequency (Hz), sample rate (samples/s), amplitude and
    bias (16-bit codes), phase (percent of a period)."""

    def __init__(self, name, freq, samplerate, amplitude=32767, phase=0, bias=0):
        super().__init__(name)
        for what, v in (("freq", freq), ("samplerate", samplerate), ("amplitude", amplitude),
                        ("phase", phase), ("bias", bias)):
            _real(v, what)
        if freq <= 0 or samplerate <= 0:
            raise ValueError("freq and samplerate must be positive")
        if round(samplerate / freq) < 1:
            raise ValueError("freq must not exceed samplerate")
        self.freq = freq
        self.samplerate = samplerate
        self.amplitude = amplitude
        self.phasePercentage = phase
        self.bias = bias

    def _period(self):
        n = round(self.samplerate / self.freq)
        i = np.arange(n, dtype=np.float64)
        v = self.amplitude * np.sin(2 * np.pi * (i / n + self.phasePercentage / 100.0)) + self.bias
        return np.clip(v, -32768, 32767).astype(np.int16)

    def getTicks(self, cycle):
        return int(cycle * round(self.samplerate / self.freq))

    def getArray(self, cycle=1):
        return repeat_period(self._period(), cycle, self.getTicks(cycle))

    def getContent(self, cycle=1):
        return self.getArray(cycle).astype("<i2").tobytes()
