"""A local remote board service over RPyC, for tests of the remote access client.

``FakeBoardService`` runs a real RPyC service in a ``ThreadedServer`` on
127.0.0.1 (an ephemeral port unless one is given) on a daemon thread. Its root
has every member the client forwards to, plus ``numpy`` (the module) and
``waveforms`` (a dict of named sample arrays). It records every call in order
and answers by rules the test gives it. It stops on ``close()`` / at the end of
a ``with`` block, and by itself after ``lifetime`` seconds at the latest.

    from tests.fakes.board_service import FakeBoardService, Ref

    with FakeBoardService() as svc:
        portal = TarnPortal(*svc.address)
        svc.script("readback", result=7)                 # a result
        svc.script("read", call=lambda reg: reg * 2)     # a callable (gets the arguments)
        svc.script("dcread", raises=KeyError("ch9"))     # an exception
        svc.script("run", delay=0.2)                     # answer late
        svc.script("poweroff", block=True)               # no answer until svc.release("poweroff")
        svc.script("adcwrite", raw=b"\\x80\\x04N.")        # raw adcwrite reply bytes
        portal.readback(1, mode="x")
        svc.calls        # [Call(member="readback", args=(1,), kwargs={"mode": "x"}), ...]

Recording: plain values (numbers, text, bytes, None, tuples of them) arrive by
copy and are recorded as they are. Anything else arrives as a handle on the
client's object; it is recorded as ``Ref(cls, value)``: the class name the
handle reports ("builtins.list", "collections.OrderedDict", ...) and a copy
read through the handle with ``rpyc.classic.obtain`` (the client must allow
pickling; ``value`` is ``Unreadable(error text)`` when it does not). Scripted
callables get the live handles, so they can read a client object's attributes.

Rules: ``script(member, ...)`` sets the rule of one member (``once=True``: for
its next call only, then back to the standing rule). A rule is one of
``result``, ``call``, ``raises`` or ``raw`` (``adcwrite`` only, the reply bytes),
with optional ``delay`` (seconds before answering) and ``block`` (wait for
``release(member)``). Without a rule a member answers None.

Fault knobs: ``drop()`` closes every open connection (the server keeps
listening); ``refuse()`` stops listening (open connections are kept) and
``accept()`` listens on the same port again; ``truncate = n`` cuts every bytes
result of ``adcwrite`` to its first n bytes; per member ``delay`` and
``block`` (silent until released) as above. Datagram knobs of the other fakes
(duplicate, wrong sender) have no meaning over one TCP connection.

Fixture ``board_service`` (registered for every test in ``tests/conftest.py``).
"""
from __future__ import annotations

import logging
import socket
import threading
import time
from collections import deque
from dataclasses import dataclass, field
from typing import Any, Callable

import numpy
import rpyc
from rpyc.core.netref import BaseNetref
from rpyc.utils.server import ThreadedServer

from tests.fakes.wired import fixture

MEMBERS = (
    "restart_service", "poweroff", "reboot",
    "readback", "idelay", "write", "read", "run", "waveform",
    "adcread", "adcwrite", "adcrun",
    "dcread", "dcwrite",
)

_UNSET = object()


@dataclass
class Ref:
    """A client object the service got by reference: its class name as the
    handle reports it and a copy read through the handle."""
    cls: str
    value: Any


@dataclass
class Unreadable:
    """A handle whose copy could not be read (the error's text)."""
    error: str


@dataclass
class Call:
    member: str
    args: tuple
    kwargs: dict


@dataclass
class Rule:
    result: Any = None
    call: Callable | None = None
    raises: BaseException | None = None
    raw: Any = _UNSET
    delay: float = 0.0
    block: bool = False
    gate: threading.Event = field(default_factory=threading.Event)


def _quiet_logger():
    log = logging.getLogger("tests.fakes.board_service")
    log.propagate = False
    if not log.handlers:
        log.addHandler(logging.NullHandler())
    return log


def _record_value(value):
    if isinstance(value, BaseNetref):
        cls = object.__getattribute__(value, "____id_pack__")[0]
        try:
            copy = rpyc.classic.obtain(value)
        except Exception as exc:  # the client refused, or the object cannot be copied
            copy = Unreadable(f"{type(exc).__name__}: {exc}")
        return Ref(cls, copy)
    if type(value) is tuple:
        return tuple(_record_value(v) for v in value)
    return value


class _Server(ThreadedServer):
    """ThreadedServer that serves each connection from several threads (a
    blocked member does not hold up the other requests of its connection)
    and can stop listening without closing its connections."""

    serving_threads = 6

    def __init__(self, fake, *args, **kwargs):
        self.fake = fake
        self.keep_clients = False
        super().__init__(*args, **kwargs)

    def _handle_connection(self, conn):
        self.fake._add_conn(conn)
        helpers = [threading.Thread(target=self._serve_more, args=(conn,), daemon=True)
                   for _ in range(self.serving_threads - 1)]
        for t in helpers:
            t.start()
        try:
            self._serve_more(conn)
        finally:
            try:
                conn.close()
            except Exception:  # the socket is gone already
                pass

    @staticmethod
    def _serve_more(conn):
        try:
            while not conn.closed:
                conn.serve(0.05)
        except Exception:
            # the connection went away under this thread (dropped, closed,
            # or the peer left mid-reply): nothing more to serve
            pass

    def close(self):
        if self.keep_clients:
            # listener only: the open connections stay served
            self.active = False
            try:
                self.listener.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            self.listener.close()
            self._closed = True
            return
        super().close()

    def drop_clients(self):
        for c in set(self.clients):
            try:
                c.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


class _BoardRoot(rpyc.Service):
    """The service's root object: one exposed member per forwarded name."""

    def __init__(self, fake):
        super().__init__()
        self._fake = fake

    @property
    def exposed_numpy(self):
        return numpy

    @property
    def exposed_waveforms(self):
        return self._fake.waveforms


def _make_member(name):
    def member(self, *args, **kwargs):
        return self._fake._invoke(name, args, kwargs)
    member.__name__ = "exposed_" + name
    return member


for _name in MEMBERS:
    setattr(_BoardRoot, "exposed_" + _name, _make_member(_name))


class FakeBoardService:
    """A remote board service on 127.0.0.1 for the remote access client."""

    def __init__(self, port=0, host="127.0.0.1", lifetime=120.0):
        self.host = host
        self.waveforms = {"ramp": numpy.arange(8, dtype=numpy.int16)}
        self.truncate = None
        self._calls = []
        self._rules = {}
        self._once = {}
        self._lock = threading.Lock()
        self._stopped = threading.Event()
        self._root = _BoardRoot(self)
        self._servers = []
        self._conns = []
        self._threads = []
        self.port = port
        self._listen(port)
        self._timer = threading.Timer(lifetime, self.close)
        self._timer.daemon = True
        self._timer.start()

    # ------------------------------------------------------------ serving
    def _listen(self, port):
        server = _Server(self, self._root, hostname=self.host, port=port, reuse_addr=True,
                         auto_register=False, logger=_quiet_logger(),
                         protocol_config={"allow_public_attrs": True})
        self.port = server.port
        server._listen()  # listening before the constructor returns
        t = threading.Thread(target=server.start, name="fake-board-service", daemon=True)
        t.start()
        with self._lock:
            self._servers.append(server)
            self._threads.append(t)

    def _add_conn(self, conn):
        with self._lock:
            self._conns.append(conn)

    def _invoke(self, member, args, kwargs):
        record = Call(member, tuple(_record_value(a) for a in args),
                      {k: _record_value(v) for k, v in kwargs.items()})
        with self._lock:
            self._calls.append(record)
            queue = self._once.get(member)
            rule = queue.popleft() if queue else self._rules.get(member)
        if rule is None:
            return None
        if rule.delay:
            self._stopped.wait(rule.delay)
        if rule.block:
            while not rule.gate.wait(0.05):
                if self._stopped.is_set():
                    raise ConnectionAbortedError("board service stopped")
        if rule.raises is not None:
            raise rule.raises
        if rule.call is not None:
            result = rule.call(*args, **kwargs)
        elif rule.raw is not _UNSET:
            result = rule.raw
        else:
            result = rule.result
        if member == "adcwrite" and self.truncate is not None and isinstance(result, bytes):
            result = result[: self.truncate]
        return result

    # ---------------------------------------------------------- test side
    @property
    def address(self):
        """(host, port) to connect to."""
        return (self.host, self.port)

    @property
    def calls(self):
        """The calls received so far, in order (a copy)."""
        with self._lock:
            return list(self._calls)

    def members_called(self):
        return [c.member for c in self.calls]

    def clear(self):
        with self._lock:
            self._calls.clear()

    def script(self, member, *, result=None, call=None, raises=None, raw=_UNSET,
               delay=0.0, block=False, once=False):
        """Set how `member` answers (see the module text)."""
        if member not in MEMBERS:
            raise ValueError(f"no member {member!r}")
        if raw is not _UNSET and member != "adcwrite":
            raise ValueError("raw replies are for adcwrite")
        rule = Rule(result=result, call=call, raises=raises, raw=raw, delay=delay, block=block)
        with self._lock:
            if once:
                self._once.setdefault(member, deque()).append(rule)
            else:
                self._rules[member] = rule
        return rule

    def release(self, member=None):
        """Let blocked calls of `member` (of every member: None) answer."""
        with self._lock:
            rules = list(self._rules.items()) + [(m, r) for m, q in self._once.items() for r in q]
        for m, rule in rules:
            if member is None or m == member:
                rule.gate.set()

    def wait_calls(self, n, timeout=10.0):
        """Wait until at least n calls were received; returns the calls."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            calls = self.calls
            if len(calls) >= n:
                return calls
            time.sleep(0.01)
        raise TimeoutError(f"{len(self.calls)} calls received, {n} expected")

    def drop(self):
        """Close every open connection; the service keeps listening."""
        with self._lock:
            servers = list(self._servers)
        for s in servers:
            s.drop_clients()

    def refuse(self):
        """Stop listening: new connections are refused, open ones kept."""
        with self._lock:
            server = self._servers[-1]
        server.keep_clients = True
        server.close()

    def accept(self):
        """Listen again on the same port."""
        self._listen(self.port)

    def close(self):
        if self._stopped.is_set():
            return
        self._stopped.set()
        self._timer.cancel()
        self.release()
        with self._lock:
            servers = list(self._servers)
            conns = list(self._conns)
        for s in servers:
            s.keep_clients = False
            s._closed = False
            s.drop_clients()
            try:
                s.close()
            except OSError:
                pass
        for c in conns:
            try:
                c.close()
            except Exception:
                pass
        for t in self._threads:
            if t is not threading.current_thread():
                t.join(timeout=2)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False


board_service = fixture("board_service", lambda request, tmp_path: FakeBoardService(),
                        doc="A running FakeBoardService, closed after the test.")
