"""A fake DC bias board: the board modelled from its packet layouts, on loopback UDP.

``VeskFirmware(generation)`` is the model (standard library only, so the
raw-Ethernet bench's board process runs it too): it decodes every payload it is
fed by its length (current boards: 769 memory, 17 registry, 7 reset/readback
request; first generation: 769 memory, 86 registry), keeps a record of each,
the per-channel mode, level code and trigger count, and the operation table
uploaded per memory address, and answers readback requests with the 70-byte
reply (``version``, trigger count u32 LE, non-zero filler). A readback in mode
2 is answered once ``trigger(n)`` has counted up to its trigger count.

``FakeVeskBoard(generation)`` runs the model on the loopback UDP wire of
``WiredFake`` (random 127.x.y.z, port 10000, a receive buffer of several MiB;
stops on ``close()`` or after ``lifetime`` s), writes a boards file naming
itself (``fake.host``, or ``host=``; installation "v6" for the first
generation, "v7" otherwise) and points the configuration at it while it runs::

    from tests.fakes.vesk_board import FakeVeskBoard

    with FakeVeskBoard("current", host="vesk-1") as fake:   # or "first" ("v6")
        link = VeskLink("vesk-1"); link.open()
        link.setBias(3, 1.0)
        fake.wait_packets(4)                         # the records, as dicts
        fake.model.modes[2], fake.model.levels[2]    # 2, 104857
        fake.model.kinds()                           # ['readback', 'registry', ...]
        fake.model.program(3)                        # [(opcode, value), ...] up to FINAL
        fake.write_boards_file("other.toml", host="dc-2")   # a further boards file

pytest fixture: ``fake_vesk``, a factory ``fake_vesk(generation="current",
host=None, **knobs)`` of boards closed after the test.

Fault knobs (constructor keywords, or ``fault(kind, ...)`` at any time; kinds
"memory", "registry", "reset", "readback", "unknown") with the meanings every
fake board shares (``tests/fakes/wired.py``): ``drop``, ``silent``,
``delay``, ``duplicate``, ``truncate`` (negative: bytes added),
``wrong_sender``, ...; as constructor keywords they hold for every kind, and
``answer_from=n`` answers readback requests from the n-th on (``silent`` for
the first n - 1).
"""
from __future__ import annotations

import itertools
import os
import threading
import time

from tests.fakes.wired import Faults, WiredFake, fixture

__all__ = ["VeskFirmware", "FakeVeskBoard", "decode_words", "READBACK_LENGTH", "fake_vesk"]

READBACK_LENGTH = 70
MEMORY_LENGTH = 769
GENERATIONS = {"current": "v7", "first": "v6"}


def _s24(b: bytes) -> int:
    return int.from_bytes(b, "little", signed=True)


def decode_words(table: bytes) -> list:
    """(opcode, value) per 3-byte word up to and including the first FINAL;
    channel levels sign-extended from 20 bits."""
    out = []
    for i in range(0, len(table) - len(table) % 3, 3):
        w = int.from_bytes(table[i:i + 3], "little")
        op, v = w >> 20, w & 0xFFFFF
        if 1 <= op <= 8 and v & 0x80000:
            v -= 1 << 20
        out.append((op, v))
        if op == 15:
            break
    return out


class VeskFirmware:
    """The board model. ``answer(payload)`` records one request and returns
    what the board sends, knobs applied: [(seconds from now, reply,
    wrong_sender)]."""

    def __init__(self, generation: str = "current", version: int = 5, **knobs):
        if generation not in GENERATIONS:
            raise ValueError("generation must be 'current' or 'first'")
        self.generation = generation
        self.version = version
        self.faults = Faults()
        answer_from = knobs.pop("answer_from", 1)
        if knobs:
            self.faults.set(None, **knobs)
        if answer_from > 1 and "silent" not in knobs:
            self.faults.set("readback", silent=answer_from - 1)
        self._lock = threading.Lock()
        self.records: list = []
        self.modes = [0] * 8
        self.levels = [0] * 8
        self.trigger_times = [0] * 8
        self.count = 0
        self.delay_cycles = 0
        self.readback_requests = 0
        self._tables: dict = {}       # address -> bytearray of the latest upload
        self._uploading = None        # address of the upload in progress
        self._pending_readback = None  # trigger count a mode-2 readback waits for
        self.outbox: list = []        # replies produced by trigger()

    # ------------------------------------------------------------ records
    def kinds(self) -> list:
        with self._lock:
            return [r["kind"] for r in self.records]

    def of_kind(self, kind: str) -> list:
        with self._lock:
            return [r for r in self.records if r["kind"] == kind]

    def program(self, address: int = None) -> list:
        """The decoded operation table last uploaded to ``address`` (first
        generation: 0), up to its FINAL word."""
        if address is None:
            address = 0 if self.generation == "first" else 1
        with self._lock:
            return decode_words(bytes(self._tables.get(address, b"")))

    # ------------------------------------------------------------ decoding
    def decode(self, payload: bytes):
        """(kind, fields) of one payload."""
        n = len(payload)
        if n == MEMORY_LENGTH:
            return "memory", {"address": payload[0]}
        if self.generation == "current" and n == 17:
            return "registry", {"channel": payload[0], "mode": payload[1], "bias": _s24(payload[2:5]),
                                "trigger_times": int.from_bytes(payload[5:8], "little")}
        if self.generation == "current" and n == 7:
            if payload[0]:
                return "reset", {}
            return "readback", {"mode": payload[3], "cycles": int.from_bytes(payload[1:3], "little")}
        if self.generation == "first" and n == 86:
            fields = {"modes": list(payload[0:8]), "levels": [_s24(payload[11 + 3 * i:14 + 3 * i]) for i in range(8)],
                      "delay": payload[10], "address": payload[9], "readback": payload[8],
                      "cycles": int.from_bytes(payload[35:37], "little"), "reset": payload[37]}
            kind = "reset" if fields["reset"] else ("readback" if fields["readback"] else "registry")
            return kind, fields
        return "unknown", {}

    # ------------------------------------------------------------ model
    def reply(self) -> bytes:
        filler = bytes((0xA5 + i) % 255 + 1 for i in range(READBACK_LENGTH - 5))
        return bytes([self.version & 0xFF]) + (self.count & 0xFFFFFFFF).to_bytes(4, "little") + filler

    def trigger(self, n: int = 1) -> list:
        """Count n triggers; returns (and queues in ``outbox``) a due mode-2 reply."""
        with self._lock:
            self.count += n
            if self._pending_readback is not None and self.count >= self._pending_readback:
                self._pending_readback = None
                self.outbox.append(self.reply())
                return [self.outbox[-1]]
        return []

    def _readback(self, mode: int, cycles: int) -> list:
        self.readback_requests += 1
        if mode == 0:
            return []
        if mode == 2 and self.count < cycles:
            self._pending_readback = cycles
            return []
        return [self.reply()]

    def _memory(self, payload: bytes) -> None:
        address = payload[0]
        if self._uploading != address:
            self._tables[address] = bytearray()
            self._uploading = address
        self._tables[address] += payload[1:]

    def _take(self, kind: str, fields: dict, payload: bytes) -> list:
        """Lock held: record one decoded payload, update the model; the replies."""
        self.records.append({"kind": kind, "bytes": bytes(payload), "time": time.monotonic(), **fields})
        if kind == "memory":
            self._memory(payload)
            return []
        self._uploading = None
        if kind == "reset":
            self._reset()
        elif kind == "readback":
            mode = fields["mode"] if self.generation == "current" else fields["readback"]
            return self._readback(mode, fields["cycles"])
        elif kind == "registry" and self.generation == "current":
            ch, mode = fields["channel"], fields["mode"]
            if 1 <= ch <= 8:
                self.modes[ch - 1] = mode
                if mode == 2:
                    self.levels[ch - 1] = fields["bias"]
                if mode == 1:
                    self.trigger_times[ch - 1] = fields["trigger_times"]
        elif kind == "registry":
            self.modes, self.levels, self.delay_cycles = fields["modes"], fields["levels"], fields["delay"]
        return []

    def feed(self, payload: bytes) -> list:
        """Decode one payload, update the model, return the replies it causes
        (no knobs)."""
        kind, fields = self.decode(payload)
        with self._lock:
            return self._take(kind, fields, payload)

    def answer(self, payload: bytes) -> list:
        """What the board sends back for one request, knobs applied:
        [(seconds from now, reply, wrong_sender)]."""
        kind, fields = self.decode(payload)
        with self._lock:
            if self.faults.counted(kind, "drop"):
                return []
            replies = self._take(kind, fields, payload)
            if self.faults.counted(kind, "silent") or not replies:
                return []
            return self.faults.shape(kind, replies)

    def snapshot(self) -> dict:
        """The model's state and records as plain JSON-able values."""
        with self._lock:
            records = [{k: (v.hex() if isinstance(v, bytes) else v) for k, v in r.items()} for r in self.records]
            tables = {str(a): bytes(t).hex() for a, t in self._tables.items()}
            return {"records": records, "modes": list(self.modes), "levels": list(self.levels),
                    "trigger_times": list(self.trigger_times), "count": self.count, "tables": tables}

    def _reset(self) -> None:
        self.modes = [0] * 8
        self.levels = [0] * 8
        self.trigger_times = [0] * 8
        self.count = 0
        self._pending_readback = None


class FakeVeskBoard(WiredFake):
    """The model behind a FakeUdpBoard on loopback. Arguments: generation
    ("current" or "first"), lifetime, version (the readback's version byte),
    host, boards_file, knobs."""

    WIRES = ("udp",)
    TITLE = "fake DC bias board"
    PREFIX = "vesk"

    def __init__(self, generation: str = "current", lifetime: float = 60.0, version: int = 5, host=None,
                 boards_file=None, **knobs):
        model = VeskFirmware(generation, version=version, **knobs)
        super().__init__("udp", host, lifetime)
        self.model = model
        self._faults = model.faults
        self._lock = model._lock
        self._cond = threading.Condition(self._lock)
        self._open({"version": GENERATIONS[generation]}, {}, boards_file)

    @property
    def generation(self) -> str:
        return self.model.generation

    def _request(self, payload, relayed=False):
        items = self.model.answer(payload)
        with self._cond:
            self._cond.notify_all()
        return [("reply", items)] if items else []

    def _matching(self, kind):
        return [r for r in self.model.records if kind is None or r["kind"] == kind]

    def clear(self):
        """Forget the recorded packets (not the model's state)."""
        with self._lock:
            self.model.records.clear()

    def payloads(self) -> list:
        return self._udp.payloads()

    def wait_packets(self, n: int, timeout: float = 5.0) -> list:
        """Wait until the model has recorded ``n`` packets; returns the records."""
        return self.wait(None, n, timeout)

    def trigger(self, n: int = 1) -> None:
        """Count triggers; a due mode-2 readback reply goes to the last requester."""
        for reply in self.model.trigger(n):
            reqs = self._udp.requests()
            if reqs:
                self._udp.push(reqs[-1][1], reply)

    def boards_text(self, host: str = "vesk-1") -> str:
        version = GENERATIONS[self.generation]
        return (
            "[installation]\n"
            f'version = "{version}"\nnetif = "lo"\nnetif_ip = "{self.host_ip}"\n\n'
            f'[boards."{host}"]\n'
            f'ip = "{self.ip}"\nport = {self.host_port}\nsocket_type = "datagramport"\n'
            f'netif_ip = "{self.host_ip}"\n'
        )

    def write_boards_file(self, path, host: str = "vesk-1") -> str:
        """A further boards file naming this board ``host`` (installation "v6"
        for the first generation, "v7" otherwise); returns the path."""
        path = os.fspath(path)
        with open(path, "w", encoding="utf-8") as fh:
            fh.write(self.boards_text(host))
        return path


def _vesk_factory(request, tmp_path):
    """fake_vesk(generation="current", host=None, **knobs) -> a FakeVeskBoard
    (lifetime 30 s) whose boards file the configuration uses; every board
    started is closed after the test, the last one first."""
    import contextlib

    @contextlib.contextmanager
    def run():
        numbers = itertools.count()
        with contextlib.ExitStack() as stack:
            def start(generation="current", host=None, **knobs):
                path = tmp_path / ("vesk-%d.toml" % next(numbers))
                return stack.enter_context(FakeVeskBoard(generation, lifetime=30, host=host, boards_file=path,
                                                         **knobs))
            yield start

    return run()


fake_vesk = fixture("fake_vesk", _vesk_factory, doc=_vesk_factory.__doc__)
