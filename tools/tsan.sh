#!/usr/bin/env bash
# The GoogleTest programs (core/tests/*.cpp) under ThreadSanitizer, in their own
# build folder (build-tsan); afterwards the normal build is put back into src/.
#   bash tools/tsan.sh [ctest arguments]      e.g.  bash tools/tsan.sh -R capture_stress
set -uo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=build-tsan TARN_SANITIZE=thread bash tools/build.sh || exit 1
status=0
(cd build-tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}" \
   ctest --output-on-failure "$@") || status=$?
# back to the normal build in src/
bash tools/build.sh >/dev/null || status=1
exit $status
