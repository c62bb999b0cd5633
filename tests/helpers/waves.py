"""Waveform helpers the wave and SRAM tests share."""
import numpy as np

from src.wave.waver import Waver


class Complete(Waver):
    """A Waver subclass with every method it must have, and nothing else."""

    def getContent(self, cycle=1):
        return b""

    def getArray(self, cycle=1):
        return np.zeros(0, np.int16)

    def getTicks(self, cycle):
        return 0
