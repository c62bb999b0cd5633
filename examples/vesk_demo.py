"""DC bias demo: static levels on two channels, a triggered sequence on a third.

Without arguments the script starts a fake DC bias board on loopback UDP (no
root, no hardware), points the configuration at a temporary boards file that
names it, and drives it through VeskLink. It prints what the board received.

    python3 examples/vesk_demo.py            # current board (fake)
    python3 examples/vesk_demo.py --first    # first-generation board ("v6", fake)
    python3 examples/vesk_demo.py --host dc-1  # a board of your boards file
"""
import argparse
import os
import sys

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
sys.path.insert(0, ROOT)

from src.infrastructure import config  # noqa: E402
from src.vesklink import VeskLink  # noqa: E402

NAMES = {0: "NOP", 12: "OUTPUT", 13: "DELAY", 15: "FINAL"}


def drive(link, first):
    link.open()
    link.setBias(1, 1.25)                     # channel 1: 1.25 V, continuous
    link.setBias(2, -0.5)                     # channel 2: -0.5 V, continuous
    if first:
        link.setDynamicBias(3, [0.0, 2.0, -2.0], [400, 800, 400])
        link.play()                           # the first generation sends on play
    else:
        link.setDynamicBias(3, [0.0, 2.0, -2.0], [400, 800, 400], trigger_times=10)
    print("readback:", link.readback())


def show(fake):
    model = fake.model
    fake.wait_packets(len(fake.payloads()))
    print("packets received:", ", ".join(model.kinds()))
    print("modes  (ch 1..8):", model.modes)
    print("levels (ch 1..8):", model.levels)
    address = 0 if fake.generation == "first" else 3
    print(f"operation table at memory address {address}:")
    for op, value in model.program(address):
        print(f"  {NAMES.get(op, f'channel {op}'):>10}  {value}")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--first", action="store_true", help="a first-generation board (fake)")
    ap.add_argument("--host", help="drive this configured board instead of a fake")
    args = ap.parse_args()

    if args.host:
        if config.QueryHostMac(args.host) is None and config.QueryHostIp(args.host) is None:
            ap.error(f"no board {args.host!r} in the boards file {config.config_path()} "
                     "(examples/boards.toml shows how to describe one)")
        link = VeskLink(args.host)
        try:
            drive(link, config.QueryTarnVersion() == "v6")
        finally:
            link.close()
        return

    from tests.fakes.vesk_board import FakeVeskBoard

    # the fake writes a boards file naming it and points the configuration there
    with FakeVeskBoard("first" if args.first else "current", lifetime=30, host="demo-vesk") as fake:
        link = VeskLink("demo-vesk", log_level="WARNING")
        try:
            drive(link, args.first)
        finally:
            link.close()
        show(fake)


if __name__ == "__main__":
    main()
