#!/usr/bin/env bash
# The parsers and decoders under AddressSanitizer + UndefinedBehaviorSanitizer.
# Builds the sanitizer build (build-asan: the core library, the GoogleTest
# programs, the modules the fuzz targets import and those listed in
# tools/asan-modules.txt; see tools/asan_targets.py) into a package
# tree of its own (build-asan/pkg/src; the other modules are the normal
# build's), runs the test files listed in tools/asan-tests.txt (the fuzz smoke
# among them) with libasan/libubsan preloaded into Python, then the GoogleTest
# programs. src/ and the normal build are left as they are.
#   bash tools/asan.sh                     the listed test files
#   bash tools/asan.sh tests/test_sram.py  other pytest arguments
#   TARN_ASAN_ALL=1 bash tools/asan.sh     every module under the sanitizers
set -uo pipefail
cd "$(dirname "$0")/.."
. tools/python.sh
BUILD_DIR=build-asan$PY_SUFFIX
list() { grep -v '^\s*#' "$1" | grep -v '^\s*$'; }
targets=""
[ -n "${TARN_ASAN_ALL:-}" ] || targets=$("$PY" tools/asan_targets.py) || exit 1
BUILD_DIR=$BUILD_DIR TARN_SANITIZE=address TARN_TARGETS="$targets" bash tools/build.sh || exit 1
[ $# -gt 0 ] || set -- $(list tools/asan-tests.txt)
status=0
preload="$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libubsan.so)"
# detect_leaks=0: CPython keeps objects to the end on purpose. The suppressions
# file holds the one known false report (greenlet's stack switching, used by
# gevent/zerorpc in the capture-service tests).
# Reports go to files (pytest's output capture would lose a report written
# just before the abort), printed below.
logs=$PWD/$BUILD_DIR/reports
rm -rf "$logs"; mkdir -p "$logs"
export ASAN_OPTIONS="detect_leaks=0:halt_on_error=1:log_path=$logs/asan:suppressions=$PWD/tools/asan.supp:${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$logs/ubsan:${UBSAN_OPTIONS:-}"
LD_PRELOAD="$preload" "$PY" -m pytest -q -p no:cacheprovider -o pythonpath="$BUILD_DIR/pkg ." "$@" || status=$?
(cd $BUILD_DIR && ctest --output-on-failure) || status=1
if [ -n "$(ls -A "$logs")" ]; then
  cat "$logs"/* >&2
  status=1
fi
exit $status
