"""Fuzz target: adcwrite replies through the remote client's allow-list reader.

The input is the reply's bytes. ``read_reply`` either returns plain data
(numbers, text, bytes, containers, numeric NumPy arrays, scalars and dtypes)
or raises one of the errors a damaged or refused pickle gives; a refused
global never runs (the seeds include pickles that would call ``os.system``).
"""
import os
import pickle
import struct

import numpy as np

from src.tarnportal import read_reply

REFUSED = (ValueError, TypeError, AttributeError, EOFError, pickle.UnpicklingError, OverflowError,
           KeyError, IndexError, MemoryError, struct.error)

PLAIN = (type(None), bool, int, float, complex, str, bytes, bytearray)


class _Hostile:
    def __reduce__(self):
        return (os.system, ("false",))


def seeds():
    values = [None, 2 ** 70, 1.5, 1 + 2j, "é", b"\x00", bytearray(b"ab"), [1, (2, {"k": {3}})],
              frozenset({1}), np.arange(6, dtype=">i2").reshape(2, 3), np.zeros(3, complex),
              np.asfortranarray(np.ones((2, 2))), np.float64(0.5), np.bool_(True),
              {"iq": np.ones(2, np.complex64)}]
    out = [pickle.dumps(v, p) for v in values for p in (2, 3, 4, 5)]
    out += [pickle.dumps([1, _Hostile()], p) for p in (2, 4)]
    out.append(pickle.dumps(np.array([1, None], dtype=object), 4))
    return out


def _check_plain(top):
    todo, seen = [top], set()
    while todo:
        value = todo.pop()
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
        if type(value) is dict:
            todo.extend(value.keys())
            todo.extend(value.values())
        else:
            todo.extend(value)


def fuzz(data):
    try:
        value = read_reply(bytes(data))
    except REFUSED:
        return
    _check_plain(value)
