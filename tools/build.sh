#!/usr/bin/env bash
# Incremental in-place build of the core library and every extension module.
#   BUILD_DIR      build folder (default: build)
#   TARN_SANITIZE  "" | address | thread   (a sanitizer build; use its own BUILD_DIR:
#                  it writes a package tree of its own, <BUILD_DIR>/pkg/src)
#   TARN_TARGETS   build only these ninja targets (e.g. "tarncore mod_sram_sram")
#   TARN_WERROR    ON: warnings in the project's own code are errors (CI sets it)
#   PYTHON         the interpreter to build for (default python3; another
#                  version builds in build-cp313 and so on, see tools/python.sh)
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/python.sh
BUILD_DIR=${BUILD_DIR:-build$PY_SUFFIX}
# ccache, when the machine has it, shares compiled objects between checkouts
# (paths below the checkout's parent are hashed relative, so worktrees hit too).
launcher=""
if command -v ccache >/dev/null 2>&1; then
  launcher="-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache"
  export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$(cd .. && pwd)} CCACHE_NOHASHDIR=true
fi
if [ ! -f "$BUILD_DIR/build.ninja" ] || ! grep -q '^TARN_PKG_OUT:' "$BUILD_DIR/CMakeCache.txt"; then
  cmake -S . -B "$BUILD_DIR" -G Ninja $launcher \
    -DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE:-Release} \
    -DTARN_SANITIZE="${TARN_SANITIZE:-}" -DTARN_WERROR="${TARN_WERROR:-OFF}" \
    -DPython_EXECUTABLE="$(command -v "$PY")" \
    -Dpybind11_DIR="$("$PY" -c 'import pybind11; print(pybind11.get_cmake_dir())')" >/dev/null
fi
if [ -n "${TARN_WERROR:-}" ] && ! grep -qx "TARN_WERROR:BOOL=$TARN_WERROR" "$BUILD_DIR/CMakeCache.txt"; then
  cmake -B "$BUILD_DIR" -DTARN_WERROR="$TARN_WERROR" >/dev/null
fi
here=$(cd "$BUILD_DIR" && pwd)
out=$(sed -n 's/^TARN_PKG_OUT:PATH=//p' "$BUILD_DIR/CMakeCache.txt")
targets=""
for t in ${TARN_TARGETS:-}; do targets="$targets --target $t"; done
if [ "$out" = "$PWD/src" ]; then
  # Modules of this Python written into src/ by another build folder: drop
  # them, so this folder's build links its own again (ninja would take them
  # as current). Other Pythons' modules stay. The core library is plain C++,
  # the same for every Python: it is shared, and relinked only when a folder
  # of another build type or compiler wrote it.
  ext=$("$PY" -c 'import sysconfig; print(sysconfig.get_config_var("EXT_SUFFIX"))')
  stamp=src/.built-by-$PY_TAG
  if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$here" ]; then
    find src -name "*$ext" -delete
  fi
  flavour="$(sed -n -e 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' -e 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$BUILD_DIR/CMakeCache.txt" | tr '\n' ' ')"
  core_stamp=src/.built-by-core
  if [ ! -f "$core_stamp" ] || [ "$(cat "$core_stamp")" != "$flavour" ]; then
    rm -f src/libtarncore.so
  fi
  rm -f src/.built-by  # the single stamp of earlier checkouts
  cmake --build "$BUILD_DIR" $targets -- -k 0 ${NINJA_FLAGS:-}
  echo "$here" > "$stamp"
  echo "$flavour" > "$core_stamp"
else
  # A package tree of its own (sanitizer builds): what this folder built,
  # and links to everything else of src/ (Python files, the normal build's
  # modules where this build has none; TARN_TARGETS may build a few only).
  cmake --build "$BUILD_DIR" $targets -- -k 0 ${NINJA_FLAGS:-}
  find "$out" -type l -delete
  (cd src && find . \( -name '*.py' -o -name '*.so' -o -name '*.json' -o -name '*.toml' \) \
     ! -path '*/__pycache__/*' -print) | while read -r f; do
    f=${f#./}
    if [ ! -e "$out/$f" ]; then
      mkdir -p "$out/$(dirname "$f")"
      ln -s "$PWD/src/$f" "$out/$f"
    fi
  done
  echo "package tree: $(dirname "$out") (put it first: PYTHONPATH or pytest -o pythonpath)"
fi
