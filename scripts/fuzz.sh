#!/usr/bin/env bash
# Builds every libFuzzer target with clang under AddressSanitizer and
# UndefinedBehaviorSanitizer and runs each from a copy of its committed seed
# corpus for a time budget (NR_FUZZ_SECONDS, default 10; raise it for a longer run),
# with the target's dictionary of wire tokens when it has one. The device-reply,
# descriptor and scenario seeds are written by scripts/fuzz-seeds.py.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${NR_FUZZ_SECONDS:-10}
dir=build-fuzz
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DNR_FUZZ=ON -DNR_SANITIZE=address,undefined \
  -DNR_BUILD_TESTS=OFF -DNR_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build "$dir" -j "$(nproc)" --target nr_fuzzers

count=0
while read -r name exe corpus dict; do
  [ -n "$name" ] || continue
  # Work on a copy so the committed seeds stay as they are.
  work="$dir/corpus-$name"
  rm -rf "$work"
  mkdir -p "$work"
  cp -r "$corpus"/. "$work"/
  options=()
  [ -z "${dict:-}" ] || options+=("-dict=$dict")
  echo "fuzzing $name for ${seconds}s"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$exe" -max_total_time="$seconds" -malloc_limit_mb=256 -rss_limit_mb=2048 \
    -max_len=8192 -seed=1 -print_final_stats=0 "${options[@]}" "$work" 2>"$dir/$name.log" \
    || { tail -50 "$dir/$name.log"; echo "fuzz target $name failed"; exit 1; }
  count=$((count + 1))
done < "$dir/fuzz-targets.txt"
echo "fuzzing passed ($count targets)"
