"""TarnPortal / RemoteDriver against a local RPyC board service."""
import collections
import io
import json
import math
import os
import pickle
import pickletools
import subprocess
import threading
import time

import numpy as np
import pytest

from src import rpyc6, tarnportal
from src.tarnportal import RemoteDriver, TarnPortal
from tests.fakes import netns
from tests.fakes.board_service import FakeBoardService, Ref

SETTINGS = {"allow_public_attrs": True, "allow_pickle": True, "sync_request_timeout": 600}


@pytest.fixture
def portal(board_service):
    return TarnPortal(*board_service.address)


class Probe:
    """A client object handed to the service by reference."""

    def __init__(self):
        self.gain = 3
        self._secret = "hidden"

    def scaled(self, x):
        return self.gain * x


# ---------------------------------------------------------------- building

def test_module_surface():
    assert rpyc6.connect is __import__("rpyc").connect
    assert tarnportal.rpyc_connect is rpyc6.connect
    assert tarnportal.rpyc_config == SETTINGS
    for mode in ("raw_mode", "avg_mode", "demodulation_mode"):
        assert getattr(TarnPortal, mode) == mode
        assert getattr(RemoteDriver, mode) == mode
        assert getattr(tarnportal, mode) == mode
    assert issubclass(RemoteDriver, TarnPortal)


@pytest.mark.parametrize("cls, prefix", [(TarnPortal, "<Tarn Device ["), (RemoteDriver, "<Remote Device [")])
def test_text_forms(board_service, cls, prefix):
    host, port = board_service.address
    for client in (cls(host, port), cls(host=host, port=port), cls(port=port, host=host)):
        assert repr(client) == str(client) == "%s%s:%d]>" % (prefix, host, port)
        assert client.host == host and client.port == port
    assert board_service.calls == []


def test_each_connection_uses_the_module_connect_and_settings(board_service, monkeypatch):
    seen = []

    def recording_connect(*args, **kwargs):
        seen.append((args, kwargs))
        return rpyc6.connect(*args, **kwargs)

    monkeypatch.setattr(tarnportal, "rpyc_connect", recording_connect)
    host, port = board_service.address
    client = TarnPortal(host, port)
    client.connect()
    assert seen == [((), {"host": host, "port": port, "config": SETTINGS})] * 2
    assert seen[0][1]["config"] is not tarnportal.rpyc_config


@pytest.mark.parametrize("args, kwargs, word", [
    ((b"127.0.0.1", 9904), {}, "host"),
    ((None,), {}, "host"),
    ((1, 9904), {}, "host"),
    (("127.0.0.1", True), {}, "port"),
    (("127.0.0.1", 9904.0), {}, "port"),
    (("127.0.0.1", "9904"), {}, "port"),
    (("127.0.0.1", np.int64(9904)), {}, "port"),
    (("127.0.0.1", 1, 2), {}, None),
    ((), {}, None),
    (("127.0.0.1",), {"bogus": 1}, None),
])
def test_constructor_argument_errors(monkeypatch, args, kwargs, word):
    monkeypatch.setattr(tarnportal, "rpyc_connect", lambda **kw: pytest.fail("connected"))
    for cls in (TarnPortal, RemoteDriver):
        with pytest.raises(TypeError) as err:
            cls(*args, **kwargs)
        if word:
            assert word in str(err.value)


@pytest.mark.skipif(not netns.available(), reason="needs root for a private network namespace")
def test_default_port_9904():
    with netns.PrivateNet() as ns:
        svc = ns.call(lambda: FakeBoardService(port=9904))
        try:
            svc.script("readback", result="up")
            for cls, prefix in ((TarnPortal, "<Tarn Device ["), (RemoteDriver, "<Remote Device [")):
                client = ns.call(lambda: cls("127.0.0.1"))
                assert client.port == 9904
                assert repr(client) == prefix + "127.0.0.1:9904]>"
                assert client.readback() == "up"
        finally:
            svc.close()


# --------------------------------------------------------------- forwarding

FORWARDED = ["readback", "read", "waveform", "adcread", "adcrun", "dcread"]


@pytest.mark.parametrize("member", FORWARDED)
def test_forwarding(portal, board_service, member):
    board_service.script(member, result=(member, 1.5))
    assert getattr(portal, member)() == (member, 1.5)
    assert getattr(portal, member)(1, "two", 3.0, None, b"x", mode="avg", n=2) == (member, 1.5)
    calls = board_service.calls
    assert [(c.member, c.args, c.kwargs) for c in calls] == [
        (member, (), {}), (member, (1, "two", 3.0, None, b"x"), {"mode": "avg", "n": 2})]


@pytest.mark.parametrize("member", FORWARDED + ["idelay", "dcwrite"])
def test_results_come_back_as_the_connection_delivers_them(portal, board_service, member):
    args = ("ch", 1) if member == "dcwrite" else ()
    board_service.script(member, call=lambda *a, **k: {"a": 1, "b": "x"})
    r = getattr(portal, member)(*args)
    assert type(r) is not dict and dict(r) == {"a": 1, "b": "x"}  # a handle on the service's dict
    board_service.script(member, raises=KeyError("ch9"))
    with pytest.raises(KeyError):
        getattr(portal, member)(*args)


@pytest.mark.parametrize("member", ["poweroff", "reboot"])
def test_poweroff_and_reboot_drop_the_reply(portal, board_service, member):
    board_service.script(member, result="bye")
    assert getattr(portal, member)() is None
    assert board_service.members_called() == [member]


def test_numpy_and_waveforms_are_handles_on_the_root(portal, board_service):
    assert list(portal.numpy.arange(3)) == [0, 1, 2]
    assert portal.numpy.pi == math.pi
    assert list(portal.waveforms["ramp"]) == list(range(8))
    for name in ("numpy", "waveforms"):
        with pytest.raises(AttributeError):
            setattr(portal, name, 1)
    assert board_service.calls == []


@pytest.mark.parametrize("call", [
    lambda p: p.write(1, [1.0]),
    lambda p: p.write(b"IIR", [1.0]),
    lambda p: p.write("IIR"),
    lambda p: p.write("IIR", 1, 2),
    lambda p: p.write("IIR", [1.0], name="IIR"),
    lambda p: p.write(value=1),
    lambda p: p.write("IIR", np.array([1.0, 0.5])),
    lambda p: p.write("IIR_FILTER_COE", {1, 2}),
    lambda p: p.dcwrite(1, 0.5),
    lambda p: p.dcwrite("ch1"),
    lambda p: p.dcwrite("ch1", 1, 2),
    lambda p: p.dcwrite(value=1, name=None),
    lambda p: p.adcwrite(),
    lambda p: p.adcwrite(3, 1),
    lambda p: p.adcwrite(name=b"x"),
    lambda p: p.adcwrite("x", name="y"),
    lambda p: p.adcwrite("x", threading.Lock()),
    lambda p: p.run(jt_settings=5),
    lambda p: p.connect(1),
    lambda p: p.restart_service(1),
    lambda p: p.poweroff(1),
    lambda p: p.reboot(now=True),
])
def test_argument_errors_send_nothing(portal, board_service, call):
    with pytest.raises(TypeError):
        call(portal)
    assert board_service.calls == []


@pytest.mark.parametrize("call, word", [
    (lambda p: p.write(1, [1.0]), "name"),
    (lambda p: p.dcwrite(None, 0.5), "name"),
    (lambda p: p.adcwrite(b"x"), "name"),
    (lambda p: p.adcwrite(name=7), "name"),
])
def test_name_errors_name_the_argument(portal, call, word):
    with pytest.raises(TypeError, match=word):
        call(portal)


# -------------------------------------------------------------------- write

@pytest.mark.parametrize("name, value, sent", [
    ("IIR", [[1.0, 0.5], [0.2]], "[[1.0, 0.5], [0.2]]"),
    ("IIR_FILTER_COE", [[1.0, 0.5], [0.2]], "[[1.0, 0.5], [0.2]]"),
    ("IIR", {"a": 1, "b": [1e-05, 2]}, '{"a": 1, "b": [1e-05, 2]}'),
    ("IIR", ["é", float("nan"), float("inf")], '["\\u00e9", NaN, Infinity]'),
    ("IIR", 0.1, "0.1"),
    ("IIR", None, "null"),
    ("IIR", (1, 2), "[1, 2]"),
])
def test_write_sends_filter_values_as_json(portal, board_service, name, value, sent):
    board_service.script("write", result="ok")
    assert portal.write(name, value) == "ok"
    assert portal.write(name=name, value=value, channel=2) == "ok"
    assert [(c.args, c.kwargs) for c in board_service.calls] == [
        ((name, sent), {}), ((name, sent), {"channel": 2})]
    assert sent == json.dumps(value)


@pytest.mark.parametrize("member", ["write", "dcwrite"])
@pytest.mark.parametrize("name", ["iir", "IIR ", "Iir_filter_coe", "FIR", ""])
def test_other_names_send_the_value_unchanged(portal, board_service, member, name):
    getattr(portal, member)(name, [[1.0, 0.5], [0.2]], gain=2)
    getattr(portal, member)(name, 5)
    (first, second) = board_service.calls
    assert first.args == (name, Ref("builtins.list", [[1.0, 0.5], [0.2]])) and first.kwargs == {"gain": 2}
    assert second.args == (name, 5)


def test_dcwrite_leaves_filter_names_alone(portal, board_service):
    portal.dcwrite("IIR", [1.0])
    assert board_service.calls[0].args == ("IIR", Ref("builtins.list", [1.0]))


# ---------------------------------------------------------------------- run

def test_run_sends_a_named_sequence_description_as_an_ordered_mapping(portal, board_service):
    seg = {"wave": "ramp", "repeat": [1]}
    settings = {"b": seg, "a": {"wave": "flat"}}
    portal.run(1, jt_settings=settings, mode=2)
    (call,) = board_service.calls
    assert call.args == (1,) and call.kwargs["mode"] == 2
    ref = call.kwargs["jt_settings"]
    assert ref.cls == "collections.OrderedDict" and list(ref.value) == ["b", "a"]
    assert ref.value == settings
    assert settings == {"b": seg, "a": {"wave": "flat"}}  # the caller's mapping is untouched


@pytest.mark.parametrize("value, cls, copy", [
    ([("b", 1), ("a", 2)], "collections.OrderedDict", collections.OrderedDict([("b", 1), ("a", 2)])),
    (collections.OrderedDict([("x", 1)]), "collections.OrderedDict", collections.OrderedDict([("x", 1)])),
    (None, None, None),
])
def test_run_conversions(portal, board_service, value, cls, copy):
    portal.run(jt_settings=value)
    sent = board_service.calls[0].kwargs["jt_settings"]
    if cls is None:
        assert sent is None
    else:
        assert sent == Ref(cls, copy)


def test_run_copy_is_shallow(portal, board_service):
    record = [1]
    board_service.script("run", call=lambda jt_settings: jt_settings["seg"].append(2))
    portal.run(jt_settings={"seg": record})
    assert record == [1, 2]  # the service changed the caller's own record


def test_run_positional_description_goes_unconverted(portal, board_service):
    portal.run({"b": 1, "a": 2})
    assert board_service.calls[0].args == (Ref("builtins.dict", {"b": 1, "a": 2}),)


@pytest.mark.parametrize("value, error", [("sequence.json", ValueError), (5, TypeError), ([1, 2], TypeError)])
def test_run_refuses_descriptions_before_calling(portal, board_service, value, error):
    with pytest.raises(error):
        portal.run(jt_settings=value)
    assert board_service.calls == []


# ----------------------------------------------------------------- adcwrite

def test_adcwrite_serialises_each_positional_argument(portal, board_service):
    table = np.arange(6, dtype=np.int16).reshape(2, 3)
    kw = {"win": [1, 2]}
    assert portal.adcwrite("mix", 1, [2.5, "x"], table, **kw) is None
    (call,) = board_service.calls
    assert call.member == "adcwrite" and call.args[0] == "mix"
    assert call.args[1:] == (pickle.dumps(1), pickle.dumps([2.5, "x"]), pickle.dumps(table))
    assert all(a[:2] == bytes([0x80, pickle.DEFAULT_PROTOCOL]) for a in call.args[1:])
    assert call.kwargs == {"win": Ref("builtins.list", [1, 2])}  # named values arrive unserialised


@pytest.mark.parametrize("args, kwargs, sent", [
    (("mix",), {}, ("mix",)),
    ((), {"name": "mix"}, ("mix",)),
    ((), {"name": "mix", "n": 3}, ("mix",)),
])
def test_adcwrite_name_only(portal, board_service, args, kwargs, sent):
    assert portal.adcwrite(*args, **kwargs) is None
    (call,) = board_service.calls
    assert call.args == sent
    assert call.kwargs == {k: v for k, v in kwargs.items() if k != "name"}


REPLIES = [
    None, True, 7, -2 ** 70, 2 ** 70, 1.5, float("inf"), 1 + 2j, "text", "é", b"", b"\x00\xff", bytearray(b"ab"),
    [1, [2, (3,)]], (1, "a"), {"a": {1: [2.5]}}, {1, 2}, frozenset({"x"}),
    np.arange(6, dtype=">i2"), np.zeros((2, 3), complex) + 1j, np.arange(12.0).reshape(3, 4),
    np.asfortranarray(np.ones((2, 3), np.float32)), np.arange(10)[::3], np.zeros(0, np.uint8),
    np.array([True, False]), np.float64(2.5), np.int8(-3), np.complex64(1j), np.bool_(True), np.uint64(2 ** 64 - 1),
    {"iq": np.ones(3, np.complex128), "n": np.int32(4)},
]


def _same(a, b):
    if isinstance(b, np.ndarray):
        return (type(a) is np.ndarray and a.dtype == b.dtype and a.shape == b.shape and
                a.flags.f_contiguous == b.flags.f_contiguous and np.array_equal(a, b))
    if isinstance(b, dict):
        return type(a) is dict and a.keys() == b.keys() and all(_same(a[k], b[k]) for k in b)
    return type(a) is type(b) and a == b


@pytest.mark.parametrize("protocol", [2, 3, 4, 5])
@pytest.mark.parametrize("value", REPLIES, ids=lambda v: type(v).__name__)
def test_adcwrite_replies_read_back(portal, board_service, protocol, value):
    raw = pickle.dumps(value, protocol)
    board_service.script("adcwrite", raw=raw)
    assert _same(portal.adcwrite("get"), pickle.loads(raw))


def test_adcwrite_reply_none(portal, board_service):
    board_service.script("adcwrite", result=None)
    assert portal.adcwrite("x") is None


class Hostile:
    """Pickles into a call that would create the marker file."""

    def __init__(self, how, marker):
        self.how, self.marker = how, str(marker)

    def __reduce__(self):
        if self.how == "system":
            return (os.system, ("touch " + self.marker,))
        if self.how == "eval":
            return (eval, ("open(%r, 'w').close()" % self.marker,))
        if self.how == "popen":
            return (subprocess.Popen, (["touch", self.marker],))
        if self.how == "getattr":
            return (getattr, (0, "real"))
        raise AssertionError(self.how)


class WithPid(pickle.Pickler):
    def persistent_id(self, obj):
        return "board-7" if obj == "ref" else None


def persistent_pickle(protocol):
    buf = io.BytesIO()
    WithPid(buf, protocol).dump([1, "ref"])
    return buf.getvalue()


@pytest.mark.parametrize("protocol", [2, 3, 4, 5])
@pytest.mark.parametrize("case, word", [
    ("system", "system"), ("eval", "eval"), ("popen", "Popen"), ("getattr", "getattr"),
    ("in_list", "system"), ("object_array", "O"), ("text_array", "U"), ("struct_array", "V"),
    ("datetime", "M8"), ("persistent", "persistent id"), ("class", "type"), ("dict_subclass", "OrderedDict"),
])
def test_hostile_replies_are_refused(portal, board_service, tmp_path, protocol, case, word):
    marker = tmp_path / "marker"
    value = {
        "system": lambda: Hostile("system", marker),
        "eval": lambda: Hostile("eval", marker),
        "popen": lambda: Hostile("popen", marker),
        "getattr": lambda: Hostile("getattr", marker),
        "in_list": lambda: [1, {"x": Hostile("system", marker)}],
        "object_array": lambda: np.array([1, None], dtype=object),
        "text_array": lambda: np.array(["ab"]),
        "struct_array": lambda: np.zeros(2, dtype=[("a", "i4")]),
        "datetime": lambda: np.datetime64("2024-01-01"),
        "class": lambda: complex,
        "dict_subclass": lambda: collections.OrderedDict(a=1),
    }.get(case)
    raw = persistent_pickle(protocol) if case == "persistent" else pickle.dumps(value(), protocol)
    board_service.script("adcwrite", raw=raw)
    with pytest.raises(ValueError, match="refused.*" + word):
        portal.adcwrite("x")
    assert not marker.exists()
    with pytest.raises(ValueError):
        tarnportal.read_reply(raw)
    assert not marker.exists()


@pytest.mark.parametrize("reply", [{"a": 1}, [b"\x80\x04N."], bytearray(b"\x80\x04N."), 5, "text"])
def test_a_reply_that_is_not_bytes_is_refused_without_touching_it(portal, board_service, reply):
    board_service.script("adcwrite", result=reply)
    with pytest.raises(TypeError, match="adcwrite reply must be bytes"):
        portal.adcwrite("x")
    assert board_service.members_called() == ["adcwrite"]  # nothing was asked of the handle


@pytest.mark.parametrize("cut", [0, 1, 5, 20, -1])
def test_cut_replies_fail_in_the_reader(portal, board_service, cut):
    raw = pickle.dumps({"iq": np.arange(4.0), "n": [1, 2]})
    board_service.script("adcwrite", raw=raw)
    board_service.truncate = cut % len(raw)
    with pytest.raises((pickle.UnpicklingError, EOFError, ValueError)):
        portal.adcwrite("x")


def test_reply_reader_refuses_hand_made_pickles():
    np_mod = "numpy._core.multiarray"
    cases = [
        # a direct call of numpy.ndarray (object dtype by name)
        b"\x80\x02cnumpy\nndarray\nK\x02\x85X\x01\x00\x00\x00O\x86R.",
        # _reconstruct of another type
        b"\x80\x02c" + np_mod.encode() + b"\n_reconstruct\nc__builtin__\nlist\nK\x00\x85C\x01b\x87R.",
        # a big _reconstruct shell
        b"\x80\x02c" + np_mod.encode() + b"\n_reconstruct\ncnumpy\nndarray\nJ\x00\x00\x00\x7f\x85C\x01b\x87R.",
        # bytearray of a size
        b"\x80\x02c__builtin__\nbytearray\nJ\x00\x00\x00\x7f\x85R.",
        # _codecs.encode to another codec
        b"\x80\x02c_codecs\nencode\nX\x01\x00\x00\x00aX\x05\x00\x00\x00rot13\x86R.",
        # numpy.dtype of text by another spelling
        b"\x80\x02cnumpy\ndtype\nX\x02\x00\x00\x00U8\x85R.",
    ]
    for raw in cases:
        with pytest.raises(ValueError, match="refused"):
            tarnportal.read_reply(raw)


def _piece(obj):
    """The opcodes of `obj` at protocol 2, without PROTO, STOP and memo."""
    return pickletools.optimize(pickle.dumps(obj, 2))[2:-1]


def _dtype_with_state(typestr, state):
    """Opcodes of numpy.dtype(typestr) whose BUILD state is `state`."""
    return b"cnumpy\ndtype\n" + _piece((typestr, False, True)) + b"R" + _piece(state) + b"b"


@pytest.mark.parametrize("state", [
    (3, "<", None, None, None, -1, -1, 123),   # flags: "holds object pointers"
    (3, "<", None, None, None, -1, -1, 1),
    (3, "<", None, None, None, 16, 8, 0),      # another item size
    (3, "|", None, ("a",), {"a": (1, 0)}, -1, -1, 0),
    (78, None, -1, -1, 0),
    (3, "<", None, None, None, -1, -1),
])
@pytest.mark.parametrize("where", ["alone", "in_array"])
def test_dtype_states_other_than_plain_numeric_are_refused(state, where):
    assert pickle.loads(b"\x80\x02" + _dtype_with_state("f8", (3, "<", None, None, None, -1, -1, 0)) + b".")
    raw = b"\x80\x02" + _dtype_with_state("f8", state) + b"."
    if where == "in_array":
        arr = pickletools.optimize(pickle.dumps(np.ones(4), 2))
        dt = _piece(np.dtype("f8"))
        assert arr.count(dt) == 1
        raw = arr.replace(dt, _dtype_with_state("f8", state))
    with pytest.raises(ValueError, match="refused: dtype state"):
        tarnportal.read_reply(raw)


@pytest.mark.parametrize("raw, error", [
    (b"\x80\x02Nr\x00\x00\x00\x40.", ValueError),            # memo index 2**30: a huge memo table
    (b"\x80\x02Np999999999999\n.", ValueError),                  # the same in text
    (b"\x80\x05\x96\x00\x00\x00\x00\x10\x00\x00\x00.", pickle.UnpicklingError),  # bytearray of 64 GiB
    (b"\x80\x04\x8e\x00\x00\x00\x00\x10\x00\x00\x00.", pickle.UnpicklingError),  # bytes of 64 GiB
    (b"\x80\x04\x95\x00\x00\x00\x00\x10\x00\x00\x00N.", pickle.UnpicklingError),  # a frame of 64 GiB
    (b"\x80\x02\xffN.", pickle.UnpicklingError),
    (b"", pickle.UnpicklingError),
])
def test_sizes_in_the_reply_never_exceed_the_reply(raw, error):
    with pytest.raises(error):
        tarnportal.read_reply(raw)


# -------------------------------------------------------------- permissions

def test_service_reads_public_attributes_of_client_objects(portal, board_service):
    probe = Probe()
    board_service.script("readback", call=lambda obj: obj.gain * 10 + obj.scaled(2))
    assert portal.readback(probe) == 36
    board_service.script("readback", call=lambda obj: obj._secret)
    with pytest.raises(AttributeError):
        portal.readback(probe)


def test_service_obtains_copies_of_client_objects(portal, board_service):
    data = [1, 2, {"k": 3}]
    portal.waveform(data, probe=Probe())
    (call,) = board_service.calls
    assert call.args == (Ref("builtins.list", data),)
    ref = call.kwargs["probe"]
    assert ref.cls.endswith("Probe") and ref.value.gain == 3


# ------------------------------------------------------------------- idelay

def _bar(head, left, right):
    return head + "% [" + "=" * left + ">" + "_" * right + "]"


@pytest.mark.parametrize("fraction, text", [
    (1.0, _bar(" 100", 50, 0)),
    (1, _bar(" 100", 50, 0)),
    (0, _bar(" 0", 0, 50)),
    (0.0, _bar(" 0", 0, 50)),
    (0.125, _bar(" 12", 6, 43)),
    (0.5, _bar(" 50", 25, 25)),
    (0.02, _bar(" 2", 1, 49)),
    (0.01, _bar(" 1", 0, 49)),
    (1.2, _bar(" 120", 60, 0)),
    (-0.1, _bar("-10", 0, 55)),
])
def test_idelay_progress_text(portal, board_service, fraction, text):
    board_service.script("idelay", result=fraction)
    assert portal.idelay("query") == text
    assert portal.idelay(1, "query") == text
    assert portal.idelay(2, name="query") == text
    assert [c.args for c in board_service.calls] == [("query",), (1, "query"), (2,)]


def test_idelay_numpy_scalar_fraction(portal, board_service):
    board_service.script("idelay", call=lambda *a, **k: np.float64(0.125))
    assert portal.idelay("query") == _bar(" 12", 6, 43)


@pytest.mark.parametrize("args, kwargs", [
    (("query",), {}),
    ((), {"name": "query"}),
])
def test_idelay_query_mapping_comes_back_unchanged(portal, board_service, args, kwargs):
    board_service.script("idelay", call=lambda *a, **k: {"ch1": 0.5})
    r = portal.idelay(*args, **kwargs)
    assert dict(r) == {"ch1": 0.5}


@pytest.mark.parametrize("args, kwargs", [
    ((), {}),
    ((1, 2), {}),
    (("Query",), {}),
    ((), {"name": "Query"}),
    ((), {"name": "set", "value": 0.5}),
    ((np.array(["query", "x"]),), {}),
])
def test_idelay_non_queries_return_the_result(portal, board_service, args, kwargs):
    board_service.script("idelay", result=0.5)
    assert portal.idelay(*args, **kwargs) == 0.5


@pytest.mark.parametrize("fraction, error", [
    (float("nan"), ValueError),
    (float("inf"), OverflowError),
    ("half", (TypeError, ValueError)),
    (None, TypeError),
])
def test_idelay_bad_fractions(portal, board_service, fraction, error):
    board_service.script("idelay", result=fraction)
    with pytest.raises(error):
        portal.idelay("query")
    assert board_service.members_called() == ["idelay"]


# ---------------------------------------------------------- restart_service

def _wait(pred, timeout=10):
    deadline = time.monotonic() + timeout
    while not pred():
        assert time.monotonic() < deadline, "timed out"
        time.sleep(0.01)


def test_restart_service_returns_while_the_service_blocks(portal, board_service):
    board_service.script("restart_service", block=True, result="done")
    before = set(threading.enumerate())
    assert portal.restart_service() is None
    assert portal.restart_service() is None
    board_service.wait_calls(2)
    # the fake serves from daemon threads only: the two others are the client's
    new = [t for t in threading.enumerate() if t not in before and not t.daemon]
    assert len(new) == 2 and all(t.is_alive() for t in new)
    assert portal.readback() is None  # the connection still serves the caller
    board_service.release()
    for t in new:
        t.join(10)
    assert board_service.members_called() == ["restart_service", "restart_service", "readback"]


def test_restart_service_errors_stay_on_its_thread(portal, board_service, monkeypatch):
    seen = []
    monkeypatch.setattr(threading, "excepthook", lambda args: seen.append(args.exc_type))
    board_service.script("restart_service", raises=RuntimeError("restart failed"))
    assert portal.restart_service() is None
    _wait(lambda: seen)
    assert len(seen) == 1 and issubclass(seen[0], RuntimeError)


def test_restart_service_member_read_errors_reach_the_caller(portal, board_service):
    board_service.drop()
    with pytest.raises(EOFError):
        portal.restart_service()


# ------------------------------------------------------- time-outs and loss

def test_timeout_then_the_next_call_works(board_service, monkeypatch):
    monkeypatch.setitem(tarnportal.rpyc_config, "sync_request_timeout", 0.5)
    client = TarnPortal(*board_service.address)
    board_service.script("read", block=True, once=True)
    board_service.script("readback", result=4)
    with pytest.raises(TimeoutError):
        client.read()
    board_service.release("read")
    assert client.readback() == 4


def test_loss_and_reconnect(board_service):
    board_service.script("readback", result="on")
    client = TarnPortal(*board_service.address)
    handle = client.waveforms
    first = client.conn

    board_service.drop()  # the service dropped us; it still listens
    with pytest.raises(EOFError):
        client.readback()
    with pytest.raises(EOFError):
        client.readback()  # no reconnect by itself
    client.connect()
    assert client.readback() == "on" and client.conn is not first

    second = client.conn
    board_service.refuse()  # new connections refused, the open one kept
    with pytest.raises(ConnectionRefusedError):
        client.connect()
    assert client.conn is second and client.readback() == "on"
    with pytest.raises(ConnectionRefusedError):
        TarnPortal(*board_service.address)

    board_service.accept()
    handle = client.waveforms
    client.connect()
    assert client.conn is not second and client.readback() == "on"
    assert list(handle["ramp"]) == list(range(8))  # the old connection lives on with its handle


def test_refused_construction_gives_no_object(board_service):
    board_service.refuse()
    with pytest.raises(ConnectionRefusedError):
        RemoteDriver(*board_service.address)
