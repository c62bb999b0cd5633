"""Long fuzz runs of one target.

    python3 tests/fuzz/run.py <name> [libFuzzer options]     # atheris, coverage-guided
    python3 tests/fuzz/run.py <name> --mutate N [--seed S] [corpus folders]
                                                             # the smoke mutator, N inputs

The first form writes the target's seeds into a corpus folder
(``build/fuzz/<name>/``, or the folders given on the command line) and runs
atheris over it; libFuzzer options such as ``-runs=``, ``-max_total_time=``,
``-jobs=`` pass through. Findings are saved as ``crash-*`` files in the
current folder; ``python3 tests/fuzz/run.py <name> crash-...`` replays one.

The second form needs no libFuzzer and runs on the sanitizer build (with
libasan preloaded, atheris cannot collect coverage): see CONTRIBUTING.
"""
import argparse
import pathlib
import sys

import os

ROOT = pathlib.Path(__file__).resolve().parents[2]
# after PYTHONPATH's folders: a sanitizer build's package tree given there wins
sys.path.insert(1 + len([p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p]), str(ROOT))

from tests.fuzz import harness  # noqa: E402


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("name", choices=harness.target_names())
    ap.add_argument("--mutate", type=int, metavar="N", help="run the smoke mutator for N inputs")
    ap.add_argument("--seed", type=int, default=0)
    args, rest = ap.parse_known_args(argv)
    if args.mutate is not None:
        extra = [p.read_bytes() for d in rest for p in sorted(pathlib.Path(d).iterdir()) if p.is_file()]
        harness.smoke(harness.load(args.name), args.mutate, args.seed, extra)
        print("%s: %d inputs, no fault" % (args.name, args.mutate))
        return 0

    import atheris

    with atheris.instrument_imports(include=["src", "tests.fuzz"]):
        module = harness.load(args.name)
    if not any(not a.startswith("-") for a in rest):
        corpus = ROOT / "build" / "fuzz" / args.name
        corpus.mkdir(parents=True, exist_ok=True)
        for i, s in enumerate(module.seeds()):
            (corpus / ("seed-%03d" % i)).write_bytes(s)
        rest.append(str(corpus))
    atheris.Setup([sys.argv[0]] + rest, module.fuzz)
    atheris.Fuzz()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
