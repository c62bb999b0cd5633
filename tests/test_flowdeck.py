"""Jump table: encoders, container, image and .jt files, decoding and printed tables."""
import io
import logging

import pytest

from src.flowdeck import common
from src.flowdeck.flowdeck import Flowdeck
from src.flowdeck.list import SingleLinkList
from src.infrastructure.transcoding import PackingError
from tests.fakes.boards_file import use_boards_file

H = bytes.fromhex


@pytest.fixture
def fd(mode):
    return Flowdeck()


def both_modes(f):
    return pytest.mark.parametrize("mode", [255, 2047], indirect=True)(f)


# ------------------------------------------------------------------ encoders

GOLDEN = [
    # (mode or None for both, call, expected hex, mutable)
    (None, lambda f: f.nop(258), "020100020100050000", True),
    (None, lambda f: f.nop(70000), "701101701101050000", True),
    (None, lambda f: f.idle(1), "000000000000100000", False),
    (None, lambda f: f.idle(1048574), "000000000000e0ffff", False),
    (None, lambda f: f.idle(5, 4660), "341200000000500000", False),
    (None, lambda f: f.idle(5, 1, 2, 99), "010000020000500000", False),
    (None, lambda f: f.idle(n=5), "000000000000500000", False),
    (None, lambda f: f.idle(5, 2**24 + 5, 2**24 + 5), "050000050000500000", False),
    (None, lambda f: f.check(2**24 + 5, 0, 0, 0, 0), "050000000000010000", True),
    (2047, lambda f: f.jump(300), "0000000000000d2c01", False),
    (255, lambda f: f.jump(255), "0000000000000dff00", False),
    (2047, lambda f: f.jump(2047), "0000000000000dff07", False),
    (2047, lambda f: f.check(0, 0, 1445, 15, 1, 7), "000000000000f9a53d", True),
    (255, lambda f: f.check(0, 0, 165, 15, 1, 7), "000000000000f9a500", True),
    (None, lambda f: f.check(1, 2, 3, 0, 0), "010000020000010300", True),
    (2047, lambda f: f.cycle(300, 1), "0000000000001b2c01", False),
    (None, lambda f: f.cycle(5, 2, 99, 64), "6300004000002b0500", False),
    (None, lambda f: f.realcycle(7, 2), "0000000000002e0700", False),
    (None, lambda f: f.end(), "0000000000000f0000", False),
    (None, lambda f: f.trig(7, 7), "070000070000020000", False),
    (None, lambda f: f.fiber(0, 0), "000000000000030000", False),
    (None, lambda f: f.fiber(1, 1048575), "000000000000f7ffff", False),
    (None, lambda f: f.fiber(0, 291, 72, 72), "480000480000331200", False),
    (None, lambda f: f.fiber(channel=1, data=1), "000000000000170000", False),
]


def in_modes(rows):
    """One case per index mode that a row names (None: both)."""
    return [(m, *rest) for only, *rest in rows for m in ([only] if only else [255, 2047])]


@pytest.mark.parametrize("mode,call,expected,mutable", in_modes(GOLDEN), indirect=["mode"])
def test_encoder_golden_bytes(fd, call, expected, mutable):
    entry = call(fd)
    assert entry == H(expected)
    assert type(entry) is (bytearray if mutable else bytes)


def test_encoders_return_new_objects(fd):
    assert fd.nop(1) is not fd.nop(1)
    assert fd.check(1, 2, 3, 0, 0) is not fd.check(1, 2, 3, 0, 0)


ERRORS = [
    # (mode or None, call, kind, message or None)
    (None, lambda f: f.nop(2**24), OverflowError, None),
    (None, lambda f: f.nop(-1), OverflowError, None),
    (None, lambda f: f.nop(1.0), TypeError, None),
    (None, lambda f: f.nop(True), TypeError, None),
    (None, lambda f: f.idle(0), ValueError, "周期数应为20位无符号数，范围为1至2^20-2"),
    (None, lambda f: f.idle(1048575), ValueError, "周期数应为20位无符号数，范围为1至2^20-2"),
    (None, lambda f: f.idle(2**80), ValueError, "周期数应为20位无符号数，范围为1至2^20-2"),
    (None, lambda f: f.idle(2.0), TypeError, "请使用int类型表示idle的delay数目，当前类型为<class 'float'>"),
    (None, lambda f: f.idle(True), TypeError, "请使用int类型表示idle的delay数目，当前类型为<class 'bool'>"),
    (None, lambda f: f.idle(1, -1), PackingError, None),
    (None, lambda f: f.idle(1, 0, 2**32), PackingError, None),
    (None, lambda f: f.idle(0, -1), ValueError, "周期数应为20位无符号数，范围为1至2^20-2"),
    (None, lambda f: f.idle(1, fromAddress=3), TypeError, None),
    (None, lambda f: f.idle(), TypeError, None),
    (255, lambda f: f.jump(300), AssertionError, "jumpAddress仅支持[0, 255]"),
    (None, lambda f: f.jump(-1), AssertionError, None),
    (2047, lambda f: f.jump(2048), AssertionError, "jumpAddress仅支持[0, 2047]"),
    (None, lambda f: f.jump("3"), TypeError, "请使用int类型表示jumpAddress，当前类型为<class 'str'>"),
    (2047, lambda f: f.check(0, 0, 2048, 16, 2, 8), AssertionError, "jumpAddress仅支持[0, 2047]"),
    (None, lambda f: f.check(0, 0, 1, 16, 2, 8), AssertionError, "daisyChain仅支持[0,15]"),
    (None, lambda f: f.check(0, 0, 1, 15, 2, 8), AssertionError, "n仅支持 0, 1"),
    (None, lambda f: f.check(0, 0, 1, 15, 1, 8), AssertionError, "feedback_ID仅支持[0,7]"),
    (None, lambda f: f.check(0, 0, 1, 15, 1, -1), AssertionError, "feedback_ID仅支持[0,7]"),
    (None, lambda f: f.check(0, 0.5, 999, 16, 2, 8), TypeError, None),
    (None, lambda f: f.check(-1, 0, 1, 0, 0), PackingError, None),
    (255, lambda f: f.cycle(300, 1), AssertionError, "jumpAddress仅支持[0, 255]"),
    (2047, lambda f: f.realcycle(2048, 1), AssertionError, "jumpAddress仅支持[0, 2047]"),
    (None, lambda f: f.cycle(-1, 1), AssertionError, None),
    (None, lambda f: f.cycle(3, 16), OverflowError, None),
    (None, lambda f: f.realcycle(3, -1), OverflowError, None),
    (None, lambda f: f.cycle(3, 1.0), TypeError, None),
    (None, lambda f: f.fiber(2, 0), ValueError, "channel仅支持0或1"),
    (None, lambda f: f.fiber(1, 1048576), ValueError, "data仅支持20位int"),
    (None, lambda f: f.fiber(1, -1), ValueError, "data仅支持20位int"),
    (None, lambda f: f.fiber(2, 2.5), TypeError, None),
    (None, lambda f: f.fiber(0.0, 7), TypeError, None),
    (None, lambda f: f._address(2**24), OverflowError, None),
    (None, lambda f: f._address(-1), OverflowError, None),
]


@pytest.mark.parametrize("mode,call,kind,message", in_modes(ERRORS), indirect=["mode"])
def test_encoder_errors(fd, call, kind, message):
    with pytest.raises(kind) as info:
        call(fd)
    if message is not None:
        assert info.value.args == (message,)
    assert fd.length() == 0


def test_other_index_value_set_later(fd):
    fd.max_flowdeck_index = 511
    assert fd.jump(300) == H("0000000000000d0000")  # no target written
    with pytest.raises(AssertionError, match=r"\[0, 511\]"):
        fd.jump(512)
    with pytest.raises(OverflowError):
        fd.cycle(300, 0)  # written as in the 255 mode


def test_address_helpers(fd):
    assert fd._address(65536) == bytearray(H("000001"))
    assert fd._address(2**24 - 1) == bytearray(H("ffffff"))
    entry = fd.check(1, 2, 3, 0, 0)
    before = bytes(entry)
    new = Flowdeck.setFromAddress(entry, 0x123456)
    assert type(new) is bytes and new == H("563412") + before[3:]
    assert entry == before
    new = fd.setToAddress(before, 7)
    assert new == before[:3] + H("070000") + before[6:]
    assert Flowdeck.setFromAddress(b"\0" * 8, 1) is None
    assert Flowdeck.setToAddress(b"\0" * 10, 1) is None


# ------------------------------------------------------------------ container

@pytest.mark.parametrize("value", [256, 2048, 0, 511])
def test_construction_refuses_other_index(tmp_path, value):
    restore = use_boards_file(tmp_path, max_jt_index=value)
    try:
        with pytest.raises(ValueError) as info:
            Flowdeck()
        assert info.value.args == ("不支持的flowdeck最大索引数: " + str(value),)
    finally:
        restore()


@both_modes
def test_construction_state(mode):
    f = Flowdeck()
    assert f.max_flowdeck_index == mode
    assert f.counters == [0, 0, 0, 0]
    assert f.first_end == -1 and f._firstwave_index == 0
    assert f.logger is logging.getLogger("Flowdeck")
    mine = logging.getLogger("flowdeck-test-own")
    assert Flowdeck(logger=mine, other=1).logger is mine


def test_list_operations_keep_objects(fd):
    a, b, c = fd.nop(1), fd.idle(2, 3, 3), fd.check(1, 2, 3, 0, 0)
    assert [fd.append(x) for x in (a, b, c)] == [0, 1, 2]
    assert fd.length() == 3 and fd[0] is a and fd.view(2) is c
    fd[2][3:6] = H("aabbcc")
    assert fd._opcodeList.items()[2][3:6] == H("aabbcc")
    d = fd.end(9, 9)
    fd.add(d)
    assert fd[0] is d and fd.length() == 4
    fd.insert(1, b"x")
    assert fd.view(1) == b"x"
    assert fd.remove(1) == b"x"
    fd[0] = b"y"
    assert fd.view(0) == b"y"
    with pytest.raises(IndexError):
        fd.view(4)
    assert isinstance(fd._opcodeList, SingleLinkList)


def test_set_counters(fd):
    given = [1, 256, 65536, 16777216]
    fd.setCounters(given)
    given[0] = 99
    assert fd.counters == [1, 256, 65536, 16777216]
    for bad, shown in (([1, 0, 5, 5], "0"), ([-3, 0, 1, 1], "-3")):
        with pytest.raises(ValueError) as info:
            fd.setCounters(bad)
        assert info.value.args == ("Counter值应大于0: [" + shown + "]",)
        assert fd.counters == [1, 256, 65536, 16777216]


def test_reset_keeps_settings(fd):
    fd.setEndFlag(5)
    fd._firstwave_index = 3
    fd.append(fd.end())
    fd.setCounters([2, 2, 2, 2])
    fd.reset()
    assert (fd.first_end, fd._firstwave_index, fd.length(), fd.counters) == (5, 3, 0, [0, 0, 0, 0])


def test_opcode_module_distinct():
    names = ["OP_IDLE", "OP_END", "OP_FIBER", "OP_NOP", "OP_TRIG", "OP_JUMP"]
    assert len({getattr(common, n) for n in names}) == 6


# ------------------------------------------------------------------ image

def fill(fd, count):
    for i in range(count):
        fd.append(fd.idle(i + 1, i, i))


@pytest.mark.parametrize(
    "entries,first_end,size",
    [(0, -1, 16), (1, -1, 16 + 576), (64, -1, 16 + 576), (65, -1, 16 + 1152),
     (5, 2, 16 + 1152), (3, 2, 16 + 1152), (5, 99, 16 + 576), (5, 7, 16 + 576), (100, 99, 16 + 1152)],
)
def test_image_sizes(fd, entries, first_end, size):
    fill(fd, entries)
    fd.setEndFlag(first_end)
    img = fd.getFlowdeckContent()
    assert len(img) == size
    assert fd.getFlowdeckContent() == img


def test_image_layout(fd):
    assert fd.getFlowdeckContent() == bytes(16)
    fd.setCounters([1, 256, 65536, 16777216])
    fill(fd, 5)
    fd.setEndFlag(2)
    img = fd.getFlowdeckContent()
    assert img[:16] == H("01000000" "00010000" "00000100" "00000001")
    body = [img[16 + 9 * n:25 + 9 * n] for n in range(128)]
    items = fd._opcodeList.items()
    assert body[:3] == items[:3]
    assert all(e == bytes(9) for e in body[3:100])
    assert body[100:102] == items[3:5]
    assert all(e == bytes(9) for e in body[102:])


def test_image_counter_out_of_range(fd):
    fd.counters = [1, 2**32, 1, 1]
    with pytest.raises(PackingError):
        fd.getFlowdeckContent()


def program(fd):
    fd.append(fd.nop(63))
    fd.append(fd.idle(10, 64, 64))
    fd.append(fd.cycle(2, 0, 99, 65))
    fd.append(fd.check(100, 120, 2, 3, 1, 5))
    fd.append(fd.jump(1, 101, 65))
    fd.append(fd.trig(102, 102))
    fd.append(fd.fiber(1, 77, 103, 103))
    fd.append(fd.realcycle(1, 1, 104, 64))
    fd.append(fd.end(105, 105))
    fd.setCounters([3, 7, 1, 1])


@both_modes
def test_jt_round_trip(fd, tmp_path):
    program(fd)
    path = tmp_path / "table.jt"
    fd.writeFlowdeck(str(path))
    assert path.read_bytes() == fd.getFlowdeckContent()
    other = Flowdeck()
    other.setEndFlag(4)
    other.parseFlowdeck(path)
    assert other.counters == [3, 7, 1, 1]
    assert other._opcodeList.items() == [bytes(e) for e in fd._opcodeList.items()]
    assert all(type(e) is bytes for e in other._opcodeList.items())
    assert other.first_end == 4
    other.setEndFlag(-1)
    assert other.getFlowdeckContent() == fd.getFlowdeckContent()


def test_parse_reads_first_branch_only(fd, tmp_path):
    fill(fd, 3)
    fd.append(fd.end(1, 1))
    fd.append(fd.idle(7, 2, 2))
    fd.append(fd.end(2, 2))
    fd.setEndFlag(3)
    path = tmp_path / "two.jt"
    fd.writeFlowdeck(path)
    back = Flowdeck()
    back.parseFlowdeck(path)
    assert back.length() == 4 and Flowdeck.decode(back[3][6:]) == "END"


@pytest.mark.parametrize(
    "content",
    [bytes(16), H("01000000") * 4 + H("000000000000100000") * 2,  # no END entry
     H("0100"),  # short header, nothing else
     H("01000000") * 4 + H("0000000000000f"[:12]),  # a cut entry
     bytes(22) + b"\x0f",  # an END entry cut after its code byte
     H("01000000") * 4 + H("000000000000100000") + H("0000000000000f00"),  # END short of a byte
     bytes([0x21]) * 100],  # garbage without an END code
    ids=["header-only", "no-end", "short-header", "cut-entry", "cut-end", "cut-end-8", "garbage"],
)
def test_parse_failure_leaves_object(fd, tmp_path, content):
    program(fd)
    fd._firstwave_index = 2
    before = (list(fd.counters), fd._opcodeList.items())
    path = tmp_path / "bad.jt"
    path.write_bytes(content)
    with pytest.raises(IndexError):
        fd.parseFlowdeck(path)
    assert (fd.counters, fd._opcodeList.items()) == before
    assert fd._firstwave_index == 2


def test_parse_garbage_stops_at_first_end_code(fd, tmp_path):
    path = tmp_path / "garbage.jt"
    path.write_bytes(bytes(range(16)) + bytes(range(0x10, 0x40)))
    fd.parseFlowdeck(path)  # byte 6 of the second entry is 0x1f: an END code
    assert fd.counters == [0x03020100, 0x07060504, 0x0B0A0908, 0x0F0E0D0C]
    assert fd._opcodeList.items() == [bytes(range(0x10, 0x19)), bytes(range(0x19, 0x22))]


def test_parse_missing_file(fd, tmp_path):
    program(fd)
    with pytest.raises(FileNotFoundError):
        fd.parseFlowdeck(tmp_path / "none.jt")
    assert fd.length() == 9 and fd.counters == [3, 7, 1, 1]


def test_write_failure_creates_nothing(fd, tmp_path):
    fd.counters = [-1, 0, 0, 0]
    with pytest.raises(PackingError):
        fd.writeFlowdeck(tmp_path / "x.jt")
    assert not (tmp_path / "x.jt").exists()


# ------------------------------------------------------------------ decoding

@pytest.mark.parametrize(
    "word,text",
    [("0f0000", "END"), ("0d2c01", "JUMP->300"), ("2b0500", "CYCLE=W@2->5"), ("1e0700", "CYCLE=J@1->7"),
     ("070000", "FIBER1"), ("050000", "NOP"), ("030000", "FIBER0"), ("020000", "TRIG"), ("040000", "WAVE"),
     ("a00000", "IDLE:10"), ("000000", "IDLE:0"), ("192c21", "CHECK ID4 jt300 n1"),
     ("112c21", "CHECK ID4 jt300 n0"), ("f9a53d", "CHECK ID7 jt1445 n1"), ("060000", "TRIG"),
     ("0a0000", "TRIG"), ("080000", "IDLE:0"), ("0c0000", "WAVE"), ("5b0100", "CYCLE=W@1->1"),
     ("0bfff8" "", "CYCLE=W@0->255"), ("0bff07", "CYCLE=W@0->2047"), ("0bffff", "CYCLE=W@0->2047"),
     ("f0ffff", "IDLE:1048575"), ("0f", "END"), ("5b", None), ("0d", None), ("", None)],
)
def test_decode(word, text):
    if text is None:
        with pytest.raises(IndexError):
            Flowdeck.decode(H(word))
    else:
        assert Flowdeck.decode(H(word)) == text
        assert Flowdeck.decode(bytearray(H(word))) == text


@both_modes
def test_decode_every_encoder(fd, mode):
    target = 300 if mode == 2047 else 200
    cases = [(fd.nop(1), "NOP"), (fd.idle(77), "IDLE:77"), (fd.cycle(target, 3), f"CYCLE=W@3->{target}"),
             (fd.realcycle(5, 1), "CYCLE=J@1->5"), (fd.jump(target), f"JUMP->{target}"),
             (fd.end(), "END"), (fd.trig(), "TRIG"), (fd.fiber(0, 5), "FIBER0"), (fd.fiber(1, 5), "FIBER1")]
    if mode == 2047:
        cases.append((fd.check(0, 0, 1445, 15, 1, 7), "CHECK ID7 jt1445 n1"))
    else:
        cases.append((fd.check(0, 0, 165, 15, 0, 7), "CHECK ID0 jt165 n0"))
    for entry, text in cases:
        assert Flowdeck.decode(entry[6:]) == text


# ------------------------------------------------------------------ printed tables

def test_print_new_flowdeck(fd, capsys):
    counters, entries = fd.print()
    out = capsys.readouterr().out
    assert "计数器编号" in out and "jump entry" in out
    assert [list(r) for r in counters.rows] == [[0, 0], [1, 0], [2, 0], [3, 0]]
    assert entries.rows == []
    assert counters.align["计数器的最大值"] == "l"
    assert fd.getFlowdeck() == {"counters": [0, 0, 0, 0], "optionstable": []}


@pytest.mark.parametrize("first_end,numbers", [(2, [0, 1, 2, 100, 101]), (-1, [0, 1, 2, 3, 4])])
def test_print_numbering(fd, first_end, numbers):
    fill(fd, 5)
    fd.setEndFlag(first_end)
    _, entries = fd.print(io.StringIO())
    assert [r[0] for r in entries.rows] == numbers
    assert [r["entry"] for r in fd.getFlowdeck()["optionstable"]] == [0, 1, 2, 3, 4]


def test_print_columns_and_logger(fd, caplog):
    fd.append(fd.nop(70000))
    fd.append(H("010000050000") + H("0b0500"))
    stream = io.StringIO()
    with caplog.at_level(logging.INFO, logger="Flowdeck"):
        _, entries = fd.print(stream)
    assert [r.getMessage() for r in caplog.records] == ["Jump table计数器列表", "Jump table指令列表"]
    assert entries.rows[0] == [0, "NOP", 70000, 70000, "011170 011170 000005"]
    assert entries.rows[1] == [1, "CYCLE=W@0->5", 1, 5, "000001 000005 00050b"]
    text = stream.getvalue()
    assert "011170 011170 000005" in text and text.endswith("\n")
    row = fd.getFlowdeck()["optionstable"][0]
    assert list(row) == ["entry", "opCode", "fromAddress", "toAddress", "original"]
    assert row["fromAddress"] == "0x701101" and row["original"] == "0x 701101 701101 050000 "


def test_print_goes_to_current_stdout(fd, monkeypatch):
    stream = io.StringIO()
    monkeypatch.setattr("sys.stdout", stream)
    fd.print()
    assert "jump entry" in stream.getvalue()


def test_print_undecodable_entry_writes_nothing(fd, caplog):
    fd.append(b"\x00" * 6)
    stream = io.StringIO()
    with caplog.at_level(logging.INFO, logger="Flowdeck"):
        with pytest.raises(IndexError):
            fd.print(stream)
        with pytest.raises(IndexError):
            fd.getFlowdeck()
    assert stream.getvalue() == "" and caplog.records == []
