"""A stand-in for the local capture service, for tests of ``ManagerPort``.

The service is a separate Python process (this file run as a script) that
serves, on the loopback address,

* the queue manager on port 17689 (``multiprocessing.managers``, keyed):
  ``login(mac)`` gives the board's message queue, ``get_send_queue()`` the
  send queue, and ``control()`` the test's remote control;
* the ZeroRPC endpoint on port 18888: ``recv(mac, type_len, batch_size,
  timeout)`` records the request and answers it from the script.

Every list put on the send queue is recorded. Each ``recv`` request takes the
next scripted answer: ``answer(payloads, delay=0, after_send=False)`` puts the
list on the board's queue after ``delay`` seconds (with ``after_send`` only
once the next list of frames has been put on the send queue, as a real board
answers its request), ``NEVER`` answers nothing. Without a scripted answer the
service answers an empty list once the request's time limit has run out (at
once when it has none). The process ends by itself after ``lifetime`` seconds
or when the test process closes its standard input.

The ports are fixed, so the service runs inside a private network namespace:
``shared_net()`` gives one namespace for the whole test process. It is shared
because ZeroRPC's process-wide ZeroMQ context keeps its I/O threads in the
namespace where it made its first socket; ``shared_net()`` starts that context
inside the namespace. Sockets of the queue-manager proxies are opened lazily
by the thread that uses them, so run every call of the transport on the
namespace's thread (or threads started from it): ``InNet`` does that.

    net = capture_service.shared_net()
    with capture_service.CaptureService(net) as svc:
        port = capture_service.InNet(net, net.call(lambda: ManagerPort(mac, "lo")))
        svc.script(capture_service.answer([b"x" * 70]))
        port.recv_by_type(70, 1)          # runs on the namespace's thread
        svc.sent()                        # lists of frames put on the send queue
        svc.events()                      # ("recv", mac, ...) and ("send", frames) in order
"""
import os
import queue
import select
import subprocess
import sys
import threading
import time

try:
    from fakes.netns import PrivateNet
except ImportError:  # run as a script
    PrivateNet = None

MANAGER_ADDRESS = ("127.0.0.1", 17689)
RPC_ENDPOINT = "tcp://127.0.0.1:18888"
KEY_ENV = "TARN_MANAGER_AUTHKEY"
DEFAULT_KEY = b"lomtevirsak"
NEVER = "never"


def answer(payloads, delay=0.0, after_send=False):
    """One scripted answer: the list `payloads`, put after `delay` seconds."""
    return {"payloads": [bytes(p) for p in payloads], "delay": float(delay), "after_send": bool(after_send)}


def _manager_class():
    from multiprocessing.managers import BaseManager

    class ServiceManager(BaseManager):
        pass

    return ServiceManager


# ------------------------------------------------------------------ service


class Controller:
    """The service's state; the test reaches it through the manager's control()."""

    def __init__(self):
        self._lock = threading.Lock()
        self._boards = {}
        self.send_queue = queue.Queue()
        self._script = []
        self._events = []
        self._after_send = []

    def board_queue(self, mac):
        with self._lock:
            return self._boards.setdefault(bytes(mac), queue.Queue())

    # --- control, called by the test
    def script(self, answers):
        with self._lock:
            self._script.extend(answers)

    def events(self):
        with self._lock:
            return list(self._events)

    def put_answer(self, mac, payloads):
        self.board_queue(mac).put([bytes(p) for p in payloads])

    def waiting(self, mac):
        return self.board_queue(mac).qsize()

    # --- service side
    def on_recv(self, mac, type_len, batch_size, timeout):
        mac = bytes(mac)
        with self._lock:
            self._events.append(("recv", mac, type_len, batch_size, timeout))
            entry = self._script.pop(0) if self._script else None
        if entry == NEVER:
            return True
        if entry is None:
            entry = answer([], delay=0.0 if timeout is None else min(float(timeout), 30.0))
        if entry["after_send"]:
            with self._lock:
                self._after_send.append((mac, entry))
        else:
            self._answer_later(mac, entry)
        return True

    def _answer_later(self, mac, entry):
        q = self.board_queue(mac)
        t = threading.Timer(entry["delay"], q.put, args=(list(entry["payloads"]),))
        t.daemon = True
        t.start()

    def run_sender(self):
        while True:
            frames = self.send_queue.get()
            with self._lock:
                self._events.append(("send", list(frames)))
                due, self._after_send = self._after_send, []
            for mac, entry in due:
                self._answer_later(mac, entry)


def serve(lifetime):
    import zerorpc

    key = os.environ.get(KEY_ENV) or DEFAULT_KEY
    if isinstance(key, str):
        key = key.encode("utf-8")
    ctl = Controller()
    manager_cls = _manager_class()
    manager_cls.register("login", callable=ctl.board_queue)
    manager_cls.register("get_send_queue", callable=lambda: ctl.send_queue)
    manager_cls.register("control", callable=lambda: ctl,
                         exposed=["script", "events", "put_answer", "waiting"])
    server = manager_cls(address=MANAGER_ADDRESS, authkey=key).get_server()
    threading.Thread(target=server.serve_forever, daemon=True).start()
    threading.Thread(target=ctl.run_sender, daemon=True).start()

    class Endpoint:
        def recv(self, mac, type_len, batch_size, timeout):
            return ctl.on_recv(mac, type_len, batch_size, timeout)

    rpc = zerorpc.Server(Endpoint())
    rpc.bind(RPC_ENDPOINT)

    def stop_on_eof():
        sys.stdin.buffer.read()
        os._exit(0)

    threading.Thread(target=stop_on_eof, daemon=True).start()
    threading.Timer(lifetime, os._exit, args=(0,)).start()
    print("ready", flush=True)
    rpc.run()


# ------------------------------------------------------------ test side

_shared = None
_shared_lock = threading.Lock()


def _start_rpc_context():
    import zerorpc
    import zmq

    ctx = zerorpc.Context()
    zerorpc.Context._instance = ctx
    ctx.socket(zmq.PAIR).close()  # starts the context's I/O threads here


def shared_net():
    """One private network namespace for every capture-service test of this process."""
    global _shared
    with _shared_lock:
        if _shared is None:
            net = PrivateNet()
            net.call(_start_rpc_context)
            _shared = net
        return _shared


class InNet:
    """Runs every method of `obj` on the namespace's thread; other attributes as they are."""

    def __init__(self, net, obj):
        object.__setattr__(self, "_net", net)
        object.__setattr__(self, "obj", obj)

    def __getattr__(self, name):
        value = getattr(self.obj, name)
        if callable(value):
            return lambda *a, **k: self._net.call(lambda: value(*a, **k))
        return value

    def __setattr__(self, name, value):
        setattr(self.obj, name, value)


class CaptureService:
    """The service process in `net`, with its remote control. Stop with close()."""

    def __init__(self, net, authkey=None, lifetime=60, start_timeout=20):
        self._net = net
        env = dict(os.environ)
        env.pop(KEY_ENV, None)
        if authkey is not None:
            env[KEY_ENV] = authkey.decode("utf-8") if isinstance(authkey, bytes) else authkey
        self.authkey = (authkey.encode("utf-8") if isinstance(authkey, str) else authkey) or DEFAULT_KEY
        self.proc = net.call(lambda: subprocess.Popen(
            [sys.executable, os.path.abspath(__file__), str(lifetime)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env))
        try:
            self._wait_ready(start_timeout)
            self._ctl = net.call(self._connect_control)
        except BaseException:
            self.close()
            raise

    def _wait_ready(self, limit):
        end = time.monotonic() + limit
        line = b""
        while not line.endswith(b"\n"):
            left = end - time.monotonic()
            if left <= 0 or self.proc.poll() is not None:
                raise RuntimeError("capture service did not start")
            ready, _, _ = select.select([self.proc.stdout], [], [], left)
            if ready:
                chunk = os.read(self.proc.stdout.fileno(), 64)
                if not chunk:
                    raise RuntimeError("capture service did not start")
                line += chunk
        if line.strip() != b"ready":
            raise RuntimeError("capture service did not start")

    def _connect_control(self):
        cls = _manager_class()
        cls.register("control")
        m = cls(address=MANAGER_ADDRESS, authkey=self.authkey)
        m.connect()
        ctl = m.control()
        # Proxies of one address share each thread's connection: drop one left
        # over from an earlier service on these ports.
        if hasattr(ctl._tls, "connection"):
            ctl._tls.connection.close()
            del ctl._tls.connection
        return ctl

    def script(self, *answers):
        """Answers for the next recv requests, in order (`answer(...)` or NEVER)."""
        self._net.call(lambda: self._ctl.script(list(answers)))

    def events(self):
        """("recv", mac, type_len, batch_size, timeout) and ("send", frames), in order."""
        return self._net.call(self._ctl.events)

    def sent(self):
        """The lists of frames put on the send queue, in order."""
        return [e[1] for e in self.events() if e[0] == "send"]

    def wait_sent(self, count, limit=5.0):
        """The sent lists once there are `count` of them (or after `limit` seconds)."""
        end = time.monotonic() + limit
        while True:
            sent = self.sent()
            if len(sent) >= count or time.monotonic() > end:
                return sent
            time.sleep(0.02)

    def put_answer(self, mac, payloads):
        """Put an answer list on the board's queue now, outside any request."""
        self._net.call(lambda: self._ctl.put_answer(mac, list(payloads)))

    def waiting(self, mac):
        """How many answer lists wait on the board's queue."""
        return self._net.call(lambda: self._ctl.waiting(mac))

    def close(self):
        if self.proc.poll() is None:
            try:
                self.proc.stdin.close()
                self.proc.wait(timeout=5)
            except (OSError, subprocess.TimeoutExpired):
                self.proc.kill()
                self.proc.wait()
        for f in (self.proc.stdin, self.proc.stdout):
            try:
                f.close()
            except OSError:
                pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


if __name__ == "__main__":
    serve(float(sys.argv[1]) if len(sys.argv) > 1 else 60.0)
