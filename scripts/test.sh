#!/usr/bin/env bash
# Set up the machine, then build and run every test: the normal build, the
# AddressSanitizer + UndefinedBehaviorSanitizer build, the ThreadSanitizer
# build for the threaded tests, and a bounded run of every fuzzer.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

bash scripts/setup.sh
jobs=$(nproc)
fuzz_seconds=${TEE_FUZZ_SECONDS:-30}
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/ccache}
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-5G}
TEE_JOBS=$jobs bash scripts/check-patch-series.sh

configure_and_build() {
  local name=$1; shift
  echo "=== build: $name"
  cmake -S . -B "build/$name" -G Ninja -Wno-dev "$@" >/dev/null
  ninja -C "build/$name" "${ninja_targets[@]}"
}

run_tests() {
  local name=$1; shift
  echo "=== tests: $name"
  ctest --test-dir "build/$name" -j"$jobs" --output-on-failure --timeout 600 "$@"
}

ninja_targets=()
configure_and_build release -DCMAKE_BUILD_TYPE=Release
run_tests release

configure_and_build asan -DCMAKE_BUILD_TYPE=Debug -DTEE_SANITIZE=address,undefined
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 run_tests asan

configure_and_build tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTEE_SANITIZE=thread
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:atexit_sleep_ms=50 run_tests tsan -L threaded

ninja_targets=(fuzzers)
configure_and_build fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTEE_FUZZ=ON \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
echo "=== fuzz: ${fuzz_seconds}s each"
while read -r fuzzer corpus; do
  [ -n "$fuzzer" ] || continue
  work=$(mktemp -d)
  cp -r "$corpus"/. "$work"/ 2>/dev/null || true
  echo "--- $(basename "$fuzzer")"
  "$fuzzer" -max_total_time="$fuzz_seconds" -print_final_stats=1 "$work" 2>&1 | tail -n 12
  rm -rf "$work"
done < build/fuzz/fuzzers.txt
echo "=== all tests passed"
