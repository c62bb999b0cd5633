"""Capture task registry: CaptureTask/TaskScheduler (802.3) and the UDP pair."""
import queue
import threading
import time

import pytest

from src.infrastructure import snifjobs, task

MAC = bytes.fromhex("020000000001")
OTHER = bytes.fromhex("020000000002")

PAIRS = {
    "eth": (task.CaptureTask, task.TaskScheduler, 0, 14),
    "udp": (snifjobs.CaptureTaskMyri, snifjobs.TaskSchedulerMyri, 8, 42),
}


def frame(kind, mac, length, payload):
    """A captured frame carrying `payload` whose key is (mac, wanted length)."""
    if kind == "eth":
        return bytes(6) + mac + length.to_bytes(2, "big") + payload
    head = bytes(6) + mac + b"\x08\x00" + bytes(24) + (length + 8).to_bytes(2, "big") + bytes(2)
    assert len(head) == 42
    return head + payload


@pytest.fixture(params=sorted(PAIRS))
def pair(request):
    return request.param, *PAIRS[request.param]


def quiet(Sched):
    """A scheduler without the early-reply backlog: the plain table."""
    return Sched(backlog_window=0)


# ---------------------------------------------------------------- construction

@pytest.mark.parametrize("kind,length,key", [
    ("eth", 1024, "0200000000010400"),
    ("udp", 1024, "0200000000010408"),
    ("eth", 65535, "020000000001ffff"),
    ("eth", 0, "0200000000010000"),
    ("udp", 65527, "020000000001ffff"),
    ("udp", -8, "0200000000010000"),
])
def test_key(kind, length, key):
    Task = PAIRS[kind][0]
    t = Task(MAC, length, 3, queue.Queue(3))
    assert t.key.hex() == key
    assert (t._cnt, t._recv_cnt, t._terminated, t._cache) == (3, 0, False, [None, None, None])


@pytest.mark.parametrize("kind,length,message", [
    ("eth", 65536, "int too big to convert"),
    ("eth", -1, "can't convert negative int to unsigned"),
    ("eth", 2 ** 70, "int too big to convert"),
    ("udp", 65528, "int too big to convert"),
    ("udp", -9, "can't convert negative int to unsigned"),
])
def test_length_out_of_range(kind, length, message):
    with pytest.raises(OverflowError, match=message):
        PAIRS[kind][0](MAC, length, 1, queue.Queue(1))


@pytest.mark.parametrize("args,name", [
    ((bytearray(MAC), 1, 1), "src_mac"),
    (("02:00:00:00:00:01", 1, 1), "src_mac"),
    ((MAC, True, 1), "length"),
    ((MAC, 1.0, 1), "length"),
    ((MAC, 1, False), "cnt"),
    ((MAC, 1, "1"), "cnt"),
])
def test_constructor_types(pair, args, name):
    _, Task, *_ = pair
    with pytest.raises(TypeError, match=name + " must be"):
        Task(*args, queue.Queue())


def test_cache_contract(pair):
    _, Task, *_ = pair
    q = queue.Queue(2)
    t = Task(MAC, 10, 2, q)
    with pytest.raises(TypeError, match="payload"):
        t.cache(bytearray(b"x"))
    assert t.cache(b"a") is False
    assert t.cache(b"b") is True
    with pytest.raises(IndexError):
        t.cache(b"c")
    assert q.qsize() == 2 and t.get_size() == 2
    assert t.get_cache() == [b"a", b"b"] and t.is_terminated()
    assert t.get_cache() == [b"a", b"b"]


# ---------------------------------------------------------------- routing

def test_routing_table(pair):
    kind, Task, Sched, _, _ = pair
    s = quiet(Sched)
    q = queue.Queue(3)
    t = Task(MAC, 16, 3, q)
    assert s.registry(t) is True
    assert s.registry(Task(MAC, 16, 1, queue.Queue(1))) is False  # live task holds the key
    s.process(frame(kind, MAC, 17, b"wrong length"))
    s.process(frame(kind, OTHER, 16, b"other board"))
    s.process(frame(kind, MAC, 16, b"one"))
    assert t.get_size() == 1 and q.qsize() == 1
    assert t.get_cache() == [b"one"]                 # ends the task
    s.process(frame(kind, MAC, 16, b"late"))        # empties the entry, dropped
    assert t.get_size() == 1 and s._task_dict[t.key] is None
    assert s.registry(Task(MAC, 16, 1, queue.Queue(1))) is True


def test_complete_task_frees_its_key_at_once(pair):
    kind, Task, Sched, _, _ = pair
    s = quiet(Sched)
    t = Task(MAC, 4, 2, queue.Queue(2))
    s.registry(t)
    s.process(frame(kind, MAC, 4, b"a"))
    s.process(frame(kind, MAC, 4, b"b"))
    assert s._task_dict[t.key] is None
    t2 = Task(MAC, 4, 1, queue.Queue(1))
    assert s.registry(t2) is True                   # before t's receiver took its payloads
    s.process(frame(kind, MAC, 4, b"c"))
    assert t.get_cache() == [b"a", b"b"] and t2.get_cache() == [b"c"]
    assert t.get_size() == 2                        # unchanged by later frames


def test_padding_stays_and_short_frames_drop():
    s = quiet(task.TaskScheduler)
    t = task.CaptureTask(MAC, 10, 3, queue.Queue(3))
    s.registry(t)
    s.process(frame("eth", MAC, 10, bytes(46)))     # a 60-byte frame whose length says 10
    s.process(frame("eth", MAC, 10, b""))           # exactly 14 bytes: empty payload
    s.process(frame("eth", MAC, 10, b"")[:13])      # too short for a key
    assert t.get_cache() == [bytes(46), b""]


def test_udp_pair_ignores_protocol_and_short_frames():
    s = quiet(snifjobs.TaskSchedulerMyri)
    t = snifjobs.CaptureTaskMyri(MAC, 4, 3, queue.Queue(3))
    s.registry(t)
    f = bytearray(frame("udp", MAC, 4, b"data"))
    f[12:14] = b"\x86\xdd"                            # any EtherType
    s.process(bytes(f))
    s.process(bytes(f[:39]))
    assert t.get_cache() == [b"data"]


@pytest.mark.parametrize("size", [40, 41, 42])
@pytest.mark.parametrize("backlog", [False, True])
def test_udp_frame_ending_in_its_header_has_empty_payload(size, backlog):
    """40 and 41 bytes hold a key but end before the payload offset (42)."""
    s = snifjobs.TaskSchedulerMyri(backlog_window=5 if backlog else 0)
    t = snifjobs.CaptureTaskMyri(MAC, 4, 3, queue.Queue(3))
    if not backlog:
        s.registry(t)
    f = frame("udp", MAC, 4, b"")[:size]
    s.process(f)
    s.frame_callback()(None, None, None, f)
    if backlog:
        s.registry(t)
    assert t._cache[:2] == [b"", b""]
    assert s.stats()["failed"] == 0 and s.stats()["expired"] == 0


def test_zero_count_task(pair):
    kind, Task, Sched, _, _ = pair
    s = quiet(Sched)
    t = Task(MAC, 8, 0, queue.Queue(1))
    assert s.registry(t) and t._cache == []
    with pytest.raises(IndexError):
        s.process(frame(kind, MAC, 8, b"x"))
    assert s._task_dict[t.key] is not None           # left as it was
    assert t.get_cache() == []
    s.process(frame(kind, MAC, 8, b"x"))
    assert s._task_dict[t.key] is None


def test_entries_stay_after_tasks_are_gone(pair):
    kind, Task, Sched, _, _ = pair
    s = quiet(Sched)
    for n in range(5):
        t = Task(MAC, n, 1, queue.Queue(1))
        s.registry(t)
        s.process(frame(kind, MAC, n, b"p"))
    assert len(s._task_dict) == 5 and set(s._task_dict.values()) == {None}


def test_process_refuses_non_bytes(pair):
    _, _, Sched, _, _ = pair
    with pytest.raises(TypeError, match="pkt_data"):
        Sched().process(bytearray(64))


# ---------------------------------------------------------------- early replies

def test_backlog_hands_early_frames_in_order(pair):
    kind, Task, Sched, _, _ = pair
    s = Sched(backlog_window=0.3)
    for i in range(3):
        s.process(frame(kind, MAC, 32, bytes([i])))
    s.process(frame(kind, OTHER, 32, b"z"))
    q = task.TokenQueue(2)
    t = Task(MAC, 32, 2, q)
    assert s.registry(t)
    assert q.qsize() == 2 and s._task_dict[t.key] is None   # complete from the backlog
    t2 = Task(MAC, 32, 5, queue.Queue(5))
    s.registry(t2)
    s.process(frame(kind, MAC, 32, b"live"))
    assert t.get_cache() == [b"\x00", b"\x01"]
    assert t2.get_cache() == [b"\x02", b"live"]             # backlog first, then live


def test_backlog_window_discards_old_frames(pair):
    kind, Task, Sched, _, _ = pair
    s = Sched(backlog_window=0.3)
    s.process(frame(kind, MAC, 32, b"stale"))
    time.sleep(0.35)
    s.process(frame(kind, MAC, 32, b"fresh"))
    t = Task(MAC, 32, 2, queue.Queue(2))
    s.registry(t)
    assert t.get_cache() == [b"fresh"]


def test_backlog_is_bounded_per_key():
    s = task.TaskScheduler(backlog_window=5, backlog_frames=4)
    for i in range(10):
        s.process(frame("eth", MAC, 8, bytes([i])))
    assert s.backlog_size() == 4
    t = task.CaptureTask(MAC, 8, 10, queue.Queue(10))
    s.registry(t)
    assert t.get_cache() == [bytes([i]) for i in range(6, 10)]   # the newest kept


def test_backlog_defaults():
    s = task.TaskScheduler()
    assert 0.1 <= s.backlog_window <= 0.5 and s.backlog_frames >= 64


# ---------------------------------------------------------------- receive and queues

def test_receive_waits_per_frame_and_ends_the_task():
    s = task.TaskScheduler()

    def feed():
        for i in range(2):
            time.sleep(0.05)
            s.process(frame("eth", MAC, 100, bytes([i])))

    threading.Thread(target=feed).start()
    t0 = time.monotonic()
    payloads, count = s.receive(MAC, 100, 3, 0.3)
    took = time.monotonic() - t0
    assert (payloads, count) == ([b"\x00", b"\x01"], 2)
    assert 0.35 <= took < 2.0
    assert list(s._task_dict.values()) == [None] or s.registry(
        task.CaptureTask(MAC, 100, 1, queue.Queue(1)))


@pytest.mark.parametrize("sizes", [
    [1024] * 3000,                          # many chunks' worth, taken while they come
    [300_000, 5, 0, 300_000, 70_000, 1],   # payloads longer than a chunk, empty ones between
])
def test_receive_takes_payloads_while_they_come(pair, sizes):
    kind, _, Sched, _, _ = pair
    s = Sched()
    n = len(sizes)
    payloads = [bytes([i & 0xFF]) * size for i, size in enumerate(sizes)]

    def feed():
        while not s._task_dict:  # registered (its key is in the table)
            time.sleep(0.001)
        for i, p in enumerate(payloads):
            s.process(frame(kind, MAC, 100, p))
            if i % 500 == 0:
                time.sleep(0.002)  # the receiver takes what came meanwhile

    t = threading.Thread(target=feed)
    t.start()
    try:
        got, count = s.receive(MAC, 100, n, 5)
    finally:
        t.join()
    assert count == n and got == payloads
    assert set(s._task_dict.values()) == {None}


def test_receives_reuse_the_capture_memory(pair):
    """Each receive after the first fills the payload memory the ones before gave back, and
    the memory kept stays bounded however much one receive held."""
    kind, Task, Sched, _, _ = pair
    s = Sched(backlog_window=0)
    lengths = iter(range(100, 200))

    def one_receive(count, size):
        length = next(lengths)  # a key of its own: registered once the table holds it

        key = Task(MAC, length, 1, task.TokenQueue(1)).key

        def feed():
            while key not in s._task_dict:
                time.sleep(0.001)
            for i in range(count):
                s.process(frame(kind, MAC, length, bytes([i & 0xFF]) * size))
        t = threading.Thread(target=feed)
        t.start()
        try:
            got, n = s.receive(MAC, length, count, 5)
        finally:
            t.join()
        assert n == count and got == [bytes([i & 0xFF]) * size for i in range(count)]

    def hold(chunks):
        """One task holding `chunks` chunks' worth of 4 KiB payloads until it ends."""
        count = chunks * 64
        t = Task(MAC, 99, count, task.TokenQueue(count))
        assert s.registry(t)
        for _ in range(count):
            s.process(frame(kind, MAC, 99, bytes(4096)))
        assert len(t.get_cache()) == count
        del t
        release = Task(MAC, 99, 1, task.TokenQueue(1))
        assert s.registry(release)  # in the table's place: the ended task is let go
        release.get_cache()

    one_receive(1, 64)
    assert (s.stats()["chunks_new"], s.stats()["chunks_kept"]) == (1, 1)
    for _ in range(20):
        one_receive(1, 64)        # replies: the same warm chunk every time
    assert (s.stats()["chunks_new"], s.stats()["chunks_reused"]) == (1, 20)
    hold(9)                       # 9 chunks given back when it ends, all kept
    assert (s.stats()["chunks_new"], s.stats()["chunks_kept"]) == (9, 9)
    for _ in range(2):
        one_receive(2000, 1024)   # 8 chunks' worth, however late it is taken: no new memory
    assert (s.stats()["chunks_new"], s.stats()["chunks_freed"]) == (9, 0)
    # far behind: more than the lasting 32 are kept for a while (at most 256, 64 MiB), so
    # the next time a receive is that far behind it finds them
    hold(300)
    final = s.stats()
    assert (final["chunks_new"], final["chunks_kept"], final["chunks_freed"]) == (300, 256, 44)
    hold(250)
    assert s.stats()["chunks_new"] == 300


def test_token_queue_like_queue():
    q = task.TokenQueue(1)
    q.put(0)
    assert q.full() and q.qsize() == 1
    with pytest.raises(queue.Full):
        q.put(0, timeout=0.01)
    assert q.get() == 0
    with pytest.raises(queue.Empty):
        q.get(timeout=0.01)
    with pytest.raises(queue.Empty):
        q.get_nowait()
    with pytest.raises(ValueError):
        q.get(timeout=-1)


def test_python_queue_tokens_from_another_thread():
    """A queue.Queue as control queue works from a thread without the caller's lock order."""
    s = task.TaskScheduler()
    q = queue.Queue(50)
    t = task.CaptureTask(MAC, 9, 50, q)
    s.registry(t)
    cb = s.frame_callback()
    th = threading.Thread(target=lambda: [cb(None, None, None, frame("eth", MAC, 9, b"%d" % i))
                                          for i in range(50)])
    th.start()
    for _ in range(50):
        q.get(timeout=2)
    th.join()
    assert t.get_cache() == [b"%d" % i for i in range(50)]
