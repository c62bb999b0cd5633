#!/usr/bin/env bash
# The parsers and decoders under AddressSanitizer + UndefinedBehaviorSanitizer:
# builds the sanitizer build (build-asan), runs the fuzz smoke and the parser
# and decoder tests with libasan/libubsan preloaded into Python, the GoogleTest
# programs of that build, and puts the normal build back into src/.
#   bash tools/asan.sh                     the files listed in tools/asan-tests.txt
#   bash tools/asan.sh tests/test_sram.py  other pytest arguments
set -uo pipefail
cd "$(dirname "$0")/.."
PY=${PYTHON:-python3}
restore() { bash tools/build.sh >/dev/null || status=1; }
status=0
if ! BUILD_DIR=build-asan TARN_SANITIZE=address bash tools/build.sh; then
  restore
  exit 1
fi
if [ $# -eq 0 ]; then
  set -- $(grep -v '^\s*#' tools/asan-tests.txt)
fi
preload="$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libubsan.so)"
# detect_leaks=0: CPython keeps its objects to the end on purpose.
# The suppressions file holds the one known false report (greenlet stack
# switching in gevent/zerorpc).
export ASAN_OPTIONS="detect_leaks=0:halt_on_error=1:abort_on_error=1:detect_stack_use_after_return=0:suppressions=$PWD/tools/asan.supp:${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:${UBSAN_OPTIONS:-}"
LD_PRELOAD="$preload" PYTHONMALLOC=malloc "$PY" -m pytest -q -p no:cacheprovider "$@" || status=$?
(cd build-asan && ctest --output-on-failure -E capture_stress) || status=1
restore
exit $status
