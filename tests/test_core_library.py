import os
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

PROBE = """
import src.infrastructure.transcoding, src.infrastructure.netif
import src.infrastructure.streamport, src.infrastructure.config
import src.infrastructure.KestLogHandlers
paths = set()
with open("/proc/self/maps") as fh:
    for line in fh:
        if line.rstrip().endswith("libtarncore.so"):
            paths.add(os.path.realpath(line.split()[-1]))
print(len(paths))
print(*sorted(paths))
"""


def test_modules_share_one_core_library(tmp_path):
    # from another working directory, so only the run paths can find the core
    result = subprocess.run([sys.executable, "-c", "import os\n" + PROBE], cwd=tmp_path,
                            env=dict(os.environ, PYTHONPATH=ROOT), capture_output=True,
                            text=True, stdin=subprocess.DEVNULL, timeout=60)
    assert result.returncode == 0, result.stderr
    count, path = result.stdout.split("\n")[:2]
    assert count == "1"
    assert path == os.path.realpath(os.path.join(ROOT, "src", "libtarncore.so"))
