"""Point the configuration at a boards file written for a test.

``use_boards_file(tmp_path, max_jt_index=2047)`` writes a minimal boards file
with the given ``[installation]`` settings, makes ``src.infrastructure.config``
use it, and returns a callable that switches back to the previous file. As a
pytest fixture body::

    @pytest.fixture(params=[255, 2047])
    def jt_mode(request, tmp_path):
        restore = use_boards_file(tmp_path, max_jt_index=request.param)
        yield request.param
        restore()

``use_boards(tmp_path, installation, boards)`` writes installation settings
and board tables too, and returns the path (switch back with
``config.use_file(None)``)::

    use_boards(tmp_path, {"version": "v7", "netif": "eth9"},
               {"awg-1": {"mac": "00:1a:2b:3c:4d:5e", "socket_type": "datagramport"}})

Fixture ``mode`` (registered for every test in ``tests/conftest.py``): the
installation's largest jump table index (255, or the indirect parameter).
"""
import pytest
import json
import os

from src.infrastructure import config


def use_boards_file(folder, **installation):
    lines = ["[installation]"]
    for key, value in installation.items():
        lines.append(f"{key} = {value!r}" if not isinstance(value, str) else f'{key} = "{value}"')
    path = os.path.join(os.fspath(folder), "boards-%d.toml" % id(installation))
    with open(path, "w", encoding="utf-8") as fh:
        fh.write("\n".join(lines) + "\n")
    previous = config._explicit_path
    config.use_file(path)

    def restore():
        config.use_file(previous)

    return restore


def _toml_value(value):
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, (int, float)):
        return repr(value)
    return json.dumps(value, ensure_ascii=False)


def write_boards(path, installation=None, boards=None):
    """Write a boards file: [installation] settings and one table per board."""
    lines = ["[installation]"]
    for key, value in (installation or {}).items():
        lines.append(f"{key} = {_toml_value(value)}")
    for host, record in (boards or {}).items():
        lines.append("")
        lines.append(f"[boards.{json.dumps(host)}]")
        for key, value in record.items():
            lines.append(f"{key} = {_toml_value(value)}")
    path.write_text("\n".join(lines) + "\n", encoding="utf-8")
    return path


def use_boards(tmp_path, installation=None, boards=None, name="boards.toml"):
    """write_boards() into tmp_path / name, and make the configuration use it."""
    path = write_boards(tmp_path / name, installation, boards)
    config.use_file(path)
    return path


@pytest.fixture
def mode(request, tmp_path):
    """Largest jump table index of the installation (255 by default)."""
    value = getattr(request, "param", 255)
    restore = use_boards_file(tmp_path, max_jt_index=value)
    yield value
    restore()
