"""The libFuzzer targets of core/fuzz/ and the Python targets that seed them.

Each ``// seeds:`` line names Python targets of this folder (tools/fuzz_seeds.py
writes their seeds into the C++ target's corpus); a renamed or removed Python
target must not leave a C++ corpus without its seeds.
"""
import importlib.util
import logging

import pytest

from tests.fuzz import harness

CPP_TARGETS = sorted((harness.ROOT / "core" / "fuzz").glob("fuzz_*.cpp"))


def _seeds_tool():
    found = importlib.util.spec_from_file_location("fuzz_seeds", harness.ROOT / "tools" / "fuzz_seeds.py")
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


def test_there_are_targets():
    assert len(CPP_TARGETS) >= 6


@pytest.mark.parametrize("cpp", CPP_TARGETS, ids=lambda p: p.stem)
def test_seed_sources_exist(cpp):
    text = cpp.read_text(encoding="utf-8")
    assert "LLVMFuzzerTestOneInput" in text
    for name, prefix in _seeds_tool().seed_sources(cpp):
        assert name in harness.target_names(), "%s: no Python target %r" % (cpp.name, name)
        assert len(prefix) <= 4


def test_seeds_written_with_prefix(tmp_path):
    tool = _seeds_tool()
    before = logging.root.manager.disable
    assert tool.main([str(tmp_path), "readback"]) == 0
    assert logging.root.manager.disable == before  # the writers' logging is back as it was
    files = sorted((tmp_path / "readback").iterdir())
    by_source = {}
    for f in files:
        by_source.setdefault(f.name.split("-")[1], []).append(f.read_bytes())
    assert set(by_source) == {"adc_readback", "vesk_readback", "pulse_reply"}
    # every seed of a Python target arrives once, behind the target's prefix byte
    pulse = set(harness.load("pulse_reply").seeds())
    assert sorted(by_source["pulse_reply"]) == sorted(b"\x02" + s for s in pulse)
    assert tool.main([str(tmp_path), "readback"]) == 0  # a second write adds nothing
    assert sorted((tmp_path / "readback").iterdir()) == files
