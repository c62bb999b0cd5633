#!/usr/bin/env bash
# The whole test suite: build, the Python tests (pytest), the C++ tests (ctest), a
# brief run of the libFuzzer targets (tools/fuzz.sh), then the sanitizer runs:
# the parsers and decoders under AddressSanitizer/UBSan (tools/asan.sh) and the
# GoogleTest programs under ThreadSanitizer (tools/tsan.sh), each in a build
# folder of its own. TARN_SANITIZERS=0 leaves the sanitizer runs out.
# Extra arguments go to pytest (and run only pytest), e.g.
#   bash tools/test.sh tests/test_transcoding.py -k uto3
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
if [ $# -eq 0 ] && [ "${TARN_SANITIZERS:-1}" != 0 ]; then
  echo "sanitizers: AddressSanitizer/UBSan"
  bash tools/asan.sh || status=1
  echo "sanitizers: ThreadSanitizer"
  bash tools/tsan.sh || status=1
fi
exit $status
