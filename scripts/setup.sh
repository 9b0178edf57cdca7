#!/usr/bin/env bash
# One-time (idempotent) set-up of a Debian bookworm machine for building and
# testing this project: the Debian packages, then the pinned mbedtls source.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
deps_dir=${TEE_DEPS_DIR:-$here/.deps}

MBEDTLS_VERSION=2.28.3
MBEDTLS_DEB_VERSION=2.28.3-1
MBEDTLS_TARBALL=mbedtls_${MBEDTLS_VERSION}.orig.tar.gz
MBEDTLS_SHA256=3b4953aa55a681e084d31892d9904cc5328d6b4958ea57b90ae4b4f94ae69a8d

PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config git python3
  libgtest-dev libgmock-dev libbenchmark-dev libfmt-dev zlib1g-dev
  libssl-dev openssl faketime valgrind
  clang libclang-rt-14-dev
  util-linux dpkg-dev
  # The aarch64 cross build: Debian's cross compiler, the arm64 libraries
  # beside the host's (multiarch), and qemu-user to run its tests.
  g++-aarch64-linux-gnu binutils-aarch64-linux-gnu qemu-user-static file
  libfmt-dev:arm64 libgtest-dev:arm64 libgmock-dev:arm64 zlib1g-dev:arm64
  libssl-dev:arm64 libfaketime:arm64
)

sudo_if_needed() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

missing_packages() {
  local p
  for p in "${PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || echo "$p"
  done
}

# The source package is fetched through the machine's own package sources:
# a deb-src twin of every deb entry it already has.
add_deb_src_entries() {
  local f out
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -e "$f" ] || continue
    case "$f" in *-deb-src.sources) continue ;; esac
    grep -q '^Types:.*\bdeb\b' "$f" || continue
    out=/etc/apt/sources.list.d/$(basename "$f" .sources)-deb-src.sources
    [ -e "$out" ] && continue
    sed -e 's/^Types:.*/Types: deb-src/' "$f" | sudo_if_needed tee "$out" >/dev/null
  done
  if [ -f /etc/apt/sources.list ] && grep -q '^deb ' /etc/apt/sources.list; then
    out=/etc/apt/sources.list.d/sources-list-deb-src.list
    if [ ! -e "$out" ]; then
      sed -n 's/^deb /deb-src /p' /etc/apt/sources.list | sudo_if_needed tee "$out" >/dev/null
    fi
  fi
}

updated=0
apt_update_once() {
  if [ $updated -eq 0 ]; then
    sudo_if_needed apt-get update -qq
    updated=1
  fi
}

if ! dpkg --print-foreign-architectures | grep -qx arm64; then
  sudo_if_needed dpkg --add-architecture arm64
fi

missing=$(missing_packages)
if [ -n "$missing" ]; then
  apt_update_once
  # shellcheck disable=SC2086
  sudo_if_needed env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $missing
fi

mkdir -p "$deps_dir"
tarball=$deps_dir/$MBEDTLS_TARBALL
verify() { echo "$MBEDTLS_SHA256  $1" | sha256sum -c --status; }

if [ -f "$tarball" ] && verify "$tarball"; then
  echo "setup: $MBEDTLS_TARBALL present and verified"
else
  rm -f "$tarball"
  add_deb_src_entries
  updated=0
  apt_update_once
  tmp=$(mktemp -d)
  chmod 755 "$tmp"  # apt's own user fetches into it
  trap 'rm -rf "$tmp"' EXIT
  (cd "$tmp" && apt-get source --download-only "mbedtls=$MBEDTLS_DEB_VERSION" >/dev/null)
  if ! verify "$tmp/$MBEDTLS_TARBALL"; then
    echo "setup: $MBEDTLS_TARBALL does not match its SHA-256 $MBEDTLS_SHA256" >&2
    exit 1
  fi
  mv "$tmp/$MBEDTLS_TARBALL" "$tarball"
  echo "setup: $MBEDTLS_TARBALL obtained and verified"
fi
