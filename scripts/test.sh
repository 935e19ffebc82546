#!/usr/bin/env bash
# Builds and runs every test: a plain build, then AddressSanitizer with
# UndefinedBehaviorSanitizer, then ThreadSanitizer for the threaded tests.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

jobs=$(nproc)
run_suite() { # build-dir label-filter cmake-args...
  local dir=$1 filter=$2; shift 2
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  local args=(--test-dir "$dir" --output-on-failure -j "$jobs" --timeout 600)
  [ -n "$filter" ] && args+=(-L "$filter")
  ctest "${args[@]}"
}

run_suite build "" 
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_suite build-asan "" -DNR_SANITIZE=address,undefined -DNR_BUILD_BENCHMARKS=OFF
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  run_suite build-tsan threaded -DNR_SANITIZE=thread -DNR_BUILD_BENCHMARKS=OFF
[ -x scripts/fuzz.sh ] && bash scripts/fuzz.sh
echo "all test suites passed"
