"""Upload job: the waveforms of main_job.py and examples/sequence.json played
on one AWG board through WaveLink.

    python3 examples/awg_job.py HOST [--channel N]   # a board of the boards file
    python3 examples/awg_job.py --fake               # a fake AWG board on loopback

The job opens the driver, runs the sequence (one SRAM image, one jump table,
amplitude, offset, DDS table and run register for the channel), reads the
board's status back and closes the driver. With --fake it starts the test
suite's fake AWG board with a temporary boards file and checks what the fake
received against the image and jump table compiled here; a mismatch ends the
job with exit status 1.
"""
import argparse
import json
import os
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, ROOT)
sys.path.insert(0, os.path.join(ROOT, "examples"))

from main_job import SEQUENCE, waveforms  # noqa: E402
from src.flowdeck.compiler import Compiler  # noqa: E402
from src.infrastructure import config  # noqa: E402
from src.sram.sram import Sram  # noqa: E402
from src.wave.samplecurve import Samplecurve  # noqa: E402
from src.wavelink import WaveLink  # noqa: E402


def curves(rfsoc_flag):
    return [Samplecurve(samples, name=name, rfsoc_flag=rfsoc_flag) for name, samples in waveforms().items()]


def sequence():
    with open(SEQUENCE, encoding="utf-8") as fh:
        return json.load(fh)


def play(host, channel):
    driver = WaveLink(host)
    try:
        driver.open()
        flag = 1 if driver.version == "v5" else 0
        driver.run(curves(flag), jt_settings=sequence(), channel=channel, amplitude=0.8, jt_cycles=0)
        print("status:", driver.readback())
        return driver.srate, driver.clock, flag
    finally:
        driver.close()


def expected(srate, clock, flag):
    sram = Sram(samplerate=srate, clock=clock)
    for c in curves(flag):
        sram.addWave(c, 1)
    table = Compiler(sram).compile(sequence()).getFlowdeckContent()
    return sram.getSramContent(), table


def check(fake, channel, srate, clock, flag):
    content, table = expected(srate, clock, flag)
    fake.wait("reg")
    problems = []
    if fake.image(channel) != bytes(1024) + content:
        problems.append("SRAM image differs")
    if fake.header(channel) != table[:16] or fake.entries(channel)[:len(table) - 16] != table[16:]:
        problems.append("jump table differs")
    regs = [r.fields for r in fake.requests("reg")]
    if not regs or regs[-1]["channel"] != channel or regs[-1]["mode"] != 3:
        problems.append("no run register for channel %d" % channel)
    if not fake.requests("dds"):
        problems.append("no DDS table")
    for p in problems:
        print("mismatch:", p)
    if not problems:
        print("fake board received the image (%d bytes) and the jump table (%d entries) intact"
              % (len(content), (len(table) - 16) // 9))
    return not problems


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("host", nargs="?", help="board name in the boards file")
    parser.add_argument("--fake", action="store_true", help="run against a fake AWG board on loopback")
    parser.add_argument("--channel", type=int, default=0, help="board channel, from 0 (default 0)")
    args = parser.parse_args(argv[1:])
    if args.fake:
        from tests.fakes.awg_board import FakeAwgBoard

        with FakeAwgBoard(version="v7") as fake:
            settings = play(fake.host, args.channel)
            return 0 if check(fake, args.channel, *settings) else 1
    if not args.host:
        parser.error("give a HOST or --fake")
    if config.QueryHostMac(args.host) is None and config.QueryHostIp(args.host) is None:
        parser.error(f"no board {args.host!r} in the boards file {config.config_path()} "
                     "(examples/boards.toml shows how to describe one)")
    play(args.host, args.channel)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
