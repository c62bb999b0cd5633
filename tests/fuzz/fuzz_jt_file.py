"""Fuzz target: ``.jt`` jump table files through ``Flowdeck.parseFlowdeck``.

A file is either refused with ``IndexError`` (no complete END entry), leaving
counters, entries and settings as they were, or read: then its entries decode,
print and rebuild an image that begins with the bytes read.
"""
from src.flowdeck.flowdeck import Flowdeck
from tests.fuzz import harness


def _program(fd):
    fd.append(fd.idle(5, 2, 2))
    fd.append(fd.cycle(1, 2, 99, 64))
    fd.append(fd.trig(7, 7))
    fd.append(fd.fiber(1, 77, 103, 103))
    fd.append(fd.jump(3))
    fd.append(fd.check(0, 0, 3, 1, 1, 7))
    fd.append(fd.end(105, 105))
    fd.setCounters([3, 7, 1, 1])


def seeds():
    out = []
    for first_end in (-1, 4):
        fd = Flowdeck()
        _program(fd)
        fd.setEndFlag(first_end)
        path = harness.workdir() / "seed.jt"
        fd.writeFlowdeck(str(path))
        out.append(path.read_bytes())
    empty = Flowdeck()
    empty.append(empty.end())
    out.append(empty.getFlowdeckContent()[:16 + 9])
    return out


def fuzz(data):
    path = harness.workdir() / "input.jt"
    path.write_bytes(data)
    fd = Flowdeck()
    _program(fd)
    before = (list(fd.counters), fd._opcodeList.items(), fd.first_end)
    if harness.refused(IndexError, fd.parseFlowdeck, path):
        assert (fd.counters, fd._opcodeList.items(), fd.first_end) == before
        return
    entries = fd._opcodeList.items()
    assert entries and all(len(e) == 9 for e in entries)
    read = 16 + 9 * len(entries)
    with harness.quiet():
        fd.print()
    assert len(fd.getFlowdeck()["optionstable"]) == len(entries)
    fd.setEndFlag(-1)
    assert fd.getFlowdeckContent()[:read] == data[:read]
