"""Fuzz target: "v5" frames through ``parse_unordered_data`` (packet-number
order). The result must equal the NumPy reference's order (new ``bytes``
frames without their numbers), or both refuse the input with the same error;
the decoder and the given list are left as they were.
"""
from src.adc.acq_frames import AvgData, RawData
from tests.reference import frames_reference as ref
from tests.fuzz import acq_common as C


def seeds():
    frames = [n.to_bytes(2, "big") + bytes([n & 0xFF]) * 6 for n in (2, 0, 1, 1, 7, 65535)]
    return [C.encode(0, [], frames), C.encode(1, [], frames[:3]), C.encode(2, [], [b"\x00"]),
            C.encode(4, [], frames[:2]), C.encode(0, [], [])]


def fuzz(data):
    if not data:
        return
    frames = C.frames_of(data[0], data[1:])
    before = C.snapshot(frames)
    dec = (RawData if data[0] & 8 else AvgData)(None)
    with C.quiet_log():
        C.check_same(lambda: dec.parse_unordered_data(frames), lambda: ref.ref_order(frames))
        out = C.outcome(lambda: dec.parse_unordered_data(list(frames)))
    if isinstance(out, list):
        assert all(type(o) is bytes for o in out)
    assert dec.data is None and C.snapshot(frames) == before
