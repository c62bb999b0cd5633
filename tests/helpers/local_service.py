"""A DC bias board reached through the stand-in local capture service."""
import contextlib
import uuid

import pytest

from src.infrastructure import config
from src.vesk.veskboard import veskboard
from tests.fakes.boards_file import use_boards


@contextlib.contextmanager
def vesk_over_service(tmp_path, **options):
    """(service, board): a `veskboard` on the "managerport" road to a fresh
    `CaptureService` in the shared private namespace, its calls run there;
    `options` go to the board. Skips without permission to make namespaces."""
    from fakes import capture_service as cs  # the one module the other service tests use
    from fakes import netns

    if not netns.available():
        pytest.skip("needs permission to make network namespaces")
    net = cs.shared_net()
    host = "vesk-" + uuid.uuid4().hex[:8]
    use_boards(tmp_path, {"version": "v7", "netif": "lo"},
               {host: {"mac": "00:11:22:33:44:55", "socket_type": "managerport"}})
    try:
        with cs.CaptureService(net) as service:
            board = cs.InNet(net, net.call(lambda: veskboard(host, **options)))
            try:
                yield service, board
            finally:
                board.close()
    finally:
        config.use_file(None)


def answer(*args, **kwargs):
    """The service's scripted answer (`capture_service.answer`), imported when used."""
    from fakes import capture_service as cs

    return cs.answer(*args, **kwargs)
