import os
import platform
import socket
import subprocess
from collections import namedtuple

import psutil
import pytest

from fakes.commands import FakeBin
from src.infrastructure import netif

Addr = namedtuple("Addr", "family address netmask broadcast ptp")
LINK = psutil.AF_LINK


def rec(family, address):
    return Addr(family, address, None, None, None)


@pytest.fixture
def host(monkeypatch):
    """Substitutes the interface list and the system name: host(system, {name: [records]})."""
    def set_host(system, interfaces):
        monkeypatch.setattr(psutil, "net_if_addrs", lambda: dict(interfaces))
        monkeypatch.setattr(platform, "system", lambda: system)
    return set_host


@pytest.fixture
def fakebin(tmp_path, monkeypatch):
    fb = FakeBin(tmp_path)
    monkeypatch.setenv("PATH", fb.env_path())
    return fb


def test_fake_commands_record_calls_and_answer_exactly(fakebin):
    import subprocess

    odd = ['plain', 'with space', 'quote " and \\ backslash', 'new\nline\ttab\rcr', 'ünï', '-n', '']
    out = bytes(range(256))
    fakebin.add("getmac", stdout=out, exit_code=3)
    fakebin.add("ethtool", sh='echo "$#"')
    fakebin.add_sudo()
    run = subprocess.run(["getmac", *odd], stdin=subprocess.DEVNULL, capture_output=True)
    assert (run.returncode, run.stdout) == (3, out)
    run = subprocess.run(["sudo", "-n", "--", "ethtool", *odd], stdin=subprocess.DEVNULL, capture_output=True)
    assert run.stdout == b"%d\n" % len(odd)
    calls = fakebin.calls()
    assert [c["name"] for c in calls] == ["getmac", "sudo", "ethtool"]
    assert calls[0]["argv"] == odd and calls[2]["argv"] == odd
    assert calls[1]["argv"] == ["-n", "--", "ethtool", *odd]
    assert all(c["stdin"] == "/dev/null" for c in calls)


# ----------------------------------------------------------------- QueryMAC

ETH0_LINUX = [rec(socket.AF_INET, "192.168.1.10"), rec(LINK, "00:1a:2b:3c:4d:5e")]
ETH_WIN = [rec(socket.AF_INET, "192.168.1.10"), rec(LINK, "00-1A-2B-3C-4D-5E")]


@pytest.mark.parametrize("system,records,name,expected", [
    ("Linux", ETH0_LINUX, "eth0", "00:1a:2b:3c:4d:5e"),
    ("Linux", ETH0_LINUX, "ETH0", None),                       # names are case-sensitive
    ("Linux", ETH0_LINUX, "eth1", None),
    ("Linux", ETH0_LINUX, None, None),
    ("Windows", ETH_WIN, "eth0", "00-1A-2B-3C-4D-5E"),          # spelled as the list spells it
    ("Darwin", ETH0_LINUX, "eth0", "00:1a:2b:3c:4d:5e"),
    # 17 characters without the system separator are passed over
    ("Linux", [rec(LINK, "00-1a-2b-3c-4d-5e")], "eth0", None),
    ("Windows", [rec(LINK, "00:1a:2b:3c:4d:5e")], "eth0", None),
    # 16 or 18 characters are passed over even with the separator
    ("Linux", [rec(LINK, "00:1a:2b:3c:4d:5"), rec(LINK, "00:1a:2b:3c:4d:5e:")], "eth0", None),
    # an IPv6 text of 17 characters never becomes the MAC
    ("Linux", [rec(socket.AF_INET6, "fe80::1:2:3:4:abc"), rec(LINK, "00:1a:2b:3c:4d:5e")],
     "eth0", "00:1a:2b:3c:4d:5e"),
    ("Linux", [rec(socket.AF_INET6, "fe80::1:2:3:4:abc")], "eth0", None),
    ("Linux", [rec(socket.AF_INET6, "00:1a:2b:3c:4d:5e")], "eth0", None),
    ("Linux", [rec(99, "fe80::1:2:3:4:abc")], "eth0", None),
    # a MAC-shaped record of another family still counts when no link record does
    ("Linux", [rec(99, "00:1a:2b:3c:4d:5e")], "eth0", "00:1a:2b:3c:4d:5e"),
    ("Linux", [], "eth0", None),
])
def test_query_mac(host, system, records, name, expected):
    host(system, {"lo": [rec(LINK, "00:00:00:00:00:00")], "eth0": records})
    assert netif.QueryMAC(name) == expected
    assert netif.QueryMAC(netif=name) == expected


def test_query_mac_on_an_unknown_system(host):
    host("SunOS", {"eth0": ETH0_LINUX, "empty": []})
    with pytest.raises(SystemError) as info:
        netif.QueryMAC("eth0")
    assert info.value.args == ("未知系统类型",)
    assert netif.QueryMAC("nosuch") is None
    assert netif.QueryMAC("empty") is None


def test_query_mac_reads_the_host_every_call(host):
    host("Linux", {"eth0": ETH0_LINUX})
    assert netif.QueryMAC("eth0") == "00:1a:2b:3c:4d:5e"
    host("Linux", {"eth0": [rec(LINK, "02:00:00:00:00:09")]})
    assert netif.QueryMAC("eth0") == "02:00:00:00:00:09"


def test_query_mac_of_the_real_loopback():
    assert netif.QueryMAC("lo") == "00:00:00:00:00:00"


# ----------------------------------------------------------------- Mac2Byte

@pytest.mark.parametrize("text,expected", [
    ("00:1a:2b:3c:4d:5e", "001a2b3c4d5e"),
    ("00-1A-2B-3C-4D-5E", "001a2b3c4d5e"),
    ("0:1:2:3:4:5", "012345"),               # digits joined, no group check
    ("00:1a:2b: 3c:4d:5e", "001a2b3c4d5e"),  # whitespace between pairs
    ("aa:bb", "aabb"),
])
def test_mac2byte(text, expected):
    assert netif.Mac2Byte(text) == bytes.fromhex(expected)
    assert netif.Mac2Byte(mac=text) == bytes.fromhex(expected)


@pytest.mark.parametrize("text,message", [
    ("001a2b3c4d5e", "无法识别的MAC地址格式"),
    ("", "无法识别的MAC地址格式"),
    ("0:1a:2b:3c:4d:5e", "fromhex"),          # eleven digits
    ("00:1a-2b:3c:4d:5e", "fromhex"),         # split at ":" only
    ("zz:1a:2b:3c:4d:5e", "fromhex"),
])
def test_mac2byte_refuses(text, message):
    with pytest.raises(ValueError) as info:
        netif.Mac2Byte(text)
    assert message in str(info.value)


def test_mac2byte_wants_text():
    with pytest.raises(TypeError):
        netif.Mac2Byte(b"00:11:22:33:44:55")


# ---------------------------------------------------------- get_device_name

GETMAC = (
    "\r\n"
    "Physical Address    Transport Name\r\n"
    "=================== ==========================================================\r\n"
    "00-1A-2B-3C-4D-5E   \\Device\\Tcpip_{11111111-2222-3333-4444-555555555555}\r\n"
    "00-1A-2B-3C-4D-5E   \\Device\\Tcpip_{99999999-2222-3333-4444-555555555555}\r\n"
    "02-00-00-00-00-07   \\Device\\Tcpip_{AAAA}Tcpip\r\n"
    "0A-00-27-00-00-0B   媒体已断开连接\r\n"
)


def test_get_device_name(fakebin, host):
    host("Windows", {})
    fakebin.add("getmac", stdout=GETMAC.encode("utf-8"))
    assert netif.get_device_name("00-1A-2B-3C-4D-5E") == \
        "\\Device\\NPF_{11111111-2222-3333-4444-555555555555}"   # first matching line
    assert netif.get_device_name("02-00-00-00-00-07") == "\\Device\\NPF_{AAAA}NPF"
    assert netif.get_device_name("0A-00-27-00-00-0B") == "媒体已断开连接"
    assert netif.get_device_name("00-1a-2b-3c-4d-5e") is None    # plain, case-sensitive
    assert netif.get_device_name("11-22-33-44-55-66") is None
    assert all(c["argv"] == [] and c["stdin"] == "/dev/null" for c in fakebin.calls("getmac"))


def test_get_device_name_reads_gbk(fakebin):
    fakebin.add("getmac", stdout=GETMAC.encode("gbk"))
    assert GETMAC.encode("gbk") != GETMAC.encode("utf-8")
    assert netif.get_device_name("0A-00-27-00-00-0B") == "媒体已断开连接"


def test_get_device_name_undecodable_output(fakebin):
    fakebin.add("getmac", stdout=b"00-1A-2B-3C-4D-5E \xff\xff\xff\n")
    with pytest.raises(UnicodeDecodeError):
        netif.get_device_name("00-1A-2B-3C-4D-5E")


def test_get_device_name_command_failures(fakebin, monkeypatch):
    fakebin.add("getmac", stdout=GETMAC.encode(), exit_code=1)
    with pytest.raises(subprocess.CalledProcessError):
        netif.get_device_name("00-1A-2B-3C-4D-5E")
    monkeypatch.setenv("PATH", str(fakebin.dir) + "-missing")
    with pytest.raises(FileNotFoundError):
        netif.get_device_name("00-1A-2B-3C-4D-5E")


# ---------------------------------------------------------------- discovery

WIN_IFACES = {
    "WLAN": [rec(socket.AF_INET, "10.0.0.2"), rec(LINK, "00-1A-2B-3C-4D-5E")],
    "Ethernet 2": [rec(LINK, "02-00-00-00-00-07")],
    "Loopback": [rec(socket.AF_INET, "127.0.0.1")],
    "Disconnected": [rec(LINK, "0A-00-27-00-00-0B")],
}


def test_windows_discovery(fakebin, host, capsys):
    host("Windows", WIN_IFACES)
    fakebin.add("getmac", stdout=GETMAC.encode("utf-8"))
    devices = netif.search_all_devices()
    assert devices == [
        "\\Device\\NPF_{11111111-2222-3333-4444-555555555555}",
        "\\Device\\NPF_{99999999-2222-3333-4444-555555555555}",
        "\\Device\\NPF_{AAAA}NPF",
    ]
    assert capsys.readouterr().out == str(devices) + "\n"
    assert netif.search_windows_devices() == devices
    # adapter names in interface-list order; a getmac line without "Device" does not count
    assert netif.get_all_available_devices() == ["WLAN", "Ethernet 2"]
    assert netif.get_available_device() == "WLAN"
    assert netif.get_all_available_devices_win32() == ["WLAN", "Ethernet 2"]
    assert netif.get_available_device_win32() == "WLAN"
    assert capsys.readouterr().out == str(devices) + "\n"   # only the search prints


def test_windows_discovery_without_getmac(fakebin, host, monkeypatch, capsys):
    host("Windows", WIN_IFACES)
    monkeypatch.setenv("PATH", str(fakebin.dir))
    assert netif.search_all_devices() == []
    assert netif.get_all_available_devices() == []
    assert netif.get_available_device() is None


LINUX_IFACES = {"lo": [], "eth0": [], "lo0": [], "eth1": [], "wlan0": []}
# a shell fake: it starts in milliseconds even on a busy machine
ETHTOOL = ('for name; do :; done\n'                       # the last argument
           'case ",$FAKE_LINKS_UP," in *",$name,"*) up=yes ;; *) up=no ;; esac\n'
           'if [ "$name" = wlan0 ]; then exit 75; fi\n'
           'printf "Settings for %s:\\n\\tLink detected: %s\\n" "$name" "$up"\n')


@pytest.mark.parametrize("up,first,every", [
    ("eth1,lo0", "lo0", ["lo0", "eth1"]),
    ("lo,eth1", "eth1", ["eth1"]),
    ("", None, []),
])
def test_linux_discovery(fakebin, host, monkeypatch, up, first, every):
    host("Linux", LINUX_IFACES)
    fakebin.add_sudo()
    fakebin.add("ethtool", sh=ETHTOOL)
    monkeypatch.setenv("FAKE_LINKS_UP", up)
    assert netif.search_all_devices() == list(LINUX_IFACES)
    assert netif.search_linux_devices() == list(LINUX_IFACES)
    assert netif.get_all_available_devices() == every
    assert netif.get_all_available_devices_linux() == every
    assert netif.get_available_device() == first
    assert netif.get_available_device_linux() == first
    tested = {c["argv"][-1] for c in fakebin.calls("ethtool")}
    assert "lo" not in tested and "lo0" in tested
    for call in fakebin.calls("sudo"):
        assert call["argv"][:2] == ["-n", "ethtool"] and len(call["argv"]) == 3
        assert call["stdin"] == "/dev/null"


def test_linux_discovery_stops_at_the_first_live_link(fakebin, host, monkeypatch):
    host("Linux", LINUX_IFACES)
    fakebin.add_sudo()
    fakebin.add("ethtool", sh=ETHTOOL)
    monkeypatch.setenv("FAKE_LINKS_UP", "eth0,eth1")
    assert netif.get_available_device_linux() == "eth0"
    assert [c["argv"] for c in fakebin.calls("ethtool")] == [["eth0"]]


def test_linux_discovery_hung_command_and_odd_names(fakebin, host, monkeypatch):
    host("Linux", {"eth0": [], "-stuck": [], "eth1": []})
    # shell fakes (sudo, ethtool): starting them takes milliseconds even on a
    # busy machine, so the limit below is left to the commands themselves
    fakebin.add_sudo()
    fakebin.add("ethtool", sh=(
        'for name; do :; done\n'
        'if [ "$name" = eth0 ]; then exec sleep 30; fi\n'
        'echo "Link detected: yes"'))
    monkeypatch.setattr(netif, "COMMAND_TIMEOUT", 1.0)
    assert netif.get_all_available_devices_linux() == ["eth1"]
    assert "-stuck" not in [c["argv"][-1] for c in fakebin.calls("ethtool")]


def test_linux_discovery_without_sudo(fakebin, host, monkeypatch):
    host("Linux", LINUX_IFACES)
    monkeypatch.setenv("PATH", str(fakebin.dir))
    assert netif.get_all_available_devices_linux() == []
    assert netif.get_available_device_linux() is None


def test_discovery_on_other_systems(host):
    host("Darwin", {"en0": [rec(LINK, "00:1a:2b:3c:4d:5e")]})
    with pytest.raises(SystemError) as info:
        netif.search_all_devices()
    assert info.value.args == ("未知系统类型",)
    assert netif.get_available_device() is None
    assert netif.get_all_available_devices() is None
    assert netif.search_linux_devices() == ["en0"]
    # the Windows variants know no separator for macOS
    with pytest.raises(SystemError):
        netif.get_all_available_devices_win32()
