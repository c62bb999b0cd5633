"""Ctrl-C for tests, however the test process was launched.

``_thread.interrupt_main()`` and a real SIGINT reach the main thread only
while Python's own SIGINT handler is installed; a process started with SIGINT
ignored (a background job of a non-interactive shell, nohup-like launchers,
some CI runners) never installs it, and a wait that only Ctrl-C ends would
then hang. ``interrupt_after`` installs a handler for the duration of its
block, interrupts the main thread once after ``delay`` seconds, and restores
the launcher's disposition afterwards::

    with interrupt_after(0.5) as ctrl_c, pytest.raises(KeyboardInterrupt):
        port.recv(timeout=None)
    assert time.monotonic() - ctrl_c.fired_at < 2   # the wait ended soon after it

``fired_at`` is the ``time.monotonic()`` of the interrupt (None when it never
fired), so a limit bounds the operation's answer to Ctrl-C, not the start of
the timer thread.

``signal=True`` sends a real SIGINT to the process (``os.kill``) instead of
``_thread.interrupt_main()``. An interrupt that is due after the block has
ended (the operation returned early) is swallowed, so it never reaches
another test or pytest itself. Main thread only (as ``signal.signal``).
"""
import _thread
import os
import signal as _signal
import threading
import time
from contextlib import contextmanager

__all__ = ["interrupt_after"]


class Interrupt:
    fired_at = None


@contextmanager
def interrupt_after(delay, signal=False):
    state = Interrupt()
    armed = threading.Event()
    armed.set()

    def handler(signum, frame):
        if armed.is_set():
            raise KeyboardInterrupt

    def fire():
        if not armed.is_set():
            return
        state.fired_at = time.monotonic()
        if signal:
            os.kill(os.getpid(), _signal.SIGINT)
        else:
            _thread.interrupt_main()

    previous = _signal.signal(_signal.SIGINT, handler)
    timer = threading.Timer(delay, fire)
    timer.daemon = True
    timer.start()
    try:
        yield state
    finally:
        armed.clear()
        timer.cancel()
        timer.join()
        # signal.signal() runs pending handlers before it swaps them: an
        # interrupt fired just before the disarm is swallowed here
        _signal.signal(_signal.SIGINT, previous)
