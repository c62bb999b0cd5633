"""Linear jump table builder over a stand-in SRAM image."""
import logging

import pytest

from src.flowdeck.common import OP_END, OP_FIBER, OP_IDLE, OP_JUMP, OP_NOP, OP_TRIG
from src.flowdeck.straightbuilder import StraightBuilder
from tests.fakes.sram_image import AddressImage

H = bytes.fromhex


@pytest.fixture
def image():
    return AddressImage({"wave1": [64, 100], "wave2": [120, 130]}, base=64)


def hexes(builder):
    return [bytes(x).hex(" ") for x in builder.compile()._opcodeList.items()]


def test_wave_jump_end(image):
    b = StraightBuilder(image)
    b.addOpt(OP_IDLE, 5)
    b.addWave("wave1")
    b.addOpt(OP_JUMP, 64)
    b.addOpt(OP_END)
    assert hexes(b) == ["40 00 00 40 00 00 50 00 00", "64 00 00 40 00 00 0d 01 00", "65 00 00 65 00 00 0f 00 00"]
    assert b._optAddress == 101
    image_bytes = b.compile().getFlowdeckContent()
    assert image_bytes[:16] == bytes(16) and len(image_bytes) == 16 + 576


@pytest.mark.parametrize(
    "ops,expected,address",
    [([(OP_NOP,), (OP_TRIG,), (OP_FIBER, 1, 7)],
      ["3f 00 00 3f 00 00 05 00 00", "40 00 00 40 00 00 02 00 00", "41 00 00 41 00 00 77 00 00"], 66),
     ([(OP_FIBER,)], ["40 00 00 40 00 00 03 00 00"], 65),
     ([(OP_END, 1, 2), (OP_END,)], ["40 00 00 40 00 00 0f 00 00"] * 2, 64),
     ([(OP_IDLE, 2), (OP_IDLE, 3), (OP_JUMP, 7)],
      ["40 00 00 40 00 00 20 00 00", "41 00 00 41 00 00 30 00 00", "42 00 00 07 00 00 0d 02 00"], 67)],
)
def test_operations(image, ops, expected, address):
    b = StraightBuilder(image)
    for op in ops:
        b.addOpt(*op)
    assert hexes(b) == expected and b._optAddress == address


@pytest.mark.parametrize(
    "op,kind,message",
    [((OP_IDLE,), ValueError, "周期数应为20位无符号数，范围为1至2^20-2"),
     ((OP_IDLE, 1.5), TypeError, None),
     ((OP_TRIG, 1), TypeError, None),
     ((OP_NOP, 1), TypeError, None),
     ((OP_JUMP,), TypeError, None),
     ((OP_FIBER, 2, 0), ValueError, "channel仅支持0或1"),
     ((OP_FIBER, 0, 1 << 20), ValueError, "data仅支持20位int")],
)
def test_failed_operation_changes_nothing(image, op, kind, message):
    b = StraightBuilder(image)
    b.addOpt(OP_TRIG)
    with pytest.raises(kind) as info:
        b.addOpt(*op)
    if message:
        assert info.value.args == (message,)
    assert b.compile().length() == 1 and b._optAddress == 65


def test_jump_beyond_table(image):
    b = StraightBuilder(image)
    for _ in range(256):
        b.addOpt(OP_TRIG)
    with pytest.raises(AssertionError) as info:
        b.addOpt(OP_JUMP, 64)
    assert info.value.args == ("jumpAddress仅支持[0, 255]",)


def test_nop_at_address_zero():
    b = StraightBuilder(AddressImage({}, base=0))
    with pytest.raises(OverflowError):
        b.addOpt(OP_NOP)


def test_unknown_opcode(image, capsys, caplog):
    mine = logging.getLogger("straightbuilder-test")
    b = StraightBuilder(image, logger=mine, other=1)
    with caplog.at_level(logging.WARNING, logger="straightbuilder-test"):
        b.addOpt("nothing", 1)
    assert capsys.readouterr().out == str(mine) + "\n"
    assert [r.getMessage() for r in caplog.records] == ["Unknown optcode: nothing"]
    assert b.compile().length() == 0 and b._optAddress == 64


def test_add_wave_unknown(image):
    b = StraightBuilder(image)
    with pytest.raises(KeyError):
        b.addWave("nothing")
    b.addWave("wave2")
    assert b._optAddress == 130


def test_compile_and_init(image):
    b = StraightBuilder(image)
    assert b.logger is logging.getLogger("StraightBuilder")
    first = b.compile()
    assert b.compile() is first
    b.addOpt(OP_TRIG)
    b.init()
    assert b.compile() is not first and b.compile().length() == 0 and first.length() == 1
    assert b._optAddress == 64


def test_over_a_real_image():
    np = pytest.importorskip("numpy")
    sram_module = pytest.importorskip("src.sram.sram")
    from src.wave.samplecurve import Samplecurve

    img = sram_module.Sram()
    img.addWave(Samplecurve(np.linspace(-1, 1, 100), "wave1"), 1)
    last = img.getSramAddressList()["wave1"][1]
    b = StraightBuilder(img)
    b.addOpt(OP_IDLE, 3)
    b.addWave("wave1")
    b.addOpt(OP_JUMP, img.BaseAddress)
    b.addOpt(OP_END)
    entries = b.compile()._opcodeList.items()
    assert int.from_bytes(entries[0][:3], "little") == img.BaseAddress
    assert int.from_bytes(entries[1][:3], "little") == last
    assert int.from_bytes(entries[1][3:6], "little") == img.BaseAddress
