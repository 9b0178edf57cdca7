#!/usr/bin/env bash
# Runs a constant-time check program under valgrind's memcheck, where any
# use of a value marked secret (undefined) in a branch or an address is an
# error. Exit 77 (skipped) without valgrind.
#   valgrind_ct.sh PROGRAM [ARGS...]               passes when nothing is reported
#   valgrind_ct.sh --expect-leak PROGRAM [ARGS...] passes when a report comes
set -u
expect_leak=0
if [ "${1:-}" = "--expect-leak" ]; then
  expect_leak=1
  shift
fi
if ! command -v valgrind >/dev/null 2>&1; then
  echo "valgrind is not installed: skipped"
  exit 77
fi
valgrind --quiet --error-exitcode=99 --track-origins=yes "$@"
rc=$?
if [ $expect_leak -eq 1 ]; then
  if [ $rc -eq 99 ]; then
    echo "the planted secret-dependent branch was reported, as it must be"
    exit 0
  fi
  echo "the planted secret-dependent branch was NOT reported (rc $rc)"
  exit 1
fi
exit $rc
