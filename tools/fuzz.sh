#!/usr/bin/env bash
# Coverage-guided fuzzing of the core library's parsers with libFuzzer.
#
# Builds the targets core/fuzz/fuzz_<name>.cpp with clang, AddressSanitizer
# and UndefinedBehaviorSanitizer into build-fuzz/ (the core sources and the
# targets only: no Python modules), writes their seeds into
# build-fuzz/corpus/<name>/ (those made in C++ and, when the package is built,
# those of the Python targets the C++ target names), then runs them.
#
#   bash tools/fuzz.sh                          every target briefly (what the test command runs)
#   bash tools/fuzz.sh jt_image                 one target briefly
#   bash tools/fuzz.sh jt_image -max_total_time=3600 [-jobs=2 ...]
#                                               a long run: libFuzzer options pass through
#   bash tools/fuzz.sh jt_image build-fuzz/crashes/jt_image-crash-<sha1>
#                                               replay an input (any file or folder argument:
#                                               libFuzzer runs those inputs only)
#   bash tools/fuzz.sh --list                   the targets
#   bash tools/fuzz.sh --if-available           as the first form, but a machine without
#                                               clang's libFuzzer skips it (says so, exit 0)
#
#   TARN_FUZZ_TIME  seconds per target of a brief run (default 8)
#   TARN_FUZZ_JOBS  targets run side by side in a brief run (default 2)
#
# A fault (sanitizer report, failed check, crash, leak, an input running over
# 10 s in a brief run) fails the run; the input is saved as
# build-fuzz/crashes/<name>-crash-<sha1> (or -leak-, -timeout-, ...).
set -uo pipefail
cd "$(dirname "$0")/.."
PY=${PYTHON:-python3}
BUILD_DIR=build-fuzz
TIME=${TARN_FUZZ_TIME:-8}
JOBS=${TARN_FUZZ_JOBS:-2}

names() { for f in core/fuzz/fuzz_*.cpp; do f=${f##*/fuzz_}; echo "${f%.cpp}"; done; }

optional=""
if [ "${1:-}" = "--if-available" ]; then
  optional=1
  shift
fi
if [ "${1:-}" = "--list" ]; then
  names
  exit 0
fi

# clang with its libFuzzer runtime (Debian: clang, with libclang-rt-NN-dev)
probe_dir=$(mktemp -d)
trap 'rm -rf "$probe_dir"' EXIT
printf '#include <cstddef>\n#include <cstdint>\nextern "C" int LLVMFuzzerTestOneInput(const std::uint8_t*, std::size_t) { return 0; }\n' \
  > "$probe_dir/probe.cpp"
if ! command -v clang++ >/dev/null 2>&1 ||
   ! clang++ -fsanitize=fuzzer,address,undefined "$probe_dir/probe.cpp" -o "$probe_dir/probe" >/dev/null 2>&1; then
  why="clang++ with libFuzzer (-fsanitize=fuzzer) not found: install clang (tools/apt-packages.txt)"
  if [ -n "$optional" ]; then
    echo "fuzz: SKIPPED, $why"
    exit 0
  fi
  echo "fuzz: $why" >&2
  exit 1
fi

# ---- build
launcher=""
if command -v ccache >/dev/null 2>&1; then
  launcher="-DCMAKE_CXX_COMPILER_LAUNCHER=ccache"
  export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$(cd .. && pwd)} CCACHE_NOHASHDIR=true
fi
generator=""
command -v ninja >/dev/null 2>&1 && generator="-G Ninja"
start=$(date +%s)
if [ ! -f "$BUILD_DIR/CMakeCache.txt" ]; then
  CC=clang CXX=clang++ cmake -S core/fuzz -B "$BUILD_DIR" $generator $launcher >/dev/null || exit 1
fi
cmake --build "$BUILD_DIR" >"$BUILD_DIR/build.log" 2>&1 || { cat "$BUILD_DIR/build.log" >&2; exit 1; }
if grep -q "warning:" "$BUILD_DIR/build.log"; then
  grep -A3 "warning:" "$BUILD_DIR/build.log" >&2
  echo "fuzz: the build printed warnings" >&2
  exit 1
fi
built=$(date +%s)

# ---- target and seeds
all=$(names)
if [ $# -gt 0 ] && [ "${1#-}" = "$1" ]; then
  target=$1
  shift
  if ! grep -qx "$target" <<<"$all"; then
    echo "fuzz: no target $target (targets: $(echo $all))" >&2
    exit 1
  fi
elif [ $# -gt 0 ]; then
  echo "fuzz: libFuzzer options go after a target's name: bash tools/fuzz.sh <name> $*" >&2
  exit 1
else
  target=""
fi
run_names=${target:-$all}
mkdir -p "$BUILD_DIR/corpus" "$BUILD_DIR/crashes" "$BUILD_DIR/logs"
for n in $run_names; do
  mkdir -p "$BUILD_DIR/corpus/$n"
  # a target with seeds made in C++ writes them and exits; any other runs the empty input once
  TARN_FUZZ_SEED_DIR="$PWD/$BUILD_DIR/corpus/$n" "$BUILD_DIR/fuzz_$n" -runs=0 >/dev/null 2>&1 ||
    { echo "fuzz: $n could not write its seeds" >&2; exit 1; }
done
if "$PY" -c "import src.infrastructure.transcoding" >/dev/null 2>&1; then
  "$PY" tools/fuzz_seeds.py "$BUILD_DIR/corpus" $run_names || exit 1
else
  echo "fuzz: the package is not built (bash tools/build.sh): Python targets' seeds left out"
fi

# ---- one target with the caller's options (a long run, or a replay)
if [ -n "$target" ] && [ $# -gt 0 ]; then
  inputs=""
  for a in "$@"; do [ "${a#-}" = "$a" ] && inputs=1; done
  extra=()
  [ -n "$inputs" ] || extra+=("$BUILD_DIR/corpus/$target")
  case " $* " in *" -artifact_prefix="*) ;; *) extra=("-artifact_prefix=$BUILD_DIR/crashes/$target-" "${extra[@]}") ;; esac
  exec "$BUILD_DIR/fuzz_$target" "$@" "${extra[@]}"
fi

# ---- brief runs, JOBS at a time
run_one() {
  local n=$1
  "$BUILD_DIR/fuzz_$n" -max_total_time="$TIME" -timeout=10 -print_final_stats=1 \
    -artifact_prefix="$BUILD_DIR/crashes/$n-" "$BUILD_DIR/corpus/$n" >"$BUILD_DIR/logs/$n.log" 2>&1
  echo $? >"$BUILD_DIR/logs/$n.rc"
}
started=0
for n in $run_names; do
  rm -f "$BUILD_DIR/logs/$n.rc"
  if [ "$started" -ge "$JOBS" ]; then
    wait -n
  fi
  run_one "$n" &
  started=$((started + 1))
done
wait
status=0
for n in $run_names; do
  log=$BUILD_DIR/logs/$n.log
  rc=$(cat "$BUILD_DIR/logs/$n.rc" 2>/dev/null || echo "?")
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1)
  saved=$(sed -n 's/.*Test unit written to //p' "$log" | tail -1)
  if [ "$rc" != 0 ] && [ "${saved#*/$n-timeout-}" != "$saved" ]; then
    # An input over the limit: a hang, or a machine too busy to run it. Run it
    # once more alone; one that now takes under two seconds was the machine's.
    t0=$(date +%s%N)
    if "$BUILD_DIR/fuzz_$n" -timeout=60 "$saved" >/dev/null 2>&1 && [ $(( ($(date +%s%N) - t0) / 1000000 )) -lt 2000 ]; then
      echo "fuzz $n: an input ran over 10 s once, then in under 2 s alone: a loaded machine, not a fault"
      rm -f "$saved"
      rc=0
    fi
  fi
  if [ "$rc" = 0 ]; then
    echo "fuzz $n: ${runs:-?} inputs in $TIME s, ${cov:-cov: ?}, corpus $(ls "$BUILD_DIR/corpus/$n" | wc -l): no fault"
  else
    status=1
    echo "fuzz $n: FAULT (exit $rc), log $log"
    grep -v -E '^#[0-9]+|^INFO:|^[[:space:]]*$' "$log" | tail -40
    [ -n "$saved" ] && echo "replay: bash tools/fuzz.sh $n $saved"
  fi
done
end=$(date +%s)
echo "fuzz: $(echo $run_names | wc -w) targets, build $((built - start)) s, runs $((end - built)) s$([ $status -eq 0 ] && echo ', no fault')"
exit $status
