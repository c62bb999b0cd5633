"""What the awgboard test files share: boards over the recording fake
transports, and the readers of what they sent and logged.

Fixture ``awg_transports``: a builder ``build(version="v7", channels=None,
socket_type=None, samplerate=None, max_jt_index=None, host=None, **options)``
-> (awgboard, its fake transport with the calls of construction cleared); the
boards file names the board (a fresh host name unless given) with the MAC
``MAC``, a UDP address and the installation's interface "eth".
``build.using(**defaults)`` is the same builder with other defaults;
``build.fakes`` the installed fake transport modules (``created``, ...).
"""
import uuid

import pytest

from src.awg.awgboard import awgboard
from src.infrastructure import config
from tests.fakes import transports
from tests.fakes.boards_file import use_boards

MAC = "00:1a:2b:3c:4d:5e"


class Builder:
    def __init__(self, fakes, folder, **defaults):
        self.fakes = fakes
        self.folder = folder
        self.defaults = defaults

    def using(self, **defaults):
        return Builder(self.fakes, self.folder, **{**self.defaults, **defaults})

    def __call__(self, version="v7", channels=None, socket_type=None, samplerate=None, max_jt_index=None,
                 host=None, **options):
        options = {**self.defaults, **options}
        host = host or options.pop("host", None) or "awg-" + uuid.uuid4().hex[:8]
        record = {"mac": MAC, "ip": "10.0.0.2", "port": 10001, "netif_ip": "10.0.0.1"}
        for key, value in (("socket_type", socket_type), ("channels", channels), ("samplerate", samplerate)):
            if value:
                record[key] = value
        installation = {"version": version, "netif": "eth", "netif_ip": "10.0.0.1"}
        if max_jt_index is not None:
            installation["max_jt_index"] = max_jt_index
        use_boards(self.folder, installation, {host: record})
        board = awgboard(host, **options)
        sock = board.get_sock()
        sock.calls.clear()
        return board, sock


@pytest.fixture
def awg_transports(monkeypatch, tmp_path):
    """A Builder of awgboards over the recording fake transports (see the module docstring)."""
    yield Builder(transports.install(monkeypatch), tmp_path)
    config.use_file(None)


def sent(sock):
    """The payloads a fake transport sent, in order."""
    return [c[1] for c in sock.calls if c[0] == "send"]


def lines(caplog, board, level=None):
    """The messages logged on the board's logger (of one level, when given)."""
    return [r.getMessage() for r in caplog.records
            if r.name == board.host and (level is None or r.levelno == level)]
