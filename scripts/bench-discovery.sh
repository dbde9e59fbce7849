#!/usr/bin/env bash
# Discovery benchmark, run by hand (root). For each family, N simulated
# devices on each of one or two LANs answer every probe, back to back or each
# at a random moment within 0.5 s; the search runs three probe intervals.
# Prints the distinct devices the host callback saw after each interval, the
# time from the start to the last callback, the peak working set and the CPU
# time of the host process and of the wineserver. For ONVIF the npm onvif
# client's discovery runs against the same simulators in the same run.
#   scripts/bench-discovery.sh [N...]     (default: 100 1000 5000)
# NV_BENCH_FAMILIES (default "onvif velmar acti sony axis") picks the families,
# NV_BENCH_LANS (default "1 2") and NV_BENCH_SPREADS (ms, default "0 500")
# the layouts.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=scripts/benchbed.sh
. "$root/scripts/benchbed.sh"
bench_need_root
counts=("$@")
[ ${#counts[@]} -gt 0 ] || counts=(100 1000 5000)
read -r -a families <<<"${NV_BENCH_FAMILIES:-onvif velmar acti sony axis}"
read -r -a lan_counts <<<"${NV_BENCH_LANS:-1 2}"
read -r -a spreads <<<"${NV_BENCH_SPREADS:-0 500}"
bench_need_build "$root/build/x64/bin" e2e_host.exe
npm_client="$root/tests/onvif-client"

bench_workdir discovery
sim_pids=()
stop_sims() {
  local p
  for p in "${sim_pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${sim_pids[@]}"; do wait "$p" 2>/dev/null || true; done
  sim_pids=()
  rm -f "$work"/ready.*
}
bench_before_down() {
  stop_sims
}
bench_bed_up "$work/bed.env" "$root/build/bench-wineprefix"

# Family: simulator, search mask, probe interval (ms).
family_sim() {
  case $1 in
    onvif) echo "wsd_sim.py 0x10000000 10000" ;;
    velmar) echo "velmar_sim.py 0x1 3000" ;;
    acti) echo "acti_sim.py 0x8 3000" ;;
    sony) echo "sony_sim.py 0x10 3000" ;;
    axis) echo "mdns_sim.py 0x4 3000" ;;
    *) echo "unknown family $1" >&2; return 1 ;;
  esac
}

# CPU time (ms) of the wineserver of the bed's host namespace so far.
wineserver_cpu_ms() {
  local pid
  for pid in $(ip netns pids "$NV_NS_HOST"); do
    if [[ "$(cat "/proc/$pid/comm" 2>/dev/null)" == wineserver* ]]; then
      awk -v hz="$(getconf CLK_TCK)" '{ printf "%d\n", ($14 + $15) * 1000 / hz }' "/proc/$pid/stat"
      return
    fi
  done
  echo 0
}

start_sims() { # family lans n spread
  local sim=$1 lans=$2 n=$3 spread=$4 lan ns ip pool
  for lan in $(seq 1 "$lans"); do
    ns=NV_NS_LAN$lan ip=NV_LAN${lan}_IP pool=NV_LAN${lan}_DEVICE_IPS
    local args=(--count "$n" --device-ips "${!pool}" --spread-ms "$spread" --ready "$work/ready.$lan")
    case $sim in wsd_sim.py | mdns_sim.py) args+=(--bind-ip "${!ip}") ;; esac
    ip netns exec "${!ns}" /usr/bin/python3 "$root/tests/sim/$sim" "${args[@]}" >"$work/sim.$lan.log" 2>&1 &
    sim_pids+=($!)
  done
  for lan in $(seq 1 "$lans"); do
    while [ ! -e "$work/ready.$lan" ]; do sleep 0.05; done
  done
}

row() { # label n lans spread output wineserver-ms
  local out=$5 d1 d2 d3 last ws cpu
  d1=$(sed -n 's/^distinct_1=//p' <<<"$out")
  d2=$(sed -n 's/^distinct_2=//p' <<<"$out")
  d3=$(sed -n 's/^distinct_3=//p' <<<"$out")
  last=$(sed -n 's/^last_callback_ms=//p' <<<"$out")
  ws=$(sed -n 's/^peak_working_set_kb=//p' <<<"$out")
  cpu=$(sed -n 's/^cpu_ms=//p' <<<"$out")
  printf '| %s | %d | %d | %d | %s | %s | %s | %s | %s | %s | %s |\n' "$1" "$2" "$3" "$4" \
    "${d1:--}" "${d2:--}" "${d3:--}" "${last:--}" "${ws:--}" "${cpu:--}" "$6"
}

printf '| family | devices per LAN | LANs | spread (ms) | after 1 interval | after 2 | after 3 | last callback (ms) | peak working set (KiB) | CPU (ms) | wineserver CPU (ms) |\n'
printf '|---|---|---|---|---|---|---|---|---|---|---|\n'
for family in "${families[@]}"; do
  read -r sim mask interval <<<"$(family_sim "$family")"
  for n in "${counts[@]}"; do
    for lans in "${lan_counts[@]}"; do
      for spread in "${spreads[@]}"; do
        start_sims "$sim" "$lans" "$n" "$spread"
        ws0=$(wineserver_cpu_ms)
        out=$(ip netns exec "$NV_NS_HOST" wine "$root/build/x64/bin/e2e_host.exe" bench "$mask" "$interval" 3 \
          </dev/null 2>/dev/null | tr -d "\r")
        ws1=$(wineserver_cpu_ms)
        row "$family" "$n" "$lans" "$spread" "$out" $((ws1 - ws0))
        if [ "$family" = onvif ] && [ -d "$npm_client/node_modules/onvif" ]; then
          ifaces=("$NV_HOST_IFACE1")
          [ "$lans" -ge 2 ] && ifaces+=("$NV_HOST_IFACE2")
          # The npm client has no probe interval of its own: one probe every 3 s.
          out=$(cd "$npm_client" && ip netns exec "$NV_NS_HOST" node discovery-bench.js 3000 3 "${ifaces[@]}" \
            </dev/null 2>/dev/null)
          row "onvif (npm onvif)" "$n" "$lans" "$spread" "$out" -
        fi
        stop_sims
      done
    done
  done
done
