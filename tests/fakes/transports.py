"""Fake board transports for testing BoardCore and board classes without hardware.

``BoardCore`` imports its transport module by name inside its constructor
(``src.infrastructure.datagramport``, ``.managerport`` or ``.npcapport``).
``install(monkeypatch, only=...)`` puts stand-in modules under those names in
``sys.modules`` for the length of one test; ``only`` names the one transport
the test expects, and the other names are blocked so that importing them fails.

    fakes = install(monkeypatch, only="npcapport")
    board = BoardCore("awg-1")
    sock = fakes.created[-1]           # the FakeNpcapport the board built
    sock.replies[64].append(b"...")    # what recv(64) / recv_batch(64, n) give
    board.send(b"x"); assert sock.sent == [b"x"]

Every fake records its constructor arguments (``args``, ``kwargs``) and every
call (``calls``: tuples of the operation name and its arguments), has the relay
flag ``transparency`` (False), and can be told to fail its send (``fail_send``
an exception instance; with ``fail_send_from = k`` only the k-th send and
every later one fail, counting from 1) or to answer batch receives with a
fixed object (``batch_result``). A queued reply that is an exception instance
is raised when a receive reaches it (this ends a receive loop such as the
overflow watch):

    sock.replies[50] += [frame, KeyboardInterrupt()]
"""
import collections
import sys
import types

MODULES = {
    "datagramport": ("src.infrastructure.datagramport", "DatagramPort"),
    "managerport": ("src.infrastructure.managerport", "ManagerPort"),
    "npcapport": ("src.infrastructure.npcapport", "npcapport"),
}

_UNSET = object()


class FakeTransport:
    def __init__(self, *args, **kwargs):
        self.args = args
        self.kwargs = kwargs
        self.calls = []
        self.sent = []
        self.replies = collections.defaultdict(list)
        self.transparency = False
        self.fail_send = None
        self.fail_send_from = 1
        self.send_count = 0
        self.batch_result = _UNSET
        self.closed = False
        self.exit_args = None
        self.registry.append(self)

    def send(self, payload, *args, **kwargs):
        self.calls.append(("send", payload, args, kwargs))
        self.send_count += 1
        if self.fail_send is not None and self.send_count >= self.fail_send_from:
            raise self.fail_send
        self.sent.append(payload)

    def recv_by_type(self, type_len, timeout=None):
        self.calls.append(("recv_by_type", type_len, timeout))
        queue = self.replies[type_len]
        reply = queue.pop(0) if queue else None
        if isinstance(reply, BaseException):
            raise reply
        return reply

    def recv_batch_by_type(self, type_len, batch_size=1, timeout=None):
        self.calls.append(("recv_batch_by_type", type_len, batch_size, timeout))
        if self.batch_result is not _UNSET:
            return self.batch_result
        queue = self.replies[type_len]
        got = queue[:batch_size]
        del queue[:batch_size]
        return got, len(got)

    def close(self):
        self.calls.append(("close",))
        self.closed = True

    def __enter__(self):
        return self

    def __exit__(self, exc_type, exc_val, exc_tb):
        self.calls.append(("__exit__", exc_type, exc_val, exc_tb))
        self.exit_args = (exc_type, exc_val, exc_tb)
        return True


class FakeDatagramPort(FakeTransport):
    """UDP transport stand-in: no recv_send."""


class FakeManagerPort(FakeTransport):
    def recv_send(self, payload, type_len, batch_size, timeout=None, total=1):
        self.calls.append(("recv_send", payload, type_len, batch_size, timeout, total))
        self.send(payload, total)
        return self.recv_batch_by_type(type_len, batch_size, timeout)


class FakeNpcapport(FakeTransport):
    def __init__(self, dst, netif, host_mac=None, **kwargs):
        super().__init__(dst, netif, host_mac=host_mac, **kwargs)
        self.running = False
        self.fail_run = None

    def run(self):
        self.calls.append(("run",))
        if self.fail_run is not None:
            raise self.fail_run
        self.running = True


class Installed:
    """What install() gives: the fake classes and every transport they built."""

    def __init__(self):
        self.created = []
        base = {"registry": self.created}
        self.DatagramPort = type("DatagramPort", (FakeDatagramPort,), dict(base))
        self.ManagerPort = type("ManagerPort", (FakeManagerPort,), dict(base))
        self.npcapport = type("npcapport", (FakeNpcapport,), dict(base))


def install(monkeypatch, only=None):
    """Put fake transport modules in sys.modules; `only` (a key of MODULES) blocks the others."""
    fakes = Installed()
    for key, (modname, clsname) in MODULES.items():
        if only is not None and key != only:
            monkeypatch.setitem(sys.modules, modname, None)  # importing it fails
            continue
        module = types.ModuleType(modname, "fake transport module for tests")
        setattr(module, clsname, getattr(fakes, clsname))
        monkeypatch.setitem(sys.modules, modname, module)
    return fakes
