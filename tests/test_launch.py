"""The suite holds however it is launched: Ctrl-C tests with SIGINT ignored by
the launcher, and a time limit on every test."""
import os
import signal
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

SCRIPT = r"""
import signal, time
from tests.fakes.interrupt import interrupt_after

assert signal.getsignal(signal.SIGINT) == signal.SIG_IGN      # as the launcher left it
for how in (False, True):                                     # interrupt_main, a real SIGINT
    try:
        with interrupt_after(0.2, signal=how) as ctrl_c:
            for _ in range(3000):       # a wait in slices, as the library's waits are
                time.sleep(0.01)
        raise SystemExit("not interrupted")
    except KeyboardInterrupt:
        assert time.monotonic() - ctrl_c.fired_at < 5
    assert signal.getsignal(signal.SIGINT) == signal.SIG_IGN  # restored
with interrupt_after(0.3) as early:                           # the block ends first
    pass
time.sleep(0.6)                                               # no interrupt arrives later
assert early.fired_at is None
print("ok")
"""


def test_ctrl_c_helper_works_with_sigint_ignored():
    run = subprocess.run([sys.executable, "-c", SCRIPT], cwd=ROOT, capture_output=True, text=True,
                         timeout=120, env=dict(os.environ, PYTHONPATH=ROOT),
                         preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_IGN))
    assert run.returncode == 0 and run.stdout == "ok\n", run.stderr


def test_every_test_has_a_time_limit(request):
    assert request.config.pluginmanager.hasplugin("timeout")
    assert float(request.config.getini("timeout")) >= 60
    assert request.config.getini("timeout_method") == "thread"   # ends even a test stuck in C++
