#!/usr/bin/env bash
# Installs what is missing, builds both DLLs and runs every test: the unit
# tests and the end-to-end tests run under Wine inside the simulated LAN, so
# that no datagram reaches a real interface. Needs root (network namespaces).
#
# Each build's tests run in a bed of their own, with a Wine prefix and a
# wineserver of their own, and the two builds' suites run at once. Each
# suite's output is kept in build/<arch>/test.log and shown when both ended.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
if [ "$(id -u)" != 0 ]; then
  echo "scripts/test.sh needs root: it builds network namespaces" >&2
  exit 1
fi
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh"

archs=(x64 x86)
cleanup() {
  local arch
  for arch in "${archs[@]}"; do
    "$root/scripts/testbed.sh" wine-stop "$root/build/$arch/testbed.env" "$root/build/$arch/wineprefix" || true
    "$root/scripts/testbed.sh" down "$root/build/$arch/testbed.env" || true
  done
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# One build's suite in its own bed: suite ARCH, output to build/ARCH/test.log.
suite() {
  local arch=$1 env_file=$root/build/$1/testbed.env prefix=$root/build/$1/wineprefix
  NV_BED_OWNER_PID=$$ "$root/scripts/testbed.sh" up "$env_file"
  (
    # shellcheck disable=SC1090
    . "$env_file"
    "$root/scripts/testbed.sh" wine-start "$env_file" "$prefix"
    export WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" NV_TESTBED_ENV="$env_file"
    unset DISPLAY
    ip netns exec "$NV_NS_HOST" ctest --test-dir "$root/build/$arch" --output-on-failure -j "$(nproc)" </dev/null
  )
}

declare -A pids
start=$(date +%s)
for arch in "${archs[@]}"; do
  suite "$arch" >"$root/build/$arch/test.log" 2>&1 &
  pids[$arch]=$!
done
status=0
declare -A results
for arch in "${archs[@]}"; do
  if wait "${pids[$arch]}"; then results[$arch]=passed; else results[$arch]=FAILED; status=1; fi
done
for arch in "${archs[@]}"; do
  echo "== tests of the $arch build"
  cat "$root/build/$arch/test.log"
done
echo "== $(( $(date +%s) - start )) s:" "$(for arch in "${archs[@]}"; do printf '%s %s ' "$arch" "${results[$arch]}"; done)"
exit $status
