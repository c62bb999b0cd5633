"""Shared machinery of the fuzz targets in this folder.

A target is a module ``tests/fuzz/fuzz_<name>.py`` with two functions:

- ``seeds()``: a list of byte strings, made by the project's own writers
  (``writeSram``, ``writeFlowdeck``, ``Transparent.pack``, ...), that the
  mutations start from;
- ``fuzz(data)``: feeds ``data`` to one parser and returns when the parser
  either succeeded or raised one of its documented errors (and a refused input
  left the object unchanged); anything else is an exception out of ``fuzz``.

Optional: ``SMOKE_RUNS`` (mutated inputs in the smoke run, default
``DEFAULT_RUNS``) and ``mutate(data, rng)``, a structure-aware mutator (for
inputs such as JSON, where byte mutations rarely stay well-formed) that the
smoke run uses for half of its inputs and the long run hands to libFuzzer as
its custom mutator.

Two ways to run a target:

- the smoke run (``smoke(module, runs)``), part of the test suite: the seeds,
  then ``runs`` inputs made from them by a small seeded mutator in this
  process. Deterministic, needs no libFuzzer, runs on the sanitizer build.
- the long run (``python3 tests/fuzz/run.py <name> [libFuzzer options]``):
  atheris with coverage of the Python side, seeds written as a corpus folder.
"""
import contextlib
import hashlib
import importlib
import io
import os
import pathlib
import random
import struct
import tempfile

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent.parent
DEFAULT_RUNS = int(os.environ.get("TARN_FUZZ_RUNS", "1500"))


def target_names():
    """Names of the targets in this folder (``fuzz_<name>.py`` gives ``name``)."""
    return sorted(p.stem[len("fuzz_"):] for p in HERE.glob("fuzz_*.py"))


def load(name):
    return importlib.import_module("tests.fuzz.fuzz_" + name)


# ------------------------------------------------------------ input helpers

def take_items(data, count_limit=16):
    """Split ``data`` into byte strings: each is a 2-byte little-endian length
    and that many bytes; the rest of the input is the last item."""
    items = []
    pos = 0
    while pos + 2 <= len(data) and len(items) < count_limit - 1:
        n = int.from_bytes(data[pos:pos + 2], "little")
        pos += 2
        items.append(data[pos:pos + n])
        pos += n
    if pos < len(data):
        items.append(data[pos:])
    return items


def join_items(items):
    """Inverse of ``take_items`` (every item length-prefixed)."""
    return b"".join(len(i).to_bytes(2, "little") + bytes(i) for i in items)


_workdir = None


def workdir():
    """A private folder for the files a target writes (one per process)."""
    global _workdir
    if _workdir is None:
        # memory-backed where the machine has it: targets write a file per input
        shm = "/dev/shm" if os.access("/dev/shm", os.W_OK) else None
        _workdir = tempfile.TemporaryDirectory(prefix="tarn-fuzz-", dir=shm)
    return pathlib.Path(_workdir.name)


@contextlib.contextmanager
def quiet():
    """Swallow what a parser prints (tables, logs to stdout)."""
    with contextlib.redirect_stdout(io.StringIO()):
        yield


@contextlib.contextmanager
def chdir(folder):
    """Run in ``folder`` (relative names a parser opens resolve there)."""
    cwd = os.getcwd()
    os.chdir(folder)
    try:
        yield
    finally:
        os.chdir(cwd)


def refused(allowed, call, *args):
    """Run ``call``; True when it raised one of ``allowed``, False when it
    returned. Any other exception goes on."""
    try:
        call(*args)
    except allowed:
        return True
    return False


# ------------------------------------------------------------------ mutator

_INTERESTING = [b"\x00", b"\xff", b"\x7f", b"\x80", b"\x00\x00", b"\xff\xff", b"\x00\x80",
                b"\xff\xff\xff\xff", b"\x00\x00\x00\x80", b"\x0f", b"\x1f", b"\"", b"\\udc80",
                b"[", b"{", b"}", b"]", b"\xed\xb2\x80", b"-1", b"4294967296", b"1e999", b"NaN",
                b"18446744073709551616", b"\n", b"=", b"\"\\udc80\""]


def mutate(rng, data, pool):
    """One libFuzzer-like mutation step: flips, interesting values, inserts,
    deletes, copies, truncation, splicing with another seed."""
    buf = bytearray(data)
    for _ in range(rng.randint(1, 4)):
        op = rng.randrange(9)
        n = len(buf)
        if op == 0 and n:
            i = rng.randrange(n)
            buf[i] ^= 1 << rng.randrange(8)
        elif op == 1 and n:
            buf[rng.randrange(n)] = rng.randrange(256)
        elif op == 2:
            i = rng.randint(0, n)
            buf[i:i] = rng.choice(_INTERESTING)
        elif op == 3 and n:
            i = rng.randrange(n)
            v = rng.choice(_INTERESTING)
            buf[i:i + len(v)] = v
        elif op == 4 and n:
            i = rng.randrange(n)
            del buf[i:i + rng.randint(1, 8)]
        elif op == 5 and n:
            del buf[rng.randint(0, n):]
        elif op == 6 and n:
            i, j = rng.randrange(n), rng.randrange(n)
            k = rng.randint(1, 16)
            buf[j:j] = buf[i:i + k]
        elif op == 7 and pool:
            other = rng.choice(pool)
            cut = rng.randint(0, len(buf))
            buf = buf[:cut] + other[rng.randint(0, len(other)):]
        elif op == 8 and n >= 2:
            i = rng.randrange(n - 1)
            v = struct.unpack_from("<H", buf, i)[0]
            struct.pack_into("<H", buf, i, (v + rng.choice([-2, -1, 1, 2, 256])) & 0xFFFF)
    return bytes(buf)


class FuzzFailure(AssertionError):
    pass


def smoke(module, runs=None, seed=0, extra=()):
    """The seeds of ``module`` (and the ``extra`` inputs, e.g. a corpus), then
    ``runs`` mutated inputs. Raises FuzzFailure naming the input that broke
    the target."""
    runs = getattr(module, "SMOKE_RUNS", DEFAULT_RUNS) if runs is None else runs
    pool = [bytes(s) for s in module.seeds()] + [bytes(s) for s in extra]
    assert pool, "a target needs at least one seed"
    rng = random.Random(seed)
    inputs = list(pool)
    for _ in range(runs):
        base = rng.choice(inputs if rng.random() < 0.3 else pool)
        custom = getattr(module, "mutate", None)
        if custom is not None and rng.random() < 0.5:
            inputs.append(bytes(custom(base, rng)))
        else:
            inputs.append(mutate(rng, base, pool))
        if len(inputs) > 256:
            del inputs[len(pool):len(pool) + 64]
        _one(module, inputs[-1])
    for s in pool:
        _one(module, s)


def _one(module, data):
    try:
        module.fuzz(data)
    except Exception as exc:
        folder = pathlib.Path(os.environ.get("TARN_FUZZ_CRASHES", tempfile.gettempdir())) / "tarn-fuzz-crashes"
        folder.mkdir(parents=True, exist_ok=True)
        crash = folder / (module.__name__.rsplit(".", 1)[-1] + "-" + hashlib.sha1(data).hexdigest()[:12])
        crash.write_bytes(data)
        raise FuzzFailure("%s: input %r (saved in %s) raised %r" % (module.__name__, data[:200], crash, exc)) from exc
