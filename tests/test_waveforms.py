"""Waveform classes: Waver, Samplecurve, SamplecurveFormular, ClipSegment and
the file/function waveform kinds."""
import subprocess
import sys

import numpy as np
import pytest

from src.wave.clipsegment import ClipSegment
from src.wave.filewaver import FileWaver
from src.wave.functionwaver import FunctionWaver
from src.wave.numpytxtwaver import NumpyTxtWaver
from src.wave.samplecurve import Samplecurve, SamplecurveFormular
from src.wave.waver import Waver
from tests.helpers.waves import Complete
from tests.reference.samples_reference import reference_array, reference_content


def words(b):
    return np.frombuffer(b, dtype="<i2").tolist()


# ---------------------------------------------------------------- Waver

@pytest.mark.parametrize("missing", [("getContent",), ("getArray", "getTicks"), ("getContent", "getArray", "getTicks")])
def test_waver_refuses_classes_with_abstract_operations(missing):
    body = {n: (lambda self, cycle=1: None) for n in ("getContent", "getArray", "getTicks") if n not in missing}
    cls = type("Partial", (Waver,), body)
    with pytest.raises(TypeError) as e:
        cls("x")
    for n in missing:
        assert n in str(e.value)


def test_waver_itself_cannot_be_built():
    with pytest.raises(TypeError):
        Waver("x")
    with pytest.raises(TypeError):
        Waver(name="x")


def test_python_subclass_fields_and_arguments():
    w = Complete("a")
    assert (w.cls, w.name) == ("Complete", "a")
    assert Complete(name="b").name == "b"
    with pytest.raises(TypeError):
        Complete()
    with pytest.raises(TypeError):
        Complete("a", "b")

    class Sub(Complete):
        pass

    assert Sub("s").cls == "Sub"


def test_class_lookup_walks_subclasses_in_preorder():
    class Root(Complete):
        pass

    class A(Root):
        pass

    class B(Root):
        pass

    class AB(A):
        pass

    assert Root.getWaverClassbyName("B") is AB  # found under A before B is reached
    assert Root.getWaverClassbyName(name="") is A
    assert Root.getWaverClassbyName("Root") is None  # never the class itself
    assert A.getWaverClassbyName("B") is AB
    assert B.getWaverClassbyName("A") is None
    with pytest.raises(TypeError):
        Root.getWaverClassbyName(3)
    with pytest.raises(TypeError):
        Root.getWaverClassbyName()


def test_class_lookup_over_the_loaded_kinds():
    assert Waver.getWaverClassbyName("Samplecurve") is Samplecurve
    assert Waver.getWaverClassbyName("samplecurve") is None
    assert Waver.getWaverClassbyName("") is type.__subclasses__(Waver)[0]
    order = [c for c in (FileWaver, FunctionWaver)]
    expected = min(order, key=type.__subclasses__(Waver).index)
    assert Waver.getWaverClassbyName("Waver") is expected
    assert FileWaver.getWaverClassbyName("Waver") is NumpyTxtWaver
    assert FileWaver.getWaverClassbyName("FunctionWaver") is None
    assert Waver.getWaverClassbyName("NumpyTxt") is NumpyTxtWaver


@pytest.mark.parametrize("code, expected", [
    ("import src.wave.waver as w; print(w.Waver.getWaverClassbyName('Samplecurve'))", "None"),
    ("import src.wave.waver as w, src.wave.samplecurve; print(w.Waver.getWaverClassbyName('Samplecurve').__name__)",
     "Samplecurve"),
    ("import src.wave.waver as w, src.wave.clipsegment; "
     "print([w.Waver.getWaverClassbyName(n).__name__ for n in ('FileWaver', 'FunctionWaver', 'NumpyTxtWaver')])",
     "['FileWaver', 'FunctionWaver', 'NumpyTxtWaver']"),
])
def test_class_lookup_sees_only_loaded_kinds(code, expected):
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == expected


# ---------------------------------------------------------------- Samplecurve

def test_samplecurve_defaults():
    w = np.array([0.1, 0.2, 0.3])
    s = Samplecurve(w)
    assert (s.name, s.amplitude, s.offset, s.phase, s.marker, s.rfsoc_flag, s.cnt, s.len, s.cls) == \
        ("sample_curve", 32767, 0, 0, None, 0, 1, 3, "Samplecurve")
    assert s.wave is w and s.getWave() is w and s.getName() == "sample_curve"
    assert repr(s).startswith("Samplecurve") and repr(s)[len("Samplecurve"):].isdigit()
    with pytest.raises(TypeError):
        Samplecurve(5)


UNIT = [0.5, -0.5, 1.0, -1.0]


@pytest.mark.parametrize("kwargs, array, content", [
    ({}, [16383, -16383, 32767, -32767], "ff3f01c0ff7f0180"),
    ({"rfsoc_flag": 1}, [4095, -4096, 8191, -8192], None),
    ({"marker": np.array([1, 0])}, [16383, -16383, 32767, -32767], "ff3f00c0fe7f0080"),
    ({"marker": np.zeros(4, int)}, None, "fe3f00c0fe7f0080"),
    ({"marker": np.ones(9, int)}, None, "ff3f01c0ff7f0180"),
    ({"amplitude": 40000}, [20000, -20000, 32767, -32768], None),
    ({"offset": 1}, [16384, -16382, 32767, -32766], None),
])
def test_samplecurve_known_samples(kwargs, array, content):
    s = Samplecurve(np.array(UNIT), **kwargs)
    if array is not None:
        a = s.getArray()
        assert a.dtype == np.int16 and a.tolist() == array
    if content is not None:
        assert s.getContent().hex() == content


def test_samplecurve_offset_and_range():
    assert Samplecurve(np.array([0.0]), offset=100).getArray().tolist() == [100]
    assert Samplecurve(np.array([3.0, -7.5])).getArray().tolist() == [32767, -32768]
    assert Samplecurve(np.array([0.5, -0.5]), amplitude=1, offset=16383).getArray().tolist() == [16383, 16382]


@pytest.mark.parametrize("cycle, idx", [
    (2.5, [0, 1, 2, 0, 1, 2, 0]),
    (0.5, [0]),
    (2, [0, 1, 2] * 2),
    (2.0, [0, 1, 2] * 2),
    (0, []),
    (-0.5, []),
    (1, [0, 1, 2]),
    (1.0, [0, 1, 2]),
])
def test_samplecurve_cycles(cycle, idx):
    unit = np.array([0.1, -0.2, 0.3])
    s = Samplecurve(unit)
    expected = [int(unit[i] * 32767) for i in idx]
    assert s.getArray(cycle).tolist() == expected
    assert words(s.getContent(cycle)) == expected


@pytest.mark.parametrize("cycle, ticks", [(2.5, 7), (0.3, 0), (2, 6), (1, 3)])
def test_samplecurve_ticks(cycle, ticks):
    assert Samplecurve(np.zeros(3)).getTicks(cycle) == ticks


@pytest.mark.parametrize("unit, cycle", [([0.1], -1), ([0.1, 0.2], -1.5), ([0.1], -3)])
def test_samplecurve_negative_cycles_fail(unit, cycle):
    s = Samplecurve(np.array(unit))
    with pytest.raises(ValueError):
        s.getArray(cycle)
    with pytest.raises(ValueError):
        s.getContent(cycle)


def test_samplecurve_cycle_errors_reach_the_caller():
    """A cycle whose remainder cannot tell its truth fails with its own error."""
    class Remainder:
        def __bool__(self):
            raise RuntimeError("no truth")

    class Cycle(float):
        def __mod__(self, other):
            return Remainder()

    s = Samplecurve(np.array([0.1, 0.2]))
    for get in (s.getArray, s.getContent):
        with pytest.raises(RuntimeError, match="no truth"):
            get(Cycle(2.5))


def test_samplecurve_empty_unit_array():
    s = Samplecurve(np.zeros(0))
    assert s.getArray(-1).tolist() == [] and s.getContent(3) == b"" and s.getArray().tolist() == []


def test_samplecurve_setters():
    s = Samplecurve(np.zeros(2))
    s.setAmplitude(1000)
    assert type(s.amplitude) is float and s.amplitude == 1000.0
    s.setOffset(np.int32(5))
    s.setPhase(0.25)
    assert (s.offset, s.phase) == (5.0, 0.25)
    for bad in ("3", None, [1]):
        with pytest.raises(TypeError):
            s.setAmplitude(bad)
    assert s.amplitude == 1000.0
    s.setCount(3)
    s.setCount(3)
    assert s.cnt == 9
    for bad in (2.0, True, None):
        with pytest.raises(TypeError, match="cnt"):
            s.setCount(bad)
    assert s.cnt == 9
    new = np.ones(5)
    s.setWave(new)
    assert s.wave is new and s.len == 5
    with pytest.raises(TypeError):
        s.setWave(3)
    assert s.wave is new


def test_samplecurve_reads_fields_at_each_call():
    unit = np.array([0.5, 0.5])
    s = Samplecurve(unit)
    first = s.getContent()
    unit[0] = -0.5  # the caller's array is held, not copied
    assert s.getContent() != first
    s.amplitude = 2
    assert s.getArray().tolist() == [-1, 1]


@pytest.mark.parametrize("marker, err", [(np.array([0.5, 1.0]), TypeError), (5, TypeError)])
def test_samplecurve_bad_marker(marker, err):
    with pytest.raises(err):
        Samplecurve(np.zeros(2), marker=marker).getContent()


@pytest.mark.parametrize("unit, kw", [([0.1, np.nan], {}), ([0.1] * 50 + [np.nan] + [0.2] * 50, {"rfsoc_flag": 1}), ([0.1], {"amplitude": float("nan")}),
                                      ([np.inf], {"amplitude": 0})])
def test_samplecurve_nan_samples_are_refused(unit, kw):
    with pytest.raises(ValueError):
        Samplecurve(np.array(unit), **kw).getArray()


def test_samplecurve_subclass_overrides_are_honoured():
    class Short(Samplecurve):
        def getTicks(self, cycle):
            return 2

    class Fixed(Samplecurve):
        def getArray(self, cycle=1):
            return np.array([7, 8, 9], dtype=np.int16)

    s = Short(np.array([0.1, 0.2, 0.3]))
    assert s.cls == "Short" and repr(s).startswith("Samplecurve")
    assert len(s.getArray(3)) == 2 and len(s.getContent(3)) == 4
    f = Fixed(np.zeros(1), marker=np.array([0, 0, 0]))
    assert words(f.getContent()) == [6, 8, 8]


@pytest.mark.parametrize("seed", range(12))
def test_samplecurve_matches_numpy_reference(seed):
    rng = np.random.default_rng(seed)
    n = int(rng.integers(1, 300))
    unit = rng.uniform(-1.3, 1.3, n)
    unit[rng.integers(0, n)] = 0.5  # a half sample: truncation, not rounding
    amplitude = float(rng.choice([32767, 1000.5, 40000, rng.uniform(0, 50000)]))
    offset = float(rng.choice([0, -100, 12.5, rng.uniform(-40000, 40000)]))
    rfsoc = int(rng.integers(0, 2))
    cycle = [1, 2, 3.0, 2.5, 0.37, float(rng.uniform(0, 4))][seed % 6]
    marker = [None, rng.integers(0, 2, n // 2), rng.integers(0, 2, 3 * n)][seed % 3]
    s = Samplecurve(unit, "r", amplitude, offset, 0, marker, rfsoc)
    ref = reference_array(unit, cycle, amplitude, offset, rfsoc)
    got = s.getArray(cycle)
    assert got.dtype == np.int16 and np.array_equal(got, ref)
    assert s.getContent(cycle) == reference_content(unit, cycle, amplitude, offset, rfsoc, marker)
    assert len(got) == (n if cycle == 1 else s.getTicks(cycle))


def test_samplecurve_accepts_other_array_kinds():
    assert Samplecurve([0.5, -0.5]).getArray().tolist() == [16383, -16383]
    assert Samplecurve(np.array([1, 0, -1], dtype=np.int8)).getArray().tolist() == [32767, 0, -32767]
    assert Samplecurve(np.array([0.5, 0.25], dtype=np.float32)).getArray().tolist() == [16383, 8191]


# ---------------------------------------------------------------- formulas

def test_formulas():
    w1, w2, w3 = (Samplecurve(np.zeros(1), n) for n in "abc")
    f = w1 + w2
    assert type(f) is SamplecurveFormular and f._formular == [w1, "+", w2] and f.cnt == 1
    assert repr(f) == repr(w1) + " + " + repr(w2)
    assert (f + w3)._formular == [w1, "+", w2, "+", w3] and f._formular == [w1, "+", w2]
    assert (w3 + f)._formular == [w1, "+", w2, "+", w3] and f._formular == [w1, "+", w2]
    g = w3 + w1
    assert (f + g)._formular == [w1, "+", w2, "+", w3, "+", w1]
    with pytest.raises(TypeError, match="类型错误"):
        f + 5
    with pytest.raises(TypeError):
        w1 + 5
    assert f * 3 is f and f.cnt == 3
    assert 3 * f is f and f.cnt == 9
    assert f * True is f
    with pytest.raises(TypeError):
        f * 1.5
    assert f.cnt == 9 and (f + w3).cnt == 1
    lst = [w1]
    assert SamplecurveFormular(lst)._formular is lst
    with pytest.raises(TypeError, match="formular"):
        SamplecurveFormular((w1,))


# ---------------------------------------------------------------- ClipSegment

@pytest.mark.parametrize("ticks, end", [(0, 63), (1, 64), (8, 64), (9, 65), (1000, 188), (1001, 189)])
def test_segment_end_address(ticks, end):
    seg = ClipSegment(64, Samplecurve(np.zeros(ticks)), 1)
    assert seg.addressEnd == end and seg.getEndAddress() == end and seg.ticksPerClock == 8


def test_segment_fields_and_content():
    w = Samplecurve(np.zeros(100), "w")
    seg = ClipSegment(64, w, 0.5)
    assert (seg.addressStart, seg.waver, seg.cycle, seg.name, seg.cls, seg.addressEnd) == (64, w, 0.5, "w", "Samplecurve", 70)
    content, n = seg.getContent()
    assert n == 100 and len(content) == 100 and seg.getTicks() == 50
    assert ClipSegment(addressStart=16, waver=w, cycle=1, samplerate=6.08e9, clock=32 / 6.08e9).ticksPerClock == 32
    w.setWave(np.zeros(800))  # snapshots stay, calls see the new samples
    assert seg.addressEnd == 70 and seg.getEndAddress() == 113


@pytest.mark.parametrize("rate, clock, per", [(8.5, 1, 8), (9.5, 1, 10), (2e9, 4e-9, 8), (6.08e9, 32 / 6.08e9, 32)])
def test_segment_samples_per_address_round_half_to_even(rate, clock, per):
    assert ClipSegment(0, Samplecurve(np.zeros(3)), 1, rate, clock).ticksPerClock == per


def test_segment_bad_inputs():
    with pytest.raises(ZeroDivisionError):
        ClipSegment(64, Samplecurve(np.zeros(3)), 1, 1, 0.5)
    with pytest.raises(AttributeError):
        ClipSegment(64, object(), 1)
    seg = ClipSegment(64, Complete("c"), 1)
    with pytest.raises(NotImplementedError) as e:
        seg.getInfo()
    assert e.value.args == ("无法解析的实例类型,Complete",)


def test_segment_records(tmp_path):
    unit = np.array([0.25, -0.5, 1.0])
    s = ClipSegment(64, Samplecurve(unit, "s", 1000, 3, 0.5), 2.5)
    info = s.getInfo()
    assert list(info) == ["class", "name", "addressStart", "addressEnd", "cycle", "amplitude", "phase", "offset", "data"]
    assert info["data"] == [0.25, -0.5, 1.0] and (info["amplitude"], info["phase"], info["offset"]) == (1000, 0.5, 3)
    f = ClipSegment(64, FunctionWaver("f", 1e8, 2e9, 1000, 25, 3), 1).getInfo()
    assert list(f)[5:] == ["freq", "samplerate", "amplitude", "phase", "bias"] and f["phase"] == 25
    path = tmp_path / "d.bin"
    np.array([1, 2, 3], "<i2").tofile(path)
    d = ClipSegment(64, FileWaver("d", str(path)), 1).getInfo()
    assert list(d)[5:] == ["datafile"] and d["datafile"] == str(path)
    txt = tmp_path / "t.txt"
    np.savetxt(txt, [0.5, 1.0])
    assert ClipSegment(64, NumpyTxtWaver("t", str(txt)), 1).getInfo()["class"] == "NumpyTxtWaver"


# ---------------------------------------------------------------- outside kinds

@pytest.mark.parametrize("cycle", [1, 2, 0.5, 2.5, 0])
def test_outside_kinds_keep_the_contract(tmp_path, cycle):
    raw = tmp_path / "w.bin"
    np.array([5, -6, 7, -8, 9], "<i2").tofile(raw)
    txt = tmp_path / "w.txt"
    np.savetxt(txt, [0.5, -0.5, 1.0])
    for w in (FileWaver("f", str(raw)), NumpyTxtWaver("n", str(txt)), FunctionWaver("s", 2.5e8, 2e9, 1000, 0, 0)):
        a = w.getArray(cycle)
        assert a.dtype == np.int16 and len(a) == w.getTicks(cycle)
        assert w.getContent(cycle) == a.astype("<i2").tobytes()
    assert FileWaver("f", str(raw)).getArray(2.5).tolist() == [5, -6, 7, -8, 9] * 2 + [5, -6]
    assert NumpyTxtWaver("n", str(txt)).getArray().tolist() == [16383, -16383, 32767]
    assert FunctionWaver("s", 5e8, 2e9, 1000, 25, 10).getArray().tolist()[:3] == [1010, 10, -990]


def test_function_waver_rejects_bad_values():
    for args in [(0, 2e9), (1e8, -1), (1e10, 1e9)]:
        with pytest.raises(ValueError):
            FunctionWaver("f", *args)
    with pytest.raises(TypeError):
        FunctionWaver("f", "1e8", 2e9)
