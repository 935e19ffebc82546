#!/usr/bin/env bash
# Builds the libFuzzer targets of the archive readers with clang under
# AddressSanitizer and UndefinedBehaviorSanitizer and runs each for a bounded
# number of iterations from its committed seed corpus.
set -euo pipefail
cd "$(dirname "$0")/.."

runs=${NR_FUZZ_RUNS:-100000}
dir=build-fuzz
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DNR_FUZZ=ON -DNR_SANITIZE=address,undefined \
  -DNR_BUILD_TESTS=OFF -DNR_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build "$dir" -j "$(nproc)" --target fuzz_flash_archive fuzz_image_archive

corpus=nrdevicelib/update/fuzz/corpus
for target in flash_archive image_archive; do
  # Work on a copy so the committed seeds stay as they are.
  work="$dir/corpus-$target"
  rm -rf "$work"
  mkdir -p "$work"
  cp "$corpus/$target"/* "$work"/
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$dir/nrdevicelib/update/fuzz/fuzz_$target" -runs="$runs" -malloc_limit_mb=256 \
    -max_len=8192 -seed=1 "$work"
done
echo "fuzzing passed"
