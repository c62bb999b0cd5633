"""A script may end while one of its daemon threads waits inside the library
(a receive with the GIL released). The interpreter then finalizes around it:
the process ends normally instead of aborting when that thread wakes, and the
main thread can still use the library from a finalizer."""
import os
import signal
import subprocess
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

SCRIPT = r"""
import logging, os, threading, time
logging.disable(logging.WARNING)
from src.infrastructure.datagramport import DatagramPort

port = DatagramPort("127.0.0.1", 9, "127.0.0.1")
port.timeout = 0.2
started = threading.Event()

def wait():
    started.set()
    try:
        {wait}
    except Exception:
        pass

threading.Thread(target=wait, daemon=True).start()
started.wait()
time.sleep(0.1)


class Late:
    # Run by the interpreter's last collection, after it began to finalize:
    # long enough for the waiting thread to wake, and a use of the library
    # from the main thread while finalizing.
    def __del__(self):
        time.sleep(0.5)
        port.recv_by_type(4)            # times out: nothing is sent to it
        os.write(1, b"finalizer done\n")  # sys.stdout may be gone by now


holder = [Late()]
holder.append(holder)       # a cycle: only the finalizing collection takes it
del holder
print("leaving", flush=True)
"""


@pytest.mark.parametrize("wait", [
    "port.recv()",                          # no limit: waits in slices
    "port.recv_by_type(4, timeout=30)",     # a long limit
])
def test_daemon_thread_waiting_at_exit(wait):
    run = subprocess.run([sys.executable, "-c", SCRIPT.replace("{wait}", wait)], cwd=ROOT,
                         capture_output=True, text=True, timeout=120,
                         env=dict(os.environ, PYTHONPATH=ROOT),
                         preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_IGN))
    assert run.returncode == 0, run.stderr
    assert "terminate called" not in run.stderr
    assert run.stdout.splitlines() == ["leaving", "finalizer done"]
