#!/usr/bin/env bash
# Lets this machine's kernel start aarch64 programs directly, through the
# static qemu-user emulator (binfmt_misc), so an emulated test may start
# other aarch64 programs as children. Needs root; idempotent. Exits 0 when
# the aarch64 command given as the arguments (optional) then runs and
# succeeds, 1 when this kernel does not allow it (the caller leaves out the
# tests that need it).
set -uo pipefail

emulator=/usr/bin/qemu-aarch64-static
dir=/proc/sys/fs/binfmt_misc
name=tee-qemu-aarch64

[ -x "$emulator" ] || { echo "qemu-binfmt: $emulator is missing" >&2; exit 1; }
if [ ! -e "$dir/register" ]; then
  mount -t binfmt_misc binfmt_misc "$dir" 2>/dev/null || {
    echo "qemu-binfmt: binfmt_misc cannot be mounted here" >&2
    exit 1
  }
fi

# An entry of another name for the same programs (a distribution's qemu
# package) serves as well, as long as it is enabled.
if ! grep -lqs 'magic 7f454c460201010000000000000000000200b700' "$dir"/*; then
  # ELF, 64-bit, little endian, any OS ABI, executable or shared object
  # (position-independent programs), machine 183 (aarch64).
  magic='\x7fELF\x02\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\xb7\x00'
  mask='\xff\xff\xff\xff\xff\xff\xff\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff'
  # P: argv[0] as the caller gave it; O: the kernel opens the program, so a
  # program started through a descriptor (execveat) runs too; F: the
  # emulator is opened now, so it is found inside chroots and namespaces.
  if ! printf ':%s:M::%s:%s:%s:POF\n' "$name" "$magic" "$mask" "$emulator" >"$dir/register" 2>/dev/null; then
    echo "qemu-binfmt: this kernel refuses a binfmt_misc entry" >&2
    exit 1
  fi
fi

if [ $# -gt 0 ] && ! "$@" >/dev/null 2>&1; then
  echo "qemu-binfmt: $1 does not run through the emulator" >&2
  exit 1
fi
exit 0
