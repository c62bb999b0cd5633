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
REFUSED = (TypeError, ValueError, KeyError, IndexError, AttributeError, OverflowError, AssertionError,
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


SMOKE_RUNS = 4000

# Values that a description's fields meet at their limits.
ODD_VALUES = [0, 1, -1, 2, 255, 256, 2047, 2048, 2**16, 2**20, 2**24, 2**31, 2**32 - 1, 2**32, 2**63,
              2**70, -2**70, 1.5, 0.0, float("inf"), True, None, "", "\udc80", "wa", "wb", "wave", "idle",
              "cycle", "check", "trig", "fiber", "A", "I", [], [1], [100000000, 0], {}, {"type": "wave"}]
FIELDS = ["type", "waveType", "count", "toSeg", "dds", "marker", "daisyChain", "n", "feedback_ID",
          "index-fiber", "value", "\udc80"]


def mutate(data, rng):
    """Change one field of a description (value, name or presence)."""
    try:
        desc = json.loads(bytes(data).decode("utf-8", "surrogateescape"))
    except (ValueError, RecursionError):
        desc = None
    if not isinstance(desc, dict) or not desc:
        desc = rng.choice(DESCRIPTIONS)
    desc = json.loads(json.dumps(desc))
    key = rng.choice(list(desc))
    op = rng.randrange(6)
    rec = desc[key]
    if op == 0 or not isinstance(rec, dict):
        records = [r for r in desc.values() if isinstance(r, dict)] or [{}]
        desc[key] = rng.choice(ODD_VALUES) if rng.random() < 0.2 else dict(rng.choice(records))
    elif op == 1:
        rec[rng.choice(FIELDS)] = rng.choice(ODD_VALUES)
    elif op == 2 and rec:
        del rec[rng.choice(list(rec))]
    elif op == 3:
        desc[rng.choice(["\udc80", key + "2", "I", "B"])] = desc.pop(key)
    elif op == 4:
        items = list(desc.items())
        rng.shuffle(items)
        desc = dict(items)
    else:
        rec["toSeg"] = rng.choice(list(desc) + ["none"])
    return json.dumps(desc).encode("utf-8", "surrogatepass")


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
