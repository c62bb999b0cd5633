"""AWG SRAM image and jump table uploads (from memory and files) and the file
readers, against fake transports and end to end against the fake AWG board."""
import hashlib
import json
import logging
import os

import numpy as np
import pytest

from src.awg import awgboard as mod
from src.awg.awgboard import JTreader, SRAMreader, awgboard
from tests.helpers.awgboard import lines, sent


@pytest.fixture
def make(awg_transports):
    """make(version, channels=None, max_jt_index=None) -> (board, fake transport)."""
    return awg_transports


@pytest.fixture
def log(caplog):
    caplog.set_level(logging.INFO)

    def get(board, level=None):
        return lines(caplog, board, level)

    def start(board):
        caplog.set_level(logging.INFO, logger=board.host)
    get.start = start
    return get


# --------------------------------------------------------------- SRAM words

@pytest.mark.parametrize("version,channels,call,index,word", [
    ("v5", None, dict(channel=5, ping_pong=1), 3, b"\x03\xb0"),
    ("v5", 16, dict(channel=9, iq_choose=1), 0, b"\x00\x2c"),
    ("v7", None, dict(channel=2), 16, b"\x10\x80"),
    ("v7", None, dict(channel=3, ping_pong=1), 2047, b"\xff\xe7"),
    ("v7", None, dict(channel=1, ping_pong=True), 0, b"\x00\x60"),
    ("v7", None, dict(channel=1, ping_pong=1.0), 0, b"\x00\x60"),
    ("v7", None, dict(channel=1, ping_pong=2, iq_choose=2), 0, b"\x00\x40"),
    ("v7", None, dict(channel=1, ping_pong=0), 0, b"\x00\x40"),
    ("v5", 16, dict(channel=9, ping_pong=1), 1, b"\x01\x38"),
])
def test_sram_address_words(make, version, channels, call, index, word):
    board, sock = make(version, channels)
    content = bytes(max(0, (index - 1) * 1024 + 1))  # just enough for packet `index`
    board.flushSramContent(content, **call)
    packets = sent(sock)
    assert packets[index][:2] == word


@pytest.mark.parametrize("size,pkt_size,count,total", [
    (0, 1024, 1, 1024),
    (1000, 1024, 2, 2048),
    (2047 * 1024, 1024, 2048, 2048 * 1024),
    (3000, 512, 8, 4096),
])
def test_sram_packet_split(make, log, size, pkt_size, count, total):
    board, sock = make("v7")
    log.start(board)
    content = np.random.default_rng(size).integers(0, 256, size, dtype=np.uint8).tobytes()
    board.flushSramContent(content, pkt_size=pkt_size)
    packets = sent(sock)
    assert len(packets) == count and all(len(p) == pkt_size + 2 for p in packets)
    assert [int.from_bytes(p[:2], "little") for p in packets] == list(range(count))
    image = b"".join(p[2:] for p in packets)
    assert image == bytes(1024) + content + bytes(count * pkt_size - 1024 - size)
    if pkt_size == 512:  # the prefix fills packets 0 and 1, the content starts in packet 2
        assert packets[2][2:] == content[:512]
    assert log(board) == ["Write sram file to %s-ch-0, total %d bytes" % (board.host, total)]


def test_sram_content_kinds(make):
    board, sock = make("v7")
    data = bytes(range(200))
    for content in (data, bytearray(data), memoryview(data), np.frombuffer(data, np.uint8)):
        board.flushSramContent(content)
    packets = sent(sock)
    assert len(packets) == 8 and len({p for i, p in enumerate(packets) if i % 2}) == 1


# (version, channels, call) -> the reason in the error line; nothing is sent
SRAM_REFUSED = [
    ("v7", None, dict(content=b"x", iq_choose=1), "进行iq片选，version号需要为v5，rfsoc版本"),
    ("v7", 8, dict(content=b"x", channel=4), "argument out of range"),
    ("v5", 17, dict(content=b"x", channel=16), "channel 16 cannot be addressed"),
    ("v7", None, dict(content=bytes(2047 * 1024 + 1)),
     "SRAM image of channel 0 is 2096129 bytes, more than the 2096128 bytes one upload holds"),
    ("v5", None, dict(content=bytes(1023 * 1024 + 1), iq_choose=1), "with the IQ bit set an upload holds at most"),
    ("v7", None, dict(content=b"x", pkt_size=0), "pkt_size must be a positive integer"),
    ("v7", None, dict(content=b"x", pkt_size=-1024), "pkt_size must be a positive integer"),
    ("v7", None, dict(content=b"x", pkt_size=1.5), "pkt_size must be a positive integer"),
    ("v7", None, dict(content=b"x", pkt_size=True), "pkt_size must be a positive integer"),
    ("v7", None, dict(content=None), "can't concat NoneType to bytes"),
    ("v7", None, dict(content=[1, 2]), "can't concat list to bytes"),
    ("v7", None, dict(content=b"x", channel=1.0), "unsupported operand type(s) for <<: 'float' and 'int'"),
]


@pytest.mark.parametrize("version,channels,call,reason", SRAM_REFUSED)
def test_sram_refused(make, log, version, channels, call, reason):
    board, sock = make(version, channels)
    log.start(board)
    assert board.flushSramContent(**call) is None
    assert sent(sock) == []
    channel = call.get("channel", 0)
    [line] = log(board)
    assert line.startswith("Write sram file to %s-ch-%s failed, because of %s" % (board.host, channel, reason))


def test_sram_iq_within_limit(make):
    board, sock = make("v5")
    board.flushSramContent(bytes(1023 * 1024), iq_choose=1)
    words = [int.from_bytes(p[:2], "little") for p in sent(sock)]
    assert len(words) == 1024 and words[0] == 0x400 and words[-1] == 0x7FF


def test_sram_channel_check_raises(make, log):
    board, sock = make("v7")
    log.start(board)
    with pytest.raises(ValueError, match="0-3的整型"):
        board.flushSramContent(b"x", channel=4)
    assert sent(sock) == [] and log(board) == []


def test_transport_failing_on_the_third_packet(make, log):
    board, sock = make("v7")
    log.start(board)
    sock.fail_send = OSError(101, "Network is unreachable")
    sock.fail_send_from = 3
    assert board.flushSramContent(bytes(4096)) is None
    assert len(sock.sent) == 2
    assert log(board) == ["Write sram file to %s-ch-0 failed, because of [Errno 101] Network is unreachable"
                          % board.host]
    sock.sent.clear()
    sock.send_count = 0
    board.flushFlowdeckContent(bytes(16 + 576 * 3))
    assert len(sock.sent) == 2
    assert log(board)[-1].startswith("Write jump table to %s=ch-0 failed, because of [Errno 101]" % board.host)


def test_python_subclass_blindsend_is_used(make):
    board, _ = make("v7")
    seen = []

    class Counting(awgboard):
        def blindsend(self, payload):
            seen.append(payload)

    Counting(board.host).flushSramContent(b"abc")
    assert len(seen) == 2 and seen[0] == bytes(1026) and seen[1][:5] == b"\x01\x00abc"


def test_fit_check_for_drivers():
    mod.check_sram_fit(2047 * 1024, channel=3)
    with pytest.raises(ValueError, match="^SRAM image of channel 3 is 2096129 bytes, more than the 2096128 "):
        mod.check_sram_fit(2047 * 1024 + 1, 3)
    with pytest.raises(ValueError, match="negative"):
        mod.check_sram_fit(-1)


# ------------------------------------------------------------- jump tables

def table(blocks, seed=0):
    return np.random.default_rng(seed).integers(0, 256, 16 + 576 * blocks, dtype=np.uint8).tobytes()


@pytest.mark.parametrize("version,call,blocks,words,total", [
    ("v7", dict(channel=2), 1, [0x8000], 64),
    ("v7", dict(channel=1, ping_pong=1), 2, [0x6000, 0x6040], 128),
    ("v7", dict(adstart=128), 2, [128, 192], 128),
    ("v5", dict(channel=3, ping_pong=1), 3, [0x7000, 0x7040, 0x7080], 192),
    ("v7", dict(ping_pong=2), 1, [0], 64),
    ("v7", dict(), 0, [], 0),
])
def test_jump_table_packets(make, log, version, call, blocks, words, total):
    board, sock = make(version)
    log.start(board)
    content = table(blocks)
    board.flushFlowdeckContent(content, **call)
    packets = sent(sock)
    assert [int.from_bytes(p[:2], "little") for p in packets] == words
    if blocks:
        assert packets[0][2:] == content[:592] and len(packets[0]) == 594
        for k in range(1, blocks):
            assert packets[k][2:] == content[16 + 576 * k:16 + 576 * (k + 1)] and len(packets[k]) == 578
    assert log(board) == ["Write jump table to %s=ch-%s, total %d opts" % (board.host, call.get("channel", 0),
                                                                           call.get("adstart", 0) + total)]


def test_jump_table_v5_group_bit(make):
    board, sock = make("v5", channels=16)
    board.flushFlowdeckContent(table(2), channel=9)
    assert int.from_bytes(sent(sock)[1][:2], "little") == 10304


@pytest.mark.parametrize("max_index,blocks,adstart,ok", [
    (255, 4, 0, True), (255, 5, 0, False), (255, 3, 64, True), (255, 4, 64, False),
    (2047, 32, 0, True), (2047, 33, 0, False), (2047, 1, 1984, True), (2047, 1, 2048, False),
    (255, 1, -64, False), (255, 0, 256, True), (255, 0, 257, False),
])
def test_jump_table_entry_limit(make, log, max_index, blocks, adstart, ok):
    board, sock = make("v7", max_jt_index=max_index)
    log.start(board)
    board.flushFlowdeckContent(table(blocks), adstart=adstart)
    if ok:
        assert len(sent(sock)) == blocks
        assert log(board) == ["Write jump table to %s=ch-0, total %d opts" % (board.host, adstart + 64 * blocks)]
    else:
        assert sent(sock) == []
        [line] = log(board)
        assert "are outside the entry memory (0 to %d)" % max_index in line


@pytest.mark.parametrize("version,channels,call,reason", [
    ("v7", None, dict(content=bytes(600)), "jump table of 600 bytes: its length must be 16 + 576 * k bytes"),
    ("v7", None, dict(content=bytes(5)), "jump table of 5 bytes"),
    ("v7", None, dict(content=bytes(592 + 100)), "jump table of 692 bytes"),
    ("v7", None, dict(content=None), "jump table content must be bytes, not NoneType"),
    ("v7", None, dict(content=[0] * 592), "jump table content must be bytes, not list"),
    ("v7", None, dict(content=bytes(592), adstart=1.5), "adstart must be an integer, not float"),
    ("v7", 8, dict(content=bytes(592), channel=4), "argument out of range"),
    ("v5", 17, dict(content=bytes(592), channel=16), "channel 16 cannot be addressed"),
])
def test_jump_table_refused(make, log, version, channels, call, reason):
    board, sock = make(version, channels)
    log.start(board)
    board.flushFlowdeckContent(**call)
    assert sent(sock) == []
    [line] = log(board)
    assert line.startswith("Write jump table to %s=ch-%s failed, because of %s" % (board.host,
                                                                                   call.get("channel", 0), reason))


def test_jump_table_empty_and_header_only(make, log):
    board, sock = make("v7")
    log.start(board)
    board.flushFlowdeckContent(b"")
    board.flushFlowdeckContent(bytes(16), adstart=128)
    board.flushFlowdeckContent(bytearray(592))
    assert len(sent(sock)) == 1
    assert log(board) == ["Write jump table to %s=ch-0, total %d opts" % (board.host, n) for n in (0, 128, 64)]


# ----------------------------------------------------------------- readers

@pytest.fixture
def lg(caplog):
    caplog.set_level(logging.WARNING)

    def warnings():
        return [r.getMessage() for r in caplog.records if r.name == mod.LOGGER.name]
    warnings.clear = caplog.clear
    return warnings


def sram_files(tmp_path, name="img"):
    from src.sram.sram import Sram
    from src.wave.samplecurve import Samplecurve

    img = Sram()
    img.addWave(Samplecurve(np.sin(np.linspace(0, 6.28, 300)), "w"), 1)
    path = tmp_path / (name + ".json")
    img.writeSram(str(path))
    return path, tmp_path / (name + ".sram"), img.getSramContent()


def test_sram_reader_round_trip(tmp_path, lg):
    cfg, data, content = sram_files(tmp_path)
    lg.clear()
    assert SRAMreader(str(cfg)) == content == data.read_bytes()
    assert SRAMreader(str(data)) == content
    assert SRAMreader(cfg) == content  # a path object too
    assert lg() == []


def rewrite(cfg, **changes):
    record = json.loads(cfg.read_text())
    for k, v in changes.items():
        if v is None:
            record.pop(k)
        else:
            record[k] = v
    cfg.write_text(json.dumps(record))


@pytest.mark.parametrize("change,exc,args0", [
    (dict(md5=None), ValueError, "sram配置文件损坏"),
    (dict(datafile=None), ValueError, "sram配置文件损坏"),
    (dict(datafile="/etc/img.sram"), ValueError, "sram配置文件损坏"),
    (dict(datafile="../img.sram"), ValueError, "sram配置文件损坏"),
    (dict(datafile="sub/img.sram"), ValueError, "sram配置文件损坏"),
    (dict(datafile=5), ValueError, "sram配置文件损坏"),
    (dict(md5="UPPER"), FileNotFoundError, "sram数据文件MD5校验失败，sram数据文件与sram配置文件不匹配"),
    (dict(datafile="other.sram"), FileNotFoundError, None),  # missing data file: the system's error
])
def test_sram_reader_refusals(tmp_path, change, exc, args0):
    cfg, data, _ = sram_files(tmp_path)
    if change.get("md5") == "UPPER":
        change["md5"] = hashlib.md5(data.read_bytes()).hexdigest().upper()
    rewrite(cfg, **change)
    with pytest.raises(exc) as info:
        SRAMreader(str(cfg))
    if args0:
        assert info.value.args[0] == args0
    if exc is ValueError and "datafile" in change and change["datafile"] is None:
        assert isinstance(info.value.args[1], KeyError) and info.value.args[1].args == ("datafile",)
    if change.get("md5", 1) is None:
        assert len(info.value.args) == 2 and info.value.args[1].args == ("md5",)


def test_sram_reader_missing_keys_datafile_first(tmp_path):
    cfg = tmp_path / "c.json"
    cfg.write_text("{}")
    with pytest.raises(ValueError) as info:
        SRAMreader(str(cfg))
    assert info.value.args[1].args == ("datafile",)


def test_sram_reader_tampered_and_sizes(tmp_path, lg):
    cfg, data, content = sram_files(tmp_path)
    lg.clear()
    data.write_bytes(content[:-1] + bytes([content[-1] ^ 1]))
    with pytest.raises(FileNotFoundError):
        SRAMreader(str(cfg))
    for size in (1025, 1000):
        blob = bytes(size)
        data.write_bytes(blob)
        rewrite(cfg, md5=hashlib.md5(blob).hexdigest())
        assert SRAMreader(str(cfg)) is None
        odd = tmp_path / ("odd%d.sram" % size)
        odd.write_bytes(blob)
        assert SRAMreader(str(odd)) is None
    assert lg() == ["文件大小异常，格式有误"] * 4


@pytest.mark.parametrize("name,warning", [
    ("img.SRAM", ".SRAM文件类型不匹配，请使用.sram文件或sram配置文件"),
    ("img", "文件类型不匹配，请使用.sram文件或sram配置文件"),
    (".sram", "文件类型不匹配，请使用.sram文件或sram配置文件"),
    ("img.txt", ".txt文件类型不匹配，请使用.sram文件或sram配置文件"),
])
def test_sram_reader_extensions(tmp_path, lg, name, warning):
    (tmp_path / name).write_bytes(bytes(1024))
    assert SRAMreader(str(tmp_path / name)) is None
    assert lg() == [warning]


def test_sram_reader_missing(tmp_path):
    with pytest.raises(FileNotFoundError):
        SRAMreader(str(tmp_path / "none.sram"))


def jt_file(tmp_path, name, size):
    path = tmp_path / name
    path.write_bytes(bytes(range(256)) * (size // 256) + bytes(size % 256))
    return path


@pytest.mark.parametrize("name,size,ok,warning", [
    ("a.jt", 16, True, None),
    ("a.jt", 592, True, None),
    ("a.jt", 1168, True, None),
    ("a.jt", 600, False, "文件大小异常，格式有误"),
    ("a.jt", 0, False, "文件大小异常，格式有误"),
    ("a.jt", 15, False, "文件大小异常，格式有误"),
    ("a.JT", 592, False, ".JT文件类型不匹配，请使用.jt文件"),
    ("a", 592, False, "文件类型不匹配，请使用.jt文件"),
    (".jt", 592, False, "文件类型不匹配，请使用.jt文件"),
    ("..jt", 592, False, "文件类型不匹配，请使用.jt文件"),
    ("a.txt", 600, False, ".txt文件类型不匹配，请使用.jt文件"),  # only the extension warning
])
def test_jt_reader(tmp_path, lg, name, size, ok, warning):
    path = jt_file(tmp_path, name, size)
    got = JTreader(str(path))
    if ok:
        assert got == path.read_bytes()
        assert lg() == []
    else:
        assert got is None and lg() == [warning]


def test_jt_reader_round_trip_and_paths(tmp_path, lg):
    from src.flowdeck.flowdeck import Flowdeck

    deck = Flowdeck()
    path = tmp_path / "t.jt"
    deck.writeFlowdeck(str(path))
    assert JTreader(str(path)) == deck.getFlowdeckContent()
    folder = tmp_path / "x.jt"
    folder.mkdir()
    inner = jt_file(folder, "inner.bin", 592)
    assert JTreader(str(inner)) is None and lg()[-1] == ".bin文件类型不匹配，请使用.jt文件"
    with pytest.raises(FileNotFoundError):
        JTreader(str(tmp_path / "none.jt"))
    with pytest.raises(FileNotFoundError):
        JTreader(str(tmp_path / "none.txt"))  # the size query fails before the extension check
    assert JTreader(str(folder)) is None  # a directory: its size is no table size


def test_write_sram_and_flowdeck(make, log, tmp_path, lg):
    board, sock = make("v7")
    log.start(board)
    cfg, data, content = sram_files(tmp_path)
    board.writeSram(str(cfg), channel=1, ping_pong=1)
    packets = sent(sock)
    assert b"".join(p[2:] for p in packets)[1024:1024 + len(content)] == content
    assert all(p[:2] == (0x6000 | i).to_bytes(2, "little") for i, p in enumerate(packets))
    jt = jt_file(tmp_path, "t.jt", 1168)
    sock.calls.clear()
    board.writeFlowdeck(str(jt), 2, None, 64)
    assert [p[:2] for p in sent(sock)] == [(0x8000 | 64).to_bytes(2, "little"), (0x8000 | 128).to_bytes(2, "little")]
    with pytest.raises(FileExistsError, match="^无法找到指定的Sram文件$"):
        board.writeSram(str(tmp_path / "none.sram"), channel=9)
    with pytest.raises(FileExistsError, match="^无法找到指定的Jump table文件$"):
        board.writeFlowdeck(str(tmp_path / "none.jt"), channel=9)
    with pytest.raises(ValueError, match="0-3的整型"):
        board.writeSram(str(cfg), channel=4)
    sock.calls.clear()
    bad = jt_file(tmp_path, "t.JT", 592)
    board.writeFlowdeck(str(bad))
    odd = tmp_path / "odd.sram"
    odd.write_bytes(bytes(1000))
    board.writeSram(str(odd))
    assert sent(sock) == []
    assert lg()[-2:] == [".JT文件类型不匹配，请使用.jt文件", "文件大小异常，格式有误"]
    errors = log(board, logging.ERROR)
    assert errors[-2].startswith("Write jump table to %s=ch-0 failed, because of " % board.host)
    assert errors[-1].startswith("Write sram file to %s-ch-0 failed, because of " % board.host)


# ------------------------------------------------------------ end to end

def _upload_end_to_end(fake, relay=False):
    from src.flowdeck.compiler import Compiler
    from src.sram.sram import Sram
    from src.wave.samplecurve import Samplecurve

    img = Sram()
    img.addWave(Samplecurve(np.sin(np.linspace(0, 6.28, 5000)), "a"), 1)
    img.addWave(Samplecurve(np.cos(np.linspace(0, 3.14, 3000)), "b"), 1)
    content = img.getSramContent()
    deck = Compiler(img).compile({"a": {"type": "wave", "count": 3}, "b": {"type": "wave"}})
    table = deck.getFlowdeckContent()
    board = awgboard(fake.host)
    try:
        if relay:
            from src.infrastructure.transparent import Transparent
            with Transparent(board):
                assert board.get_sock().transparency
                board.flushSramContent(content=content, channel=1, ping_pong=1)
                board.flushFlowdeckContent(content=table, channel=1, ping_pong=1)
        else:
            board.flushSramContent(content=content, channel=1, ping_pong=1)
            board.flushFlowdeckContent(content=table, channel=1, ping_pong=1)
        n = (1024 + len(content) + 1023) // 1024
        fake.wait("sram", n, timeout=10)
        fake.wait("jump", (len(table) - 16) // 576, timeout=10)
    finally:
        board.close()
    image = fake.image(channel=1, half=1)
    assert image[:1024] == bytes(1024) and image[1024:1024 + len(content)] == content
    blocks = (len(table) - 16) // 576
    assert fake.header(1, 1) == table[:16]
    assert fake.entries(1, 1)[:576 * blocks] == table[16:]
    assert not fake.errors


@pytest.mark.parametrize("fake_awg", [{"version": "v7"}, {"version": "v5"}], indirect=True)
def test_upload_end_to_end_udp(fake_awg):
    _upload_end_to_end(fake_awg)


@pytest.mark.parametrize("fake_awg_eth,relay", [({}, False), ({"relay": True}, True)], indirect=["fake_awg_eth"])
def test_upload_end_to_end_raw_ethernet(fake_awg_eth, relay):
    _upload_end_to_end(fake_awg_eth, relay)


def test_package_transports_offer_the_fast_path(fake_awg):
    board = awgboard(fake_awg.host)
    try:
        cap = board.get_sock()._packet_sink()
        assert type(cap).__name__ == "PyCapsule"
        board.flushSramContent(bytes(3000))
        assert len(fake_awg.wait("sram", 4)) == 4
    finally:
        board.close()
