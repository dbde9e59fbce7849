#!/usr/bin/env bash
# Installs what is missing, builds both DLLs and runs every test: the unit
# tests and the end-to-end tests run under Wine inside the simulated LAN, so
# that no datagram reaches a real interface. Needs root (network namespaces).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
if [ "$(id -u)" != 0 ]; then
  echo "scripts/test.sh needs root: it builds network namespaces" >&2
  exit 1
fi
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh"

env_file="$root/build/testbed.env"
prefix="$root/build/x64/wineprefix"
cleanup() {
  "$root/scripts/testbed.sh" wine-stop "$env_file" "$prefix" || true
  "$root/scripts/testbed.sh" down "$env_file" || true
}
trap cleanup EXIT
trap 'exit 130' INT TERM

"$root/scripts/testbed.sh" up "$env_file"
# shellcheck disable=SC1090
. "$env_file"
"$root/scripts/testbed.sh" wine-start "$env_file" "$prefix"

export WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" NV_TESTBED_ENV="$env_file"
unset DISPLAY
# Both DLLs' tests, one build after the other (they share the bed's adapters).
status=0
for arch in x64 x86; do
  echo "== tests of the $arch build"
  ip netns exec "$NV_NS_HOST" ctest --test-dir "$root/build/$arch" --output-on-failure -j "$(nproc)" </dev/null \
    || status=1
done
exit $status
