"""Four-channel AWG demo against a fake board: loads ``src.burstlink_demo``.

Loading ``src.burstlink_demo`` connects the board named by its MAC address
(``BOARD_ADDRESS``) in the boards file. This script starts a fake four-channel
AWG board on loopback UDP (no root, no hardware), writes a temporary boards
file that maps that MAC address to the fake, and checks that the entry leads
to a loopback address before it imports the demo, so no packet leaves the
machine. It then writes waves and trigger delays on channels 1 and 3, starts,
stops and disconnects, and prints what the fake board received per channel.

    python3 examples/burstlink_fake.py
"""
import argparse
import ipaddress
import os
import sys

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
sys.path.insert(0, ROOT)

import numpy as np  # noqa: E402

from src.flowdeck.flowdeck import Flowdeck  # noqa: E402
from src.infrastructure import config  # noqa: E402
from tests.fakes.awg_board import FakeAwgBoard  # noqa: E402

# The demo's board address (src.burstlink_demo.BOARD_ADDRESS).
BOARD_ADDRESS = "02:00:00:00:0b:04"


def only_loopback(host):
    """Refuse to go on unless the boards file sends `host` to loopback UDP."""
    kind = config.QueryHostSocketType(host)
    ip = config.QueryHostIp(host)
    if kind != "datagramport" or ip is None or not ipaddress.ip_address(ip).is_loopback:
        raise SystemExit(f"boards file {config.config_path()} does not map {host} to a loopback UDP "
                         f"address (socket_type={kind!r}, ip={ip!r}); not loading the demo")


def entries(fake, channel):
    """Decoded jump table entries of a channel, up to the END entry."""
    memory = fake.entries(channel)
    rows = []
    for k in range(len(memory) // 9):
        e = memory[9 * k:9 * k + 9]
        text = Flowdeck.decode(e[6:9])
        rows.append((k, int.from_bytes(e[0:3], "little"), int.from_bytes(e[3:6], "little"), text))
        if text.startswith("END"):
            break
    return rows


def show(fake, registers):
    """Print what the fake board received, once it has the `registers` run-register packets sent."""
    got = len(fake.wait("reg", registers))
    print(f"run-register packets: {registers} sent, {got} received")
    for channel in range(4):
        image = fake.image(channel)
        regs = [r.fields for r in fake.requests("reg") if r.fields["channel"] == channel]
        if not image and not regs:
            continue
        print(f"channel {channel + 1} (board channel {channel}):")
        if image:
            codes = np.frombuffer(image[1024:], dtype="<i2")
            print(f"  SRAM: {len(image) // 1024} packets (the first one the zero prefix), "
                  f"codes {codes.min()} .. {codes.max()}")
            for k, start, end, text in entries(fake, channel):
                print(f"  entry {k}: {text:<14} from {start} to {end}")
        print("  run registers:", ", ".join(f"mode {r['mode']}, {r['numcycles']} passes" if r["mode"] else "off"
                                            for r in regs))


def main():
    with FakeAwgBoard(host=BOARD_ADDRESS, channels=4, lifetime=60) as fake:
        only_loopback(BOARD_ADDRESS)
        import src.burstlink_demo as demo  # connects on import

        link = demo.link
        link.initDAC()
        t = np.arange(400)
        pulse = 30000 * np.exp(-0.5 * ((t - 200) / 40.0) ** 2)
        link.write_wave([pulse, -pulse / 2], 1)               # two segments on channel 1
        link.setTriggerDelays([100, 2000], 1)                 # 100 ns before the first, 2 us before the second
        link.setRunMode(5, 3)                                 # channel 3 loops after one trigger
        link.setTriggerDelays([400], 3)
        link.write_wave([20000 * np.sin(2 * np.pi * t / 50)], 3)
        link.setCount(10, 1)
        running = [1, 3]
        link.start(running)
        link.stop(running)
        link.disconnect()                                     # stops every channel
        # one run-register packet per channel started, per channel stopped, per channel at the disconnect
        show(fake, 2 * len(running) + link.TOTAL_CHANNEL)


if __name__ == "__main__":
    argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter).parse_args()
    main()
