"""Fuzz target: ``.sram`` images and their JSON configurations through
``Sram.parseSram``.

The input is the configuration and the data file (``harness.take_items``);
bit 0 of the first byte makes the configuration's "md5" match the data file,
so that mutations reach the waveform records. A configuration is either read,
and the rebuilt image lays out, or refused with one of the errors the parser
documents.
"""
import hashlib
import json
import os
import struct

import numpy as np

from src.sram.sram import Sram
from src.wave.filewaver import FileWaver
from src.wave.functionwaver import FunctionWaver
from src.wave.samplecurve import Samplecurve
from tests.fuzz import harness

# What a damaged configuration or data file may raise.
REFUSED = (ValueError, KeyError, TypeError, IndexError, FileNotFoundError, NotImplementedError,
           OverflowError, ZeroDivisionError, struct.error)


def seeds():
    folder = harness.workdir()
    wave = folder / "wave.bin"
    np.array([1, -2, 3, 4], "<i2").tofile(wave)
    with harness.chdir(folder):
        return _write_seeds(folder, wave)


def _write_seeds(folder, wave):
    out = []
    for cfg_name, build in (("a.json", _curves), ("b.json", lambda s: _kinds(s, wave)), ("e.json", None)):
        s = Sram()
        if build:
            build(s)
        s.writeSram(str(folder / cfg_name))
        data = (folder / cfg_name).with_suffix(".sram").read_bytes()
        cfg = (folder / cfg_name).read_bytes()
        out.append(b"\x01" + harness.join_items([cfg, data]))
    return out


def _curves(s):
    s.addWave(Samplecurve(np.sin(np.linspace(0, 6.28, 20)), "pulse"), 2)
    s.addWave(Samplecurve(np.linspace(-1, 1, 9), "ramp", 0.5, 0.1, 3), 1, appendBlank=False)


def _kinds(s, wave):
    s.addWave(FileWaver("f", wave.name), 1)
    s.addWave(FunctionWaver("g", 5e8, 2e9, 1000, 25, 3), 3)


def _bare_datafiles(obj):
    """Keep a record's own "datafile" inside the work folder (a fuzzed path
    such as /dev/zero would read forever)."""
    waves = obj.get("waves") if isinstance(obj, dict) else None
    for rec in waves if isinstance(waves, list) else []:
        if isinstance(rec, dict) and isinstance(rec.get("datafile"), str):
            name = rec["datafile"]
            if os.path.basename(name) != name or name in ("", ".", ".."):
                rec["datafile"] = "wave.bin"


def fuzz(data):
    if not data:
        return
    items = harness.take_items(data[1:], count_limit=2) + [b"", b""]
    cfg, image = items[0], items[1]
    folder = harness.workdir()
    try:
        obj = json.loads(cfg)
    except (ValueError, RecursionError):
        obj = None
    if obj is not None:
        _bare_datafiles(obj)
        if data[0] & 1 and isinstance(obj, dict):
            obj["md5"] = hashlib.md5(image).hexdigest()
        cfg = json.dumps(obj).encode()
    (folder / "input.json").write_bytes(cfg)
    (folder / "input.sram").write_bytes(image)
    s = Sram()
    with harness.chdir(folder), harness.quiet():
        if harness.refused(REFUSED, s.parseSram, "input.json"):
            return
        s.getSramAddressList()
        harness.refused(REFUSED, s.getSramContent)
