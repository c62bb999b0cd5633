"""Fake host commands on PATH, for tests of code that runs outside programs.

``FakeBin(tmp_path)`` makes a folder of small Python scripts; ``env_path()``
gives a PATH with that folder first (use ``monkeypatch.setenv("PATH", ...)``).
Every run of a fake appends one JSON line to ``calls.jsonl`` in that folder:
``{"name", "argv", "stdin"}`` (stdin: what fd 0 points at); ``calls()`` reads them back.

    bin = FakeBin(tmp_path)
    bin.add("getmac", stdout=b"...")           # fixed output (bytes)
    bin.add("ethtool", script="...")            # body of a Python script (sys, os imported;
                                                # ``argv`` holds the arguments)
    bin.add_sudo()                              # runs its arguments after -n / --
    monkeypatch.setenv("PATH", bin.env_path())
"""
import json
import os
import stat
import sys

_PRELUDE = '''#!{python} -S
import json, os, sys
argv = sys.argv[1:]
try:
    stdin = os.readlink("/proc/self/fd/0")
except OSError:
    stdin = "closed"
with open({log!r}, "a") as fh:
    fh.write(json.dumps({{"name": {name!r}, "argv": argv, "stdin": stdin}}) + "\\n")
'''


class FakeBin:
    def __init__(self, root):
        self.dir = os.path.join(os.fspath(root), "fakebin")
        os.makedirs(self.dir, exist_ok=True)
        self.log = os.path.join(self.dir, "calls.jsonl")

    def add(self, name, stdout=b"", exit_code=0, script=None):
        """A fake `name`: prints `stdout` and exits with `exit_code`, or runs `script`."""
        body = _PRELUDE.format(python=sys.executable, log=self.log, name=name)
        if script is None:
            body += "sys.stdout.buffer.write({!r})\nsys.stdout.flush()\nsys.exit({})\n".format(
                bytes(stdout), int(exit_code))
        else:
            body += script + "\n"
        path = os.path.join(self.dir, name)
        with open(path, "w") as fh:
            fh.write(body)
        os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR | stat.S_IXGRP | stat.S_IXOTH)
        return path

    def add_sudo(self):
        """A fake sudo that drops its own options (-n, --) and runs the command."""
        return self.add("sudo", script=(
            "while argv and argv[0].startswith('-'):\n"
            "    if argv.pop(0) == '--':\n"
            "        break\n"
            "os.execvp(argv[0], argv)"))

    def env_path(self, keep_system=True):
        """PATH with the fakes first (and, unless keep_system is false, the rest after)."""
        if not keep_system:
            return self.dir
        return self.dir + os.pathsep + os.environ.get("PATH", "")

    def calls(self, name=None):
        if not os.path.exists(self.log):
            return []
        with open(self.log) as fh:
            rows = [json.loads(line) for line in fh if line.strip()]
        return [r for r in rows if name is None or r["name"] == name]
