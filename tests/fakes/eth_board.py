"""A fake board on a Linux packet socket, run by EthBench inside its network namespace.

Standalone script (standard library only; the DC bias model is imported from the
checkout it belongs to, tests/fakes/vesk_board.py). It answers 802.3 requests by their
length field, following rules set over its control channel, and can act as a
relay node. Control: one JSON object per line on stdin, one JSON answer per
line on stdout. It exits when stdin closes, on {"op": "quit"}, or after
--lifetime seconds, whichever comes first.

Operations:
  {"op": "rules", "rules": {"<request length>": rule, ...}}   replace the rules
  {"op": "blast", "count": N, "length": L, "rate": R, "relay": false,
   "src": mac, "len_field": n, "link": 1}   send N unsolicited frames (R frames/s,
                                      0: flat out; link 2: on the second link)
  {"op": "inject", "frames": [hex, ...], "link": 1}   send these exact frames
                                      (link 2: on the second link, see --iface2)
  {"op": "frames"}                    frames received since the last call (hex)
  {"op": "stats"}                     counters
  {"op": "vesk", "generation": "current", ...knobs}   answer as a DC bias board
                                      (tests/fakes/vesk_board.py VeskFirmware): every
                                      request payload goes to the model, replies go
                                      back by their length
  {"op": "vesk_state"}                the model's records and state (JSON)
  {"op": "vesk_trigger", "n": N}      count triggers (a due readback reply is sent)
  {"op": "quit"}

A rule: {"length": reply payload length, "count": 1, "delay": seconds,
"pad": false (pad the frame to 60 bytes), "src": source MAC text (default the
board's), "len_field": length field value (default length), "rate": frames/s
for count > 1}. Reply payload i is the first 4 bytes of the request payload,
i as 4 bytes big-endian, then bytes of value i & 0xff (cut to length).

Requests reach the board directly (destination = board MAC) or through the
relay node (destination = relay MAC, relay header "RLYF" + zeros, then the
board frame). Replies to relayed requests go back wrapped: outer source = relay
MAC, outer length field = payload length + 34, the 20-byte relay header, then
the board's reply frame.

With --iface2 the board also holds a second link (a send-only socket on that
interface): "blast" and "inject" with "link": 2 send there, so the host sees
the board's frames arrive on another of its interfaces.
"""
import argparse
import json
import os
import socket
import sys
import threading
import time

ETH_P_ALL = 3
PACKET_OUTGOING = 4
SOL_PACKET = 263
PACKET_IGNORE_OUTGOING = 23
MAGIC = b"RLYF\x00\x00\x00\x00"
RELAY_HEADER = b"RLYF" + bytes(16)


def mac_bytes(text):
    return bytes(int(g, 16) for g in text.split(":"))


def payload_for(length, i, request):
    tag = request[:4].ljust(4, b"\x00")
    body = tag + i.to_bytes(4, "big") + bytes([i & 0xFF]) * max(0, length - 8)
    return body[:length]


class Board:
    def __init__(self, iface, mac, host_mac, relay_mac, iface2=None):
        self.sock = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_ALL))
        self.sock.bind((iface, ETH_P_ALL))
        self.sock2 = None
        if iface2:  # protocol 0: sends only, queues nothing
            self.sock2 = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, 0)
            self.sock2.bind((iface2, 0))
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 4 << 20)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
        try:  # the board's own frames (blasts, replies) are not its input
            self.sock.setsockopt(SOL_PACKET, PACKET_IGNORE_OUTGOING, 1)
        except OSError:
            pass  # before Linux 4.20: loop() skips them
        self.mac = mac
        self.host_mac = host_mac
        self.relay_mac = relay_mac
        self.rules = {}
        self.lock = threading.Lock()
        self.send_lock = threading.Lock()
        self.frames = []
        self.counts = {"received": 0, "requests": 0, "replies": 0, "blasted": 0}
        self.vesk = None          # a VeskFirmware when the board plays a DC bias board
        self.vesk_peer = None     # (requester MAC, relayed) of the last request

    def link(self, number):
        if int(number or 1) == 1:
            return self.sock
        if int(number) == 2 and self.sock2 is not None:
            return self.sock2
        raise ValueError("no link %r" % (number,))

    def send(self, frame, link=1):
        sock = self.link(link)
        with self.send_lock:
            while True:
                try:
                    sock.send(frame)
                    return
                except OSError as exc:  # full queue: retry shortly
                    if exc.errno not in (11, 105):
                        raise
                    time.sleep(0.0002)

    def frame(self, dst, length, payload, rule, relay):
        src = mac_bytes(rule["src"]) if rule.get("src") else self.mac
        len_field = rule.get("len_field", length)
        inner = dst + src + int(len_field).to_bytes(2, "big") + payload
        if relay:
            inner = dst + self.relay_mac + (len(payload) + 34).to_bytes(2, "big") + RELAY_HEADER + inner
        if rule.get("pad") and len(inner) < 60:
            inner += bytes(60 - len(inner))
        return inner

    def reply(self, requester, request, rule, relay):
        count = int(rule.get("count", 1))
        length = int(rule["length"])
        delay = float(rule.get("delay", 0))
        rate = rule.get("rate")
        frames = [self.frame(requester, length, payload_for(length, i, request), rule, relay)
                  for i in range(count)]

        def go():
            if delay:
                time.sleep(delay)
            t0 = time.monotonic()
            for i, f in enumerate(frames):
                if rate:
                    wait = t0 + i / float(rate) - time.monotonic()
                    if wait > 0:
                        time.sleep(wait)
                self.send(f)
            with self.lock:
                self.counts["replies"] += len(frames)

        if delay or rate:
            threading.Thread(target=go, daemon=True).start()
        else:
            go()

    def handle(self, frame):
        relay = False
        if self.relay_mac and frame[0:6] == self.relay_mac and frame[14:22] == MAGIC:
            frame = frame[34:]
            relay = True
        if len(frame) < 14 or frame[0:6] not in (self.mac, b"\xff" * 6):
            return
        length = int.from_bytes(frame[12:14], "big")
        if length > 1500:
            return
        with self.lock:
            self.counts["requests"] += 1
            rule = self.rules.get(length)
            vesk = self.vesk
        if vesk is not None:
            self.vesk_peer = (frame[6:12], relay)
            self.vesk_answer(vesk.answer(frame[14:14 + length]), frame[6:12], relay)
            return
        if rule:
            self.reply(frame[6:12], frame[14:], rule, relay)

    def vesk_answer(self, items, requester, relay):
        """Send a VeskFirmware answer ([(seconds from now, reply, wrong_sender)])
        as frames by length, in time order."""
        if not items:
            return
        start = time.monotonic()
        frames = []
        for when, p, alt in sorted(items, key=lambda x: x[0]):
            rule = {"src": "02:00:00:00:00:99"} if alt else {}
            frames.append((when, self.frame(requester, len(p), p, dict(rule, len_field=len(p)), relay)))

        def go():
            for when, f in frames:
                left = start + when - time.monotonic()
                if left > 0:
                    time.sleep(left)
                self.send(f)

        threading.Thread(target=go, daemon=True).start()

    def loop(self):
        while True:
            data, addr = self.sock.recvfrom(65536)
            if addr[2] == PACKET_OUTGOING:
                continue
            with self.lock:
                self.counts["received"] += 1
                if len(self.frames) < 20000:
                    self.frames.append(data.hex())
            try:
                self.handle(data)
            except Exception as exc:  # keep answering
                print(json.dumps({"error": repr(exc)}), file=sys.stderr, flush=True)

    def blast(self, cmd):
        count = int(cmd["count"])
        length = int(cmd["length"])
        rate = float(cmd.get("rate") or 0)
        relay = bool(cmd.get("relay"))
        rule = {"src": cmd.get("src"), "len_field": cmd.get("len_field", length)}
        if rule["src"] is None:
            del rule["src"]
        link = cmd.get("link", 1)
        self.link(link)
        frames = [self.frame(self.host_mac, length, payload_for(length, i, b"BLST"), rule, relay)
                  for i in range(min(count, 4096))]
        t0 = time.monotonic()
        sent = 0
        for i in range(count):
            if rate:
                wait = t0 + i / rate - time.monotonic()
                if wait > 0.0005:
                    time.sleep(wait)
            self.send(frames[i % len(frames)], link)
            sent += 1
        seconds = time.monotonic() - t0
        with self.lock:
            self.counts["blasted"] += sent
        return {"ok": True, "sent": sent, "seconds": seconds}

    def inject(self, cmd):
        link = cmd.get("link", 1)
        frames = [bytes.fromhex(h) for h in cmd["frames"]]
        for f in frames:
            self.send(f, link)
        return {"ok": True, "sent": len(frames)}


def main():
    # the DC bias model is imported from the checkout this script belongs to
    sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
    ap = argparse.ArgumentParser()
    ap.add_argument("--iface", required=True)
    ap.add_argument("--mac", required=True)
    ap.add_argument("--host-mac", required=True)
    ap.add_argument("--relay-mac")
    ap.add_argument("--iface2")
    ap.add_argument("--lifetime", type=float, default=300.0)
    args = ap.parse_args()

    threading.Timer(args.lifetime, lambda: os._exit(3)).start()
    board = Board(args.iface, mac_bytes(args.mac), mac_bytes(args.host_mac),
                  mac_bytes(args.relay_mac) if args.relay_mac else None, args.iface2)
    threading.Thread(target=board.loop, daemon=True).start()
    print(json.dumps({"ok": True, "ready": True}), flush=True)
    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        try:
            cmd = json.loads(line)
            op = cmd.get("op")
            if op == "rules":
                with board.lock:
                    board.rules = {int(k): v for k, v in cmd["rules"].items()}
                answer = {"ok": True}
            elif op == "blast":
                answer = board.blast(cmd)
            elif op == "inject":
                answer = board.inject(cmd)
            elif op == "frames":
                with board.lock:
                    answer = {"ok": True, "frames": board.frames}
                    board.frames = []
            elif op == "stats":
                with board.lock:
                    answer = {"ok": True, **board.counts}
            elif op == "vesk":
                from tests.fakes.vesk_board import VeskFirmware
                knobs = {k: v for k, v in cmd.items() if k not in ("op", "generation")}
                with board.lock:
                    board.vesk = VeskFirmware(cmd.get("generation", "current"), **knobs)
                answer = {"ok": True}
            elif op == "vesk_state":
                answer = {"ok": True, **board.vesk.snapshot()}
            elif op == "vesk_trigger":
                due = board.vesk.trigger(int(cmd.get("n", 1)))
                if due and board.vesk_peer:
                    board.vesk_answer([(0.0, p, False) for p in due], *board.vesk_peer)
                answer = {"ok": True, "sent": len(due)}
            elif op == "quit":
                print(json.dumps({"ok": True}), flush=True)
                break
            else:
                answer = {"ok": False, "error": "unknown op"}
        except Exception as exc:
            answer = {"ok": False, "error": repr(exc)}
        print(json.dumps(answer), flush=True)
    os._exit(0)


if __name__ == "__main__":
    main()
