"""Smoke run of every fuzz target in this folder: its seeds and a bounded
number of mutated inputs (TARN_FUZZ_RUNS, default 1500 per target).

A new target needs no change here: drop ``fuzz_<name>.py`` into the folder.
"""
import pytest

from tests.fuzz import harness


@pytest.mark.parametrize("name", harness.target_names())
def test_fuzz_smoke(name):
    harness.smoke(harness.load(name))


def test_helpers_round_trip():
    items = [b"", b"a", bytes(300)]
    assert harness.take_items(harness.join_items(items)) == items
