"""Every example answers --help, and does nothing else then."""
import glob
import os
import subprocess
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
EXAMPLES = sorted(glob.glob(os.path.join(ROOT, "examples", "*.py")))


def snapshot(folder):
    """Names and modification times of everything below `folder`."""
    out = {}
    for base, dirs, files in os.walk(folder):
        for name in dirs + files:
            path = os.path.join(base, name)
            out[path] = os.stat(path).st_mtime_ns
    return out


def test_examples_found():
    assert {"main_job.py", "awg_job.py", "burstlink_fake.py", "adc_readout.py", "vesk_demo.py"} <= {
        os.path.basename(p) for p in EXAMPLES}


@pytest.mark.parametrize("example", EXAMPLES, ids=[os.path.basename(p) for p in EXAMPLES])
def test_help_without_side_effects(example, tmp_path):
    work = tmp_path / "work"
    work.mkdir()
    before = snapshot(os.path.join(ROOT, "out"))
    env = dict(os.environ, TARN_BOARDS_FILE=str(tmp_path / "none.toml"))   # --help reads no boards file
    run = subprocess.run([sys.executable, example, "--help"], cwd=str(work), env=env,
                         capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    assert run.stdout.startswith("usage: " + os.path.basename(example)), run.stdout
    assert run.stderr == ""
    assert list(work.iterdir()) == []
    assert not os.path.exists(os.path.join(ROOT, "--help"))
    assert snapshot(os.path.join(ROOT, "out")) == before


@pytest.mark.parametrize("args", [["awg_job.py", "no-such-board"], ["vesk_demo.py", "--host", "no-such-board"]])
def test_unknown_board_named_with_the_boards_file(args, tmp_path):
    boards = tmp_path / "boards.toml"
    boards.write_text('[installation]\nversion = "v7"\n')
    env = dict(os.environ, TARN_BOARDS_FILE=str(boards))
    run = subprocess.run([sys.executable, os.path.join(ROOT, "examples", args[0]), *args[1:]], cwd=str(tmp_path),
                         env=env, capture_output=True, text=True, timeout=120)
    assert run.returncode == 2
    assert "no board 'no-such-board' in the boards file " + str(boards) in run.stderr
    assert "Traceback" not in run.stderr
