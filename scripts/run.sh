#!/usr/bin/env bash
# Bring the whole image up on this machine and walk a test CA through a short
# session against both trusted applications, then bring the image down again.
#
# The image runs as on the target: teeboot starts /tee/gantrel, /tee/taslin
# and /tee/ormel, here inside a private mount namespace (tee-nsrun) with a
# private /tmp, the host TEE kernel's storage root bound from .run/storage
# (so keys survive from one run to the next) and the vsock stand-in preloaded
# (teeboot hands LD_PRELOAD on to its children in the unchanged environment).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
here=$(pwd)

bash scripts/setup.sh
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/ccache}

build=$here/build/release
echo "=== build: build/release (only what the image needs)"
# The build type scripts/test.sh gives build/release, so that neither script
# rebuilds the whole folder after the other.
cmake -S . -B "$build" -G Ninja -Wno-dev -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C "$build" teeboot gantrel taslin ormel tee-nsrun tee_vsock_shim tee-image-session

setting() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
storage_root=$(setting TEE_HOST_STORAGE_ROOT)
trace_path=$(setting TEE_HOST_TRACE_PATH)
ormel_uuid=1d9f033e-0d88-474c-8193-bd54270069c1
taslin_uuid=600bcc19-bb0d-4ced-ad48-848dad7e6656

run_dir=$here/.run
mkdir -p "$run_dir/storage"
console=$run_dir/console.log
trace=$run_dir/tee-trace.log
rm -f "$console" "$trace"
# The image's /tmp: a fresh folder of this run, short enough for socket paths.
tmp=$(mktemp -d /tmp/tee-run.XXXXXX)
chmod 1777 "$tmp"

teeboot=""
programs=()
bring_down() {
  [ -n "$teeboot" ] || return 0
  # The programs have no orderly shutdown: end each by its process id, then
  # let teeboot report how they ended.
  if [ ${#programs[@]} -gt 0 ]; then kill -TERM "${programs[@]}" 2>/dev/null || true; fi
  wait "$teeboot" 2>/dev/null || true
  teeboot=""
}
clean_up() {
  bring_down
  if [[ $trace_path == /tmp/* ]] && [ -f "$tmp/${trace_path#/tmp/}" ]; then
    cp "$tmp/${trace_path#/tmp/}" "$trace"
  fi
  rm -rf "$tmp"
}
trap clean_up EXIT

echo "=== bringing the image up (console output goes to .run/console.log)"
"$build/tests/tee-nsrun" \
  --bind "$tmp:/tmp" \
  --bind "$run_dir/storage:$storage_root" \
  --bind "$build/tee_apps/teeboot/teeboot:/tee/teeboot" \
  --bind "$build/tee_apps/gantrel/gantrel:/tee/gantrel" \
  --bind "$build/tee_apps/taslin/taslin:/tee/taslin" \
  --bind "$build/tee_apps/ormel/ormel:/tee/ormel" \
  --bind "$build/tests/vsock-shim/libtee_vsock_shim.so:/tee/vsock-shim.so" \
  -- /usr/bin/env LD_PRELOAD=/tee/vsock-shim.so /tee/teeboot >"$console" 2>&1 &
teeboot=$!

# Ready once gantrel has registered both TAs and each has bound its socket.
ready() {
  grep -qx "Registered TA with UUID: $ormel_uuid" "$console" &&
    grep -qx "Registered TA with UUID: $taslin_uuid" "$console" &&
    [ -S "$tmp/$ormel_uuid.sock" ] && [ -S "$tmp/$taslin_uuid.sock" ] && [ -S "$tmp/vsock-9999.sock" ]
}
for _ in $(seq 300); do
  ready && break
  kill -0 "$teeboot" 2>/dev/null || break
  sleep 0.1
done
if grep -qx "tee_init:  ormel started" "$console"; then
  read -r -a programs <"/proc/$teeboot/task/$teeboot/children" || true
fi
if ! ready; then
  echo "run: the image did not come up; its console output:" >&2
  cat "$console" >&2
  exit 1
fi
named=()
for pid in "${programs[@]}"; do named+=("$(tr '\0' ' ' <"/proc/$pid/cmdline" | cut -d' ' -f1) is $pid"); done
echo "up: teeboot is process $teeboot; $(IFS=,; echo "${named[*]}" | sed 's/,/, /g')"

echo "=== the test CA's session"
session_status=0
"$build/tests/image/tee-image-session" "$tmp/vsock-9999.sock" || session_status=$?

echo
echo "=== bringing the image down (ending processes ${programs[*]})"
clean_up
trap - EXIT

echo
echo "=== console output of teeboot, gantrel and the TAs: .run/console.log"
sed 's/^/  /' "$console"
echo
echo "=== TEE trace of the TAs: .run/tee-trace.log"
if [ -f "$trace" ]; then sed 's/^/  /' "$trace"; else echo "  (no trace written)"; fi
echo
echo "The TAs' storage stays in .run/storage; the next run finds the keys made in this one."
exit "$session_status"
