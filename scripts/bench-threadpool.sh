#!/usr/bin/env bash
# Thread pool benchmark, run by hand (root): post-to-run latency and tasks per
# second of ThreadPool and CSafeThreadPool beside QueueUserWorkItem, and the
# idle CPU of a default CSafeThreadPool. No network is used, but Wine runs in
# the test bed's host namespace like every other Wine process of the project.
#   scripts/bench-threadpool.sh [samples] [tasks]     (default: 2000 200000)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
samples=${1:-2000}
tasks=${2:-200000}
# shellcheck source=scripts/benchbed.sh
. "$root/scripts/benchbed.sh"
bench_need_root
bench_need_build "$root/build/x64/bin" threadpool_bench.exe

bench_workdir threadpool
bench_bed_up "$work/bed.env" "$root/build/bench-wineprefix"

ip netns exec "$NV_NS_HOST" wine "$root/build/x64/bin/threadpool_bench.exe" "$samples" "$tasks" \
  </dev/null >"$work/out" 2>/dev/null
tr -d '\r' <"$work/out" >"$work/lines"

procs=$(awk -F'|' '$1 == "processors" { print $2 }' "$work/lines")
echo "processors reported: $procs (default pools: $((2 * procs)) workers)"
echo
echo "| pool | latency, back to back: median / p99 (µs) | latency after 5 ms idle: median / p99 (µs) | tasks per second |"
echo "|---|---|---|---|"
awk -F'|' '
  $1 == "latency" && $3 == 0 { busy[$2] = $4 " / " $5; order[++n] = $2 }
  $1 == "latency" && $3 != 0 { idle[$2] = $4 " / " $5 }
  $1 == "throughput" { rate[$2] = $4 }
  END { for (i = 1; i <= n; i++) printf "| %s | %s | %s | %s |\n", order[i], busy[order[i]], idle[order[i]], rate[order[i]] }
' "$work/lines"
echo
echo "| idle process | workers | CPU (% of one core) |"
echo "|---|---|---|"
awk -F'|' '$1 == "idle" { printf "| %s | %s | %s |\n", $2, $3, $4 }' "$work/lines"
