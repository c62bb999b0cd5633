"""Fake host commands on PATH, for tests of code that runs outside programs.

``FakeBin(tmp_path)`` makes a folder of small scripts; ``env_path()`` gives a
PATH with that folder first (use ``monkeypatch.setenv("PATH", ...)``). Every
run of a fake appends one JSON line to ``calls.jsonl`` in that folder:
``{"name", "argv", "stdin"}`` (stdin: what fd 0 points at); ``calls()`` reads
them back.

    bin = FakeBin(tmp_path)
    bin.add("getmac", stdout=b"...")           # fixed output (bytes) and exit code
    bin.add("ethtool", sh="...")                # body of a POSIX shell script ("$@": the arguments)
    bin.add("ethtool", script="...")            # body of a Python script (sys, os imported;
                                                # ``argv`` holds the arguments)
    bin.add_sudo()                              # runs its arguments after -n / --
    monkeypatch.setenv("PATH", bin.env_path())

Fixed-output fakes, ``sh=`` bodies and the fake sudo are shell scripts: they
start in a few milliseconds even on a busy machine, so a test's time limit
for the command under test is not spent starting the fake. A Python body
starts an interpreter (tens of milliseconds, far more under load): use it
only where the limits are generous.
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


# The shell prelude logs the call as one JSON line (written with a single
# printf, so calls running side by side do not mix their lines).
_SH_PRELUDE = r'''#!/bin/sh
_json() {
    _s=$1; _o=
    while [ -n "$_s" ]; do
        _r=${_s#?}; _c=${_s%"$_r"}; _s=$_r
        case $_c in
            '"') _o="$_o\\\"" ;;
            '\') _o="$_o\\\\" ;;
            "$_NL") _o="$_o\\n" ;;
            "$_TAB") _o="$_o\\t" ;;
            "$_CR") _o="$_o\\r" ;;
            *) _o="$_o$_c" ;;
        esac
    done
    printf '"%s"' "$_o"
}
_NL='
'
_TAB=$(printf '\t'); _CR=$(printf '\r')
_in=$(readlink /proc/self/fd/0 2>/dev/null) || _in=closed
_args=
for _a; do _args="$_args${_args:+, }$(_json "$_a")"; done
_line="{\"name\": $(_json {name}), \"argv\": [$_args], \"stdin\": $(_json "$_in")}"
printf '%s\n' "$_line" >> {log}
'''


def _sh_quote(text):
    return "'" + str(text).replace("'", "'\\''") + "'"


class FakeBin:
    def __init__(self, root):
        self.dir = os.path.join(os.fspath(root), "fakebin")
        os.makedirs(self.dir, exist_ok=True)
        self.log = os.path.join(self.dir, "calls.jsonl")

    def add(self, name, stdout=b"", exit_code=0, script=None, sh=None):
        """A fake `name`: prints `stdout` and exits with `exit_code`, or runs the
        Python body `script` or the shell body `sh`."""
        if script is not None:
            body = _PRELUDE.format(python=sys.executable, log=self.log, name=name) + script + "\n"
        else:
            body = _SH_PRELUDE.replace("{name}", _sh_quote(name)).replace("{log}", _sh_quote(self.log))
            if sh is not None:
                body += sh + "\n"
            else:
                # every byte as an octal escape: the output is exact, whatever it holds
                body += "printf '%s'\nexit %d\n" % ("".join("\\%03o" % b for b in bytes(stdout)), int(exit_code))
        path = os.path.join(self.dir, name)
        with open(path, "w") as fh:
            fh.write(body)
        os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR | stat.S_IXGRP | stat.S_IXOTH)
        return path

    def add_sudo(self):
        """A fake sudo that drops its own options (-n, --) and runs the command."""
        return self.add("sudo", sh=(
            'while [ $# -gt 0 ]; do\n'
            '    case $1 in\n'
            '        --) shift; break ;;\n'
            '        -*) shift ;;\n'
            '        *) break ;;\n'
            '    esac\n'
            'done\n'
            'exec "$@"'))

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
