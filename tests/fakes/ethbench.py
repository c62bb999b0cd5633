"""Raw-Ethernet test bench: a veth pair whose board end lives in a network
namespace of its own, with a fake board (eth_board.py) on a packet socket there.

Use (as root; tests skip otherwise):

    def test_x(eth_bench):                         # pytest fixture, one bench per test
        b = eth_bench
        b.rules({64: {"length": 64}})              # answer 64-byte requests with 64 bytes
        handler = PcapHandler(b.host_if, b.board_mac_text)   # host side: b.host_if, b.host_mac
        ...  b.frames()  b.blast(count=1000, length=1024, rate=0)  b.stats()

or `with EthBench() as b: ...` outside pytest. Names are random
(namespace "tarnb-<hex>", interfaces "tbh<hex>"/"tbb<hex>"), so parallel runs do
not collide; everything is removed on exit, also when a test fails, and the
board process ends by itself when its stdin closes or its lifetime runs out.
Rule keys (see eth_board.py): length, count, delay, pad, src, len_field, rate.
b.inject([frame_bytes, ...]) sends exact frames from the board end.
EthBench(second_link=True) (fixture eth_bench2) adds a second veth pair into the
same namespace: host end b.host_if2 (MAC b.host_mac2), board end held by the
fake board; blast(..., link=2) and inject(..., link=2) send on it, so the
host sees the board's frames arrive on another of its interfaces.
EthBench(host_ns=True) puts the host ends into a namespace of their own too
(b.host_ns), so code there sees no other traffic of this machine; run host-side
code with b.host_call(fn) (a thread inside that namespace; sockets made there
keep it and work from any thread).
Replies to relayed requests (sent to b.relay_mac) come back wrapped, outer
length = payload + 34. udp_frame(dst, src, data) builds an Ethernet/IPv4/UDP
frame (the result frames of UDP capture boards) for b.inject. b.write_boards_file(path, host) writes a boards file
for the configuration module with this board (and its relay node).
windows_host(bench, monkeypatch, tmp_path) makes the host look like Windows
with the bench's host interface as its adapter (psutil, platform, getmac).
"""
import atexit
import json
import os
import secrets
import shutil
import subprocess
import sys
import time

from tests.fakes.wired import fixture

HERE = os.path.dirname(os.path.abspath(__file__))


def _mac():
    b = bytearray(secrets.token_bytes(6))
    b[0] = (b[0] & 0xFC) | 0x02  # locally administered, unicast
    return bytes(b)


def _text(mac):
    return ":".join("%02x" % x for x in mac)


def _ip(*args, check=True):
    return subprocess.run(["ip", *args], check=check, capture_output=True, text=True)


def available():
    """(True, "") when a bench can be made here, else (False, reason)."""
    if os.geteuid() != 0:
        return False, "needs root for network namespaces"
    if not shutil.which("ip"):
        return False, "needs iproute2 (ip)"
    return True, ""


def udp_frame(dst, src, data, src_ip="10.0.0.2", dst_ip="10.0.0.1", sport=10000, dport=10001,
              udp_length=None):
    """Ethernet + 20-byte IPv4 + UDP frame carrying `data` (UDP length: len(data) + 8 unless given)."""
    import socket
    import struct
    ulen = len(data) + 8 if udp_length is None else udp_length
    ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + 8 + len(data), 0, 0x4000, 64, 17, 0,
                     socket.inet_aton(src_ip), socket.inet_aton(dst_ip))
    s = sum(struct.unpack("!10H", ip))
    s = (s & 0xFFFF) + (s >> 16)
    s = (s & 0xFFFF) + (s >> 16)
    ip = ip[:10] + struct.pack("!H", ~s & 0xFFFF) + ip[12:]
    udp = struct.pack("!HHHH", sport, dport, ulen & 0xFFFF, 0)
    return bytes(dst) + bytes(src) + b"\x08\x00" + ip + udp + bytes(data)


class EthBench:
    def __init__(self, lifetime=300.0, second_link=False, host_ns=False):
        tag = secrets.token_hex(3)
        self.ns = "tarnb-" + tag
        self.host_ns = "tarnh-" + tag if host_ns else None
        self._host_net = None
        self.host_if = "tbh" + tag
        self.board_if = "tbb" + tag
        self.second_link = second_link
        self.host_if2 = "tbg" + tag if second_link else None
        self.board_if2 = "tbc" + tag if second_link else None
        self.host_mac2 = _mac() if second_link else None
        self.host_mac = _mac()
        self.board_mac = _mac()
        self.relay_mac = _mac()
        self.lifetime = lifetime
        self.proc = None
        self._made = []

    @property
    def host_mac_text(self):
        return _text(self.host_mac)

    @property
    def host_mac2_text(self):
        return _text(self.host_mac2) if self.host_mac2 else None

    @property
    def board_mac_text(self):
        return _text(self.board_mac)

    @property
    def relay_mac_text(self):
        return _text(self.relay_mac)

    # ---- set-up and tear-down
    def __enter__(self):
        atexit.register(self.close)
        try:
            self._setup()
        except BaseException:
            self.close()
            raise
        return self

    def __exit__(self, *exc):
        self.close()

    def _host(self, *args, check=True):
        """ip on the host side (the host namespace when there is one)."""
        if self.host_ns:
            return _ip("-n", self.host_ns, *args, check=check)
        return _ip(*args, check=check)

    def host_call(self, fn, timeout=60):
        """Run fn() on a thread in the host ends' namespace (the caller's own without one)."""
        if not self.host_ns:
            return fn()
        if self._host_net is None:
            try:
                from .netns import PrivateNet
            except ImportError:
                from netns import PrivateNet
            self._host_net = PrivateNet(join="/run/netns/" + self.host_ns)
        return self._host_net.call(fn, timeout=timeout)

    def _setup(self):
        _ip("netns", "add", self.ns)
        self._made.append("ns")
        if self.host_ns:
            _ip("netns", "add", self.host_ns)
            self._made.append("hostns")
        _ip("link", "add", self.host_if, "type", "veth", "peer", "name", self.board_if)
        self._made.append("link")
        _ip("link", "set", self.host_if, "address", self.host_mac_text)
        _ip("link", "set", self.board_if, "address", self.board_mac_text)
        _ip("link", "set", self.board_if, "netns", self.ns)
        pairs = [(self.host_if, self.board_if)]
        if self.second_link:
            _ip("link", "add", self.host_if2, "type", "veth", "peer", "name", self.board_if2)
            self._made.append("link2")
            _ip("link", "set", self.host_if2, "address", self.host_mac2_text)
            _ip("link", "set", self.board_if2, "netns", self.ns)
            pairs.append((self.host_if2, self.board_if2))
        for host_if, board_if in pairs:
            if self.host_ns:
                _ip("link", "set", host_if, "netns", self.host_ns)
                subprocess.run(["ip", "netns", "exec", self.host_ns, "sh", "-c",
                                "echo 1 > /proc/sys/net/ipv6/conf/%s/disable_ipv6" % host_if],
                               capture_output=True)
            else:
                try:
                    with open("/proc/sys/net/ipv6/conf/%s/disable_ipv6" % host_if, "w") as fh:
                        fh.write("1")
                except OSError:
                    pass
            subprocess.run(["ip", "netns", "exec", self.ns, "sh", "-c",
                            "echo 1 > /proc/sys/net/ipv6/conf/%s/disable_ipv6" % board_if],
                           capture_output=True)
            self._host("link", "set", host_if, "up")
            _ip("-n", self.ns, "link", "set", board_if, "up")
        _ip("-n", self.ns, "link", "set", "lo", "up")
        argv = ["ip", "netns", "exec", self.ns, sys.executable, os.path.join(HERE, "eth_board.py"),
                "--iface", self.board_if, "--mac", self.board_mac_text,
                "--host-mac", self.host_mac_text, "--relay-mac", self.relay_mac_text,
                "--lifetime", str(self.lifetime)]
        if self.second_link:
            argv += ["--iface2", self.board_if2]
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     text=True, bufsize=1)
        ready = self._answer(timeout=20)
        if not ready.get("ready"):
            raise RuntimeError("fake board did not start: %r" % ready)
        # wait for the link to carry frames
        deadline = time.monotonic() + 5
        for host_if, _ in pairs:
            while time.monotonic() < deadline:
                state = self._host("-o", "link", "show", host_if, check=False).stdout
                if "LOWER_UP" in state:
                    break
                time.sleep(0.02)

    def close(self):
        atexit.unregister(self.close)
        if self.proc is not None:
            proc, self.proc = self.proc, None
            try:
                proc.stdin.close()
            except OSError:
                pass
            try:
                proc.wait(timeout=3)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait(timeout=5)
            if proc.stdout:
                proc.stdout.close()
        if self._host_net is not None:
            self._host_net.close()
            self._host_net = None
        for made, name in (("link", self.host_if), ("link2", self.host_if2)):
            if made in self._made:
                self._host("link", "del", name, check=False)
                if self.host_ns:  # not moved yet when the set-up failed early
                    _ip("link", "del", name, check=False)
        if "hostns" in self._made:
            _ip("netns", "del", self.host_ns, check=False)
        if "ns" in self._made:
            _ip("netns", "del", self.ns, check=False)
        self._made = []

    # ---- control of the fake board
    def _answer(self, timeout=60):
        import selectors
        sel = selectors.DefaultSelector()
        sel.register(self.proc.stdout, selectors.EVENT_READ)
        if not sel.select(timeout):
            raise TimeoutError("fake board did not answer")
        line = self.proc.stdout.readline()
        if not line:
            raise RuntimeError("fake board ended")
        return json.loads(line)

    def command(self, op, timeout=60, **fields):
        self.proc.stdin.write(json.dumps({"op": op, **fields}) + "\n")
        self.proc.stdin.flush()
        answer = self._answer(timeout)
        if not answer.get("ok"):
            raise RuntimeError("fake board: %r" % answer)
        return answer

    def rules(self, rules):
        """Replace the board's answer rules: {request length: rule}."""
        self.command("rules", rules={str(k): v for k, v in rules.items()})

    def blast(self, count, length, rate=0, relay=False, **extra):
        """Send count unsolicited frames of payload length to the host; waits until sent.
        extra: src, len_field, link (2: on the second link)."""
        return self.command("blast", timeout=120, count=count, length=length, rate=rate,
                            relay=relay, **extra)

    def inject(self, frames, link=1):
        """Send these exact frames (bytes, at least 14 each) from the board end."""
        return self.command("inject", frames=[bytes(f).hex() for f in frames], link=link)

    def frames(self):
        """Frames the board end received since the last call, as bytes."""
        return [bytes.fromhex(h) for h in self.command("frames")["frames"]]

    def stats(self):
        return self.command("stats")

    def vesk(self, generation="current", **knobs):
        """The board end answers as a DC bias board (VeskFirmware of
        tests/fakes/vesk_board.py, with its knobs) from now on."""
        self.command("vesk", generation=generation, **knobs)

    def vesk_state(self):
        """The DC bias model's records ("kind", "bytes" as hex, fields) and state."""
        return self.command("vesk_state")

    def vesk_trigger(self, n=1):
        """Count n triggers on the DC bias model; a due readback reply is sent."""
        return self.command("vesk_trigger", n=n)

    def write_boards_file(self, path, host="bench-board", relay=False, version=None, **extra):
        """A boards file naming this board (and, with relay=True, its relay node);
        `version`: the installation's protocol generation ("v6", ...)."""
        lines = ["[installation]", 'netif = "%s"' % self.host_if]
        if version is not None:
            lines.append('version = "%s"' % version)
        lines += ["",
                 "[boards.%s]" % host, 'mac = "%s"' % self.board_mac_text,
                 'netif = "%s"' % self.host_if]
        if relay:
            lines.append('relay = "%s"' % self.relay_mac_text)
        for k, v in extra.items():
            lines.append("%s = %s" % (k, json.dumps(v)))
        with open(path, "w") as fh:
            fh.write("\n".join(lines) + "\n")
        return path


def windows_host(bench, monkeypatch, tmp_path):
    """Make this host look like Windows whose adapter is the bench's host
    interface (for the Windows roads of the capture transports): the system
    name, the interface list (MACs as Windows writes them) and ``getmac``."""
    import platform

    import psutil

    from tests.fakes.commands import FakeBin

    real = bench.host_call(psutil.net_if_addrs)[bench.host_if]
    recs = [r._replace(address=r.address.replace(":", "-").upper()) if r.family == psutil.AF_LINK else r
            for r in real]
    monkeypatch.setattr(psutil, "net_if_addrs", lambda: {bench.host_if: recs})
    monkeypatch.setattr(platform, "system", lambda: "Windows")
    fb = FakeBin(tmp_path)
    text = bench.host_mac_text.replace(":", "-").upper()
    fb.add("getmac", stdout=("\r\n%s   %s\r\n" % (text, bench.host_if)).encode())
    monkeypatch.setenv("PATH", fb.env_path())
    return bench


eth_bench = fixture("eth_bench", lambda request, tmp_path: EthBench(), needs=available,
                    doc="A veth bench (root only, else skipped), removed after the test.")
eth_bench2 = fixture("eth_bench2", lambda request, tmp_path: EthBench(second_link=True), needs=available,
                     doc="A bench with a second link (EthBench(second_link=True)).")
