"""Fuzz target: captured frames through the capture schedulers' ``process``.

The first input byte picks the layout (bit 0: 802.3 ``TaskScheduler`` or UDP
``TaskSchedulerMyri``), whether the early-reply backlog is on (bit 1) and
whether a task waits for the frame's own key (bit 2); the rest is the frame.
A frame long enough for a key is stored for its task as ``frame[payload
offset:]`` (empty when the frame ends before the payload offset), twice when
it arrives twice; ``process`` raises nothing.
"""
import queue

from src.infrastructure import snifjobs, task
from tests.fakes.ethbench import udp_frame

LAYOUTS = [
    # task class, scheduler class, length field offset, length bias, payload offset, shortest key frame
    (task.CaptureTask, task.TaskScheduler, 12, 0, 14, 14),
    (snifjobs.CaptureTaskMyri, snifjobs.TaskSchedulerMyri, 38, 8, 42, 40),
]
BOARD = bytes.fromhex("001a2b3c4d5e")
HOST = bytes.fromhex("020000000009")


def eth_frame(payload, length=None):
    n = len(payload) if length is None else length
    return HOST + BOARD + n.to_bytes(2, "big") + payload


def seeds():
    out = []
    for p in (b"", b"\x01", bytes(range(46)), bytes(200)):
        out.append(bytes([0b110]) + eth_frame(p))
        out.append(bytes([0b111]) + udp_frame(HOST, BOARD, p))
    out.append(bytes([0b101]) + udp_frame(HOST, BOARD, b"")[:40])
    out.append(bytes([0b100]) + eth_frame(b"")[:13])
    return out


def fuzz(data):
    if not data:
        return
    mode, frame = data[0], data[1:]
    Task, Sched, len_off, bias, payload_off, min_len = LAYOUTS[mode & 1]
    backlog = bool(mode & 2)
    s = Sched() if backlog else Sched(backlog_window=0)
    keyed = len(frame) >= min_len
    t = None
    if mode & 4 and keyed:
        length = int.from_bytes(frame[len_off:len_off + 2], "big") - bias
        t = Task(frame[6:12], length, 2, queue.Queue(2))
        if not backlog:
            s.registry(t)
    s.process(frame)
    s.process(frame)
    if t is None:
        return
    if backlog:
        s.registry(t)
    assert t.get_cache() == [frame[payload_off:]] * 2
