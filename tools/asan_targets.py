"""Ninja targets of the sanitizer build that tools/asan.sh runs.

The core library, the GoogleTest programs, every extension module that a
fuzz target (tests/fuzz/fuzz_*.py) imports by name, and the modules of
tools/asan-modules.txt. The other modules run as the normal build made them
(building all of them under ASan and UBSan takes too long for CI).
"""
import ast
import pathlib
import sys

ROOT = pathlib.Path(__file__).resolve().parents[1]


def listed(name):
    lines = (ROOT / "tools" / name).read_text().splitlines()
    return [ln.strip() for ln in lines if ln.strip() and not ln.strip().startswith("#")]




def imported(path):
    names = set()
    for node in ast.walk(ast.parse(path.read_text(encoding="utf-8"))):
        if isinstance(node, ast.Import):
            names.update(a.name for a in node.names)
        elif isinstance(node, ast.ImportFrom) and node.module and node.level == 0:
            names.add(node.module)
            names.update(node.module + "." + a.name for a in node.names)
    return {n for n in names if n.split(".")[0] == "src"}


def main(argv):
    sources = {ROOT / m for m in listed("asan-modules.txt")}
    for f in sorted((ROOT / "tests" / "fuzz").glob("fuzz_*.py")):
        for name in imported(f):
            cpp = ROOT / (name.replace(".", "/") + ".cpp")
            if cpp.exists():
                sources.add(cpp)
    targets = ["tarncore"]
    for cpp in sorted(sources):
        rel = cpp.relative_to(ROOT / "src").with_suffix("")
        targets.append("mod_" + "_".join([str(rel.parent).replace("/", "_") if str(rel.parent) != "." else "", rel.name]))
    targets += sorted(p.stem for p in (ROOT / "core" / "tests").glob("*.cpp"))
    print(" ".join(targets))


if __name__ == "__main__":
    main(sys.argv[1:])
