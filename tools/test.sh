#!/usr/bin/env bash
# The whole test suite: build, the Python tests (pytest), the C++ tests (ctest) and
# a brief run of the libFuzzer targets (tools/fuzz.sh).
# Extra arguments go to pytest, e.g.  bash tools/test.sh tests/test_transcoding.py -k uto3
set -uo pipefail
cd "$(dirname "$0")/.."
. tools/python.sh
BUILD_DIR=${BUILD_DIR:-build$PY_SUFFIX}
BUILD_DIR=$BUILD_DIR bash tools/build.sh || exit 1
status=0
"$PY" -m pytest "$@" || status=$?
if [ $# -eq 0 ] && [ -f "$BUILD_DIR/CTestTestfile.cmake" ] && grep -q add_test "$BUILD_DIR/CTestTestfile.cmake"; then
  (cd "$BUILD_DIR" && ctest --output-on-failure) || status=1
fi
# The core parsers' libFuzzer targets, briefly (skipped, and said so, without clang).
if [ $# -eq 0 ]; then
  bash tools/fuzz.sh --if-available || status=1
fi
exit $status
