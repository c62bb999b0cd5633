"""Fuzz target: the AWG board's upload file readers ``SRAMreader`` (a ``.sram``
image or its ``.json`` configuration) and ``JTreader`` (a ``.jt`` jump table).

The input is a selector byte, then the file items (``harness.take_items``):
selector 0 reads a ``.jt`` file, 1 a ``.sram`` file, 2 a configuration and
its data file (bit 2 of the selector makes "md5" match the data). A reader
returns the file's bytes, None (with a warning) for a size it refuses, or
raises one of the errors it documents.
"""
import hashlib
import json
import logging

from src.awg import awgboard as mod
from tests.fuzz import harness

# What a damaged configuration may raise: damaged JSON or keys (ValueError,
# UnicodeDecodeError), a digest mismatch or missing data file (FileNotFoundError).
REFUSED = (ValueError, FileNotFoundError)

def seeds():
    from src.flowdeck.flowdeck import Flowdeck
    fd = Flowdeck()
    fd.append(fd.end())
    jt = fd.getFlowdeckContent()
    data = bytes(range(256)) * 4
    cfg = json.dumps({"datafile": "d.sram", "md5": hashlib.md5(data).hexdigest(), "waves": {}}).encode()
    return [b"\x00" + harness.join_items([jt]), b"\x01" + harness.join_items([data]),
            b"\x06" + harness.join_items([cfg, data]), b"\x02" + harness.join_items([cfg, data[:1000]])]


def fuzz(data):
    # The readers' warnings are expected here: silenced per input, so that
    # tests running after the smoke still see the shared logger.
    was = mod.LOGGER.disabled
    mod.LOGGER.disabled = True
    try:
        _fuzz(data)
    finally:
        mod.LOGGER.disabled = was


def _fuzz(data):
    if not data:
        return
    kind = data[0] % 3
    items = harness.take_items(data[1:], 3) + [b"", b""]
    folder = harness.workdir()
    if kind == 0:
        path = folder / "t.jt"
        path.write_bytes(items[0])
        got = mod.JTreader(str(path))
        ok = len(items[0]) >= 16 and (len(items[0]) - 16) % 576 == 0
        assert got == (items[0] if ok else None)
        return
    if kind == 1:
        path = folder / "i.sram"
        path.write_bytes(items[0])
        got = mod.SRAMreader(str(path))
        assert got == (items[0] if len(items[0]) % 1024 == 0 else None)
        return
    cfg, blob = items[0], items[1]
    if data[0] & 4:  # a matching digest, so that mutations reach the size check
        try:
            record = json.loads(cfg)
            if isinstance(record, dict):
                record["md5"] = hashlib.md5(blob).hexdigest()
                cfg = json.dumps(record).encode()
        except ValueError:
            pass
    (folder / "c.json").write_bytes(cfg)
    (folder / "d.sram").write_bytes(blob)
    try:
        got = mod.SRAMreader(str(folder / "c.json"))
    except REFUSED:
        return
    record = json.loads(cfg)
    name = record["datafile"]
    assert "/" not in name and name not in ("", ".", "..")  # a bare name beside the configuration
    read = (folder / name).read_bytes()
    assert record["md5"] == hashlib.md5(read).hexdigest()
    assert got == (read if len(read) % 1024 == 0 else None)
