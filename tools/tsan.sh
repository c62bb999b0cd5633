#!/usr/bin/env bash
# The GoogleTest programs (core/tests/*.cpp) under ThreadSanitizer, in their own
# build folder (build-tsan, with its own package tree; src/ stays as it is).
#   bash tools/tsan.sh [ctest arguments]      e.g.  bash tools/tsan.sh -R capture_stress
set -uo pipefail
cd "$(dirname "$0")/.."
# Only the core library and the GoogleTest programs: the modules are not run here.
targets="tarncore"
for t in core/tests/*.cpp; do targets="$targets $(basename "$t" .cpp)"; done
BUILD_DIR=build-tsan TARN_SANITIZE=thread TARN_TARGETS="$targets" bash tools/build.sh || exit 1
(cd build-tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}" \
   ctest --output-on-failure "$@")
