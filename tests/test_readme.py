"""The README's Python examples run as printed, against the fake boards.

Every ```python block of README.md is run. A block runs on its own, in a
fresh namespace and a temporary working folder, unless an HTML comment just
above its fence says otherwise (items separated by ";"):

    <!-- fake: KIND HOST [k=v ...] -->
                               start a fake board that the boards file knows as
                               HOST: awg (FakeAwgBoard), awg4 (a four-channel
                               FakeAwgBoard), adc (FakeAdcBoard, "v5"; k=v
                               settings of its demodulation frames, e.g.
                               freq_cnt=2), vesk (FakeVeskBoard), service
                               (FakeBoardService on HOST:9904 in a private
                               network; root only)
    <!-- continued -->         run in the namespace, folder and fake of the block
                               before (the README's text says where its names
                               come from)
    <!-- Ctrl-C after N s -->  interrupt the block after N seconds, as a user
                               stops a watch that runs until Ctrl-C

Blocks that are not Python (TOML, shell) are not run here; the boards-file
blocks are read by the configuration instead.
"""
import contextlib
import os
import re
import subprocess

import pytest

from src.infrastructure import config

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
README = os.path.join(ROOT, "README.md")

FENCE = re.compile(r"^```(\w*)\s*$")
COMMENT = re.compile(r"^<!--(.*)-->\s*$")


def blocks(path=README):
    """[(kind, line, code, directives)] of every fenced block, in order."""
    with open(path, encoding="utf-8") as fh:
        lines = fh.read().splitlines()
    out = []
    i = 0
    while i < len(lines):
        m = FENCE.match(lines[i])
        if not m:
            i += 1
            continue
        kind, start = m.group(1), i + 1
        j = start
        while j < len(lines) and lines[j].strip() != "```":
            j += 1
        directives = {}
        k = i - 1
        while k >= 0 and not lines[k].strip():
            k -= 1
        c = COMMENT.match(lines[k].strip()) if k >= 0 else None
        if c:
            for item in c.group(1).split(";"):
                item = item.strip()
                if item.startswith("fake:"):
                    directives["fake"] = item[5:].split()
                elif item == "continued":
                    directives["continued"] = True
                else:
                    ctrl_c = re.fullmatch(r"Ctrl-C after ([0-9.]+) s", item)
                    assert ctrl_c, "README.md:%d: unknown directive %r" % (i + 1, item)
                    directives["ctrl_c"] = float(ctrl_c.group(1))
        out.append((kind, start + 1, "\n".join(lines[start:j]) + "\n", directives))
        i = j + 1
    return out


def chains():
    """The Python blocks grouped into runs: a block and those that continue it."""
    runs = []
    for kind, line, code, directives in blocks():
        if kind != "python":
            assert not directives, "README.md:%d: directives above a %s block" % (line, kind or "plain")
            continue
        if directives.get("continued"):
            assert runs, "README.md:%d: nothing to continue" % line
            assert "fake" not in directives, "README.md:%d: a continued block keeps its fake" % line
            runs[-1].append((line, code, directives))
        else:
            runs.append([(line, code, directives)])
    return runs


# ------------------------------------------------------------------ fakes

@contextlib.contextmanager
def fake_board(kind, host, folder, *settings):
    """Start the fake `kind` known as `host`; yields a runner for the blocks'
    code (most fakes run it on the calling thread)."""
    if kind in ("awg", "awg4"):
        from tests.fakes.awg_board import FakeAwgBoard

        options = {"channels": 4} if kind == "awg4" else {}
        with FakeAwgBoard(host=host, version="v7", boards_file=folder / "boards.toml", **options) as fake:
            fake.push_overflow({1: 12})        # a report for the overflow watch to print
            yield lambda fn: fn()
    elif kind == "adc":
        from tests.fakes.adc_board import FakeAdcBoard

        with FakeAdcBoard(version="v5", samplerate=4e9, period=4.0, host=host,
                          boards_file=folder / "boards.toml") as fake:
            fake.set_demod(mode="two_state", seed=1,
                           **{k: int(v) for k, v in (item.split("=") for item in settings)})
            yield lambda fn: fn()
    elif kind == "vesk":
        from tests.fakes.vesk_board import FakeVeskBoard

        with FakeVeskBoard("current", lifetime=60) as fake:
            previous = config._explicit_path
            config.use_file(fake.write_boards_file(folder / "boards.toml", host=host))
            try:
                yield lambda fn: fn()
            finally:
                config.use_file(previous)
    elif kind == "service":
        import pickle

        import numpy as np

        from tests.fakes import netns
        from tests.fakes.board_service import FakeBoardService

        if not netns.available():
            pytest.skip("no private network namespace (needs root)")
        with netns.PrivateNet() as ns:
            # the service's address on the private network's loopback
            ns.call(lambda: subprocess.run(["ip", "addr", "add", host + "/32", "dev", "lo"], check=True))
            svc = ns.call(lambda: FakeBoardService(port=9904, host=host))
            try:
                svc.script("readback", result={"version": 7, "count": 0})
                svc.script("idelay", result=0.5)   # a query answers the progress fraction
                svc.script("adcwrite", raw=pickle.dumps(np.zeros((2, 4), dtype=np.complex128), protocol=4))
                yield lambda fn: ns.call(fn, timeout=120)
            finally:
                svc.close()
    else:
        raise AssertionError("unknown fake kind %r" % kind)


def run_chain(chain, folder):
    namespace = {"__name__": "__readme__"}
    for line, code, directives in chain:
        compiled = compile(code, "README.md:%d" % line, "exec")
        ctrl_c = directives.get("ctrl_c")
        if ctrl_c is None:
            yield lambda c=compiled: exec(c, namespace)
        else:
            def interrupted(c=compiled, delay=ctrl_c):
                from tests.fakes.interrupt import interrupt_after

                with interrupt_after(delay) as stop:
                    exec(c, namespace)
                assert stop.fired_at is not None, "the block ended before Ctrl-C"
            yield interrupted


CHAINS = chains()


def test_readme_has_examples():
    assert len(CHAINS) >= 10
    every = [d for run in CHAINS for _, _, d in run]
    assert {d["fake"][0] for d in every if "fake" in d} == {"awg", "awg4", "adc", "vesk", "service"}


@pytest.mark.parametrize("chain", CHAINS, ids=["line%d" % run[0][0] for run in CHAINS])
def test_readme_example_runs(chain, tmp_path, monkeypatch, capsys):
    work = tmp_path / "work"
    work.mkdir()
    monkeypatch.chdir(work)
    previous = config._explicit_path
    # no boards file but the fake's: the examples must not lean on the machine's
    config.use_file(tmp_path / "no-boards.toml")
    try:
        fake = chain[0][2].get("fake")
        board = fake_board(fake[0], fake[1], tmp_path, *fake[2:]) if fake else contextlib.nullcontext(lambda fn: fn())
        with board as run:
            for step in run_chain(chain, work):
                run(step)
    finally:
        config.use_file(previous)


def test_readme_boards_files_read(tmp_path):
    """Every TOML block of the README is a boards file the configuration takes."""
    tomls = [(line, code) for kind, line, code, _ in blocks() if kind == "toml"]
    assert tomls
    previous = config._explicit_path
    try:
        for line, code in tomls:
            path = tmp_path / ("readme-%d.toml" % line)
            path.write_text(code, encoding="utf-8")
            config.use_file(path)
            assert config.QueryTarnVersion(), line
    finally:
        config.use_file(previous)


def test_readme_commands_say_python3():
    """The shell lines call python3, as the rest of the README does."""
    for kind, line, code, _ in blocks():
        if kind in ("sh", "bash", ""):
            for k, text in enumerate(code.splitlines()):
                assert not re.match(r"\s*python\s", text), "README.md:%d: %s" % (line + k, text)
