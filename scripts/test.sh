#!/usr/bin/env bash
# Builds and runs the tests.
#   scripts/test.sh        the everyday lane: one plain build with warnings as
#                          errors, the unit tests and the end-to-end tests
#   scripts/test.sh --all  adds AddressSanitizer + UBSan and ThreadSanitizer
#                          builds of the unit tests (and of the end-to-end tests
#                          labelled "race"), then each fuzz target for a while
set -euo pipefail
cd "$(dirname "$0")/.."

all=false
case ${1:-} in
  --all) all=true ;;
  "") ;;
  *) echo "usage: $0 [--all]" >&2; exit 2 ;;
esac

scripts/install-deps.sh --test

jobs=$(nproc)
fuzz_seconds=${FUZZ_SECONDS:-20}
started=$SECONDS

lane() {  # title
  echo "=== $1 ($((SECONDS - started)) s)"
}

# Plain: everything is built (program, emulator, tests, benchmarks) and every
# test runs.
lane "plain: build"
cmake -S . -B build -G Ninja -DCUTLEDGER_WERROR=ON
cmake --build build -j "$jobs"
lane "plain: test"
ctest --test-dir build --output-on-failure -j "$jobs"

if ! $all; then
  lane "done"
  exit 0
fi

# Sanitizer builds: only what their tests run.
sanitizer_suite() {  # build dir, sanitizer
  local dir=$1 sanitizer=$2
  lane "$dir: build"
  cmake -S . -B "$dir" -G Ninja -DCUTLEDGER_WERROR=ON -DCUTLEDGER_SANITIZE="$sanitizer" \
    -DCUTLEDGER_BENCH=OFF
  cmake --build "$dir" -j "$jobs" --target cutledger_tests cutledger tally-sim
  lane "$dir: test"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" -L 'unit|race'
}

ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  sanitizer_suite build-asan address
# A few threads are detached by design (the signal loop waiting in sigwait, a
# frame writer stuck on a terminal that takes no output), which TSan would
# call leaks.
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 report_thread_leaks=0" \
  sanitizer_suite build-tsan thread

lane "fuzz: build"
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
  lane "fuzz: $name (${fuzz_seconds} s)"
  # The whole log is kept; a crash, a leak or undefined behaviour ends the run
  # with the fuzzer's status and its last lines on the console.
  log=build-fuzz/$name.log
  if ! "$f" -max_total_time="$fuzz_seconds" -print_final_stats=1 "$corpus" "${seeds[@]}" >"$log" 2>&1; then
    tail -n 60 "$log"
    echo "fuzz target $name failed (log: $log)" >&2
    exit 1
  fi
  grep -E '^stat::number_of_executed_units' "$log" || true
done
lane "done"
