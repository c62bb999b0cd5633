#!/usr/bin/env bash
# Incremental in-place build of the core library and every extension module.
#   BUILD_DIR      build folder (default: build)
#   TARN_SANITIZE  "" | address | thread   (a sanitizer build; use its own BUILD_DIR)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
PY=${PYTHON:-python3}
# ccache, when the machine has it, shares compiled objects between checkouts
# (paths below the checkout's parent are hashed relative, so worktrees hit too).
launcher=""
if command -v ccache >/dev/null 2>&1; then
  launcher="-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache"
  export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$(cd .. && pwd)} CCACHE_NOHASHDIR=true
fi
if [ ! -f "$BUILD_DIR/build.ninja" ]; then
  cmake -S . -B "$BUILD_DIR" -G Ninja $launcher \
    -DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE:-Release} \
    -DTARN_SANITIZE="${TARN_SANITIZE:-}" \
    -DPython_EXECUTABLE="$(command -v "$PY")" \
    -Dpybind11_DIR="$("$PY" -c 'import pybind11; print(pybind11.get_cmake_dir())')" >/dev/null
fi
# The modules are written into src/ by whichever build folder ran last (normal
# or sanitizer). When the folder changes, drop the old ones so this folder's
# build links its own again (ninja would take the other folder's as current).
stamp=src/.built-by
here=$(cd "$BUILD_DIR" && pwd)
if [ -f "$stamp" ] && [ "$(cat "$stamp")" != "$here" ]; then
  find src -name '*.so' -delete
fi
cmake --build "$BUILD_DIR" -- -k 0 ${NINJA_FLAGS:-}
echo "$here" > "$stamp"
