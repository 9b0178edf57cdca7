#!/usr/bin/env bash
# Checks one program of the target build: an aarch64 Linux executable for
# the target's own loader, without the vsock stand-in; a TA (kind "ta") also
# issues the supervisor call and carries no host TEE kernel.
#   check_program.sh FILE READELF OBJDUMP NM KIND PROGRAM
set -euo pipefail
file_tool=$1 readelf=$2 objdump=$3 nm=$4 kind=$5 program=$6
name=$(basename "$program")
fail() { echo "$name: $*" >&2; exit 1; }

description=$("$file_tool" -b "$program")
echo "$name: $description"
[[ $description == *"ELF 64-bit LSB"*"ARM aarch64"* ]] || fail "not a 64-bit aarch64 ELF file"

header=$("$readelf" -h "$program")
grep -Eq 'Machine:[[:space:]]+AArch64' <<<"$header" || fail "readelf: machine is not AArch64"
grep -Eq 'Type:[[:space:]]+(EXEC|DYN)' <<<"$header" || fail "readelf: not an executable"
# Each output is taken whole before grep reads it: a grep -q that ends a
# pipe early would fail the pipe.
segments=$("$readelf" -l "$program")
grep -q 'Requesting program interpreter: /lib/ld-linux-aarch64.so.1' <<<"$segments" ||
  fail "readelf: not for the aarch64 loader"
needed=$("$readelf" -d "$program" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')
echo "$name: needs $needed"
[[ $needed != *vsock* ]] || fail "links the vsock stand-in"

if [ "$kind" = ta ]; then
  code=$("$objdump" -d --no-show-raw-insn "$program")
  grep -Eq $'\tsvc[[:space:]]+#0x0' <<<"$code" || fail "no supervisor call"
  symbols=$("$nm" -C "$program")
  if grep -q 'corvi_utee::HostKernel' <<<"$symbols"; then fail "carries the host TEE kernel"; fi
  echo "$name: issues svc #0, no host TEE kernel"
fi
