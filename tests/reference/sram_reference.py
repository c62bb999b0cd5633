"""NumPy reference of an SRAM image's bytes.

``reference_image(sram, pkt_size=1024)`` lays out the array waveforms of an
``Sram``'s segments with NumPy: each segment's samples (see
``samples_reference``), padded to whole SRAM addresses by repeating its last
sample word, concatenated, zero-filled to whole packets, then the marker
table's 16-byte blocks get bit 0 set. Tests use it as the oracle, the
benchmark as the baseline.
"""
import numpy as np

from tests.reference.samples_reference import reference_content

__all__ = ["reference_image", "segment_words"]


def segment_words(waver, cycle, per_address):
    s = np.frombuffer(reference_content(waver.wave, cycle, waver.amplitude, waver.offset,
                                        waver.rfsoc_flag, waver.marker), dtype="<i2")
    short = len(s) % per_address
    if short:
        s = np.concatenate([s, np.repeat(s[-1:], per_address - short)])
    return s


def reference_image(sram, pkt_size=1024):
    per_address = round(sram.samplerate * sram.clock)
    parts = [segment_words(seg.waver, seg.cycle, per_address) for seg in sram.wavelist]
    words = np.concatenate(parts) if parts else np.zeros(0, "<i2")
    image = words.astype("<i2").tobytes()
    if len(image) % pkt_size:
        image += b"\x00" * (pkt_size - len(image) % pkt_size)
    table = sram._marker_settings
    if table:
        buf = bytearray(image)
        for rec in table.values():
            try:
                offset = rec["sram_address"] - sram.BaseAddress
                marker = rec.get("marker", 0)
                if offset < 0:
                    continue
                if marker not in (0, 1):
                    marker = 0
                block = np.frombuffer(bytes(buf[offset * 16: offset * 16 + 16]), dtype="<u2")
                block = (block & 0xFFFE) | marker
                buf[offset * 16: offset * 16 + len(block) * 2] = block.astype("<u2").tobytes()
            except Exception:
                continue
        image = bytes(buf)
    return image
