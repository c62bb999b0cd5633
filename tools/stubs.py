"""Type stubs (.pyi) of the extension modules, made from the built modules.

    python3 tools/stubs.py generate [ROOT]   write ROOT/src/**/<module>.pyi beside each module
    python3 tools/stubs.py check [ROOT]      fail when a stub is missing, differs from what the
                                             modules give now, or disagrees with its module
                                             (mypy's stubtest; --no-stubtest: the first two only)

ROOT is the folder that holds the package `src` (default: this checkout); the
modules are those built there for the running Python. The build runs
`generate` after linking the modules (in place into src/, for a wheel into
the staged tree); the test suite runs `check` (tests/test_stubs.py).

pybind11-stubgen writes the stubs; a few of its habits are mended here, so
that mypy reads them: names of this package used in a stub are imported,
`__all__` (which the modules do not define) is left out, and a class
attribute whose value names objects the stubs cannot see keeps its type only.
Two modules cannot be loaded as they are: `fabricpipe` loads its platform
library when imported (the stand-in of the tests is built for it), and
`burstlink_demo` connects to a board when imported (its stub is written from
the one of `burstlink`, whose names it re-exports).
"""
import argparse
import difflib
import glob
import os
import re
import shutil
import subprocess
import sys
import sysconfig
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
CHECKOUT = os.path.dirname(HERE)
PACKAGE = "src"
NOT_LOADED = {"src.burstlink_demo"}
DEMO_STUB = '''"""
Example: connects the four-channel AWG board BOARD_ADDRESS when loaded; the driver is `link`
"""
from __future__ import annotations
from src.burstlink import *
import src.burstlink
BOARD_ADDRESS: str
link: src.burstlink.BurstLink
'''
PORTABLE = {
    "collections.abc.Buffer": "typing_extensions.Buffer",
    "types.CapsuleType": "typing_extensions.CapsuleType",
    "from pathlib._local import": "from pathlib import",
}
# stubtest's findings that say only that pybind11 builds the classes, never
# a difference of the interface: pybind11's metaclass, its marker of module-
# local classes, and the generic __init__ of a class that has no constructor.
STUBTEST_NOISE = re.compile(r" is inconsistent, metaclass differs$"
                            r"|\.__pybind11_module_local_\w+ is not present in stub$"
                            r"|\.__init__ is inconsistent, stub does not have \*args parameter \"args\"$")


def modules(root):
    """Names of the extension modules built under root for this Python."""
    suffix = sysconfig.get_config_var("EXT_SUFFIX")
    base = os.path.join(root, PACKAGE)
    found = []
    for path in glob.glob(os.path.join(base, "**", "*" + suffix), recursive=True):
        rel = os.path.relpath(path, root)[: -len(suffix)]
        found.append(rel.replace(os.sep, "."))
    return sorted(found)


def stub_path(root, module):
    return os.path.join(root, *module.split(".")) + ".pyi"


def environment(root, scratch):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([root] + [p for p in [env.get("PYTHONPATH")] if p])
    env.setdefault("MPLBACKEND", "Agg")
    # fabricpipe loads its platform library at import: give it the stand-in.
    sys.path.insert(0, os.path.join(CHECKOUT, "tests"))
    try:
        from fakes.fabricpipe import build_standin
    finally:
        sys.path.pop(0)
    env["TARN_FABRICPIPE_LIBRARY"] = build_standin(scratch)
    return env


def mend(text, module, scratch):
    """pybind11-stubgen's output made readable for mypy (see the docstring)."""
    lines = [line for line in text.splitlines() if not line.startswith("__all__")]
    # a value naming the stand-in's temporary folder (fabricpipe's LIBRARY_PATH)
    lines = [re.sub(r"^(\w+: \w+) = .*$", r"\1", line) if scratch in line else line for line in lines]
    lines = [re.sub(r"^(\s*\w+: typing\.ClassVar\[(?:dict|list)\]) = .*\(.*$", r"\1", line)
             for line in lines]
    # one spelling for every Python version (the stubs beside the modules
    # serve them all): newer ones name a few types where 3.11 has none
    body = "\n".join(lines)
    for new, old in PORTABLE.items():
        body = body.replace(new, old)
    for name in ("types", "collections.abc", "typing_extensions"):
        if re.search(rf"\b{re.escape(name)}\.\w", body.replace("import " + name + "\n", "")):
            if not re.search(rf"^import {re.escape(name)}$", body, re.M):
                body = body.replace("from __future__ import annotations\n",
                                    f"from __future__ import annotations\nimport {name}\n", 1)
        else:
            body = re.sub(rf"^import {re.escape(name)}\n", "", body, flags=re.M)
    lines = body.splitlines()
    imported = set(re.findall(r"^import ([\w.]+)$", body, re.M))
    used = set()
    for name in re.findall(r"\b(src(?:\.\w+)+)\.\w+", body):
        if name != module and name not in imported:
            used.add(name)
    # the imports, sorted (their order differs between Python versions)
    imports = {line for line in lines if re.match(r"(import |from (?!__future__))", line)}
    imports |= {"import " + name for name in used}
    lines = [line for line in lines if line not in imports]
    at = next(i for i, line in enumerate(lines) if line.startswith("from __future__")) + 1
    lines[at:at] = sorted(imports)
    return "\n".join(lines) + "\n"


def produce(root, out):
    """Stubs of every module built under root, written below out; returns their names."""
    names = modules(root)
    if not names:
        sys.exit(f"no extension modules of this Python under {root}/{PACKAGE}: build first")
    loaded = [n for n in names if n not in NOT_LOADED]
    with tempfile.TemporaryDirectory(prefix="tarn-stubs-") as scratch:
        env = environment(root, scratch)
        raw = os.path.join(scratch, "out")
        run = subprocess.run([sys.executable, "-m", "pybind11_stubgen", "--exit-code", "-o", raw] + loaded,
                             env=env, cwd=scratch, stdin=subprocess.DEVNULL,
                             capture_output=True, text=True)
        if run.returncode != 0:
            sys.exit("pybind11-stubgen failed:\n" + run.stdout + run.stderr)
        for name in loaded:
            with open(stub_path(raw, name), encoding="utf-8") as fh:
                text = mend(fh.read(), name, scratch)
            write(stub_path(out, name), text)
    for name in names:
        if name == "src.burstlink_demo":
            write(stub_path(out, name), DEMO_STUB)
    return names


def write(path, text):
    """Write text unless the file holds it already (keeps the time stamp)."""
    try:
        with open(path, encoding="utf-8") as fh:
            if fh.read() == text:
                return
    except FileNotFoundError:
        pass
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as fh:
        fh.write(text)


def generate(root):
    names = produce(root, root)
    typed = os.path.join(root, PACKAGE, "py.typed")
    if not os.path.exists(typed):
        shutil.copyfile(os.path.join(CHECKOUT, PACKAGE, "py.typed"), typed)
    print(f"stubs: {len(names)} modules under {os.path.join(root, PACKAGE)}")


def check(root, stubtest=True):
    failures = []
    with tempfile.TemporaryDirectory(prefix="tarn-stubs-check-") as fresh:
        names = produce(root, fresh)
        for name in names:
            have, want = stub_path(root, name), stub_path(fresh, name)
            if not os.path.exists(have):
                failures.append(f"{name}: no stub (build with tools/build.sh)")
                continue
            with open(have, encoding="utf-8") as a, open(want, encoding="utf-8") as b:
                old, new = a.read(), b.read()
            if old != new:
                diff = "".join(difflib.unified_diff(old.splitlines(True), new.splitlines(True),
                                                    have, "module now", n=1))
                failures.append(f"{name}: the stub differs from the module (rebuild):\n{diff}")
    if stubtest:
        failures += run_stubtest(root, [n for n in names if n not in NOT_LOADED])
    if failures:
        sys.exit("\n".join(failures))
    print(f"stubs: {len(names)} modules checked")


def run_stubtest(root, checked):
    """mypy's stubtest of the stubs under root against the modules; its findings."""
    failures = []
    with tempfile.TemporaryDirectory(prefix="tarn-stubtest-") as scratch:
        config = os.path.join(scratch, "mypy.ini")
        cache = os.path.join(tempfile.gettempdir(), f"tarn-mypy-cache-{sys.version_info[0]}{sys.version_info[1]}")
        with open(config, "w", encoding="utf-8") as fh:
            # override: the classes override as the modules do (a stub mirrors them)
            fh.write(f"[mypy]\nignore_missing_imports = True\ndisable_error_code = override\n"
                     f"cache_dir = {cache}\n")
        env = environment(root, scratch)
        env["MYPYPATH"] = root
        run = subprocess.run([sys.executable, "-m", "mypy.stubtest", "--concise", "--mypy-config-file", config]
                             + checked, env=env, cwd=scratch, stdin=subprocess.DEVNULL,
                             capture_output=True, text=True)
    findings = [line for line in run.stdout.splitlines()
                if line.strip() and not STUBTEST_NOISE.search(line)]
    if run.returncode not in (0, 1) or (run.returncode == 1 and not run.stdout.strip()):
        failures.append("stubtest did not run:\n" + run.stdout + run.stderr)
    elif findings:
        failures.append("stubtest:\n" + "\n".join(findings))
    return failures


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("command", choices=["generate", "check"])
    parser.add_argument("root", nargs="?", default=CHECKOUT)
    parser.add_argument("--no-stubtest", action="store_true",
                        help="check: only that the stubs are those the modules give now")
    args = parser.parse_args()
    root = os.path.abspath(args.root)
    if args.command == "generate":
        generate(root)
    else:
        check(root, stubtest=not args.no_stubtest)


if __name__ == "__main__":
    main()
