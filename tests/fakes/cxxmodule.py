"""Build a throwaway pybind11 extension module against the core library.

Used to check that classes of this package can be derived from C++ in another
extension module (the way packet and board classes do), without adding a test
module to the package itself:

    mod = build_module("probe_mod", source_text, tmp_dir)   # compiles and imports

A module of the same name built before in this process is returned as it is.
``probe()`` builds ``tests/cxx/probe.cpp`` (a packet class and a board class,
each derived in C++ outside the package).
"""
import importlib.util
import os
import subprocess
import sys
import sysconfig

import pybind11

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PKG = os.path.join(ROOT, "src")


def build_module(name, source, out_dir):
    """Compile `source` (C++ text with PYBIND11_MODULE(name, m)) and import it."""
    if name in sys.modules:
        return sys.modules[name]
    out_dir = os.fspath(out_dir)
    cpp = os.path.join(out_dir, name + ".cpp")
    with open(cpp, "w", encoding="utf-8") as fh:
        fh.write(source)
    so = os.path.join(out_dir, name + sysconfig.get_config_var("EXT_SUFFIX"))
    cmd = [
        os.environ.get("CXX", "c++"), "-std=c++20", "-O0", "-shared", "-fPIC",
        "-fvisibility=hidden",
        "-I", pybind11.get_include(), "-I", sysconfig.get_paths()["include"],
        "-I", os.path.join(ROOT, "core", "include"),
        cpp, "-o", so, "-L", PKG, "-ltarncore", "-Wl,-rpath," + PKG,
    ]
    subprocess.run(cmd, check=True, capture_output=True, text=True)
    mod_spec = importlib.util.spec_from_file_location(name, so)
    mod = importlib.util.module_from_spec(mod_spec)
    mod_spec.loader.exec_module(mod)
    sys.modules[name] = mod
    return mod


def probe():
    """The module built from tests/cxx/probe.cpp (built once per process)."""
    import tempfile
    with open(os.path.join(ROOT, "tests", "cxx", "probe.cpp"), encoding="utf-8") as fh:
        source = fh.read()
    return build_module("cxx_probe", source, tempfile.mkdtemp(prefix="cxx_probe_"))
