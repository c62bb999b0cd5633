"""A private network namespace for tests that need fixed ports.

``PrivateNet`` starts a thread that moves into a new network namespace (only
its loopback interface, brought up) and runs the callables handed to
``call`` there. Sockets created by such a callable belong to that namespace
for their whole life and can be used from any thread afterwards, so a test can
listen on a fixed port (for example 5080) without meeting other programs or
test runs on this machine. Needs root (CAP_SYS_ADMIN); ``available()`` tells.

    with PrivateNet() as ns:
        server = ns.call(lambda: socket.create_server(("127.0.0.1", 5080)))
        client = ns.call(lambda: StreamPort())

``PrivateNet(join="/run/netns/NAME")`` runs its thread in an existing named
namespace instead of a fresh one (nothing is changed there).
"""
import ctypes
import fcntl
import queue
import socket
import struct
import threading

import os

CLONE_NEWNET = 0x40000000
SIOCGIFFLAGS = 0x8913
SIOCSIFFLAGS = 0x8914
IFF_UP = 0x1

_libc = ctypes.CDLL(None, use_errno=True)


def _enter_new_netns():
    if _libc.unshare(CLONE_NEWNET) != 0:
        err = ctypes.get_errno()
        raise OSError(err, "unshare(CLONE_NEWNET) failed")
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        req = struct.pack("16sH14x", b"lo", 0)
        flags = struct.unpack("16sH14x", fcntl.ioctl(s, SIOCGIFFLAGS, req))[1]
        fcntl.ioctl(s, SIOCSIFFLAGS, struct.pack("16sH14x", b"lo", flags | IFF_UP))


def _join_netns(path):
    fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC)
    try:
        if _libc.setns(fd, CLONE_NEWNET) != 0:
            err = ctypes.get_errno()
            raise OSError(err, "setns(%s) failed" % path)
    finally:
        os.close(fd)


class PrivateNet:
    """Runs callables on a thread inside a fresh network namespace (or, with
    `join`, the named namespace at that path)."""

    def __init__(self, join=None):
        self._join = join
        self._jobs = queue.Queue()
        self._ready = queue.Queue()
        self._thread = threading.Thread(target=self._main, name="private-net", daemon=True)
        self._thread.start()
        err = self._ready.get(timeout=10)
        if err is not None:
            self._thread.join(timeout=5)
            raise err

    def _main(self):
        try:
            if self._join:
                _join_netns(self._join)
            else:
                _enter_new_netns()
        except Exception as exc:  # reported to the constructor
            self._ready.put(exc)
            return
        self._ready.put(None)
        while True:
            job = self._jobs.get()
            if job is None:
                return
            fn, box = job
            try:
                box.put((True, fn()))
            except BaseException as exc:
                box.put((False, exc))

    def call(self, fn, timeout=30):
        """Run fn() in the namespace and return its result (or raise its error)."""
        box = queue.Queue()
        self._jobs.put((fn, box))
        ok, value = box.get(timeout=timeout)
        if not ok:
            raise value
        return value

    def close(self):
        if self._thread.is_alive():
            self._jobs.put(None)
            self._thread.join(timeout=10)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def available():
    """True when this process may make network namespaces."""
    try:
        PrivateNet().close()
        return True
    except OSError:
        return False
