#!/usr/bin/env bash
# Bring the whole image up on this machine and walk a test CA through a short
# session against both trusted applications.
set -euo pipefail
echo "not yet: the start-up program and the manager daemon are still being built"
