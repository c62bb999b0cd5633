"""Fuzz target: ADC readback replies through ``ADCRegistry.parseReadBack`` and
``ADCReadBack.parse_readback``.

A reply of 53 bytes or more must decode into the eleven fields (checked
against ``int.from_bytes`` over the reply's cuts); a shorter one must raise
``IndexError``. The register packet being built is never touched. The first
input byte picks the reply's kind (bytes, bytearray, memoryview).
"""
import logging

from src.adc.acq_echo import ADCReadBack
from src.adc.acq_regmap import ADCRegistry

_logger = logging.getLogger("tarn.fuzz.adc_readback")
_logger.addHandler(logging.NullHandler())
_logger.propagate = False
_reg = ADCRegistry(logger=_logger)
_reg.average_mode(1, 2, 3, 4)  # a packet being filled: decoding leaves it alone
_before = bytes(_reg.payload)
_echo = ADCReadBack(logger=_logger)

_FIELDS = [("FAIL_TIME", 53, 2), ("CNT_VALUE_OUT", 55, 2), ("MEM_OUT_CNTA", 58, 2), ("MEM_OUT_CNTB", 60, 2),
           ("MEM_OUT_CNTC", 62, 2), ("MEM_OUT_CNTD", 64, 2), ("LED_SHIN_CNT", 66, 4)]


def seeds():
    pattern = bytes((11 * i + 5) & 0xFF for i in range(72))
    return [b"\x00" + bytes(70), b"\x01" + pattern, b"\x02" + pattern[:70], b"\x00" + pattern[:60],
            b"\x00" + pattern[:53], b"\x01" + pattern[:52], b"\x00"]


def _expected(reply):
    le = lambda a, w: int.from_bytes(reply[a:a + w], "little")
    out = {"UDP_IP": list(reply[34:38])[::-1], "TRIGGER_CNT": le(48, 2), "BUILD": reply[51],
           "SYNC_FAIL": reply[52]}
    out.update((name, le(off, w)) for name, off, w in _FIELDS)
    return out


def fuzz(data):
    if not data:
        return
    raw = bytes(data[1:])
    reply = (raw, bytearray(raw), memoryview(raw))[data[0] % 3]
    try:
        got = _reg.parseReadBack(reply)
    except IndexError:
        assert len(raw) < 53
    else:
        assert len(raw) >= 53
        assert got == _expected(raw) and list(got) == list(_expected(raw))
    assert _echo.parse_readback(reply) == {"build": raw[0] if raw else 0}
    assert bytes(_reg.payload) == _before
