"""NumpyTxtWaver: a waveform whose unit samples are stored as a NumPy text file.

The data file is read with ``numpy.loadtxt`` (one unit sample in [-1, 1] per
line); samples become 16-bit codes as an array waveform's do with the default
amplitude 32767 (scaled, limited to int16, truncated toward zero).
"""
import os

import numpy as np

from src.wave.filewaver import FileWaver

__all__ = ["NumpyTxtWaver"]


class NumpyTxtWaver(FileWaver):
    """Waveform read from a text file of unit samples."""

    AMPLITUDE = 32767

    def _period(self):
        unit = np.atleast_1d(np.loadtxt(os.fspath(self.data_file), dtype=np.float64))
        if unit.ndim != 1:
            raise ValueError("waveform text file %r must hold one sample per line" % (self.data_file,))
        if np.isnan(unit).any():
            raise ValueError("cannot convert float NaN to integer")
        return np.clip(unit * self.AMPLITUDE, -32768, 32767).astype(np.int16)
