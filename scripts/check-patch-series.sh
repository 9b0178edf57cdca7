#!/usr/bin/env bash
# The SM extension's patch series, one patch at a time: the pinned mbedtls
# tarball is unpacked into a scratch folder, the patches of
# tee/sm-extension/patches/series are applied in order with
# patch -p1 --fuzz=0, and after each one mbedcrypto, mbedx509 and mbedtls are
# built with our configuration header and our modules, with mbedtls's own
# warnings as errors (MBEDTLS_FATAL_WARNINGS on) for its files and ours.
#
# Every patch must start with a description (text before its first "---" or
# "diff" line, which patch skips).
#
# Which options a step builds with: our configuration enables MBEDTLS_SM2_C,
# MBEDTLS_SM3_C, MBEDTLS_SM4_C and MBEDTLS_ECP_DP_SM2P256R1_ENABLED. Each is
# turned off (#undef after our header) until the patched config.h documents
# it, that is until the patch that introduces it has been applied. Our modules
# in tee/sm-extension/library are compiled at every step: each is guarded by
# its option, so before that patch it compiles to nothing.
#
# One build folder serves all steps: ninja rebuilds what a patch touched (and
# everything when an option turns on); ccache, when present, keeps reruns
# cheap. -O1 keeps the builds quick while the flow-based warnings still run.
#
# Usage: scripts/check-patch-series.sh [work-folder]
#   (default build/series-check; it is emptied first)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
sm=$root/tee/sm-extension
deps=${TEE_DEPS_DIR:-$root/.deps}
tarball=$deps/mbedtls_2.28.3.orig.tar.gz
work=$(realpath -m "${1:-$root/build/series-check}")
jobs=${TEE_JOBS:-$(nproc)}

[ -f "$tarball" ] || { echo "$tarball is missing: run scripts/setup.sh first" >&2; exit 1; }
rm -rf "$work"
mkdir -p "$work/tree" "$work/config" "$work/project"
tar -xzf "$tarball" -C "$work/tree" --strip-components=1

# The configuration of a step: ours, less the options the tree lacks so far.
options=(MBEDTLS_SM2_C MBEDTLS_SM3_C MBEDTLS_SM4_C MBEDTLS_ECP_DP_SM2P256R1_ENABLED)
write_config() {
  local out=$work/config/series_check_config.h.new
  {
    echo '#include "tee_mbedtls_config.h"'
    for option in "${options[@]}"; do
      if ! grep -q "define $option\$" "$work/tree/include/mbedtls/config.h"; then
        echo "#undef $option"
      fi
    done
  } > "$out"
  # Rewritten only when it changes, so that ninja rebuilds only then.
  if cmp -s "$out" "$work/config/series_check_config.h"; then
    rm "$out"
  else
    mv "$out" "$work/config/series_check_config.h"
  fi
}

cat > "$work/project/CMakeLists.txt" <<EOF
cmake_minimum_required(VERSION 3.20)
project(sm_series_check C)
find_package(Threads REQUIRED)
include($sm/mbedtls_options.cmake)
set(MBEDTLS_FATAL_WARNINGS ON CACHE BOOL "" FORCE)
add_subdirectory($work/tree tree EXCLUDE_FROM_ALL)
include($sm/sources.cmake)
target_sources(mbedcrypto PRIVATE \${SM_LIBRARY_SOURCES})
foreach(lib mbedcrypto mbedx509 mbedtls)
  target_include_directories(\${lib} BEFORE PUBLIC $work/config $sm/include)
  target_compile_definitions(\${lib} PUBLIC MBEDTLS_USER_CONFIG_FILE="series_check_config.h")
  target_link_libraries(\${lib} PUBLIC Threads::Threads)
endforeach()
EOF

launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
write_config
cmake -S "$work/project" -B "$work/build" -G Ninja -Wno-dev -DCMAKE_BUILD_TYPE=None \
  -DCMAKE_C_FLAGS=-O1 "${launcher[@]}" > "$work/configure.log" 2>&1 ||
  { cat "$work/configure.log" >&2; exit 1; }

count=0
while read -r line; do
  line=${line%%#*}
  name=$(echo "$line" | xargs)
  [ -n "$name" ] || continue
  patch_file=$sm/patches/$name
  [ -f "$patch_file" ] || { echo "series names $name, which does not exist" >&2; exit 1; }
  description=$(sed -n '/^---\|^diff /q;p' "$patch_file" | tr -d '[:space:]')
  [ -n "$description" ] || { echo "$name: no description before the diff" >&2; exit 1; }
  if ! (cd "$work/tree" &&
        patch -p1 --fuzz=0 --batch --forward --no-backup-if-mismatch -s -i "$patch_file"); then
    echo "$name does not apply with --fuzz=0 after the patches before it" >&2
    exit 1
  fi
  write_config
  if ! ninja -C "$work/build" -j"$jobs" mbedcrypto mbedx509 mbedtls > "$work/build.log" 2>&1; then
    tail -n 60 "$work/build.log" >&2
    echo "the library does not build after $name" >&2
    exit 1
  fi
  count=$((count + 1))
  echo "ok $count $name"
done < "$sm/patches/series"
echo "patch series: $count patches apply in order and the library builds after each"
