"""Fuzz target: sequence descriptions (JSON) through ``Compiler.compile``.

The input is the text of a description (bytes that are not UTF-8 come in as
lone surrogates, as ``surrogateescape`` reads them). It is compiled over a
fixed SRAM image; a description is either refused with one of the compiler's
documented errors or compiled into a jump table that makes its image.
"""
import json
import struct

from src.flowdeck.compiler import Compiler
from tests.fakes.sram_image import AddressImage
from tests.fuzz import harness

ADDRESSES = {"wa": [64, 70], "wb": [80, 90], "wd": [100, 120], "pulse": [130, 160], "sine": [161, 200]}
REFUSED = (TypeError, ValueError, KeyError, IndexError, AttributeError, OverflowError,
           ZeroDivisionError, struct.error)

DESCRIPTIONS = [
    {"wave1": {"type": "wave", "waveType": "wa", "count": 3}},
    {"A": {"type": "wave", "waveType": "wa"}, "B": {"type": "wave", "waveType": "wb", "count": 2}},
    {"I": {"type": "idle", "count": 10}, "A": {"type": "wave", "waveType": "wa", "count": 1}},
    {"A": {"type": "wave", "waveType": "wa"}, "K": {"type": "check", "daisyChain": 0, "n": 1,
                                                     "feedback_ID": 0, "toSeg": "I"},
     "I": {"type": "idle", "count": 4}, "B": {"type": "wave", "waveType": "wb"}},
    {"A": {"type": "wave", "waveType": "wa", "count": 2}, "T": {"type": "trig"}, "F": {"type": "fiber"}},
    {"warmup": {"type": "idle", "count": 100}, "trigger": {"type": "trig", "marker": 1},
     "pulse": {"type": "wave", "waveType": "pulse", "count": 3, "dds": [100000000, 0]},
     "sine": {"type": "wave", "waveType": "sine", "count": 10, "dds": [50000000, 90]},
     "notify": {"type": "fiber", "index-fiber": 0, "value": 5},
     "again": {"type": "cycle", "toSeg": "pulse", "count": 4}},
]


def seeds():
    out = [json.dumps(d).encode() for d in DESCRIPTIONS]
    with open(harness.ROOT / "examples" / "sequence.json", "rb") as fh:
        out.append(fh.read())
    return out


def fuzz(data):
    try:
        desc = json.loads(data.decode("utf-8", "surrogateescape"))
    except (ValueError, RecursionError):
        return
    if not isinstance(desc, dict):
        return
    c = Compiler(AddressImage(ADDRESSES))
    try:
        fd = c.compile(desc)
    except REFUSED:
        return
    fd.getFlowdeckContent()
