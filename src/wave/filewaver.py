"""FileWaver: a waveform whose samples are stored in a data file.

The data file holds signed 16-bit little-endian samples, one period of the
waveform, with no header. The file is read at every call (nothing cached), so
a file rewritten between calls gives the new samples. ``data_file`` is kept
exactly as given; the constructor arguments ``(name, datafile)`` rebuild the
same waveform.
"""
import math
import os

import numpy as np

from src.wave.waver import Waver

__all__ = ["FileWaver", "repeat_period"]


def repeat_period(period, cycle, ticks):
    """``ticks`` samples of ``period`` repeated for ``cycle`` repetitions."""
    if cycle == 1:
        return period
    reps = math.floor(cycle) + 1 if cycle % 1 else int(cycle)
    if reps < 0 and len(period):
        raise ValueError("negative dimensions are not allowed")
    return np.tile(period, max(reps, 0))[:max(ticks, 0)]


class FileWaver(Waver):
    """Waveform read from a raw int16 little-endian sample file."""

    def __init__(self, name, datafile):
        super().__init__(name)
        self.data_file = datafile

    def _period(self):
        with open(os.fspath(self.data_file), "rb") as f:
            raw = f.read()
        if len(raw) % 2:
            raise ValueError("waveform data file %r does not hold whole 16-bit samples" % (self.data_file,))
        return np.frombuffer(raw, dtype="<i2").astype(np.int16)

    def getTicks(self, cycle):
        return int(cycle * len(self._period()))

    def getArray(self, cycle=1):
        period = self._period()
        return repeat_period(period, cycle, int(cycle * len(period)))

    def getContent(self, cycle=1):
        return self.getArray(cycle).astype("<i2").tobytes()
