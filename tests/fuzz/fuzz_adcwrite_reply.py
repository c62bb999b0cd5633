"""Fuzz target: adcwrite replies through the remote client's reader.

The input is the reply's bytes. ``read_reply`` (the core's pickle reader and
the binding that builds its values) either returns plain data (numbers, text,
bytes, containers, numeric NumPy arrays, scalars and dtypes, nested no deeper
than the limit) or raises one of its two documented errors: ValueError for a
refused reply, pickle.UnpicklingError for a damaged one. A refused global
never runs (the seeds include pickles that would call ``os.system`` and an
extension code).
"""
import os
import pickle
import struct

import numpy as np

from src.tarnportal import read_reply
from tests.helpers import hostile_replies as hostile

REFUSED = (ValueError, pickle.UnpicklingError)

PLAIN = (type(None), bool, int, float, complex, str, bytes, bytearray)
MAX_DEPTH = 1000


class _Hostile:
    def __reduce__(self):
        return (os.system, ("false",))


def _frame(body):
    return b"\x95" + struct.pack("<Q", len(body)) + body


def seeds():
    shared = np.arange(4.0)
    readonly = np.arange(3, dtype=np.int16)
    readonly.flags.writeable = False
    values = [None, 2 ** 70, 1.5, 1 + 2j, "é", b"\x00", bytearray(b"ab"), [1, (2, {"k": {3}})],
              frozenset({1}), np.arange(6, dtype=">i2").reshape(2, 3), np.zeros(3, complex),
              np.asfortranarray(np.ones((2, 2))), np.float64(0.5), np.bool_(True), np.zeros((2, 0, 3)),
              {"iq": np.ones(2, np.complex64)}, [shared, shared], readonly, np.dtype(">f4")]
    out = [pickle.dumps(v, p) for v in values for p in (2, 3, 4, 5)]
    out += [pickle.dumps([1, _Hostile()], p) for p in (2, 4)]
    out.append(pickle.dumps(np.array([1, None], dtype=object), 4))
    # neither C nor F contiguous: an axis order at protocol 5
    out += [pickle.dumps(np.arange(24, dtype=">i4").reshape(2, 3, 4).transpose(2, 0, 1), p) for p in (2, 5)]
    # costly for their length, in small doses
    out += [hostile.big_int_key(4, width=300), hostile.colliding_keys(40), hostile.colliding_tuple_keys(20),
            hostile.colliding_set_items(20), hostile.tuple_tower_key(12), hostile.equal_text_keys(4, width=200),
            hostile.sets_from_one_list(3, items=50), hostile.small_arrays(4), hostile.scalars(4)]
    out += [
        b"\x80\x02\x82\xf3)R.",                                      # an extension code
        b"\x80\x02}K\x00" + b"\x85" * 1200 + b"Ns.",                 # nested past the limit
        b"\x80\x04" + _frame(b"\x8c\x05h") + b"ello.",               # an argument past its frame
        b"\x80\x02C\x08" + b"\x00" * 8 + b"q\x00c__builtin__\nbytearray\nq\x01](" + b"h\x01h\x00\x85R" * 50 + b"e.",
    ]
    return out


def _check_plain(top):
    todo, seen = [(top, 0)], set()
    while todo:
        value, depth = todo.pop()
        assert depth <= MAX_DEPTH + 1, "nested deeper than the limit"
        if type(value) in PLAIN:
            continue
        if type(value) is np.ndarray:
            assert value.dtype.kind in "biufc" and value.dtype.fields is None, value.dtype
            continue
        if isinstance(value, (np.generic, np.dtype)):
            kind = value.dtype.kind if isinstance(value, np.generic) else value.kind
            assert kind in "biufc", value
            continue
        assert type(value) in (list, tuple, set, frozenset, dict), "not plain data: %r" % (type(value),)
        if id(value) in seen:
            continue
        seen.add(id(value))
        items = list(value.keys()) + list(value.values()) if type(value) is dict else list(value)
        todo.extend((v, depth + 1) for v in items)


def fuzz(data):
    try:
        value = read_reply(bytes(data))
    except REFUSED:
        return
    _check_plain(value)
