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
"""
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
