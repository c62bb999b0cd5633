"""Sram: layout, blanks, address list, content, markers, table, files, digest."""
import hashlib
import io
import json
import logging
import math
import os

import numpy as np
import pytest

from src.sram.digestcheck import digestcheck
from src.sram.sram import BITWIDTH, Sram
from src.wave.filewaver import FileWaver
from src.wave.functionwaver import FunctionWaver
from src.wave.samplecurve import Samplecurve
from src.wave.waver import Waver
from tests.helpers.waves import Complete
from tests.reference.sram_reference import reference_image

V5 = (6.08e9, 32 / 6.08e9)


def curve(n, name="a", seed=0, **kw):
    rng = np.random.default_rng(seed)
    return Samplecurve(rng.uniform(-1, 1, n), name, **kw)


@pytest.fixture
def log(caplog):
    caplog.set_level(logging.INFO, logger="tarn")
    return caplog


# ---------------------------------------------------------------- construction

def test_construction():
    s = Sram()
    assert (Sram.BaseAddress, s.BaseAddress, s.currentAddress, s.wavelist, s._marker_settings) == (64, 64, 64, [], {})
    assert (s.samplerate, s.clock) == (2e9, 4e-9)
    v5 = Sram(*V5)
    assert v5.BaseAddress == 16 and v5.currentAddress == 16 and Sram.BaseAddress == 64
    lg = logging.getLogger("tarn.test.sram")
    assert Sram(logger=lg, other=1).logger is lg
    assert Sram().logger is logging.getLogger("tarn")
    assert Sram().getSramContent() == b"" and BITWIDTH == 32


# ---------------------------------------------------------------- layout

@pytest.mark.parametrize("n, kw, seg, blank, nxt", [
    (40, {}, [64, 68], [69, 75], 76),
    (64, {}, [64, 71], [72, 79], 80),
    (64, {"blank_length": 1}, [64, 71], [72, 75], 76),
    (64, {"blank_length": 0}, [64, 71], [72, 71], 72),
    (0, {}, [64, 63], [64, 71], 72),
    (100, {}, [64, 76], [77, 84], 85),
    (1, {"blank_length": 3}, [64, 64], [65, 76], 77),
])
def test_layout_default_rate(n, kw, seg, blank, nxt):
    s = Sram()
    s.addWave(curve(n), 1, **kw)
    assert s.getSramAddressList() == {"a": seg, "blank_a": blank}
    assert s.currentAddress == nxt


@pytest.mark.parametrize("n, seg, blank, nxt", [
    (64, [16, 17], [18, 19], 20),
    (40, [16, 17], [18, 19], 20),
    (32, [16, 16], [17, 18], 19),
    (33, [16, 17], [18, 19], 20),
])
def test_layout_v5(n, seg, blank, nxt):
    s = Sram(*V5)
    s.addWave(curve(n), 1)
    assert s.getSramAddressList() == {"a": seg, "blank_a": blank} and s.currentAddress == nxt


def expected_layout(counts, per_address, base):
    """Address list by the builder's arithmetic: (name, ticks, blank count)."""
    out, at = {}, base
    for name, ticks, blank in counts:
        end = at + math.ceil(ticks / per_address) - 1
        out[name] = [at, end]
        at = end + 1
        if blank is not None:
            bend = at + math.ceil(max(blank, 0) / per_address) - 1
            out["blank_" + name] = [at, bend]
            at = bend + 1
    return out, at


@pytest.mark.parametrize("rate", [(2e9, 4e-9), V5])
@pytest.mark.parametrize("sizes", [[8, 16, 32, 64], [1, 7, 9, 31, 33, 100], [1000, 3, 257, 64]])
@pytest.mark.parametrize("cycle", [1, 2, 2.5])
def test_layout_and_alignment(rate, sizes, cycle):
    s = Sram(*rate)
    per = round(rate[0] * rate[1])
    counts = []
    for k, n in enumerate(sizes):
        w = curve(n, "w%d" % k, seed=k, rfsoc_flag=k % 2, marker=np.ones(n // 2, int) if k == 1 else None)
        s.addWave(w, cycle, appendBlank=(k != 2))
        counts.append(("w%d" % k, int(cycle * n), None if k == 2 else BITWIDTH * 2 - n % BITWIDTH))
    lst, nxt = expected_layout(counts, per, s.BaseAddress)
    assert s.getSramAddressList() == lst and s.currentAddress == nxt
    image = s.getSramContent()
    assert image == reference_image(s)
    assert len(image) % 1024 == 0
    # every segment's first sample sits at its listed address, padding repeats its last word
    for seg in s.wavelist:
        content, count = seg.getContent()
        at = (seg.addressStart - s.BaseAddress) * per * 2
        assert image[at:at + count] == content
        span = (seg.addressEnd - seg.addressStart + 1) * per * 2
        tail = image[at + count:at + span]
        assert tail == content[-2:] * (len(tail) // 2)


def test_negative_cycles_are_refused():
    s = Sram()
    with pytest.raises(ValueError):
        s.addWave(curve(16), -0.5)
    assert s.wavelist == [] and s.currentAddress == 64


def test_contents_from_subclasses_are_laid_out():
    class Odd(Samplecurve):
        def getContent(self, cycle=1):
            return bytearray(b"\x01\x00\x02\x00\x03\x00")

    s = Sram()
    s.addWave(Odd(np.zeros(3), "o"), 1, appendBlank=False)
    s.addWave(curve(8, "b"), 1, appendBlank=False)
    img = s.getSramContent()
    assert img[:16] == bytes.fromhex("01000200030003000300030003000300")
    assert img[16:32] == s.wavelist[1].getContent()[0]


def test_waver_whose_class_cannot_be_asked_gives_its_own_content():
    class Sly(Complete):
        @property
        def __class__(self):
            raise RuntimeError("no class")

        def getContent(self, cycle=1):
            return b"\x01\x00" * 8

        def getTicks(self, cycle):
            return 8

    s = Sram()
    s.addWave(Sly("x"), 1, appendBlank=False)
    assert s.getSramContent()[:16] == b"\x01\x00" * 8


def test_place_without_blank_and_keyword_options():
    s = Sram()
    s.addWave(curve(16), 1, appendBlank=False, blank_length="ignored")
    s.addWave(curve(8, "b"), 1, False)
    assert s.getSramAddressList() == {"a": [64, 65], "b": [66, 66]}
    with pytest.raises(TypeError):
        s.addWave(curve(8, "c"), 1, bogus=1)
    assert [g.name for g in s.wavelist][-1] == "c" and s.currentAddress == 68


@pytest.mark.parametrize("bad", [True, 2.0, "2", None])
def test_blank_length_must_be_an_int(bad):
    s = Sram()
    with pytest.raises(TypeError, match="blank_length"):
        s.appendBlank(curve(8), blank_length=bad)
    with pytest.raises(TypeError, match="blank_length"):
        s.addWave(curve(8), 1, blank_length=bad)
    assert [g.name for g in s.wavelist] == ["a"] and s.currentAddress == 65


def test_blank_value_and_kinds_without_wave(tmp_path):
    s = Sram()
    w = Samplecurve(np.array([0.0, 0.5]), "w", amplitude=1000, offset=7)
    s.addWave(w, 1)
    blank = s.wavelist[1].waver
    assert blank.name == "blank_w" and blank.amplitude == 32767 and blank.offset == 0
    assert set(blank.getArray().tolist()) == {16383}
    s.appendBlank(w, 1, value=-1.0)
    assert set(s.wavelist[2].waver.getArray().tolist()) == {-32767}
    path = tmp_path / "d.bin"
    np.array([1, 2, 3], "<i2").tofile(path)
    s.reset()
    s.addWave(FileWaver("f", str(path)), 1, appendBlank=False)
    assert s.getSramContent()[:8] == bytes.fromhex("0100020003000300")  # padded with its last word


def shipped_kinds(folder):
    """One waveform of every kind the package ships, each ending on a value of its own."""
    from src.wave.numpytxtwaver import NumpyTxtWaver
    np.array([1, -2, 3, 300], "<i2").tofile(folder / "w.bin")
    np.savetxt(folder / "w.txt", [0.25, -0.5, 0.125])
    return [
        Samplecurve(np.linspace(-1, 0.3, 37), "curve"),
        Samplecurve(np.linspace(-1, -0.7, 37), "rfsoc", rfsoc_flag=1),
        FileWaver("file", str(folder / "w.bin")),
        NumpyTxtWaver("text", str(folder / "w.txt")),
        FunctionWaver("function", 2e8, 2e9, 1000, 30, 3),
        FunctionWaver("function_full", 5e8, 2e9, 40000, 0, -20),
    ]


def laid_out(s):
    """The image bytes as each segment's own getArray, padded to whole addresses."""
    per = round(s.samplerate * s.clock)
    words = []
    for seg in s.wavelist:
        a = np.asarray(seg.waver.getArray(seg.cycle), np.int16)
        if len(a) % per:
            a = np.concatenate([a, np.repeat(a[-1:], per - len(a) % per)])
        words.append(a)
    image = np.concatenate(words).astype("<i2").tobytes()
    return image + bytes(-len(image) % 1024)


@pytest.mark.parametrize("index", range(6))
@pytest.mark.parametrize("cycle", [1, 3])
@pytest.mark.parametrize("rate", [(2e9, 4e-9), V5])
def test_every_shipped_kind_places_with_its_blank(tmp_path, monkeypatch, index, cycle, rate):
    monkeypatch.chdir(tmp_path)
    w = shipped_kinds(tmp_path)[index]
    s = Sram(*rate)
    s.addWave(w, cycle)  # the defaults: its blank segment follows
    seg, blank = s.wavelist
    period = np.asarray(w.getArray(1))
    assert blank.name == "blank_" + w.name and blank.cls == "Samplecurve"
    assert len(blank.waver.wave) == BITWIDTH * 2 - len(period) % BITWIDTH
    assert set(blank.waver.getArray().tolist()) == {int(period[-1])}  # the last sample, repeated
    assert s.currentAddress == blank.addressEnd + 1 and blank.addressStart == seg.addressEnd + 1
    assert s.getSramContent() == laid_out(s)
    s.writeSram("k.json")
    r = Sram(*rate)
    r.parseSram("k.json")
    assert [g.name for g in r.wavelist] == [w.name, "blank_" + w.name]
    if not getattr(w, "rfsoc_flag", 0):  # the flag is not part of a record
        assert r.getSramContent() == s.getSramContent()


def test_kinds_without_wave_take_their_blank_from_their_samples(tmp_path):
    s = Sram()
    s.addWave(FunctionWaver("f", 5e8, 2e9, 1000, 25, 3), 1, blank_length=1, value=0.5)
    assert set(s.wavelist[1].waver.getArray().tolist()) == {16383}  # a value given is a unit value
    np.array([], "<i2").tofile(tmp_path / "empty.bin")
    s.addWave(FileWaver("e", str(tmp_path / "empty.bin")), 1)
    assert s.wavelist[-1].waver.getArray().tolist() == [0] * 64  # an empty period: zeros, as for an array
    with pytest.raises(FileNotFoundError):
        s.addWave(FileWaver("gone", str(tmp_path / "gone.bin")), 1)


# ---------------------------------------------------------------- content

def test_content_fill_and_warning(log):
    s = Sram()
    s.addWave(curve(40), 1)
    c = s.getSramContent()
    assert len(c) == 1024 and c[192:] == b"\x00" * 832
    assert log.messages == ["Sram文件大小不是1024的倍数, 填充832个字节的'\\x00'"]
    log.clear()
    assert len(s.getSramContent(pkt_size=512)) == 512
    assert log.messages == ["Sram文件大小不是512的倍数, 填充320个字节的'\\x00'"]
    log.clear()
    s.reset()
    s.addWave(curve(512), 1, appendBlank=False)
    assert len(s.getSramContent()) == 1024 and log.messages == []


@pytest.mark.parametrize("bad, err", [("1024", TypeError), (True, TypeError), (1024.0, TypeError),
                                      (0, ZeroDivisionError), (-8, ValueError)])
def test_packet_size_checks(bad, err):
    s = Sram()
    s.addWave(curve(8), 1)
    with pytest.raises(err):
        s.getSramContent(bad)


def marked(table):
    s = Sram()
    s.addWave(Samplecurve(np.full(40, 0.5), "a"), 1)  # 16383: bit 0 set
    s.addWave(Samplecurve(np.full(40, 0.25), "b"), 1)  # 8191: bit 0 set
    plain = s.getSramContent()
    s.set_marker_setttings(table)
    return s, plain, s.getSramContent()


def changed(a, b):
    return [i for i in range(len(a)) if a[i] != b[i]]


@pytest.mark.parametrize("table, where, low", [
    ({0: {"sram_address": 65, "marker": 1}}, [], None),  # bit already set: bytes unchanged
    ({0: {"sram_address": 65, "marker": 0}}, list(range(16, 32, 2)), 0xFE),
    ({0: {"sram_address": 63, "marker": 0}}, [], None),
    ({0: {"sram_address": 66, "marker": 3}}, list(range(32, 48, 2)), 0xFE),
    ({0: {"sram_address": 66}}, list(range(32, 48, 2)), 0xFE),
    ({0: {"marker": 0}, 1: {"sram_address": 64, "marker": 0}}, list(range(0, 16, 2)), 0xFE),
    ({0: {"sram_address": 66.0, "marker": 0}, 1: "junk", 2: {"sram_address": 64, "marker": 1.0}}, [], None),
    ({0: {"sram_address": 64 + 40, "marker": 1}}, list(range(640, 656, 2)), 0x01),  # inside the zero fill
    ({0: {"sram_address": 10**30, "marker": 1}, 1: {"sram_address": 64 + 64, "marker": 1}}, None, None),
])
def test_marker_table(table, where, low):
    s, plain, got = marked(table)
    assert got == reference_image(s)
    if where is not None:
        assert changed(plain, got) == where
        for i in where:
            assert got[i] == (plain[i] & 0xFE) | (1 if low == 0x01 else 0)


def test_marker_table_survives_reset_and_bad_tables():
    s, plain, got = marked({0: {"sram_address": 64, "marker": 0}})
    s.reset()
    s.addWave(Samplecurve(np.full(40, 0.5), "a"), 1)
    assert s.getSramContent()[0] == 0xFE
    s.set_marker_setttings([1, 2])
    with pytest.raises(AttributeError):
        s.getSramContent()
    table = {0: {"sram_address": 64, "marker": 0}}
    s.set_marker_setttings(table)
    assert s._marker_settings is table
    assert s._sram_content_combine_with_marker(b"\xff" * 32) == b"\xfe\xff" * 8 + b"\xff" * 16


def test_duplicate_names_keep_first_position():
    s = Sram()
    s.addWave(curve(8, "x"), 1, appendBlank=False)
    s.addWave(curve(8, "y"), 1, appendBlank=False)
    s.addWave(curve(8, "x"), 1, appendBlank=False)
    assert list(s.getSramAddressList().items()) == [("x", [66, 66]), ("y", [65, 65])]
    assert s.sramAddressList == s.getSramAddressList()


def test_nan_samples_are_refused():
    s = Sram()
    s.addWave(Samplecurve(np.array([0.1, np.nan] * 8)), 1, appendBlank=False)
    with pytest.raises(ValueError):
        s.getSramContent()


# ---------------------------------------------------------------- table

def test_table_and_print(tmp_path):
    s = Sram()
    s.addWave(Samplecurve(np.array([0.5, -0.5]), "a"), 1)
    s.addWave(FunctionWaver("f", 5e8, 2e9, 1000, 25, 3), 1, appendBlank=False)
    path = tmp_path / "d.bin"
    np.array([1, 2], "<i2").tofile(path)
    s.addWave(FileWaver("d", str(path)), 1, appendBlank=False)
    rows = s.getSramTable()
    assert rows[0] == [1, "a", 64, 64, 1, "Samplecurve", [0.5, -0.5]]
    assert rows[2][:6] == [3, "f", 73, 73, 1, "FunctionWaver"] and rows[2][6:] == [5e8, 2e9, 1000, 25, 3]
    assert rows[3] == [4, "d", 74, 74, 1, "FileWaver", str(path)]
    out = io.StringIO()
    s.printSramTable(out)
    text = out.getvalue()
    header = next(line for line in text.splitlines() if "序号" in line)
    cells = [c.strip() for c in header.strip("|").split("|")]
    assert cells == ["序号", "波形名称", "sram表中起始地址", "sram表中结束地址", "周期数目", "波形类型"]
    assert text.endswith("\n") and "0.5" not in text and "blank_a" in text


def test_print_goes_to_current_stdout(capsys):
    s = Sram()
    s.addWave(curve(8), 1)
    s.printSramTable()
    assert "blank_a" in capsys.readouterr().out


# ---------------------------------------------------------------- files

def build(rate=(2e9, 4e-9)):
    s = Sram(*rate)
    s.addWave(Samplecurve(np.array([0.5, -0.25, 0.125]), "a", 1000, 5, 0.5), 1)
    s.addWave(curve(100, "波形b", seed=3), 1)
    s.addWave(curve(64, "c", seed=4), 2, appendBlank=False)
    return s


def test_write_then_parse(tmp_path, log):
    s = build()
    cfg = tmp_path / "out" / "image.json"
    cfg.parent.mkdir()
    s.writeSram(str(cfg))
    data = tmp_path / "out" / "image.sram"
    assert data.read_bytes() == s.getSramContent()
    text = cfg.read_text()
    obj = json.loads(text)
    assert list(obj) == ["datafile", "md5", "waves"] and obj["datafile"] == "image.sram"
    assert obj["md5"] == hashlib.md5(data.read_bytes()).hexdigest()
    assert text == json.dumps(obj, indent=4) and text.isascii() and "\\u6ce2" in text
    assert obj["waves"] == [g.getInfo() for g in s.wavelist]

    log.clear()
    r = Sram()
    assert r.parseSram(filename=cfg) == str(data)
    assert [(g.name, g.cls, g.addressStart, g.addressEnd, g.cycle) for g in r.wavelist] == \
        [(g.name, g.cls, g.addressStart, g.addressEnd, g.cycle) for g in s.wavelist]
    assert [list(g.waver.wave) for g in r.wavelist] == [list(g.waver.wave) for g in s.wavelist]
    assert r.getSramContent() == s.getSramContent()
    assert "Parse wavers complited, total 5 wavers parsed" in log.messages
    assert r.currentAddress == s.currentAddress
    r.addWave(curve(8, "new"), 1, appendBlank=False)
    assert r.getSramAddressList()["new"] == [s.currentAddress, s.currentAddress]


def test_parsed_v5_image_keeps_its_rate(tmp_path):
    s = build(V5)
    s.writeSram(tmp_path / "v5.json")
    r = Sram(*V5)
    r.parseSram(tmp_path / "v5.json")
    assert r.getSramAddressList() == s.getSramAddressList()
    assert r.getSramContent() == s.getSramContent()


def test_moved_files_and_current_folder(tmp_path, monkeypatch):
    (tmp_path / "a").mkdir()
    (tmp_path / "b").mkdir()
    build().writeSram(tmp_path / "a" / "img.json")
    for name in ("img.json", "img.sram"):
        os.replace(tmp_path / "a" / name, tmp_path / "b" / name)
    monkeypatch.chdir(tmp_path / "a")
    r = Sram()
    assert r.parseSram(str(tmp_path / "b" / "img.json")) == str(tmp_path / "b" / "img.sram")
    assert len(r.wavelist) == 5


def test_names_and_extensions(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    s = build()
    s.writeSram("image")
    assert os.path.exists("image") and os.path.exists("image.sram")
    s.writeSram("test.a.json")
    assert json.load(open("test.a.json"))["datafile"] == "test.a.sram"
    os.replace("image", "image.JSON")
    for name in ("image", "image.JSON", ".json"):
        r = build()
        with pytest.raises(ValueError) as e:
            r.parseSram(name)
        assert e.value.args == ("sram配置文件" + name + "不是json格式文件",)
        assert r.wavelist == [] and r.currentAddress == 64
    with pytest.raises(ValueError):
        s.writeSram("self.sram")
    assert not os.path.exists("self.sram")


def test_empty_image_files(tmp_path, log):
    Sram().writeSram(tmp_path / "e.json")
    assert (tmp_path / "e.sram").read_bytes() == b""
    assert json.loads((tmp_path / "e.json").read_text())["waves"] == []
    r = build()
    r.parseSram(tmp_path / "e.json")
    assert r.wavelist == [] and r.currentAddress == 64
    assert log.messages[-1] == "Parse wavers complited, total 0 wavers parsed"


def tamper(tmp_path, change):
    cfg = tmp_path / "t.json"
    build().writeSram(cfg)
    obj = json.loads(cfg.read_text())
    change(obj, tmp_path)
    cfg.write_text(json.dumps(obj, indent=4))
    return cfg


def flip_data(obj, d):
    p = d / "t.sram"
    b = bytearray(p.read_bytes())
    b[5] ^= 1
    p.write_bytes(bytes(b))


DIGEST = "sram数据文件MD5校验失败，sram数据文件与sram配置文件不匹配"


@pytest.mark.parametrize("change", [
    flip_data,
    lambda o, d: o.update(md5=o["md5"].upper()),
    lambda o, d: (o.pop("waves"), o.update(md5="0" * 32)),
])
def test_digest_mismatch(tmp_path, change):
    cfg = tamper(tmp_path, change)
    with pytest.raises(FileNotFoundError) as e:
        Sram().parseSram(cfg)
    assert e.value.args == (DIGEST,)


@pytest.mark.parametrize("key", ["datafile", "md5", "waves"])
def test_missing_members(tmp_path, key):
    cfg = tamper(tmp_path, lambda o, d: o.pop(key))
    with pytest.raises(ValueError) as e:
        Sram().parseSram(cfg)
    assert e.value.args[0] == "sram配置文件损坏"
    assert isinstance(e.value.args[1], KeyError) and e.value.args[1].args == (key,)


@pytest.mark.parametrize("datafile", ["../t.sram", "/etc/passwd", "sub/t.sram", "sub\\t.sram", ".", "..", "", 5, None])
def test_datafile_must_be_a_bare_name(tmp_path, datafile):
    cfg = tamper(tmp_path, lambda o, d: o.update(datafile=datafile))
    with pytest.raises(ValueError) as e:
        Sram().parseSram(cfg)
    assert e.value.args[0] == "sram配置文件损坏" and len(e.value.args) == 2


def test_damaged_records(tmp_path, log):
    cfg = tamper(tmp_path, lambda o, d: o["waves"][1].update({"class": "NoSuchKind"}))
    r = Sram()
    r.parseSram(cfg)
    assert len(r.wavelist) == 4
    assert "Could not find the waver class for blank_a pass this fragment" in log.messages
    assert log.messages[-1] == "Parse wavers complited, total 4 wavers parsed"

    cfg = tamper(tmp_path, lambda o, d: o["waves"][1].pop("cycle"))
    r = Sram()
    with pytest.raises(KeyError):
        r.parseSram(cfg)
    assert len(r.wavelist) == 1

    class OddKind(Complete):  # a complete Waver of a kind the reader does not know
        pass

    cfg = tamper(tmp_path, lambda o, d: o["waves"][0].update({"class": "OddKind"}))
    with pytest.raises(NotImplementedError) as e:
        Sram().parseSram(cfg)
    assert e.value.args == ("无法解析的实例类型, OddKind",)
    with pytest.raises(json.JSONDecodeError):
        (tmp_path / "bad.json").write_text("{")
        Sram().parseSram(tmp_path / "bad.json")
    with pytest.raises(FileNotFoundError):
        Sram().parseSram(tmp_path / "missing.json")


def test_file_and_function_kinds_round_trip(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    np.array([1, -2, 3], "<i2").tofile("w.bin")
    s = Sram()
    s.addWave(FileWaver("f", "w.bin"), 1, appendBlank=False)
    s.addWave(FunctionWaver("g", 5e8, 2e9, 1000, 25, 3), 3, appendBlank=False)
    s.writeSram("k.json")
    r = Sram()
    r.parseSram("k.json")
    assert r.wavelist[0].waver.data_file == "w.bin"  # passed as stored
    assert r.getSramContent() == s.getSramContent()
    assert r.wavelist[1].waver.phasePercentage == 25


def test_write_stops_on_kinds_without_record(tmp_path):
    class OddKind(Waver):
        def getContent(self, cycle=1):
            return b"\x01\x00" * 8

        def getArray(self, cycle=1):
            return np.ones(8, np.int16)

        def getTicks(self, cycle):
            return 8

    s = Sram()
    s.addWave(OddKind("o"), 1, appendBlank=False)
    with pytest.raises(NotImplementedError):
        s.writeSram(tmp_path / "o.json")
    assert (tmp_path / "o.sram").exists() and not (tmp_path / "o.json").exists()


# ---------------------------------------------------------------- digest

def test_digestcheck(tmp_path):
    empty = tmp_path / "e"
    empty.write_bytes(b"")
    assert digestcheck(empty) == "d41d8cd98f00b204e9800998ecf8427e"
    data = os.urandom(5000)
    p = tmp_path / "r"
    p.write_bytes(data)
    assert digestcheck(filename=str(p)) == hashlib.md5(data).hexdigest()
    with pytest.raises(FileNotFoundError):
        digestcheck(tmp_path / "none")


# ---------------------------------------------------------------- names that are not UTF-8

def test_names_with_lone_surrogates(tmp_path):
    odd = "w\udc80"
    s = Sram()
    s.addWave(curve(20, odd), 1)
    assert list(s.getSramAddressList()) == [odd, "blank_" + odd]
    s.writeSram(tmp_path / "odd.json")
    r = Sram()
    r.parseSram(tmp_path / "odd.json")
    assert r.getSramAddressList() == s.getSramAddressList()
    assert r.getSramContent() == s.getSramContent()


def test_configuration_name_with_lone_surrogate(tmp_path):
    cfg = tamper(tmp_path, lambda o, d: o["waves"][0].update(name="\udc80"))
    r = Sram()
    r.parseSram(cfg)
    assert "\udc80" in r.getSramAddressList()
    assert len(r.getSramTable()) == 5
