# Sourced by the benchmark scripts (which set $root): a test bed of the
# benchmark's own with a wineserver in its host namespace, taken down again
# when the script ends.
#   bench_bed_up ENV_FILE PREFIX WORK
# raises the bed, sources ENV_FILE and sets up Wine for PREFIX; at exit the
# script's bench_before_down runs first if it has one, then the wineserver
# stops, the bed goes down and the folder WORK is removed.
bench_bed_up() {
  bench_env_file=$1
  bench_prefix=$2
  bench_work=$3
  trap bench_bed_down EXIT
  trap 'exit 130' INT TERM
  NV_BED_OWNER_PID=$$ NV_BED_QUIET=1 "$root/scripts/testbed.sh" up "$bench_env_file"
  # shellcheck disable=SC1090
  . "$bench_env_file"
  "$root/scripts/testbed.sh" wine-start "$bench_env_file" "$bench_prefix" >/dev/null
  export WINEPREFIX=$bench_prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  unset DISPLAY
}

bench_bed_down() {
  if declare -F bench_before_down >/dev/null; then bench_before_down; fi
  "$root/scripts/testbed.sh" wine-stop "$bench_env_file" "$bench_prefix" >/dev/null 2>&1 || true
  NV_BED_QUIET=1 "$root/scripts/testbed.sh" down "$bench_env_file" || true
  rm -rf "$bench_work"
}

# Or, for a benchmark whose peers all run on loopback, a network namespace of
# its own with loopback only:
#   bench_loopback_up NS WORK
# makes the namespace NS and starts a wineserver for build/bench-wineprefix in
# it (creating the prefix the first time); at exit bench_before_down runs
# first if the script has one, then the wineserver and every process left in
# NS end, NS goes and the folder WORK is removed.
bench_loopback_up() {
  bench_ns=$1
  bench_work=$2
  export WINEPREFIX=$root/build/bench-wineprefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  unset DISPLAY
  trap bench_loopback_down EXIT
  trap 'exit 130' INT TERM
  ip netns add "$bench_ns"
  ip -n "$bench_ns" link set lo up
  if [ ! -d "$WINEPREFIX" ]; then
    ip netns exec "$bench_ns" wineboot -i >"$bench_work/wineboot.log" 2>&1 </dev/null || true
  fi
  ip netns exec "$bench_ns" wineserver -p >/dev/null 2>&1 </dev/null
  ip netns exec "$bench_ns" wine cmd /c exit >/dev/null 2>&1 </dev/null || true
}

bench_loopback_down() {
  local pids
  if declare -F bench_before_down >/dev/null; then bench_before_down; fi
  if ip netns list | grep -qw "$bench_ns"; then
    ip netns exec "$bench_ns" wineserver -k >/dev/null 2>&1 </dev/null || true
    pids=$(ip netns pids "$bench_ns" || true)
    [ -n "$pids" ] && kill $pids 2>/dev/null || true
    ip netns del "$bench_ns"
  fi
  rm -rf "$bench_work"
}
