"""Write the seeds of the Python fuzz targets into the libFuzzer corpora.

    python3 tools/fuzz_seeds.py CORPUS_ROOT [name ...]

Each libFuzzer target core/fuzz/fuzz_<name>.cpp names, in a comment line

    // seeds: <python target>[:<hex prefix>] ...

the Python targets of tests/fuzz/ whose ``seeds()`` start it; every seed is
written, with the prefix bytes in front, into CORPUS_ROOT/<name>/ as
``py-<python target>-<sha1 of the bytes>`` (so writing twice adds nothing).
Needs the package built (``bash tools/build.sh``): the seeds are made by the
package's own writers.
"""
import contextlib
import hashlib
import io
import logging
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT))

SEEDS_LINE = re.compile(r"^//\s*seeds:\s*(.*)$", re.MULTILINE)


def seed_sources(path):
    """[(python target, prefix bytes)] named by a C++ target's seeds line."""
    found = SEEDS_LINE.search(path.read_text(encoding="utf-8"))
    out = []
    for word in found.group(1).split() if found else []:
        name, _, prefix = word.partition(":")
        out.append((name, bytes.fromhex(prefix)))
    return out


def write_all(corpus_root, wanted, targets, harness):
    written = 0
    for cpp in targets:
        name = cpp.stem[len("fuzz_"):]
        if wanted and name not in wanted:
            continue
        folder = corpus_root / name
        folder.mkdir(parents=True, exist_ok=True)
        for source, prefix in seed_sources(cpp):
            if source not in harness.target_names():
                raise SystemExit("%s names the Python target %r, which tests/fuzz/ does not have" % (cpp, source))
            with contextlib.redirect_stdout(io.StringIO()):
                made = harness.load(source).seeds()
            for seed in made:
                data = prefix + bytes(seed)
                path = folder / ("py-%s-%s" % (source, hashlib.sha1(data).hexdigest()))
                if not path.exists():
                    path.write_bytes(data)
                    written += 1
    return written


def main(argv):
    if not argv:
        print(__doc__, file=sys.stderr)
        return 2
    corpus_root = pathlib.Path(argv[0])
    wanted = set(argv[1:])
    targets = sorted((ROOT / "core" / "fuzz").glob("fuzz_*.cpp"))
    from tests.fuzz import harness

    # the writers' warnings (padding, ...) are no news here; the level is put
    # back afterwards, as this may run inside a test process
    was = logging.root.manager.disable
    logging.disable(logging.CRITICAL)
    try:
        written = write_all(corpus_root, wanted, targets, harness)
    finally:
        logging.disable(was)
    print("python seeds: %d new" % written)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
