#!/usr/bin/env bash
# Fresh-machine set-up: Debian packages, Python packages, the build, then the
# offline main job (compile a sequence into .sram/.jt files and print their tables).
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/python.sh
if command -v apt-get >/dev/null 2>&1; then
  SUDO=""; [ "$(id -u)" = 0 ] || SUDO="sudo"
  pkgs=$(grep -v '^\s*#' tools/apt-packages.txt | tr '\n' ' ')
  missing=""
  for p in $pkgs; do dpkg -s "$p" >/dev/null 2>&1 || missing="$missing $p"; done
  if [ -n "$missing" ]; then
    $SUDO apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq $missing
  fi
fi
"$PY" -m pip install -q -r requirements.txt
bash tools/build.sh
if [ -f examples/main_job.py ]; then
  "$PY" examples/main_job.py
fi
if [ -f examples/awg_job.py ]; then
  "$PY" examples/awg_job.py --fake
fi
