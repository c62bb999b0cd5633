"""The adcwrite reply reader (`tarnportal.read_reply`) against hand-made
hostile and damaged replies, and the rarer forms of real replies.

Contract: plain data comes back as `pickle.loads` gives it; a reply outside
the allowed subset or over a limit raises ValueError ("adcwrite reply
refused: ..."); bytes that are no well-formed pickle raise
pickle.UnpicklingError. Nothing else, and nothing a reply names is called.
The table of ordinary replies is in tests/test_tarnportal.py.
"""
import copyreg
import functools
import gc
import os
import pathlib
import pickle
import pickletools
import struct
import subprocess
import sys
import textwrap
import tracemalloc

import numpy as np
import pytest

from src.tarnportal import read_reply
from tests.helpers import hostile_replies as hostile

ROOT = pathlib.Path(__file__).resolve().parents[1]
RECORDED = []


def record_call(*args):
    """Stands for any callable that some library registered with copyreg."""
    RECORDED.append(args)
    return 0


def same(got, want):
    """Equal values of the same types; arrays with the same dtype, shape,
    strides, flags and bytes; shared values shared alike."""
    assert type(got) is type(want), (type(got), type(want))
    if isinstance(want, np.ndarray):
        assert got.dtype.str == want.dtype.str and got.shape == want.shape and got.strides == want.strides
        assert got.flags.writeable == want.flags.writeable
        assert got.flags.c_contiguous == want.flags.c_contiguous and got.flags.f_contiguous == want.flags.f_contiguous
        assert got.tobytes("A") == want.tobytes("A")
    elif isinstance(want, np.generic):
        assert got.dtype.str == want.dtype.str and got.tobytes() == want.tobytes()
    elif isinstance(want, (list, tuple)):
        assert len(got) == len(want)
        for g, w in zip(got, want):
            same(g, w)
    elif isinstance(want, dict):
        assert list(got) == list(want)
        for k in want:
            same(got[k], want[k])
    elif isinstance(want, float) and want != want:
        assert got != got
    else:
        assert got == want and repr(got) == repr(want)


def _frame(body):
    return b"\x95" + struct.pack("<Q", len(body)) + body


# ---------------------------------------------------- forms of real replies

def _readonly(a):
    a.flags.writeable = False
    return a


RARER = [
    10 ** 400, -10 ** 400, -2 ** 63, 2 ** 64, complex(0, -0.0), "\ud800x", "a" * 300, b"\x00\xff" * 200,
    bytearray(b"ab" * 200), (1, 2, 3, 4), frozenset({"x", (1, 2)}), {(1, 2): frozenset({3})},
    {1: "a", True: "b", 1.0: "c"},
    np.arange(6, dtype=">c16"), np.arange(6, dtype=">f8").reshape(2, 3), np.arange(5, dtype=np.float16),
    np.arange(5, dtype=np.longdouble), np.arange(5, dtype=np.clongdouble), np.zeros((2, 0, 3)),
    np.zeros((3, 0), order="F"), np.zeros((0,)), np.array(5.0), np.array(True),
    np.asfortranarray(np.arange(12.0).reshape(3, 4)), np.arange(12.0).reshape(3, 4)[:, ::2],
    _readonly(np.arange(300.0)), np.arange(2000, dtype=np.uint64),
    # neither C nor F contiguous: at protocol 5, the C-ordered data of an
    # axis order ('K'); before it, the data in C order
    np.arange(24.0).reshape(2, 3, 4).transpose(2, 0, 1), np.arange(24, dtype=">i4").reshape(2, 3, 4).transpose(1, 0, 2),
    np.arange(60, dtype=np.complex64).reshape(3, 4, 5).transpose(1, 2, 0), (np.arange(24) % 3 == 0).reshape(4, 6).T[::2],
    _readonly(np.arange(24.0).reshape(2, 3, 4).transpose(2, 0, 1)), np.ones((3, 1, 4)).transpose(1, 2, 0),
    np.float16(1.5), np.longdouble(1.25), np.clongdouble(1 + 1j), np.int16(-5),
    np.dtype("f8"), np.dtype(">i4"), np.dtype("?"), np.dtype("c16"),
]


@pytest.mark.parametrize("protocol", [2, 3, 4, 5])
@pytest.mark.parametrize("value", RARER, ids=lambda v: type(v).__name__)
def test_rarer_forms_read_as_pickle_loads_reads_them(protocol, value):
    raw = pickle.dumps(value, protocol)
    same(read_reply(raw), pickle.loads(raw))


@pytest.mark.parametrize("raw", [
    # NumPy 1 writes its functions under numpy.core
    pickle.dumps([np.arange(4.0), np.int32(7)], 2).replace(b"numpy._core", b"numpy.core"),
    b"\x80\x02U\x03abcq\x00T\x02\x00\x00\x00xy\x86.",  # Python 2 byte strings (ASCII text)
    # complex through NEWOBJ / NEWOBJ_EX
    b"\x80\x02c__builtin__\ncomplex\nG?\xf0\x00\x00\x00\x00\x00\x00G@\x00\x00\x00\x00\x00\x00\x00\x86\x81.",
    b"\x80\x04\x8c\x08builtins\x8c\x07complex\x93K\x01K\x02\x86}\x92.",
    b"\x80\x04" + _frame(b"K\x01K\x02\x86") + _frame(b"N\x86") + b".",  # two frames, STOP after them
])
def test_hand_made_plain_replies(raw):
    same(read_reply(raw), pickle.loads(raw))


def numpy1(raw, int_flags=False):
    """The pickle NumPy 1.x writes where NumPy 2 wrote `raw`: its functions
    under numpy.core instead of numpy._core, without frames; with int_flags,
    the ints 0 and 1 older versions wrote for the dtype's and the array's
    flags instead of False and True."""
    ops = list(pickletools.genops(raw))
    out = []
    for k, (op, arg, pos) in enumerate(ops):
        end = ops[k + 1][2] if k + 1 < len(ops) else len(raw)
        if op.name == "FRAME":
            continue
        if op.name == "SHORT_BINUNICODE" and arg.startswith("numpy._core."):
            name = arg.replace("numpy._core.", "numpy.core.").encode()
            out.append(b"\x8c" + bytes([len(name)]) + name)
        elif op.name == "GLOBAL" and arg.startswith("numpy._core."):
            out.append(b"c" + arg.replace("numpy._core.", "numpy.core.").replace(" ", "\n").encode() + b"\n")
        elif op.name in ("NEWFALSE", "NEWTRUE") and int_flags:
            out.append(b"K\x00" if op.name == "NEWFALSE" else b"K\x01")
        else:
            out.append(raw[pos:end])
    return b"".join(out)


NUMPY1_VALUES = [
    np.arange(6, dtype=">i2").reshape(2, 3), np.asfortranarray(np.arange(12.0).reshape(3, 4)),
    np.arange(24.0).reshape(2, 3, 4).transpose(2, 0, 1), np.zeros((2, 0, 3)), np.array(True), np.arange(4, dtype="c8"),
    _readonly(np.arange(5, dtype="u8")), np.float64(0.5), np.bool_(False), np.int8(-3), np.dtype(">f4"), np.dtype("?"),
]


@pytest.mark.filterwarnings("ignore:numpy.core:DeprecationWarning")  # pickle.loads of NumPy 1.x names
@pytest.mark.parametrize("int_flags", [False, True])
@pytest.mark.parametrize("protocol", [2, 3, 4, 5])
@pytest.mark.parametrize("value", NUMPY1_VALUES, ids=lambda v: type(v).__name__)
def test_numpy1_forms_read_as_pickle_loads_reads_them(value, protocol, int_flags):
    raw = pickle.dumps(value, protocol)
    if isinstance(value, np.ndarray) and not (value.flags.c_contiguous or value.flags.f_contiguous) and protocol == 5:
        # NumPy 1.x writes such an array as at protocol 4
        raw = b"\x80\x05" + pickle.dumps(value, 4)[2:]
    old = numpy1(raw, int_flags)
    assert b"numpy._core" not in old and (b"numpy.core" in old or isinstance(value, np.dtype))
    same(read_reply(old), pickle.loads(old))


@pytest.mark.parametrize("args, word", [
    # order 'K' needs an axis order, and an axis order must put each axis once
    (b"X\x01\x00\x00\x00KN", "order 'K' without an axis order"),
    (b"X\x01\x00\x00\x00K", "order 'K' without an axis order"),
    (b"X\x01\x00\x00\x00K(K\x00K\x00t", "axis order that is no order of the 2 axes of shape \\(2, 3\\)"),
    (b"X\x01\x00\x00\x00K(K\x01K\x02t", "axis order that is no order of the 2 axes"),
    (b"X\x01\x00\x00\x00K(K\x01t", "axis order that is no order of the 2 axes"),
    (b"X\x01\x00\x00\x00K]", "axis order of a list"),
])
def test_axis_orders_numpy_would_not_take_are_refused(args, word):
    raw = (b"\x80\x02cnumpy._core.numeric\n_frombuffer\n(\x96" + struct.pack("<Q", 48) + bytes(48) +
           b"cnumpy\ndtype\nX\x02\x00\x00\x00f8\x85RK\x02K\x03\x86" + args + b"tR.")
    with pytest.raises(ValueError):
        pickle.loads(raw)
    with pytest.raises(ValueError, match="adcwrite reply refused: _frombuffer " + word):
        read_reply(raw)


def test_an_axis_order_beside_c_or_f_is_not_used():
    raw = (b"\x80\x02cnumpy._core.numeric\n_frombuffer\n(\x96" + struct.pack("<Q", 48) + bytes(range(48)) +
           b"cnumpy\ndtype\nX\x02\x00\x00\x00u2\x85RK\x04K\x06\x86X\x01\x00\x00\x00F(K\x01K\x00ttR.")
    same(read_reply(raw), pickle.loads(raw))


@pytest.mark.parametrize("raw, shared", [
    # ((l,), l): one list in two places
    (b"\x80\x02]q\x00(K\x01K\x02eh\x00\x85h\x00\x86.", lambda r: r[0][0] is r[1]),
    # (l, set(l)): the float in the list is the one in the set
    (b"\x80\x02]q\x00G?\xf8\x00\x00\x00\x00\x00\x00ac__builtin__\nset\nh\x00\x85R\x86.",
     lambda r: r[0][0] is next(iter(r[1]))),
    # DUP: one float twice
    (b"\x80\x02(G?\xf8\x00\x00\x00\x00\x00\x002t.", lambda r: r[0] is r[1]),
    # a memoised text used as a key and as a value
    (b"\x80\x04}\x8c\x01k\x94h\x00s.", lambda r: next(iter(r)) is r["k"]),
])
def test_values_held_twice_are_one_object(raw, shared):
    want = pickle.loads(raw)
    got = read_reply(raw)
    same(got, want)
    assert shared(want) and shared(got)


def _read_traced(raw):
    """The reply read, and the peak of what Python and NumPy took meanwhile."""
    tracemalloc.start()
    try:
        got = read_reply(raw)
        return got, tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()


def test_shared_values_stay_shared_and_are_not_copied_again():
    arr = np.random.default_rng(3).standard_normal(125_000)  # 1 MB
    raw = pickle.dumps([arr] * 1000 + [{"again": arr}])
    got, peak = _read_traced(raw)
    assert all(a is got[0] for a in got[:1000]) and got[1000]["again"] is got[0]
    assert np.array_equal(got[0], arr)
    assert peak < 3 * arr.nbytes  # the array once, not a thousand times


# ------------------------------------------------------------- hostile replies

@pytest.mark.parametrize("code, opcode", [(0xF3, 0x82), (0xF3F4, 0x83), (0x7FF3F4F5, 0x84)])
def test_extension_codes_are_refused_even_when_cached(code, opcode):
    copyreg.add_extension(__name__, "record_call", code)
    try:
        ext = pickle.dumps(record_call, 2)[2:-1]
        assert ext[0] == opcode
        assert pickle.loads(pickle.dumps(record_call, 2)) is record_call  # fills copyreg's cache
        reply = b"\x80\x02" + ext + b")R."
        assert pickle.loads(reply) == 0 and RECORDED == [()]  # what the reply would do
        RECORDED.clear()
        with pytest.raises(ValueError, match=r"refused: an extension code \(EXT"):
            read_reply(reply)
        assert RECORDED == []
    finally:
        copyreg.remove_extension(__name__, "record_call", code)
        copyreg.clear_extension_cache()
        RECORDED.clear()


# Replies nested 1,000,000 levels deep (one or two bytes a level), as Python
# expressions: the child process below builds them.
NESTED = {
    # a dict key 1,000,000 tuples deep: hashing it overflowed the C stack
    "dict_key": r'b"\x80\x02}K\x00" + b"\x85" * D + b"Ns."',
    "lists": r'b"\x80\x02" + b"]" * D + b"a" * (D - 1) + b"."',
    "frozensets": r'b"\x80\x04" + b"(" * D + b"\x91" * D + b"."',
    # 600 tuples around a list that later gets 600 more levels appended: no
    # single step sees more than 602
    "late_append": r'b"\x80\x02]q\x00" + b"\x85" * 600 + b"h\x00]" + b"\x85" * 600 + b"a0."',
}


def test_deep_nesting_is_refused_without_a_crash():
    # in a child process: before the fix the first case killed the process
    script = "\n".join([
        "from src.tarnportal import read_reply",
        "D = 1_000_000",
        "for name, raw in {%s}.items():" % ", ".join("%r: %s" % kv for kv in NESTED.items()),
        "    try:",
        "        read_reply(raw)",
        "        print(name, 'read')",
        "    except ValueError as e:",
        "        print(name, 'ValueError', e)",
    ])
    proc = subprocess.run([sys.executable, "-c", script], cwd=ROOT, capture_output=True, text=True, timeout=600,
                          env=dict(os.environ, PYTHONPATH=str(ROOT)))
    assert proc.returncode == 0, (proc.returncode, proc.stderr[-2000:])
    lines = proc.stdout.splitlines()
    assert [ln.split()[0] for ln in lines] == list(NESTED)
    for ln in lines:
        assert "ValueError adcwrite reply refused: nesting deeper than 1000 levels" in ln, ln


@pytest.mark.parametrize("raw", [
    b"\x80\x02]q\x00h\x00a.",                 # a list that holds itself
    b"\x80\x02]q\x00}q\x01ah\x01Nh\x00s0.",  # through a dict
])
def test_cycles_are_refused(raw):
    with pytest.raises(ValueError, match="refused: a container that holds itself"):
        read_reply(raw)


@pytest.mark.parametrize("raw", [
    # the frame holds only the first byte of the text
    b"\x80\x04" + _frame(b"\x8c\x05h") + b"ello.",
    # a counted length cut by the frame's end
    b"\x80\x04" + _frame(b"\x8c") + b"\x05hello.",
    # a global's line running past the frame
    b"\x80\x04" + _frame(b"c__builtin__\nse") + b"t\n)R.",
    # a memo index behind a cut string: the index is never run
    b"\x80\x04" + _frame(b"N\x8c\x10abc") + b"r\x00\x00\x00\x40" + b"x" * 11 + b".",
])
def test_an_argument_that_runs_past_its_frame_is_damage(raw):
    with pytest.raises(pickle.UnpicklingError, match="past the end of its frame"):
        read_reply(raw)


def test_a_frame_inside_an_unfinished_frame_is_damage():
    raw = b"\x80\x04" + _frame(b"N" + _frame(b"N") + b"0") + b"."
    with pytest.raises(pickle.UnpicklingError, match="new frame"):
        read_reply(raw)


def _amplifier(kind, copies):
    """A reply that calls one builder `copies` times on one memoised argument."""
    if kind == "bytearray":
        head = b"B" + struct.pack("<I", 65536) + b"x" * 65536 + b"q\x00c__builtin__\nbytearray\nq\x01"
        call = b"h\x01h\x00\x85R"
    elif kind == "set":
        items = b"".join(b"M" + struct.pack("<H", i) for i in range(4096))
        head = b"](" + items + b"eq\x00c__builtin__\nset\nq\x01"
        call = b"h\x01h\x00\x85R"
    elif kind == "latin1":
        head = b"X" + struct.pack("<I", 65536) + b"y" * 65536 + b"q\x00X\x06\x00\x00\x00latin1q\x02c_codecs\nencode\nq\x01"
        call = b"h\x01h\x00h\x02\x86R"
    elif kind == "frombuffer":
        head = (b"\x96" + struct.pack("<Q", 65536) + b"\x00" * 65536 + b"q\x00"
                b"cnumpy\ndtype\nX\x02\x00\x00\x00f8\x85Rq\x02J\x00\x20\x00\x00\x85q\x03X\x01\x00\x00\x00Cq\x04"
                b"cnumpy._core.numeric\n_frombuffer\nq\x01")
        call = b"h\x01(h\x00h\x02h\x03h\x04tR"
    else:  # arrays whose state is one large state, again and again
        head = (b"(K\x01J\x00\x20\x00\x00\x85cnumpy\ndtype\nX\x02\x00\x00\x00f8\x85R\x89"
                b"B" + struct.pack("<I", 65536) + b"\x00" * 65536 + b"tq\x00"
                b"cnumpy._core.multiarray\n_reconstruct\nq\x01cnumpy\nndarray\nK\x00\x85C\x01b\x87q\x03")
        call = b"h\x01h\x03Rh\x00b"
    return b"\x80\x02" + head + b"](" + call * copies + b"e."


@pytest.mark.parametrize("kind, copies", [
    ("bytearray", 2000), ("set", 500), ("latin1", 2000), ("frombuffer", 2000), ("build", 2000)])
def test_one_argument_built_again_and_again_is_bounded(kind, copies):
    raw = _amplifier(kind, copies)
    assert len(raw) < 110_000  # building all of it would take 1000 times that or more
    with pytest.raises(ValueError, match=r"refused: more than \d+ bytes of values from a reply of %d bytes"
                       % len(raw)):
        read_reply(raw)
    # the same reply with a few calls reads, as pickle.loads reads it
    few = _amplifier(kind, 3)
    same(read_reply(few), pickle.loads(few))


def _limit(size):
    return 64 * size + 2 ** 20


@pytest.mark.parametrize("name, count", [
    ("big_int_key", 2000), ("big_int_set", 2000), ("colliding_keys", 3000), ("colliding_set_items", 3000),
    ("colliding_tuple_keys", 3000), ("colliding_wide_keys", 300), ("tuple_tower_key", 28),
    ("equal_text_keys", 5000), ("sets_from_one_list", 30), ("frozensets_from_one_list", 30),
    ("empty_sets", 100_000), ("empty_lists", 300_000), ("bytearray_copies", 400),
])
def test_replies_costing_more_than_the_limits_are_refused(name, count):
    # time: CPython hashes an int or tuple key at every insert and compares
    # keys of one hash with each other; memory: objects far larger than the
    # bytes they are made from
    build, refusal = hostile.FORMS[name]
    raw = build(count)
    with pytest.raises(ValueError) as err:
        read_reply(raw)
    assert str(err.value) == refusal % (_limit(len(raw)), len(raw))
    # the same form done twice reads, as pickle.loads reads it
    few = build(2)
    got = read_reply(few)
    assert type(got) is type(pickle.loads(few)) and got == pickle.loads(few)


@pytest.mark.parametrize("scalar, wide", [
    # a NumPy scalar and an int of the same hash too wide for its type
    (np.bool_(False), hostile.MERSENNE * 2 ** 20),
    (np.float64(0.0), hostile.MERSENNE * 2 ** 1100),
], ids=["bool_", "float64"])
@pytest.mark.parametrize("kind", ["dict", "set", "frozenset"])
def test_keys_python_cannot_compare_are_refused(kind, scalar, wide):
    assert hash(scalar) == hash(wide)
    keys = pickle.dumps(scalar, 2)[2:-1] + hostile.long_op(wide)  # the two, one after the other
    if kind == "dict":
        raw = b"\x80\x02}(" + keys.replace(hostile.long_op(wide), b"N" + hostile.long_op(wide)) + b"Nu."
    else:
        raw = b"\x80\x02c__builtin__\n" + kind.encode() + b"\n](" + keys + b"e\x85R."
    with pytest.raises(OverflowError) as loads_err:
        pickle.loads(raw)
    with pytest.raises(ValueError, match=r"adcwrite reply refused: %s keys that Python cannot compare "
                       r"\(OverflowError: " % kind) as err:
        read_reply(raw)
    assert type(err.value.__cause__) is type(loads_err.value)


SIZE = 150_000
LIMITED = {name: build for name, (build, refusal) in hostile.FORMS.items() if refusal != hostile.WORK}
LIMITED["sets_from_one_list"] = functools.partial(hostile.sets_from_one_list, items=10_000)
LIMITED["frozensets_from_one_list"] = functools.partial(hostile.frozensets_from_one_list, items=10_000)


@pytest.mark.parametrize("name", sorted(LIMITED))
def test_what_is_built_stays_within_the_output_bound(name):
    # the largest count that reads in a reply of SIZE bytes: the memory it
    # takes while it is read (tracemalloc: every Python object, NumPy's data)
    # stays within the bound, 64 times the reply's length and 1 MiB
    build = LIMITED[name]

    def reads(count):
        raw = build(count)
        if len(raw) > SIZE:
            return False
        try:
            read_reply(hostile.padded(raw, SIZE))
            return True
        except ValueError:
            return False

    count = hostile.largest(reads)
    raw = hostile.padded(build(count), SIZE)
    gc.collect()
    got, peak = _read_traced(raw)
    assert got is not None and peak <= _limit(SIZE), (count, peak)


def _huge_shape(protocol, dims):
    shape = b"".join(b"\x8a\x08" + struct.pack("<q", d) for d in dims) + {1: b"\x85", 2: b"\x86", 3: b"\x87"}[len(dims)]
    if protocol == 2:
        raw = pickle.dumps(np.zeros(1), 2)
        assert raw.count(b"(K\x01K\x01\x85") == 1
        return raw.replace(b"(K\x01K\x01\x85", b"(K\x01" + shape)
    raw = pickle.dumps(np.zeros(1), 5)
    old = b"K\x01\x85\x94\x8c\x01C"
    assert raw.count(old) == 1
    raw = raw.replace(old, shape + b"\x94\x8c\x01C")
    return b"\x80\x05" + raw[11:]  # without its frame (its length changed)


@pytest.mark.parametrize("protocol", [2, 5])
@pytest.mark.parametrize("dims, word", [
    ((2 ** 31 - 1,) * 3, "too big"),
    ((0, 2 ** 62, 2 ** 62), "too big"),
    ((2 ** 20, 2 ** 20), "bytes for shape"),
])
def test_huge_shapes_are_value_errors(protocol, dims, word):
    raw = _huge_shape(protocol, dims)
    with pytest.raises(ValueError, match="refused: .*" + word):
        read_reply(raw)


@pytest.mark.parametrize("raw", [
    b"\x80\x02cnumpy\ndtype\n00.",              # POP on an empty stack
    b"\x80\x02cnumpy\ndtype\n0.",               # STOP on an empty stack
    b"\x80\x02cnumpy\ndtype\n0K\x01(Ne.",        # APPENDS to an int
    b"\x80\x02cnumpy\ndtype\n0}(N\x90.",         # ADDITEMS to a dict
    b"\x80\x02cnumpy\ndtype\n0]NNs.",           # SETITEM on a list
    b"\x80\x02cnumpy\ndtype\n0h\x05.",          # a memo entry never set
    b"\x80\x02K\x01)R.",                        # REDUCE of an int
    b"\x80\x02c__builtin__\nset\nNR.",          # arguments that are no tuple
    b"\x80\x02}]Ns.",                           # an unhashable key
    b"\x80\x02\x8f(]\x90.",                     # an unhashable set item
    b"\x80\x02}(Nu.",                           # SETITEMS with an odd count
    b"\x80\x02Nt.",                             # no MARK
    b"\x80\x02(N1(\x85.",                       # below the mark
    b"\x80\x02X\x01\x00\x00\x00\xff.",          # text that is not UTF-8
    b"\x80\x02T\xff\xff\xff\xff.",              # a negative length
    b"\x80\x02\x8b\xff\xff\xff\xff.",
    b"\x80\x02(N",                              # no STOP
    b"\x80\x02\x8c\x08builtins\x8c\x03set\x85\x93.",  # STACK_GLOBAL of a tuple
])
def test_damaged_replies_raise_unpickling_error(raw):
    with pytest.raises(pickle.UnpicklingError) as err:
        read_reply(raw)
    assert type(err.value) is pickle.UnpicklingError
    assert " at offset " in str(err.value)


@pytest.mark.parametrize("raw, word", [
    (b"\x80\x06N.", "protocol 6"),
    (b"\x80\x02I1\n.", "INT"),
    (b"\x80\x02(lp0\n.", "LIST"),
    (b"\x80\x02(i__builtin__\nset\n.", "INST"),
    (b"\x80\x02c__builtin__\nset\n)\x81.", "NEWOBJ of __builtin__.set"),
    (pickle.dumps(complex, 4), "type or function"),
    (pickle.dumps([np.ndarray], 2), "type or function"),
    (b"\x80\x05\x97.", "out-of-band"),
    (b"\x80\x02c__builtin__\nbytearray\nK\x10\x85R.", "bytearray"),
    (b"\x80\x02cnumpy\ndtype\nX\x03\x00\x00\x00f12\x85R.", "dtype 'f12'"),
    (b"\x80\x02cnumpy.core.multiarray\nscalar\ncnumpy\ndtype\nX\x02\x00\x00\x00f8\x85RC\x07abcdefg\x86R.", "7 bytes"),
    (b"\x80\x02c\xc3\xa9" + b"m" * 100 + b"\nx\n.", "global \u00e9" + "m" * 76 + r"\.\.\.\.x"),
])
def test_refusals_name_what_is_refused(raw, word):
    with pytest.raises(ValueError, match="adcwrite reply refused: .*" + word):
        read_reply(raw)


def test_limits_hold_for_large_plain_replies():
    # a list of empty lists is about the densest plain reply there is
    raw = pickle.dumps([[] for _ in range(200_000)], 4)
    assert len(read_reply(raw)) == 200_000
