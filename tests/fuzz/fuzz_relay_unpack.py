"""Fuzz target: relay frames through ``Transparent.unpack``.

The input is a list of captured relay frames (``harness.take_items``); an odd
first byte hands them over as ``bytearray``. ``unpack`` must give each frame
without its relay header (``len(RLYF_FLAG) + 14`` bytes), exactly as slicing
does, short frames included.
"""
from src.infrastructure.transparent import Transparent
from tests.fuzz import harness


def seeds():
    import pathlib
    import tempfile

    from src.infrastructure import config
    from tests.fakes.boards_file import write_boards

    board = bytes.fromhex("001a2b3c4d5e")
    host = bytes.fromhex("020000000009")
    previous = config._explicit_path
    with tempfile.TemporaryDirectory() as tmp:
        path = write_boards(pathlib.Path(tmp) / "boards.toml", boards={
            "awg": {"mac": "00:1a:2b:3c:4d:5e", "relay": "02:00:00:00:00:01"}})
        config.use_file(path)
        try:
            frames = [Transparent.pack(board, host, p) for p in (b"", b"\x01", bytes(range(64)))]
        finally:
            config.use_file(previous)
    return [b"\x00" + harness.join_items(frames), b"\x01" + harness.join_items(frames[:1]),
            b"\x00" + harness.join_items([frames[2][:20], frames[2][:34], frames[2][:35]])]


def fuzz(data):
    if not data:
        return
    items = harness.take_items(data[1:])
    if data[0] & 1:
        items = [bytearray(i) for i in items]
    cut = len(Transparent.RLYF_FLAG) + 14
    out = Transparent.unpack(items)
    assert out == [i[cut:] for i in items]
    assert all(type(o) is type(i) for o, i in zip(out, items))
