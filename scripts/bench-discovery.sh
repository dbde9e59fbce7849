#!/usr/bin/env bash
# Discovery benchmark, run by hand (root): N simulated devices answer one
# probe; prints how many replies reached the host callback, the time from the
# start to the last callback and the process's peak working set.
#   scripts/bench-discovery.sh [N...]     (default: 100 1000 5000)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
[ "$(id -u)" = 0 ] || { echo "needs root" >&2; exit 1; }
counts=("$@")
[ ${#counts[@]} -gt 0 ] || counts=(100 1000 5000)
[ -x "$root/build/x64/bin/e2e_host.exe" ] || "$root/scripts/build.sh" >/dev/null

env_file="$root/build/bench.env"
prefix="$root/build/x64/wineprefix"
work=$(mktemp -d)
sim_pid=
cleanup() {
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null || true
  "$root/scripts/testbed.sh" wine-stop "$env_file" "$prefix" >/dev/null 2>&1 || true
  NV_BED_QUIET=1 "$root/scripts/testbed.sh" down "$env_file" || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
NV_BED_QUIET=1 "$root/scripts/testbed.sh" up "$env_file"
# shellcheck disable=SC1090
. "$env_file"
"$root/scripts/testbed.sh" wine-start "$env_file" "$prefix" >/dev/null
export WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="

run() { # family mask seconds count pace-us sim-args...
  local family=$1 mask=$2 seconds=$3 n=$4 pace=$5
  shift 5
  ip netns exec "$NV_NS_LAN1" /usr/bin/python3 "$root/tests/sim/$family" --count "$n" \
    --device-ips 10.77.1.10-29 --pace-us "$pace" --ready "$work/ready" "$@" >"$work/sim.log" 2>&1 &
  sim_pid=$!
  while [ ! -e "$work/ready" ]; do sleep 0.05; done
  local out
  out=$(ip netns exec "$NV_NS_HOST" wine "$root/build/x64/bin/e2e_host.exe" bench "$mask" "$seconds" </dev/null 2>/dev/null | tr -d "\r")
  kill "$sim_pid" 2>/dev/null || true
  wait "$sim_pid" 2>/dev/null || true
  sim_pid=
  rm -f "$work/ready"
  local calls last ws
  calls=$(sed -n 's/^calls=//p' <<<"$out")
  last=$(sed -n 's/^last_callback_ms=//p' <<<"$out")
  ws=$(sed -n 's/^peak_working_set_kb=//p' <<<"$out")
  printf '| %-6s | %5d | %6s | %5s | %8s | %8s |\n' "${family%_sim.py}" "$n" "$pace" "$calls" "$last" "$ws"
}

printf '| family | devices | pace (us) | callbacks | last callback (ms) | peak working set (KiB) |\n'
printf '|---|---|---|---|---|---|\n'
for n in "${counts[@]}"; do
  run wsd_sim.py 0x10000000 4 "$n" 0 --bind-ip "$NV_LAN1_IP"
  run wsd_sim.py 0x10000000 4 "$n" 200 --bind-ip "$NV_LAN1_IP"
  run wsd_sim.py 0x10000000 8 "$n" 1000 --bind-ip "$NV_LAN1_IP"
  run velmar_sim.py 0x1 2.5 "$n" 0
  run velmar_sim.py 0x1 2.5 "$n" 200
  run velmar_sim.py 0x1 2.9 "$n" 500
  run acti_sim.py 0x8 2.5 "$n" 0
  run acti_sim.py 0x8 2.5 "$n" 200
  run acti_sim.py 0x8 2.9 "$n" 500
  run sony_sim.py 0x10 2.5 "$n" 0
  run sony_sim.py 0x10 2.5 "$n" 200
  run sony_sim.py 0x10 2.9 "$n" 500
  run mdns_sim.py 0x4 2.5 "$n" 0 --bind-ip "$NV_LAN1_IP"
  run mdns_sim.py 0x4 2.5 "$n" 200 --bind-ip "$NV_LAN1_IP"
  run mdns_sim.py 0x4 2.9 "$n" 500 --bind-ip "$NV_LAN1_IP"
done
