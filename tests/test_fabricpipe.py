import ctypes
import importlib
import os
import subprocess
import sys

import pytest

from fakes.fabricpipe import Standin, build_standin

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
FAILED_LINE = "fabricpipe: Failed to perform the AXI DMA transfer\n"


@pytest.fixture(scope="module")
def standin_dir(tmp_path_factory):
    folder = tmp_path_factory.mktemp("dma")
    build_standin(folder)
    return folder


@pytest.fixture(scope="module")
def fp(standin_dir):
    """The module, imported with the stand-in library in the working directory."""
    with pytest.MonkeyPatch.context() as mp:
        mp.chdir(standin_dir)
        mp.delenv("TARN_FABRICPIPE_LIBRARY", raising=False)
        module = importlib.import_module("src.infrastructure.fabricpipe")
    return module


@pytest.fixture
def lib(fp, standin_dir):
    s = Standin(str(standin_dir / "libfabricpipe.so"))
    s.reset()
    yield s
    s.reset()


@pytest.fixture
def pipe(fp, lib):
    return fp.Fabricpipe()


def test_constants(fp):
    assert fp.IMAGE_SIZE == 16777210
    assert fp.DEFAULT_TRANSFER_SIZE == 67108840 != 64 << 20
    assert (fp.READ, fp.WRITE) == (0, 1)


def test_send_then_recv_loops_back(fp, pipe, lib):
    assert pipe.send(b"hello fabric") == 12
    assert lib.stat("last_channel") == 1 and lib.stat("last_len") == 12
    assert lib.stat("last_malloc_size") == fp.DEFAULT_TRANSFER_SIZE
    assert pipe.recv(5) == b"hello"
    assert lib.stat("last_channel") == 0 and lib.stat("last_wait") == 1
    assert pipe.recv(type_len=12, timeout_s=0) == b"hello fabric"
    assert pipe.recv(12, 100) == b"hello fabric"
    assert pipe.send(bytearray(b"ab")) == 2 and pipe.send(memoryview(b"cd")) == 2
    assert lib.stat("live") == 0                     # every buffer released


def test_empty_transfers(fp, pipe, lib):
    assert pipe.send(b"") == 0
    assert lib.stat("last_len") == 0 and lib.stat("last_channel") == 1
    assert lib.stat("last_malloc_size") == fp.DEFAULT_TRANSFER_SIZE
    assert pipe.recv(0) == b""


def test_oneway_transfer(fp, pipe, lib):
    rc, addr = pipe._oneway_transfer(0)
    assert rc >= 0 and addr
    assert lib.stat("last_len") == fp.DEFAULT_TRANSFER_SIZE and lib.stat("last_wait") == 1
    pipe._free(addr)
    rc, addr = pipe._oneway_transfer(1, 16)
    assert lib.stat("last_malloc_size") == fp.DEFAULT_TRANSFER_SIZE
    assert (lib.stat("last_channel"), lib.stat("last_len")) == (1, 16)
    assert lib.stored() == bytes(16)                 # no stale memory goes to the device
    pipe._free(addr)
    rc, addr = pipe._oneway_transfer(channel=0, datalen=16, wait=False)
    assert lib.stat("last_wait") == 0
    assert ctypes.string_at(addr, 16) == bytes(16)   # the loopback of the write above
    pipe._free(addr)
    assert lib.stat("live") == 0
    with pytest.raises(ValueError):
        pipe._free(addr)                             # only buffers it handed out


def test_bad_channel_makes_no_library_call(pipe, lib):
    for channel in (2, -1, 2**70):
        with pytest.raises(ValueError) as info:
            pipe._oneway_transfer(channel)
        assert info.value.args == ("channel控制读写方向，0读1写",)
    assert lib.stat("transfers") == 0 and lib.stat("mallocs") == 0


@pytest.mark.parametrize("call,argument", [
    (lambda p: p.recv(True), "type_len"),
    (lambda p: p.recv(2.5), "type_len"),
    (lambda p: p.recv(4, 2.5), "timeout_s"),
    (lambda p: p.recv(4, timeout_s=False), "timeout_s"),
    (lambda p: p._oneway_transfer(True), "channel"),
    (lambda p: p._oneway_transfer("0"), "channel"),
    (lambda p: p._oneway_transfer(0, 1.0), "datalen"),
    (lambda p: p.send("text"), "payload"),
    (lambda p: p.send(None), "payload"),
])
def test_type_errors_name_the_argument(pipe, lib, call, argument):
    with pytest.raises(TypeError, match=argument):
        call(pipe)
    assert lib.stat("mallocs") == 0


@pytest.mark.parametrize("call", [
    lambda p, n: p.recv(-1),
    lambda p, n: p.recv(n + 1),
    lambda p, n: p._oneway_transfer(1, n + 1),
    lambda p, n: p._oneway_transfer(0, -5),
    lambda p, n: p.send(bytes(n + 1)),
])
def test_lengths_beyond_the_buffer_are_refused(fp, pipe, lib, call):
    with pytest.raises(ValueError):
        call(pipe, fp.DEFAULT_TRANSFER_SIZE)
    assert lib.stat("mallocs") == 0 and lib.stat("transfers") == 0


def test_failed_transfers(pipe, lib, capsys):
    pipe.send(b"kept")
    capsys.readouterr()
    lib.fail(transfer_rc=-5)
    assert pipe.send(b"x") == -5
    assert capsys.readouterr().out == FAILED_LINE
    with pytest.raises(OSError) as info:
        pipe.recv(4)
    assert info.value.errno == -5
    assert capsys.readouterr().out == FAILED_LINE
    rc, addr = pipe._oneway_transfer(0, 4)
    assert rc == -5 and addr
    assert capsys.readouterr().out == FAILED_LINE
    pipe._free(addr)
    assert lib.stat("live") == 0


def test_no_device_or_buffer_is_an_error(fp, lib):
    lib.fail(init_null=True)
    with pytest.raises(OSError):
        fp.Fabricpipe()
    lib.fail()
    pipe = fp.Fabricpipe()
    assert pipe._fabricpipe_dev != 0
    lib.fail(malloc_null=True)
    for call in (lambda: pipe.send(b"x"), lambda: pipe.recv(1), lambda: pipe._oneway_transfer(0)):
        with pytest.raises(OSError):
            call()
    assert lib.stat("transfers") == 0


def run_import(cwd, env_extra=None):
    env = dict(os.environ, PYTHONPATH=ROOT)
    env.pop("TARN_FABRICPIPE_LIBRARY", None)
    env.update(env_extra or {})
    return subprocess.run([sys.executable, "-c", "import src.infrastructure.fabricpipe as f; "
                           "print(f.Fabricpipe().send(b'abc'))"],
                          cwd=cwd, env=env, capture_output=True, text=True,
                          stdin=subprocess.DEVNULL, timeout=60)


def test_import_fails_without_the_library(tmp_path):
    result = run_import(tmp_path)
    assert result.returncode != 0
    assert "OSError" in result.stderr and "libfabricpipe.so" in result.stderr


def test_setting_names_an_absolute_path(tmp_path, standin_dir):
    good = run_import(tmp_path, {"TARN_FABRICPIPE_LIBRARY": str(standin_dir / "libfabricpipe.so")})
    assert good.returncode == 0 and good.stdout.strip() == "3"
    relative = run_import(standin_dir, {"TARN_FABRICPIPE_LIBRARY": "libfabricpipe.so"})
    assert relative.returncode != 0 and "absolute path" in relative.stderr
