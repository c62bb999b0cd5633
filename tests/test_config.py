import os
import threading
from concurrent.futures import ThreadPoolExecutor

import pytest

from src.infrastructure import config
from tests.fakes.boards_file import write_boards

BOARDS = """
[installation]
version = "v5"
max_jt_index = 2047
netif = "eth9"
netif_ip = "192.168.9.1"

[boards.awg-1]
mac = "00-1A-2B-3C-4D-5E"
relay = "02-00-00-00-00-01"
ip = "192.168.9.101"
port = 10000
channels = 8
samplerate = 6.08e9
delay = 0
socket_type = "datagramport"
netif = "eth8"
netif_ip = "192.168.8.1"

[boards.adc-1]
mac = "00:1a:2b:3c:4d:60"
samplerate = 4e9
period = 4.0
"""


@pytest.fixture
def boards_file(tmp_path):
    path = tmp_path / "boards.toml"
    path.write_text(BOARDS, encoding="utf-8")
    config.use_file(path)
    yield path
    config.use_file(None)


@pytest.mark.parametrize("lookup,args,expected", [
    ("QueryTarnVersion", (), "v5"),
    ("QueryTarnMaxJTIndex", (), 2047),
    ("GetNetif", (), "eth9"),
    ("GetNetifIP", (), "192.168.9.1"),
    ("QueryHostChannels", ("awg-1",), 8),
    ("QueryHostSamplerate", ("awg-1",), 6.08e9),
    ("QueryHostPeriod", ("adc-1",), 4.0),
    ("QueryHostDelay", ("awg-1",), 0),
    ("QueryHostSocketType", ("awg-1",), "datagramport"),
    ("QueryHostMac", ("awg-1",), "00-1A-2B-3C-4D-5E"),     # as configured
    ("QueryHostIp", ("awg-1",), "192.168.9.101"),
    ("QueryHostPort", ("awg-1",), 10000),
    ("QueryHostNetIface", ("awg-1",), "eth8"),
    ("QueryHostNetIfaceIP", ("awg-1",), "192.168.8.1"),
    # unset keys and unknown boards answer None
    ("QueryHostPeriod", ("awg-1",), None),
    ("QueryHostChannels", ("adc-1",), None),
    ("QueryHostMac", ("nosuch",), None),
    ("QueryHostIp", ("nosuch",), None),
    ("QueryHostSocketType", ("nosuch",), None),
])
def test_lookups(boards_file, lookup, args, expected):
    assert getattr(config, lookup)(*args) == expected


@pytest.mark.parametrize("mac,relay", [
    ("00-1A-2B-3C-4D-5E", "02:00:00:00:00:01"),   # configured form
    ("00:1a:2b:3c:4d:5e", "02:00:00:00:00:01"),   # lower-case ":" form of the frames
    ("00:1A:2B:3C:4D:5E", "02:00:00:00:00:01"),
    ("00:1a:2b:3c:4d:60", None),                  # a board reached directly
    ("00-1A-2B-3C-4D-60", None),
    ("02:00:00:00:00:99", None),                  # unknown board
])
def test_query_transparent_finds_both_forms(boards_file, mac, relay):
    assert config.QueryTransparent(mac) == relay


def test_without_a_file_defaults_answer(tmp_path, monkeypatch):
    monkeypatch.delenv(config.ENV_VAR, raising=False)
    monkeypatch.setenv("HOME", str(tmp_path))          # no ~/.config/tarn/boards.toml
    config.use_file(None)
    assert config.config_path() == str(tmp_path / ".config" / "tarn" / "boards.toml")
    assert config.QueryTarnVersion() == "v7"
    assert config.QueryTarnMaxJTIndex() == 255
    assert config.GetNetif() is None and config.GetNetifIP() is None
    assert config.QueryHostMac("awg-1") is None
    assert config.QueryTransparent("00:1a:2b:3c:4d:5e") is None


def test_environment_names_the_file(boards_file, monkeypatch):
    config.use_file(None)
    monkeypatch.setenv(config.ENV_VAR, str(boards_file))
    assert config.config_path() == str(boards_file)
    assert config.QueryTarnVersion() == "v5"


def test_environment_naming_a_missing_file(tmp_path, monkeypatch):
    config.use_file(None)
    missing = tmp_path / "boards.tmol"
    monkeypatch.setenv(config.ENV_VAR, str(missing))
    for lookup in (config.QueryTarnVersion, lambda: config.QueryHostMac("awg-1")):
        with pytest.raises(config.ConfigError) as info:
            lookup()
        assert config.ENV_VAR in str(info.value) and str(missing) in str(info.value)
    missing.write_text('[installation]\nversion = "v8"\n')   # created later: read from then on
    assert config.QueryTarnVersion() == "v8"


def test_an_edited_file_is_read_again(boards_file):
    assert config.QueryHostChannels("awg-1") == 8
    boards_file.write_text(BOARDS.replace("channels = 8", "channels = 4  # fewer"), encoding="utf-8")
    os.utime(boards_file, ns=(1, 1))
    assert config.QueryHostChannels("awg-1") == 4


@pytest.mark.parametrize("text,fault", [
    ("[installation\nversion = 'v7'", "boards.toml"),
    ("[boards.x]\nchannels = 'eight'", "boards.x.channels must be an integer"),
    ("[boards.x]\nmac = '00:11:22:33:44'", "boards.x.mac must be a MAC address"),
    ("[boards.x]\nmac = '00:11:22:33:44:55'\nrelay = 'relay-1'", "boards.x.relay"),
    ("[boards.x]\ncolour = 'red'", "unknown key in [boards.x]: colour"),
    ("[installation]\nmax_jt_index = '255'", "max_jt_index must be an integer"),
    ("[installation]\nversion = 7", "installation.version"),
    ("[boards.a]\nmac = '00:11:22:33:44:55'\n[boards.b]\nmac = '00-11-22-33-44-55'",
     "same mac"),
    ("speed = 1", "unknown top-level key"),
])
def test_malformed_file_names_path_and_fault(tmp_path, text, fault):
    path = tmp_path / "boards.toml"
    path.write_text(text, encoding="utf-8")
    config.use_file(path)
    try:
        for lookup in (config.QueryTarnVersion, lambda: config.QueryHostMac("x")):
            with pytest.raises(config.ConfigError) as info:
                lookup()
            assert str(path) in str(info.value)
            assert fault in str(info.value)
            assert isinstance(info.value, ValueError)
    finally:
        config.use_file(None)


@pytest.mark.parametrize("version,record,fault", [
    ("v7", {"socket_type": "datagramport", "ip": "10.0.0.2"}, "boards.x needs port (socket_type \"datagramport\")"),
    ("v7", {"socket_type": "datagramport", "port": 7}, "boards.x needs ip (socket_type \"datagramport\")"),
    ("v8", {"socket_type": "datagramport"}, "boards.x needs ip"),
    ("v9", {"mac": "00:11:22:33:44:55", "ip": "10.0.0.2"}, "boards.x needs port (every board of a \"v9\""),
    ("v9", {"mac": "00:11:22:33:44:55", "socket_type": "managerport", "port": 7}, "boards.x needs ip"),
])
def test_udp_board_without_its_address(tmp_path, version, record, fault):
    path = write_boards(tmp_path / "boards.toml", {"version": version}, {"x": record, "ok": {"mac": "00:11:22:33:44:66"}})
    config.use_file(path)
    try:
        for lookup in (config.QueryTarnVersion, lambda: config.QueryHostPort("x"), lambda: config.QueryHostMac("ok")):
            with pytest.raises(config.ConfigError) as info:
                lookup()
            assert str(info.value).startswith("boards file " + str(path) + ": " + fault)
    finally:
        config.use_file(None)


@pytest.mark.parametrize("version,record", [
    ("v7", {"socket_type": "datagramport", "ip": "10.0.0.2", "port": 7}),
    ("v7", {"mac": "00:11:22:33:44:55"}),                                   # raw Ethernet: no port
    ("v7", {"mac": "00:11:22:33:44:55", "socket_type": "managerport"}),     # local service: no port
    ("v9", {"mac": "00:11:22:33:44:55", "ip": "10.0.0.2", "port": 7}),
])
def test_boards_holding_what_their_transport_needs(tmp_path, version, record):
    config.use_file(write_boards(tmp_path / "boards.toml", {"version": version}, {"x": record}))
    try:
        assert config.QueryHostPort("x") == record.get("port")
    finally:
        config.use_file(None)


@pytest.mark.parametrize("content,fault", [
    (b'[installation]\nversion = "v7\xff"\n', "not UTF-8"),
    (b"[installation]\nversion = " + b"[" * 1000 + b"]" * 1000 + b"\n", "nested too deeply"),
    (b"\xfe\xff", "not UTF-8"),
], ids=["not-utf8-value", "deep-nesting", "not-utf8-start"])
def test_unreadable_file_is_config_error(tmp_path, content, fault):
    path = tmp_path / "boards.toml"
    path.write_bytes(content)
    config.use_file(path)
    try:
        with pytest.raises(config.ConfigError) as info:
            config.QueryTarnVersion()
        assert str(info.value).startswith("boards file " + str(path) + ": ")
        assert fault in str(info.value)
    finally:
        config.use_file(None)


def test_example_file_reads():
    here = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    config.use_file(os.path.join(here, "examples", "boards.toml"))
    try:
        assert config.QueryTarnVersion() in ("v5", "v6", "v7", "v8", "v9")
        assert config.QueryTarnMaxJTIndex() in (255, 2047)
        mac = config.QueryHostMac("adc-1")
        relay = config.QueryTransparent(mac)
        assert relay is not None
        assert config.QueryTransparent(mac.lower().replace("-", ":")) == relay
    finally:
        config.use_file(None)


def test_concurrent_lookups(boards_file):
    start = threading.Barrier(8)

    def work(i):
        start.wait()
        out = []
        for _ in range(300):
            if i % 2:
                os.utime(boards_file)   # force re-reads while others look up
            out.append((config.QueryTransparent("00:1a:2b:3c:4d:5e"),
                        config.QueryTransparent("00-1A-2B-3C-4D-5E"),
                        config.QueryHostPort("awg-1"),
                        config.QueryTarnVersion()))
        return set(out)

    with ThreadPoolExecutor(8) as pool:
        results = list(pool.map(work, range(8)))
    assert all(r == {("02:00:00:00:00:01", "02:00:00:00:00:01", 10000, "v5")} for r in results)
