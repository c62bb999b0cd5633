"""A fake DC bias board: the board modelled from its packet layouts, on loopback UDP.

``VeskFirmware(generation)`` is the model (standard library only): it decodes every
payload it is fed by its length (current boards: 769 memory, 17 registry,
7 reset/readback request; first generation: 769 memory, 86 registry), keeps a
record of each, the per-channel mode, level code and trigger count, and the
operation table uploaded per memory address, and answers readback requests
with the 70-byte reply (``version``, trigger count u32 LE, non-zero filler).
A readback in mode 2 is answered once ``trigger(n)`` has counted up to its
trigger count.

``FakeVeskBoard(generation)`` runs the model behind a ``FakeUdpBoard`` (random
127.x.y.z, port 10000, stops on ``close()`` or after ``lifetime`` s) with a
receive buffer of several MiB, and writes a boards file for itself::

    from tests.fakes.vesk_board import FakeVeskBoard

    with FakeVeskBoard("current") as fake:          # or "first" ("v6")
        path = fake.write_boards_file("boards.toml", host="vesk-1")
        config.use_file(path)                        # or TARN_BOARDS_FILE=path
        link = VeskLink("vesk-1"); link.open()
        link.setBias(3, 1.0)
        fake.wait_packets(4)
        fake.model.modes[2], fake.model.levels[2]    # 2, 104857
        fake.model.kinds()                           # ['readback', 'registry', ...]
        fake.model.program(3)                        # [(opcode, value), ...] up to FINAL

Knobs (attributes of the model, also constructor keywords): ``silent`` (never
answer), ``answer_from`` (answer only from the n-th readback request on),
``delay`` (seconds before the reply), ``duplicate`` (send the reply twice),
``truncate`` (cut the reply to this many bytes: a wrong length),
``wrong_sender`` (reply from the board's second address), ``drop`` (ignore the
next n packets entirely).
"""
from __future__ import annotations

import os
import socket
import threading
import time

try:
    from tests.fakes.udp_board import FakeUdpBoard, Reply, local_endpoint
except ImportError:  # run from the tests folder, or beside it (the raw-Ethernet bench board)
    try:
        from fakes.udp_board import FakeUdpBoard, Reply, local_endpoint
    except ImportError:
        from udp_board import FakeUdpBoard, Reply, local_endpoint

__all__ = ["VeskFirmware", "FakeVeskBoard", "decode_words", "READBACK_LENGTH"]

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
    """The board model. ``feed(payload)`` returns the replies (list of bytes)."""

    def __init__(self, generation: str = "current", version: int = 5, **knobs):
        if generation not in GENERATIONS:
            raise ValueError("generation must be 'current' or 'first'")
        self.generation = generation
        self.version = version
        self.silent = False
        self.answer_from = 1
        self.delay = 0.0
        self.duplicate = False
        self.truncate = None
        self.wrong_sender = False
        self.drop = 0
        for k, v in knobs.items():
            if not hasattr(self, k):
                raise TypeError(f"unknown knob {k!r}")
            setattr(self, k, v)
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

    def _memory(self, payload: bytes, rec: dict) -> None:
        address = payload[0]
        if self._uploading != address:
            self._tables[address] = bytearray()
            self._uploading = address
        self._tables[address] += payload[1:]
        rec.update(address=address)

    def feed(self, payload: bytes) -> list:
        """Decode one payload, update the model, return the replies it causes
        (before the knobs that shape the answer)."""
        with self._lock:
            if self.drop > 0:
                self.drop -= 1
                return []
            rec = {"kind": "unknown", "bytes": bytes(payload), "time": time.monotonic()}
            self.records.append(rec)
            n = len(payload)
            if n == MEMORY_LENGTH:
                rec["kind"] = "memory"
                self._memory(payload, rec)
                return []
            self._uploading = None
            if self.generation == "current" and n == 17:
                ch, mode = payload[0], payload[1]
                rec.update(kind="registry", channel=ch, mode=mode, bias=_s24(payload[2:5]),
                           trigger_times=int.from_bytes(payload[5:8], "little"))
                if 1 <= ch <= 8:
                    self.modes[ch - 1] = mode
                    if mode == 2:
                        self.levels[ch - 1] = rec["bias"]
                    if mode == 1:
                        self.trigger_times[ch - 1] = rec["trigger_times"]
                return []
            if self.generation == "current" and n == 7:
                reset, cycles, mode = payload[0], int.from_bytes(payload[1:3], "little"), payload[3]
                if reset:
                    rec.update(kind="reset")
                    self._reset()
                    return []
                rec.update(kind="readback", mode=mode, cycles=cycles)
                return self._readback(mode, cycles)
            if self.generation == "first" and n == 86:
                modes = list(payload[0:8])
                levels = [_s24(payload[11 + 3 * i:14 + 3 * i]) for i in range(8)]
                mode, cycles, reset = payload[8], int.from_bytes(payload[35:37], "little"), payload[37]
                rec.update(modes=modes, levels=levels, delay=payload[10], address=payload[9],
                           readback=mode, cycles=cycles, reset=reset)
                if reset:
                    rec["kind"] = "reset"
                    self._reset()
                    return []
                if mode:
                    rec["kind"] = "readback"
                    return self._readback(mode, cycles)
                rec["kind"] = "registry"
                self.modes, self.levels, self.delay_cycles = modes, levels, payload[10]
                return []
            return []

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

    def answer(self, payload: bytes):
        """What the board sends back for one request, knobs applied: a Reply or None."""
        replies = self.feed(payload)
        if not replies or self.silent:
            return None
        if self.readback_requests < self.answer_from:
            return None
        if self.truncate is not None:
            replies = [r[:self.truncate] if self.truncate <= len(r) else r + bytes(self.truncate - len(r))
                       for r in replies]
        return Reply(replies, delay=self.delay, copies=2 if self.duplicate else 1, from_alt=self.wrong_sender)


class FakeVeskBoard:
    """The model behind a FakeUdpBoard on loopback."""

    def __init__(self, generation: str = "current", lifetime: float = 60.0, version: int = 5, **knobs):
        self.model = VeskFirmware(generation, version=version, **knobs)
        self.udp = FakeUdpBoard(lifetime=lifetime)
        for opt in (getattr(socket, "SO_RCVBUFFORCE", None), socket.SO_RCVBUF):
            if opt is None:
                continue
            try:
                self.udp.sock.setsockopt(socket.SOL_SOCKET, opt, 8 << 20)
                break
            except OSError:
                continue
        self.udp.on(None, self.model.answer)
        self.host_ip, self.host_port = local_endpoint()
        self._last_sender = None

    @property
    def ip(self) -> str:
        return self.udp.ip

    @property
    def generation(self) -> str:
        return self.model.generation

    def payloads(self) -> list:
        return self.udp.payloads()

    def wait_packets(self, n: int, timeout: float = 5.0) -> list:
        """Wait until the model has recorded ``n`` packets; returns the records."""
        end = time.monotonic() + timeout
        while time.monotonic() < end and len(self.model.records) < n:
            time.sleep(0.005)
        with self.model._lock:
            return list(self.model.records)

    def trigger(self, n: int = 1) -> None:
        """Count triggers; a due mode-2 readback reply goes to the last requester."""
        for reply in self.model.trigger(n):
            reqs = self.udp.requests()
            if reqs:
                self.udp.push(reqs[-1][1], reply)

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
        """A boards file naming this board ``host`` (installation "v6" for the
        first generation, "v7" otherwise); returns the path."""
        path = os.fspath(path)
        with open(path, "w", encoding="utf-8") as fh:
            fh.write(self.boards_text(host))
        return path

    def close(self) -> None:
        self.udp.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False
