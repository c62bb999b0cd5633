"""Offline main job: an SRAM image and a jump table, written to files and printed.

Three waveforms are generated (a Gaussian pulse, a sine, a ramp) and placed
into an SRAM image; the sequence description `examples/sequence.json` is
compiled over it. The job writes, into `out/` of the checkout (or the folder
given as the first argument):

    main_job.sram   the SRAM image bytes
    main_job.json   its configuration (waveform records and MD5 digest)
    main_job.jt     the jump table image

and prints the SRAM table, the DDS table handed to a board's loader, and the
jump table. It talks to no board and needs no boards file.

    python3 examples/main_job.py [output-folder]
"""
import argparse
import os
import sys

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, ROOT)

from src.flowdeck.compiler import Compiler  # noqa: E402
from src.sram.sram import Sram  # noqa: E402
from src.wave.samplecurve import Samplecurve  # noqa: E402

SEQUENCE = os.path.join(ROOT, "examples", "sequence.json")


def waveforms():
    """Sample arrays in [-1, 1], named as the sequence description plays them."""
    t = np.arange(256)
    pulse = np.exp(-0.5 * ((t - 128) / 24.0) ** 2)
    sine = np.sin(2 * np.pi * np.arange(512) / 128.0)
    ramp = np.linspace(-1.0, 1.0, 128)
    return {"pulse": pulse, "sine": sine, "ramp": ramp}


def print_dds(channel, entry_list, dds_list, dds_phases):
    print(f"DDS table for channel {channel}:")
    for entry, freq, phase in zip(entry_list, dds_list, dds_phases):
        print(f"  entry {entry:3d}: {freq} Hz, {phase} degrees")


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("folder", nargs="?", default=os.path.join(ROOT, "out"),
                        help="where the files are written (default: out/ of the checkout)")
    out = parser.parse_args(argv[1:]).folder
    os.makedirs(out, exist_ok=True)

    sram = Sram()
    for name, samples in waveforms().items():
        sram.addWave(Samplecurve(samples, name=name), 1)

    compiler = Compiler(sram)
    flowdeck = compiler.compile(SEQUENCE)

    sram_config = os.path.join(out, "main_job.json")
    jump_table = os.path.join(out, "main_job.jt")
    sram.writeSram(sram_config)
    flowdeck.writeFlowdeck(jump_table)

    sram.printSramTable()
    compiler.set_dds(print_dds, 0)
    flowdeck.print()
    print("written:", os.path.join(out, "main_job.sram"), sram_config, jump_table)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
