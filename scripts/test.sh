#!/usr/bin/env bash
# Set up the machine, then build and run every test: the normal build, the
# AddressSanitizer + UndefinedBehaviorSanitizer build, the ThreadSanitizer
# build for the threaded tests, a bounded run of every fuzzer, and then the
# two aarch64 cross builds with their tests under qemu-user.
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

# aarch64, cross-built from the same sources; each configuration keeps its
# own compiler cache. The target build: the four programs with the
# supervisor-call path and real AF_VSOCK, checked as aarch64 executables, and
# the svc path run under qemu-user against a kernel without TEE calls. The
# test build: everything over the host TEE kernel, run under qemu-user.
aarch64_start=$SECONDS
aarch64_toolchain=$PWD/cmake/toolchains/aarch64-linux-gnu.cmake
host_ccache_dir=$CCACHE_DIR

CCACHE_DIR=$host_ccache_dir-aarch64-target
ninja_targets=(svc_checks)
configure_and_build aarch64-target -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_TOOLCHAIN_FILE="$aarch64_toolchain" -DTEE_UTEE_KERNEL=svc -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON

CCACHE_DIR=$host_ccache_dir-aarch64-test
ninja_targets=()
configure_and_build aarch64-test -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_TOOLCHAIN_FILE="$aarch64_toolchain" -DTEE_UTEE_KERNEL=host -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON
CCACHE_DIR=$host_ccache_dir

# These check how a failed exec is reported by posix_spawn, through memory
# that the vfork child shares with its parent; qemu-user runs a vfork as a
# fork, so the exec failure shows only as a child that ends with 127.
aarch64_exclude='^(ChildTest[.](ProgramsThatCannotBeExecutedFailTheStart|SpawnAppReportsTheStart)'
aarch64_exclude+='|TeebootSystemTest[.]WithoutGantrelNeitherTaStarts'
aarch64_exclude+='|Cases/TaFailureTest[.]OtherProgramsStillRun/(NoTaslin|OrmelNotExecutable))'
# This one bounds gantrel's resident memory per connection thread; under
# qemu-user the process's memory also holds the emulator's own state for each
# thread (about 880 KiB), which is not the program's.
aarch64_exclude+='|^DaemonFaults[.]StalledMessageHeadsCostOnlyWhatTheySent$'
# Tests that start other aarch64 programs need the kernel to hand those to
# the emulator (binfmt_misc, root only); without it they are left out.
aarch64_labels=()
if ! bash scripts/qemu-binfmt.sh build/aarch64-target/tests/supervisor-call/svc_syscall_test --gtest_list_tests; then
  echo "=== aarch64: the kernel does not start aarch64 programs: the tests that start them are left out"
  aarch64_labels=(-LE system)
  aarch64_exclude+='|^(SpawnFailureDeathTest|ChildTest)[.]'
fi
run_tests aarch64-target -L svc "${aarch64_labels[@]}"
run_tests aarch64-test "${aarch64_labels[@]}" -E "$aarch64_exclude"
echo "=== aarch64 stages: $((SECONDS - aarch64_start)) s (build and tests)"
echo "=== all tests passed"
