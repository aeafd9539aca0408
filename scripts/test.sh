#!/usr/bin/env bash
# Builds and runs every test: a plain build with warnings as errors, then the
# same tests under AddressSanitizer + UBSan and under ThreadSanitizer, then each
# fuzz target for a short while.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

jobs=$(nproc)
fuzz_seconds=${FUZZ_SECONDS:-20}

run_suite() {  # name, extra cmake flags...
  local dir=$1; shift
  echo "=== $dir: build"
  cmake -S . -B "$dir" -G Ninja -DCUTLEDGER_WERROR=ON "$@"
  cmake --build "$dir" -j "$jobs"
  echo "=== $dir: test"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs"
}

run_suite build
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  run_suite build-asan -DCUTLEDGER_SANITIZE=address
# The program ends without joining the source's and the web server's threads
# (by design: nothing may hold up the exit), which TSan would call a leak.
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 report_thread_leaks=0" \
  run_suite build-tsan -DCUTLEDGER_SANITIZE=thread

echo "=== fuzz"
cmake -S . -B build-fuzz -G Ninja -DCUTLEDGER_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16
cmake --build build-fuzz -j "$jobs"
for f in build-fuzz/*_fuzz; do
  [ -x "$f" ] || continue
  name=$(basename "$f")
  corpus=build-fuzz/corpus/$name
  mkdir -p "$corpus"
  seeds=()
  [ -d "fuzz/seeds/$name" ] && seeds+=("fuzz/seeds/$name")
  echo "--- $name (${fuzz_seconds}s)"
  "$f" -max_total_time="$fuzz_seconds" -print_final_stats=0 "$corpus" "${seeds[@]}" 2>&1 | tail -n 3
done
echo "all test suites passed"
