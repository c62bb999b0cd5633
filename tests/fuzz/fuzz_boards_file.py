"""Fuzz target: the boards file (TOML) through ``src.infrastructure.config``.

Every failure to read or parse the file is a ``ConfigError``; a file that
reads answers every lookup.
"""
import pathlib

from src.infrastructure import config
from tests.fakes.boards_file import write_boards
from tests.fuzz import harness


def seeds():
    folder = harness.workdir()
    path = write_boards(folder / "seed.toml", {"version": "v7", "max_jt_index": 2047, "netif": "eth1"}, {
        "awg-1": {"mac": "00:1a:2b:3c:4d:5e", "ip": "192.168.1.101", "port": 10000, "channels": 4,
                  "samplerate": 2e9, "socket_type": "npcapport", "relay": "02:00:00:00:00:01"},
        "adc-1": {"mac": "00-1A-2B-3C-4D-5F", "delay": 1.5e-6, "period": 4e-9}})
    return [pathlib.Path(path).read_bytes(), (harness.ROOT / "examples" / "boards.toml").read_bytes()]


def fuzz(data):
    path = harness.workdir() / "input.toml"
    path.write_bytes(data)
    previous = config._explicit_path
    config.use_file(path)
    try:
        config.QueryTarnVersion()
        config.QueryTarnMaxJTIndex()
        config.GetNetif()
        for host in ("awg-1", "adc-1"):
            config.QueryHostMac(host)
            config.QueryHostChannels(host)
        config.QueryTransparent("00:1a:2b:3c:4d:5e")
    except config.ConfigError as exc:
        assert str(exc).startswith("boards file " + str(path) + ": "), exc
    finally:
        config.use_file(previous)
