"""ADC readout: demodulated IQ values of a two-state signal, read through
AcqLink from a fake ADC board on loopback (no hardware, no root).

    python3 examples/adc_readout.py            # prints per-window means, saves out/adc_iq.png
    python3 examples/adc_readout.py --out DIR  # the figure under DIR

The fake board writes a temporary boards file naming itself and answers like
a "v5" ADC board whose demodulated values fall around two IQ states. The
script runs one synchronous readout (`demodulation`), then one asynchronous
readout (`IQ`, collected with `startcapture`), prints the mean IQ value of
every window and saves the IQ scatter of the first window as a PNG.
"""
import argparse
import os
import sys
from types import SimpleNamespace

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, ROOT)
os.environ.setdefault("MPLBACKEND", "Agg")

import numpy as np  # noqa: E402

from src.acqlink import AcqLink  # noqa: E402
from tests.fakes.adc_board import FakeAdcBoard  # noqa: E402

SHOTS = 400


def window(t0, length, freq_hz, phase=0.0):
    """One readout window: start t0 (s) after the channel's delay, length (s)."""
    return {"Delta": freq_hz, "phase": phase, "t0": t0, "weight": SimpleNamespace(begin=0.0, end=length)}


def description():
    return {
        0: {"wList": [window(1.0e-6, 0.5e-6, 50e6), window(2.0e-6, 0.5e-6, 50e6)]},
        1: {"wList": [window(1.2e-6, 0.8e-6, 80e6)]},
    }


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--out", default="out", help="folder of the saved figure (default: out)")
    args = ap.parse_args(argv)

    with FakeAdcBoard(version="v5", samplerate=0, period=4.0) as fake:
        fake.set_demod(mode="two_state", seed=3)
        link = AcqLink(fake.host)
        try:
            link.open()

            values = link.demodulation(description(), {0: 0.2e-6, 1: 0.2e-6}, SHOTS, 2)
            print("demodulation:")
            for ch, columns in values.items():
                for k, col in enumerate(columns):
                    print("  channel %d window %d: mean IQ %.1f%+.1fj" % (ch, k, col.mean().real, col.mean().imag))

            link.IQ(description(), {0: 0.2e-6, 1: 0.2e-6}, SHOTS, 2)
            iq = link.startcapture(0)
            print("IQ + startcapture, channel 0: %d shots x %d windows" % iq.shape)
            for k in range(iq.shape[1]):
                print("  window %d: mean IQ %.1f%+.1fj" % (k, iq[:, k].mean().real, iq[:, k].mean().imag))

            data = np.stack([iq[:, 0].real, iq[:, 0].imag])[None, None, None]  # one window, point, channel
            link.demodulation_mode_draw(data, legend_parameters={})
            os.makedirs(args.out, exist_ok=True)
            path = os.path.join(args.out, "adc_iq.png")
            link.demodulation_mode_savefigure(path, dpi=80)
            print("IQ scatter saved to", path)
        finally:
            link.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
