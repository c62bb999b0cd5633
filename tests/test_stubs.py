"""The type stubs beside the extension modules (made by the build with
tools/stubs.py) are those the built modules give, and mypy's stubtest finds
them in agreement with the modules; a stub that drifted fails the check."""
import importlib.util
import os
import shutil
import subprocess
import sys
import sysconfig

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TOOL = os.path.join(ROOT, "tools", "stubs.py")

pytestmark = pytest.mark.skipif(
    not (importlib.util.find_spec("pybind11_stubgen") and importlib.util.find_spec("mypy")),
    reason="pybind11-stubgen and mypy come with requirements.txt")


def run_check(root, *extra):
    return subprocess.run([sys.executable, TOOL, "check", root, *extra], capture_output=True, text=True,
                          stdin=subprocess.DEVNULL, timeout=600)


def test_stubs_match_the_modules():
    assert os.path.exists(os.path.join(ROOT, "src", "py.typed"))
    run = run_check(ROOT)
    assert run.returncode == 0, run.stdout + run.stderr


def copy_package(dst):
    """A package tree whose modules are this checkout's (links) and whose stubs are copies."""
    suffix = sysconfig.get_config_var("EXT_SUFFIX")
    for folder, dirs, files in os.walk(os.path.join(ROOT, "src")):
        dirs[:] = [d for d in dirs if d != "__pycache__"]
        rel = os.path.relpath(folder, ROOT)
        os.makedirs(os.path.join(dst, rel), exist_ok=True)
        for name in files:
            src = os.path.join(folder, name)
            if name.endswith(".pyi") or name == "py.typed":
                shutil.copyfile(src, os.path.join(dst, rel, name))
            elif name.endswith((".py", suffix)) or name == "libtarncore.so":
                os.symlink(src, os.path.join(dst, rel, name))


@pytest.mark.parametrize("change, message", [
    (lambda text: text.replace("    def write(self, name, value, **kwargs):", "    def write(self, name):"),
     "src.tarnportal: the stub differs from the module"),
    (None, "src.tarnportal: no stub"),
])
def test_drifted_stub_fails_the_check(tmp_path, change, message):
    copy_package(str(tmp_path))
    stub = tmp_path / "src" / "tarnportal.pyi"
    if change is None:
        stub.unlink()
    else:
        text = stub.read_text(encoding="utf-8")
        assert change(text) != text
        stub.write_text(change(text), encoding="utf-8")
    run = run_check(str(tmp_path), "--no-stubtest")
    assert run.returncode != 0
    assert message in run.stderr
