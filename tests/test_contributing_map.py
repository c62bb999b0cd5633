"""CONTRIBUTING.md is the map of the tree: every top folder, every module,
benchmark and fuzz target is named in it, and every path it names exists."""
import os
import re
import subprocess

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def doc():
    with open(os.path.join(ROOT, "CONTRIBUTING.md"), encoding="utf-8") as f:
        return f.read()


def section(text, title):
    m = re.search(r"^## " + re.escape(title) + r"\n(.*?)(?=^## |\Z)", text, re.S | re.M)
    assert m, "no section " + title
    return m.group(1)


def tracked():
    try:
        out = subprocess.run(["git", "ls-files"], cwd=ROOT, capture_output=True, text=True, check=True)
    except (OSError, subprocess.CalledProcessError):
        pytest.skip("not a git checkout")
    return [p for p in out.stdout.splitlines() if os.path.exists(os.path.join(ROOT, p))]


def modules(files):
    """Module name -> its sources: src/a/b.cpp, or the folder src/a/b.d/."""
    found = {}
    for p in files:
        if not (p.startswith("src/") and p.endswith(".cpp")):
            continue
        parts = p[:-4].split("/")
        for i, part in enumerate(parts):
            if part.endswith(".d"):
                parts = parts[:i] + [part[:-2]]
                break
        found.setdefault(".".join(parts), []).append(p)
    return found


def test_layout_names_every_top_folder():
    layout = section(doc(), "Layout")
    folders = {p.split("/")[0] for p in tracked() if "/" in p}
    folders |= {"/".join(p.split("/")[:2]) for p in tracked() if p.startswith(("tests/", "core/")) and
                p.count("/") >= 2}
    missing = sorted(f for f in folders if "`" + f + "/" not in layout)
    assert not missing, "Layout does not name: " + ", ".join(missing)


def test_module_table_has_every_module():
    table = section(doc(), "Module map")
    rows = set(re.findall(r"^\| `(src(?:\.\w+)+)` \|", table, re.M))
    mods = set(modules(tracked()))
    assert rows == mods, ("missing", sorted(mods - rows), "stale", sorted(rows - mods))


def test_benchmarks_and_fuzz_targets_are_documented():
    text = doc()
    files = tracked()
    benches = [p for p in files if re.fullmatch(r"bench/\w+\.(py|c|cpp)", p)]
    scripts = [p for p in benches if p.endswith(".py")]
    # a benchmark is bench/<subject>_bench.py; other Python files there are
    # helpers the benchmarks import
    for p in scripts:
        if not p.endswith("_bench.py"):
            name = os.path.basename(p)[:-3]
            assert any(re.search(r"^(from|import) " + name + r"\b", open(os.path.join(ROOT, q)).read(), re.M)
                       for q in scripts if q.endswith("_bench.py")), p + " is neither a benchmark nor imported by one"
    missing = [p for p in benches if os.path.basename(p) not in text]
    # each fuzz target has a row of its section's table, by the name it is run by
    for folder, title in (("core/fuzz", "libFuzzer targets of the core parsers"), ("tests/fuzz", "Fuzz targets")):
        rows = section(text, title)
        for p in files:
            m = re.fullmatch(re.escape(folder) + r"/fuzz_(\w+)\.(?:cpp|py)", p)
            if m and "| `" + m.group(1) + "` |" not in rows:
                missing.append(p)
    assert not missing, missing


def test_named_paths_exist():
    text = doc()
    named = set(re.findall(r"`((?:bench|core|examples|src|tests|tools|\.ci)/[\w./<>*-]*)`", text))
    missing = sorted(p for p in named if not any(c in p for c in "<>*")
                     and not os.path.exists(os.path.join(ROOT, p)))
    assert not missing, missing
