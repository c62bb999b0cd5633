"""The offline main job writes a consistent .sram/.json/.jt set and prints its tables."""
import hashlib
import json
import os
import subprocess
import sys

import pytest

pytest.importorskip("src.sram.sram")

from src.flowdeck.flowdeck import Flowdeck  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def test_main_job(tmp_path):
    (tmp_path / "no-boards.toml").write_text("")   # an installation without boards
    env = dict(os.environ, TARN_BOARDS_FILE=str(tmp_path / "no-boards.toml"))
    out = tmp_path / "out"
    run = subprocess.run([sys.executable, os.path.join(ROOT, "examples", "main_job.py"), str(out)],
                         cwd=str(tmp_path), env=env, capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    config = json.loads((out / "main_job.json").read_text())
    data = (out / "main_job.sram").read_bytes()
    assert config["md5"] == hashlib.md5(data).hexdigest()
    assert [w["name"] for w in config["waves"]][:1] == ["pulse"]
    jt = (out / "main_job.jt").read_bytes()
    assert (len(jt) - 16) % 576 == 0
    fd = Flowdeck()
    fd.parseFlowdeck(str(out / "main_job.jt"))
    assert fd.counters == [3, 10, 2, 4]
    assert [Flowdeck.decode(e[6:]) for e in fd._opcodeList.items()] == [
        "NOP", "IDLE:100", "TRIG", "CYCLE=W@0->3", "IDLE:250", "CYCLE=W@1->5", "FIBER0", "CYCLE=W@2->7",
        "CYCLE=J@3->3", "END"]
    assert "jump entry" in run.stdout and "DDS table for channel 0" in run.stdout
