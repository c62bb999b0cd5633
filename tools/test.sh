#!/usr/bin/env bash
# The whole test suite: build, the Python tests (pytest) and the C++ tests (ctest).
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
exit $status
