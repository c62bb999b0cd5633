import struct

import numpy as np
import pytest

from src.infrastructure import transcoding as t
from src.infrastructure.transcoding import PackingError

WIDTH = {
    "uto2bLE": 2, "uto2bBE": 2, "ito2bLE": 2, "ito2bBE": 2,
    "ito3bLE": 3, "uto3bBE": 3, "uto3bLE": 3,
    "uto4bLE": 4, "uto4bBE": 4, "ito4bLE": 4, "uto8bLE": 8,
}

GOOD = [
    ("uto2bLE", 0x0102, "02 01"),
    ("uto2bBE", 0x0102, "01 02"),
    ("ito2bLE", -2, "fe ff"),
    ("ito2bBE", -2, "ff fe"),
    ("ito2bLE", 32767, "ff 7f"),
    ("uto3bLE", 0x00123456, "56 34 12"),
    ("uto3bLE", 0x01123456, "56 34 12"),      # top byte dropped, no error
    ("uto3bLE", 16777216, "00 00 00"),
    ("uto3bLE", 4294967295, "ff ff ff"),
    ("uto3bBE", 0x00123456, "12 34 56"),
    ("uto3bBE", 0xFF123456, "12 34 56"),
    ("ito3bLE", -1, "ff ff ff"),
    ("ito3bLE", -8388608, "00 00 80"),
    ("ito3bLE", 0x00B00005, "05 00 b0"),      # upper operation codes of the DC bias table
    ("ito3bLE", -8388609, "ff ff 7f"),        # wrapped, no error
    ("uto4bBE", 1, "00 00 00 01"),
    ("ito4bLE", -2, "fe ff ff ff"),
    ("uto8bLE", 2**48, "00 00 00 00 00 00 01 00"),
    ("uto8bLE", 2**64 - 1, "ff ff ff ff ff ff ff ff"),
    ("uto2bLE", True, "01 00"),
    ("uto2bLE", False, "00 00"),
    ("uto4bLE", np.int64(258), "02 01 00 00"),
    ("ito2bLE", np.int16(-2), "fe ff"),
    ("uto8bLE", np.uint64(2**64 - 1), "ff ff ff ff ff ff ff ff"),
    ("uto3bLE", np.array([5, 7])[1], "07 00 00"),
]


@pytest.mark.parametrize("name,value,expected", GOOD)
def test_converts(name, value, expected):
    out = getattr(t, name)(value)
    assert type(out) is bytes
    assert out == bytes.fromhex(expected)


BAD = [
    ("uto2bLE", 65536), ("uto2bLE", -1), ("ito2bLE", 32768), ("ito2bBE", -32769),
    ("uto3bLE", -1), ("uto3bBE", 2**32), ("ito3bLE", 2147483648), ("ito3bLE", -2147483649),
    ("uto4bLE", 4294967296), ("uto4bBE", -1), ("ito4bLE", 2**31),
    ("uto8bLE", 2**64), ("uto8bLE", -1),
    ("uto2bLE", 2**70), ("ito4bLE", -(2**70)), ("uto8bLE", 2**200),
    ("uto2bLE", 1.0), ("ito3bLE", 0.0), ("uto8bLE", np.float64(1.0)),
    ("uto2bLE", "1"), ("uto4bLE", b"\x01"), ("uto2bLE", None), ("ito2bLE", [1]),
]


@pytest.mark.parametrize("name,value", BAD)
def test_refuses_with_the_packing_error(name, value):
    with pytest.raises(PackingError):
        getattr(t, name)(value)


def test_packing_error_is_one_struct_error_class():
    assert issubclass(PackingError, struct.error)
    errors = set()
    for name in WIDTH:
        for value in (-(2**70), 1.5):
            with pytest.raises(PackingError) as info:
                getattr(t, name)(value)
            errors.add(type(info.value))
    assert errors == {PackingError}


@pytest.mark.parametrize("name", sorted(WIDTH))
@pytest.mark.parametrize("value", [0, 1, 255, 32767])
def test_width_is_fixed(name, value):
    assert len(getattr(t, name)(value)) == WIDTH[name]
    assert getattr(t, name)(value=value) == getattr(t, name)(value)


@pytest.mark.parametrize("call", [
    lambda f: f(),
    lambda f: f(1, 2),
    lambda f: f(x=1),
    lambda f: f(1, value=1),
])
def test_wrong_arguments_raise_type_error(call):
    with pytest.raises(TypeError):
        call(t.uto2bLE)
