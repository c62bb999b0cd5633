"""Sequence compiler: golden jump tables from segment descriptions over a stand-in SRAM image."""
import collections
import collections.abc
import json

import pytest

from src.flowdeck.compiler import Compiler, CycleCounters, settoaddress
from src.flowdeck.flowdeck import Flowdeck
from tests.fakes.sram_image import AddressImage

H = bytes.fromhex
ADDR = {"wa": [64, 70], "wb": [80, 90], "wd": [100, 120]}


def wave(name=None, count=None, **more):
    rec = {"type": "wave"}
    if name is not None:
        rec["waveType"] = name
    if count is not None:
        rec["count"] = count
    rec.update(more)
    return rec


def entries(fd):
    return [bytes(e).hex() for e in fd._opcodeList.items()]


def e(frm, to, word):
    """Entry hex from the two addresses and the word."""
    return frm.to_bytes(3, "little").hex() + to.to_bytes(3, "little").hex() + word


def compile_(desc, addresses=ADDR):
    c = Compiler(AddressImage(addresses))
    return c, c.compile(desc)


# ------------------------------------------------------------------ golden tables

GOLDEN = {
    "repeated wave": (
        {"wave1": wave("wave1", 3)}, {"wave1": [64, 99]},
        [e(63, 63, "050000"), e(99, 64, "0b0100"), e(100, 100, "0f0000")], [3, 1, 1, 1]),
    "single wave": (
        {"wave1": wave("wave1", 1)}, {"wave1": [64, 99]},
        [e(63, 63, "050000"), e(99, 64, "0b0100"), e(100, 100, "0f0000")], [1, 1, 1, 1]),
    "negative count jumps": (
        {"wave1": wave("wave1", -1)}, {"wave1": [64, 99]},
        [e(63, 63, "050000"), e(99, 64, "0d0100"), e(100, 100, "0f0000")], [1, 1, 1, 1]),
    "connecting jump, adjacent waves": (
        {"A": wave("wa"), "B": wave("wb", 2)}, {"wa": [64, 99], "wb": [100, 131]},
        [e(63, 63, "050000"), e(99, 64, "0b0100"), e(100, 100, "0d0300"), e(131, 100, "1b0300"),
         e(132, 132, "0f0000")], [1, 2, 1, 1]),
    "connecting jump, gap": (
        {"A": wave("wa"), "B": wave("wb")}, {"wa": [64, 99], "wb": [120, 131]},
        [e(63, 63, "050000"), e(99, 64, "0b0100"), e(99, 120, "0d0300"), e(131, 120, "0b0300"),
         e(132, 132, "0f0000")], [1, 1, 1, 1]),
    "idle before the first wave": (
        {"I": {"type": "idle", "count": 10}, "A": wave("wa", 1)}, ADDR,
        [e(62, 62, "050000"), e(63, 63, "a00000"), e(70, 64, "0b0200"), e(71, 71, "0f0000")], [1, 1, 1, 1]),
    "idle between waves": (
        {"A": wave("wa"), "B": wave("wb"), "I": {"type": "idle", "count": 5}, "D": wave("wd")}, ADDR,
        [e(63, 63, "050000"), e(70, 64, "0b0100"), e(70, 80, "0d0300"), e(90, 80, "0b0300"),
         e(91, 91, "500000"), e(120, 100, "0b0500"), e(121, 121, "0f0000")], [1, 1, 1, 1]),
    "check names the description position": (
        {"A": wave("wa"), "B": wave("wb"), "K": {"type": "check", "daisyChain": 1, "n": 0, "feedback_ID": 0,
                                                  "toSeg": "B"}}, ADDR,
        [e(63, 63, "050000"), e(70, 64, "0b0100"), e(70, 80, "0d0300"), e(90, 80, "0b0300"),
         e(92, 79, "110200"), e(92, 92, "0f0000")], [1, 1, 1, 1]),
    "check fixed up by its idle target": (
        {"A": wave("wa"), "K": {"type": "check", "daisyChain": 0, "n": 1, "feedback_ID": 0, "toSeg": "I"},
         "I": {"type": "idle", "count": 4}, "B": wave("wb")}, ADDR,
        [e(63, 63, "050000"), e(70, 64, "0b0100"), e(71, 71, "090300"), e(72, 72, "400000"),
         e(90, 80, "0b0400"), e(91, 91, "0f0000")], [1, 1, 1, 1]),
    "trigger and fiber count on": (
        {"A": wave("wa", 2), "T": {"type": "trig"}, "F": {"type": "fiber"}}, ADDR,
        [e(63, 63, "050000"), e(70, 64, "0b0100"), e(71, 71, "020000"), e(72, 72, "130000"),
         e(73, 73, "0f0000")], [2, 1, 1, 1]),
    "trigger before any address": (
        {"T": {"type": "trig"}, "U": {"type": "trig"}, "A": wave("wa")}, ADDR,
        [e(61, 61, "050000"), e(0, 0, "020000"), e(0, 0, "020000"), e(70, 64, "0b0300"), e(71, 71, "0f0000")],
        [1, 1, 1, 1]),
    "trigger after an idle takes the next address": (
        {"A": wave("wa"), "I": {"type": "idle", "count": 1}, "T": {"type": "trig"}}, ADDR,
        [e(63, 63, "050000"), e(70, 64, "0b0100"), e(71, 71, "100000"), e(72, 72, "020000"),
         e(73, 73, "0f0000")], [1, 1, 1, 1]),
    "cycle over a stretch": (
        {"W": wave("wa"), "I": {"type": "idle", "count": 2}, "C": {"type": "cycle", "toSeg": "W", "count": 5}},
        ADDR,
        [e(63, 63, "050000"), e(70, 64, "0b0100"), e(71, 71, "200000"), e(72, 64, "1e0100"),
         e(73, 73, "0f0000")], [1, 5, 1, 1]),
    "jump from a non-wave segment": (
        {"W": wave("wa"), "T": {"type": "trig"}, "J": {"type": "jump", "fromSeg": "T", "toSeg": "W2"},
         "W2": wave("wb")}, ADDR,
        [e(63, 63, "050000"), e(70, 64, "0b0100"), e(71, 71, "020000"), e(71, 80, "0d0400"),
         e(90, 80, "0b0400"), e(91, 91, "0f0000")], [1, 1, 1, 1]),
    "jump with a connection": (
        {"W": wave("wa"), "T": {"type": "trig"},
         "J": {"type": "jump", "fromSeg": "T", "toSeg": "W2", "connection": "wa"}, "W2": wave("wb")}, ADDR,
        [e(63, 63, "050000"), e(70, 64, "0b0100"), e(71, 71, "020000"), e(70, 80, "0d0400"),
         e(90, 80, "0b0400"), e(91, 91, "0f0000")], [1, 1, 1, 1]),
    "jump with an empty connection": (
        {"W": wave("wa"), "T": {"type": "trig"},
         "J": {"type": "jump", "fromSeg": "T", "toSeg": "W2", "connection": None}, "W2": wave("wb")}, ADDR,
        [e(63, 63, "050000"), e(70, 64, "0b0100"), e(71, 71, "020000"), e(64, 80, "0d0400"),
         e(90, 80, "0b0400"), e(91, 91, "0f0000")], [1, 1, 1, 1]),
    "checkOK ends the first branch": (
        {"A": wave("wa"), "OK": {"type": "checkOK"}, "B": wave("wb")}, ADDR,
        [e(63, 63, "050000"), e(70, 64, "0b0100"), e(91, 91, "0f0000"), e(90, 80, "0b0300"),
         e(91, 91, "0f0000")], [1, 1, 1, 1]),
    "count 0 takes no entry number": (
        {"W0": wave("wa", 0), "I": {"type": "idle", "count": 3}, "A": wave("wb", 2),
         "J": {"type": "jump", "fromSeg": "A", "toSeg": "A"}}, ADDR,
        [e(63, 63, "050000"), e(70, 70, "300000"), e(90, 80, "0b0200"), e(90, 80, "0d0200"),
         e(92, 92, "0f0000")], [2, 1, 1, 1]),
    "count 0 before a connecting jump": (
        {"W0": wave("wa", 0), "A": wave("wb", 1)}, ADDR,
        [e(63, 63, "050000"), e(70, 80, "0d0200"), e(90, 80, "0b0200"), e(91, 91, "0f0000")], [1, 1, 1, 1]),
}


@pytest.mark.parametrize("mode", [255, 2047], indirect=True)
@pytest.mark.parametrize("name", list(GOLDEN))
def test_golden_tables(mode, name):
    desc, addresses, expected, counters = GOLDEN[name]
    c, fd = compile_(json.loads(json.dumps(desc)), addresses)
    assert entries(fd) == expected
    assert fd.counters == counters
    image = fd.getFlowdeckContent()
    assert image[:16] == b"".join(n.to_bytes(4, "little") for n in counters)
    assert image[16:16 + 9 * len(expected)] == b"".join(H(x) for x in expected)
    # every jump or loop target names the list position of an entry
    for entry in fd._opcodeList.items():
        text = Flowdeck.decode(entry[6:])
        if "->" in text:
            assert int(text.rsplit("->", 1)[1]) < fd.length()


def test_idle_fixup_rewrites_check_in_place():
    c, fd = compile_(GOLDEN["check fixed up by its idle target"][0])
    check = fd[2]
    assert type(check) is bytearray and check[3:6] == H("470000")
    assert list(c._cbs) == ["I"] and c._cbs["I"][0] == "settoaddress" and c._cbs["I"][2] is fd
    assert c._cbs["I"][3] == 2


def test_settoaddress():
    fd = Flowdeck()
    fd.append(fd.check(1, 2, 3, 0, 0))
    settoaddress(fd, 0, 0x0A0B0C)
    assert fd[0] == bytearray(H("0100000c0b0a010300"))


def test_two_checks_same_target_only_last_rewritten():
    desc = {"A": wave("wa"),
            "K1": {"type": "check", "daisyChain": 0, "n": 0, "feedback_ID": 0, "toSeg": "I"},
            "K2": {"type": "check", "daisyChain": 0, "n": 0, "feedback_ID": 0, "toSeg": "I"},
            "I": {"type": "idle", "count": 4}, "B": wave("wb")}
    _, fd = compile_(desc)
    idle_address = int.from_bytes(fd[4][:3], "little")
    assert int.from_bytes(fd[3][3:6], "little") == idle_address - 1
    assert int.from_bytes(fd[2][3:6], "little") == 80  # computed, not rewritten


@pytest.mark.parametrize("mode", [255, 2047], indirect=True)
def test_compile_again_on_one_compiler(mode):
    first = {"A": wave("wa", 5), "K": {"type": "check", "daisyChain": 0, "n": 1, "feedback_ID": 0, "toSeg": "I"},
             "I": {"type": "idle", "count": 4}, "B": wave("wb", 7)}
    second = {"X": wave("wb", 3), "I": {"type": "idle", "count": 9}, "Y": wave("wd", 9),
              "Z": wave("wa", 11), "C": {"type": "cycle", "toSeg": "X", "count": 12}}
    c = Compiler(AddressImage(ADDR))
    fd1 = c.compile(first)
    image1 = fd1.getFlowdeckContent()
    fd2 = c.compile(second)
    fd3 = c.compile(first)
    assert fd2.getFlowdeckContent() == Compiler(AddressImage(ADDR)).compile(second).getFlowdeckContent()
    assert fd3.getFlowdeckContent() == image1
    assert fd1.getFlowdeckContent() == image1  # an earlier table is left alone
    assert fd2.counters == [3, 9, 11, 12]
    fresh = Compiler(AddressImage(ADDR))
    fresh.compile(first)
    assert c._dds_parameters == fresh._dds_parameters == {1: (0, 0), 4: (0, 0)}
    assert list(c._cbs) == ["I"] and c._cbs["I"][2] is fd3


def test_waves_without_wave_type():
    def desc(explicit):
        w = (lambda n, k=None: wave(n, k)) if explicit else (lambda n, k=None: wave(None, k))
        return {"wa": w("wa", 2), "T": {"type": "trig"},
                "C": {"type": "cycle", "toSeg": "wa", "count": 3},
                "K": {"type": "check", "daisyChain": 0, "n": 0, "feedback_ID": 0, "toSeg": "wb"},
                "J": {"type": "jump", "fromSeg": "K", "toSeg": "wb"},
                "wb": w("wb"), "wd": w("wd", -1)}
    _, with_names = compile_(desc(True))
    _, without = compile_(desc(False))
    assert entries(without) == entries(with_names)
    assert without.length() == 10


# ------------------------------------------------------------------ pipeline details

class LoggingMapping(collections.abc.Mapping):
    """A record that is no dict: logs each store and read."""

    def __init__(self, rec, log):
        self._d, self._log = dict(rec), log

    def __getitem__(self, key):
        self._log.append(("get", key))
        return self._d[key]

    def __setitem__(self, key, value):
        self._log.append(("set", key))
        self._d[key] = value

    def __iter__(self):
        return iter(self._d)

    def __len__(self):
        return len(self._d)


class LoggingDict(dict):
    def __setitem__(self, key, value):
        self._log.append(("set", key))
        dict.__setitem__(self, key, value)


def logging_dict(rec, log):
    d = LoggingDict(rec)
    d._log = log
    return d


SEQ = {"A": wave("wa", 2), "B": wave("wb", 0), "I": {"type": "idle", "count": 5}, "T": {"type": "trig"},
       "F": {"type": "fiber", "value": 3}, "D": wave("wd", 0.0), "E": wave("wa", 3)}


@pytest.mark.parametrize("kinds", ["dict", "mapping", "dict subclass", "mixed"])
def test_records_of_any_mapping_kind(kinds):
    """Every kind of record compiles to the same table and completion; every
    record takes its "index" before any record is read."""
    log = []
    make = {"dict": lambda r: dict(r), "mapping": lambda r: LoggingMapping(r, log),
            "dict subclass": lambda r: logging_dict(r, log)}
    desc = {}
    for i, (key, rec) in enumerate(SEQ.items()):
        kind = kinds if kinds != "mixed" else ("dict", "mapping", "dict subclass")[i % 3]
        desc[key] = make[kind](rec)
    c, fd = compile_(desc)
    _, plain = compile_({k: dict(v) for k, v in SEQ.items()})
    assert entries(fd) == entries(plain)
    assert list(c.settings) == ["nop", *SEQ, "end"]
    assert [c.settings[k] is desc[k] for k in SEQ] == [True] * len(SEQ)
    assert [r["index"] for r in c.settings.values()] == list(range(len(SEQ) + 2))
    stores = [i for i, (op, _) in enumerate(log) if op == "set"]
    reads = [i for i, (op, key) in enumerate(log) if op == "get" and i > (stores[0] if stores else -1)]
    if stores and reads:
        assert max(stores) < min(reads)


@pytest.mark.parametrize("bad", ["B", "F"])
def test_missing_type_refused_after_every_index_is_set(bad):
    desc = {k: dict(v) for k, v in SEQ.items()}
    del desc[bad]["type"]
    c = Compiler(AddressImage(ADDR))
    with pytest.raises(KeyError) as info:
        c.compile(desc)
    assert info.value.args == ("type",)
    assert [r["index"] for r in desc.values()] == list(range(1, len(SEQ) + 1))
    assert list(c.settings) == ["nop", *SEQ, "end"]
    assert c._jts == {}


def test_completion_and_tables():
    settings = {"A": wave("wa"), "B": wave("wb"), "I": {"type": "idle", "count": 5}, "D": wave("wd")}
    c = Compiler(AddressImage(ADDR))
    fd = c.compile(settings)
    assert list(c.settings) == ["nop", "A", "B", "I", "D", "end"]
    assert [r["index"] for r in c.settings.values()] == [0, 1, 2, 3, 4, 5]
    assert c.settings["A"] is settings["A"]
    jts = c._jts
    assert list(jts) == ["nop", "A", "/*A->B*/", "B", "I", "D", "end"]
    assert [r["index"] for r in jts.values()] == list(range(7))
    assert [r["waveoffset"] for r in jts.values()] == [0, 0, 1, 0, 1, 0, 1]
    assert jts["A"]["segment"] is settings["A"] and jts["I"]["lastwave"] is settings["B"]
    assert "lastwave" not in jts["/*A->B*/"]
    assert jts["/*A->B*/"]["segment"] == {"index": 2, "type": "jump", "fromSeg": "A", "toSeg": "B",
                                          "connection": "wa"}
    idx = c._jt_index
    assert list(idx) == list(jts)
    assert idx["nop"]["nextwave"] is settings["A"] and idx["I"]["nextwave"] is settings["D"]
    assert idx["end"]["nextwave"] is None and "nextwave" not in idx["A"]
    assert idx["/*A->B*/"]["lastwave"] is settings["A"] and idx["/*A->B*/"]["waveoffset"] == 1
    assert fd._firstwave_index == 1 and c._jumpEntry == 7 and c._sram_trigaddr == 64
    # lookups of the segment tables
    assert c._get_nextwave("I") == ("D", settings["D"]) and c._get_nextwave("end") is None
    assert c._get_nextwave("/*A->B*/") is None
    assert c._get_lastwave("I") == ("B", settings["B"]) and c._get_lastwave("nop") is None
    assert c._get_addr_gap_by_segname("I") == 1 and c._get_addr_gap_by_segname("end") == 1
    with pytest.raises(TypeError):
        c._get_addr_gap_by_segname("nop")
    assert [c._get_addr_offset_by_segname(k) for k in ("I", "B", "/*A->B*/")] == [1, 0, 1]
    with pytest.raises(AttributeError):
        c._get_addr_offset_by_segname("nothing")
    assert c.get_jtindex_by_segmentkey("B") == 3 and c.get_jtindex_by_segmentkey("/*A->B*/") == 2
    assert c.get_jtindex_by_segmentkey("nothing") == -1
    assert c.get_jtindex_by_wavename("wb") == 3 and c.get_jtindex_by_wavename("zz") == 100
    assert c.get_realtime_lastwave_by_jts(2) == (settings["A"], jts["A"])
    assert c.get_realtime_lastwave_by_jts(4) == (settings["B"], jts["B"])
    assert c.get_realtime_lastwave_by_jts(0) == (None, None) and c.get_realtime_lastwave_by_jts(7) is None
    for bad in (lambda: c._get_nextwave(None), lambda: c.get_realtime_lastwave_by_jts(True),
                lambda: c.get_jtindex_by_wavename(3)):
        with pytest.raises(TypeError):
            bad()


@pytest.mark.parametrize(
    "desc,first",
    [({"nop": {"type": "nop"}, "A": wave("wa")}, 1), ({"I": {"type": "idle", "count": 1}, "A": wave("wa")}, 2),
     ({"A": wave("wa"), "N": {"type": "nop"}, "B": wave("wb")}, 1), ({"T": {"type": "trig"}}, 0)],
)
def test_first_wave_index(desc, first):
    c = Compiler(AddressImage(ADDR))
    c.init()
    c.check_complete(c.pruning(desc))
    assert c._flowdeck._firstwave_index == first


def test_given_end_segment_ends_in_place():
    _, fd = compile_({"A": wave("wa"), "end": {"type": "idle"}, "B": wave("wb")})
    assert [Flowdeck.decode(x[6:]) for x in fd._opcodeList.items()] == ["NOP", "CYCLE=W@0->1", "END",
                                                                          "CYCLE=W@0->3"]


def test_dds_table_and_callback():
    c, _ = compile_({"A": wave("wa", dds=[100, 90]), "B": wave("wb")})
    assert c._dds_parameters == {1: (100, 90), 3: (0, 0)}
    calls = []
    c.set_dds(lambda **kw: calls.append(kw), 0)
    c.set_dds(lambda **kw: calls.append(kw), 1)
    assert calls == [dict(channel=0, entry_list=(1, 3), dds_list=(100, 0), dds_phases=(90, 0)),
                     dict(channel=1, entry_list=(1, 3), dds_list=(100, 0), dds_phases=(90, 0))]
    calls.clear()
    c, fd = compile_({"W": wave("wa", 0)})
    assert c._dds_parameters == {1: (0, 0)} and fd.length() == 2
    c = Compiler(AddressImage(ADDR))
    with pytest.raises(TypeError):
        c.compile({"T": {"type": "trig"}})  # no wave: no end address
    with pytest.raises(ValueError):
        c.set_dds(lambda **kw: calls.append(kw), 0)
    assert calls == []


def test_markers():
    c, _ = compile_({"A": wave("wa"), "I": {"type": "idle", "count": 1, "marker": 0},
                     "T": {"type": "trig", "marker": "m"}, "F": {"type": "fiber", "marker": None}})
    assert c.get_marker_settings() == {2: {"sram_address": 71, "marker": 0}, 3: {"sram_address": 72, "marker": "m"}}
    assert c.get_marker_settings() is c._marker_settings
    with pytest.raises(AttributeError):
        Compiler(AddressImage(ADDR)).get_marker_settings()


def test_counters_entry_is_ignored(capsys):
    base = {"A": wave("wa", 4)}
    _, plain = compile_(dict(base))
    for counters, printed in (([1, 2], "Compiler.compile: 计数器数量2不正确\n"), ([1, 2, 3, 4], ""),
                              (None, ""), (0, "")):
        given = dict(base, counters=counters)
        _, fd = compile_(given)
        assert capsys.readouterr().out == printed
        assert fd.getFlowdeckContent() == plain.getFlowdeckContent()
        assert "counters" in given


def test_json_file_description(tmp_path):
    desc = {"A": wave("wa", 2), "I": {"type": "idle", "count": 3}, "B": wave("wb", -1)}
    path = tmp_path / "seq.json"
    path.write_text(json.dumps(desc), encoding="utf-8")
    _, from_file = compile_(str(path))
    _, from_dict = compile_(json.loads(json.dumps(desc)))
    assert from_file.getFlowdeckContent() == from_dict.getFlowdeckContent()


@pytest.mark.parametrize(
    "setting,kind,message",
    [(collections.OrderedDict(), TypeError,
      "配置参数类型 <class 'collections.OrderedDict'> 异常，应传入json文件路径或配置字典"),
     ([], TypeError, "配置参数类型 <class 'list'> 异常，应传入json文件路径或配置字典"),
     (5, TypeError, None)],
)
def test_compile_refuses_other_kinds(setting, kind, message):
    with pytest.raises(kind) as info:
        Compiler(AddressImage(ADDR)).compile(setting)
    if message:
        assert info.value.args == (message,)


@pytest.mark.parametrize("content", [None, "not json {", "[1, 2]"])
def test_compile_bad_files(tmp_path, content):
    path = tmp_path / "seq.json"
    if content is not None:
        path.write_text(content)
    if content == "[1, 2]":
        with pytest.raises(TypeError):
            Compiler(AddressImage(ADDR)).compile(str(path))
        return
    with pytest.raises(FileNotFoundError) as info:
        Compiler(AddressImage(ADDR)).compile(str(path))
    assert info.value.args == ("读取配置文件 " + str(path) + " 异常",)


CHECK = {"type": "check", "daisyChain": 0, "n": 0, "feedback_ID": 0, "toSeg": "A"}

ERRORS = [
    ({"w": {"type": "Wave"}}, ADDR, ValueError, "[w] 指令段指令类型异常，无法识别的指令类型：Wave"),
    ({"w": {"type": None}}, ADDR, ValueError, "[w] 指令段指令类型异常，无法识别的指令类型：None"),
    ({"A": wave("wa"), "x": {"count": 1}}, ADDR, KeyError, "type"),
    ({k: wave("wa", n) for k, n in zip("ABCDE", (5, 6, 7, 8, 9))}, ADDR, AssertionError, "计数器使用超出数量限制: 4"),
    ({"A": wave("wa"), "K": {"type": "check", "feedback_ID": 0, "toSeg": "A"}}, ADDR, KeyError,
     "[K] 指令段格式错误，无法解析的波形，未设置daisyChain"),
    ({"A": wave("wa"), "K": dict(CHECK, n=None)}, ADDR, KeyError, "[K] 指令段格式错误，无法解析的波形，未设置n"),
    ({"A": wave("wa"), "K": dict(CHECK, toSeg="nowhere")}, ADDR, KeyError,
     "[K] 指令段格式错误，无法解析的波形: toSeg"),
    ({"A": wave("wa"), "K": dict(CHECK, daisyChain=16)}, ADDR, AssertionError, "daisyChain仅支持[0,15]"),
    ({"A": wave("wa"), "I": {"type": "idle"}}, ADDR, ValueError, "周期数应为20位无符号数，范围为1至2^20-2"),
    ({"A": wave("wa"), "I": {"type": "idle", "count": None}}, ADDR, TypeError,
     "请使用int类型表示idle的delay数目，当前类型为<class 'NoneType'>"),
    ({"A": wave("wa"), "F": {"type": "fiber", "index-fiber": 2}}, ADDR, ValueError, "channel仅支持0或1"),
    ({"A": wave("wa")}, {}, IndexError, None),
    ({"T": {"type": "trig"}}, ADDR, TypeError, None),
    ({"I": {"type": "idle", "count": 1}}, ADDR, TypeError, None),
    ({"A": wave("wa", 0.5)}, ADDR, ValueError, None),
    ({"A": wave("wa", 2.5)}, ADDR, TypeError, None),
    ({"A": {"type": "wave", "waveType": "wa", "count": None}}, ADDR, TypeError, None),
    ({"A": wave("zz")}, ADDR, TypeError, None),
    ({"A": wave("wa"), "C": {"type": "cycle", "toSeg": "nowhere"}}, ADDR, KeyError, "nowhere"),
    ({"A": wave("wa"), "J": {"type": "jump", "toSeg": "A"}}, ADDR, KeyError, "fromSeg"),
    ({"A": wave("wa"), "J": {"type": "jump", "fromSeg": "A", "toSeg": "B"}, "B": wave("zz")}, ADDR, KeyError, "zz"),
    ({"A": wave("wa", dds=[1, 2, 3])}, ADDR, ValueError, None),
    ({"A": wave("wa", toSeg="nowhere")}, ADDR, AssertionError, "jumpAddress仅支持[0, 255]"),
]


@pytest.mark.parametrize("desc,addresses,kind,message", ERRORS)
def test_compile_errors(desc, addresses, kind, message):
    with pytest.raises(kind) as info:
        Compiler(AddressImage(addresses)).compile(desc)
    if message is not None:
        assert info.value.args == (message,)


def test_record_without_type_emits_nothing():
    c = Compiler(AddressImage(ADDR))
    with pytest.raises(KeyError):
        c.compile({"A": wave("wa"), "x": {}})
    assert c._flowdeck.length() == 0


@pytest.mark.parametrize("mode,idles,ok", [(255, 253, True), (255, 254, False), (2047, 254, True),
                                           (2047, 2045, True), (2047, 2046, False)], indirect=["mode"])
def test_entry_limit(mode, idles, ok):
    desc = {"A": wave("wa")}
    desc.update({f"i{n}": {"type": "idle", "count": 1} for n in range(idles)})
    c = Compiler(AddressImage({"wa": [64, 70]}))
    if ok:
        assert c.compile(desc).length() == idles + 3
    else:
        with pytest.raises(ValueError, match=str(mode + 1)):
            c.compile(desc)


# ------------------------------------------------------------------ counter pool and queries

def test_counter_pool():
    pool = CycleCounters()
    assert [pool.set_counter(n) for n in (1, 100, 1, 7)] == [0, 1, 0, 2]
    pool.fill()
    assert pool.get_counters() == [1, 100, 7, 1] and pool.length() == 4
    pool = CycleCounters()
    assert [pool.set_counter(n) for n in (5, 6, 7, 8, 6)] == [0, 1, 2, 3, 1]
    with pytest.raises(AssertionError) as info:
        pool.set_counter(9)
    assert info.value.args == ("计数器使用超出数量限制: 4",)
    for bad in (2.0, True):
        with pytest.raises(TypeError):
            pool.set_counter(bad)
    assert pool.get_counter(1) == 6
    for index in (4, -1):
        with pytest.raises(AssertionError) as info:
            CycleCounters().get_counter(index)
        assert info.value.args == ("错误的计数器下标: " + str(index),)
    empty = CycleCounters()
    empty.fill()
    assert empty.get_counters() == [1, 1, 1, 1] and CycleCounters.AMOUNT == 4


def test_queries_after_compile():
    settings = {"A": wave("wa"), "I": {"type": "idle", "count": 10}, "B": wave("wb")}
    c = Compiler(AddressImage(ADDR))
    c.compile(settings)
    assert c.get_lastwave_setmentkey_by_jtindex(0) == "nop" and c.get_lastwave_setmentkey_by_jts(0) == "nop"
    assert c.get_segment_by_jtindex(0) is c.settings["nop"]
    for query in (c.get_lastwave_by_jts, c.get_lastwave_by_jtindex, c.get_nextwave_by_jtindex):
        assert query(1) is settings["A"]
    assert c.get_nextwave_by_jtindex(2) is settings["B"] and c.get_lastwave_by_jtindex(2) is settings["A"]
    assert c.get_segment_by_jtindex(9) is None
    assert c.get_jtindex_by_nextwavename("wb") == 2 and c.get_jtindex_by_nextwavename("wa") == 100
    assert c.get_jtindex_by_wavekey("B") == 3
    with pytest.raises(KeyError):
        c.get_jtindex_by_wavekey("nothing")
    for bad in (lambda: c.get_segment_by_jtindex(True), lambda: c.get_lastwave_by_jts(2.0),
                lambda: c.get_jtindex_by_wavekey(1)):
        with pytest.raises(TypeError):
            bad()
    c.fix_wavejt()
    assert c._jts["/fix:A"] == {"index": 1, "key": "/fix:A", "segment": {"type": "jump", "toSeg": "A"}}
    assert c._jts["/fix:B"]["index"] == 3
    before = list(c._jts)
    c.fix_wavejt()
    assert list(c._jts) == before


def test_queries_after_connecting_jump():
    settings = {"A": wave("wa"), "B": wave("wb")}
    c = Compiler(AddressImage(ADDR))
    c.compile(settings)
    assert c.get_lastwave_by_jts(2) is None
    assert c.get_lastwave_by_jtindex(2) is settings["A"]
    assert c.get_nextwave_by_jtindex(2) is None
    assert c.get_segment_by_jtindex(2)["type"] == "jump"


def test_queries_before_compile():
    c = Compiler(AddressImage(ADDR))
    assert c.get_segment_by_jtindex(0) is None and c.get_jtindex_by_nextwavename("wa") == 100
    with pytest.raises(KeyError):
        c.get_jtindex_by_wavekey("A")
    c.fix_wavejt()
    assert c._jts == {}


def test_over_a_real_image():
    np = pytest.importorskip("numpy")
    sram_module = pytest.importorskip("src.sram.sram")
    from src.wave.samplecurve import Samplecurve

    img = sram_module.Sram()
    img.addWave(Samplecurve(np.zeros(256), "a"), 1)
    img.addWave(Samplecurve(np.ones(64) * 0.5, "b"), 1)
    addresses = img.getSramAddressList()
    fd = Compiler(img).compile({"a": {"type": "wave", "count": 2}, "b": {"type": "wave", "count": 5}})
    assert entries(fd) == entries(Compiler(AddressImage(addresses)).compile(
        {"a": {"type": "wave", "count": 2}, "b": {"type": "wave", "count": 5}}))
    assert bytes(fd[1]) == H(e(addresses["a"][1], addresses["a"][0], "0b0100"))


# ------------------------------------------------------------------ names that are not UTF-8

ODD = "\udc80"  # a lone surrogate: what surrogateescape makes of the byte 0x80


def test_key_with_lone_surrogate_compiles():
    plain = Compiler(AddressImage(ADDR)).compile({"A": wave("wa", 2), "B": wave("wb")})
    c = Compiler(AddressImage(ADDR))
    odd = c.compile({ODD: wave("wa", 2), "B" + ODD: wave("wb")})
    assert odd.getFlowdeckContent() == plain.getFlowdeckContent()


@pytest.mark.parametrize("desc,kind", [
    ({ODD: {"type": "bogus" + ODD}}, ValueError),
    ({ODD: {"type": "check", "daisyChain": 0, "n": 1, "feedback_ID": 0}}, KeyError),
])
def test_messages_keep_lone_surrogates(desc, kind):
    with pytest.raises(kind) as e:
        Compiler(AddressImage(ADDR)).compile(desc)
    assert "[" + ODD + "]" in str(e.value.args[0])


def test_wave_name_with_lone_surrogate():
    fd = Compiler(AddressImage({ODD: [64, 70]})).compile({"A": wave(ODD, 2)})
    assert len(entries(fd)) == 3


# ------------------------------------------------------------------ counts and the counter field

@pytest.mark.parametrize("count", [2**32, 2**32 + 5, 2**63, 2**70])
@pytest.mark.parametrize("kind", ["wave", "cycle"])
def test_count_past_the_counter_field_is_refused(count, kind):
    from src.infrastructure.transcoding import PackingError
    desc = {"A": wave("wa", 2), "B": wave("wb")}
    if kind == "wave":
        desc["B"]["count"] = count
    else:
        desc["C"] = {"type": "cycle", "toSeg": "A", "count": count}
    c = Compiler(AddressImage(ADDR))
    with pytest.raises(PackingError) as e:
        c.compile(desc)
    assert e.value.args == ("argument out of range",)
    # the refused count never reached the pool
    assert c._cyclecounters.get_counters() == ([2] if kind == "wave" else [2, 1])


def test_largest_count_compiles_and_writes(tmp_path):
    fd = Compiler(AddressImage(ADDR)).compile({"A": wave("wa", 2**32 - 1)})
    assert fd.counters[0] == 2**32 - 1
    fd.writeFlowdeck(tmp_path / "big.jt")
    assert (tmp_path / "big.jt").read_bytes()[:4] == b"\xff\xff\xff\xff"
