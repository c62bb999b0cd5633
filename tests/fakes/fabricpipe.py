"""Builds the stand-in AXI DMA library (fabricpipe_standin.c) for tests.

``build_standin(folder)`` compiles it with the C compiler into
``folder/libfabricpipe.so`` and returns that path. ``Standin(path)`` opens the
same library (already loaded by the module under test, so the same copy) for
its controls: ``fail(init_null=False, malloc_null=False, transfer_rc=0)``,
``stat(name)``, ``stored()`` and ``reset()`` (see the C file).
"""
import ctypes
import os
import shutil
import subprocess

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.join(HERE, "fabricpipe_standin.c")
INCLUDE = os.path.join(os.path.dirname(os.path.dirname(HERE)), "core", "include")


def build_standin(folder):
    cc = os.environ.get("CC") or shutil.which("cc") or shutil.which("gcc")
    out = os.path.join(os.fspath(folder), "libfabricpipe.so")
    subprocess.run([cc, "-shared", "-fPIC", "-O2", "-Wall", "-I", INCLUDE, "-o", out, SOURCE],
                   check=True, stdin=subprocess.DEVNULL)
    return out


class Standin:
    def __init__(self, path):
        self.lib = ctypes.CDLL(path)
        self.lib.standin_stat.restype = ctypes.c_longlong
        self.lib.standin_stat.argtypes = [ctypes.c_char_p]
        self.lib.standin_stored.restype = ctypes.c_void_p
        self.lib.standin_fail.argtypes = [ctypes.c_int, ctypes.c_int, ctypes.c_int32]

    def fail(self, init_null=False, malloc_null=False, transfer_rc=0):
        self.lib.standin_fail(int(init_null), int(malloc_null), transfer_rc)

    def stat(self, name):
        return self.lib.standin_stat(name.encode())

    def stored(self):
        n = self.stat("stored")
        return ctypes.string_at(self.lib.standin_stored(), n) if n else b""

    def reset(self):
        self.lib.standin_reset()
