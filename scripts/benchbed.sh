# shellcheck shell=bash
# Sourced by the benchmark scripts right after they set $root and `set -euo
# pipefail`: what every benchmark needs to start from a fresh checkout, and
# to say why when it stops.
#
# A command that fails and ends the script is reported on exit with its line;
# a script that stops on purpose says why itself. At exit the script's
# bench_before_down runs first if it has one, then whatever bench_bed_up or
# bench_loopback_up raised is taken down again and the work folder removed.
set -E
bench_failed_at=
bench_down=
work=
trap 'bench_failed_at="exit status $? at line $LINENO of ${BASH_SOURCE[0]##*/}: $BASH_COMMAND"' ERR
trap bench_exit EXIT
trap 'exit 130' INT TERM

bench_exit() {
  local status=$?
  trap - ERR
  if [ -n "$bench_down" ]; then
    if declare -F bench_before_down >/dev/null; then bench_before_down || true; fi
    "$bench_down" || true
  fi
  [ -z "$work" ] || rm -rf "$work"
  if [ "$status" != 0 ] && [ "$status" != 130 ] && [ -n "$bench_failed_at" ]; then
    echo "${0##*/} failed: $bench_failed_at" >&2
  fi
  exit "$status"
}

#   bench_workdir NAME
# sets $work to a new folder /tmp/nv-bench-NAME.XXXXXX that the peers (which
# may run as nobody) can enter; it is removed at exit.
bench_workdir() {
  work=$(mktemp -d "/tmp/nv-bench-$1.XXXXXX")
  chmod 755 "$work"
}

#   bench_need_root
bench_need_root() {
  if [ "$(id -u)" != 0 ]; then
    echo "${0##*/} needs root: it makes network namespaces" >&2
    exit 1
  fi
}

#   bench_need_build BIN_DIR FILE...
# builds both DLLs with their tests (scripts/build.sh, its output on stderr)
# when a FILE is missing from BIN_DIR, which must then be this checkout's
# build/x64/bin; for another BIN_DIR (NV_BIN_DIR) it says what is missing.
bench_need_build() {
  local bin=$1 f missing=
  shift
  for f in "$@"; do
    [ -e "$bin/$f" ] || missing="$missing $f"
  done
  [ -n "$missing" ] || return 0
  if [ "$bin" != "$root/build/x64/bin" ]; then
    echo "${0##*/}: missing in $bin:$missing" >&2
    exit 1
  fi
  echo "${0##*/}: building, since build/x64/bin lacks$missing: scripts/build.sh" >&2
  "$root/scripts/build.sh" >&2 || { echo "${0##*/}: scripts/build.sh failed" >&2; exit 1; }
  for f in "$@"; do
    [ -e "$bin/$f" ] || { echo "${0##*/}: scripts/build.sh made no $bin/$f" >&2; exit 1; }
  done
}

#   bench_need_npm_client
bench_need_npm_client() {
  [ -e "$root/tests/onvif-client/node_modules/onvif" ] && return 0
  echo "${0##*/}: the npm onvif client is not installed in tests/onvif-client:" \
    "run scripts/install-deps.sh (npm ci from its lock file)" >&2
  exit 1
}

# Wine for PREFIX in network namespace NS, through the test bed's own start:
# the prefix is made the first time (its wineboot's server waited for), a
# wineserver started with -p and warmed up.
bench_wine_up() { # envfile prefix
  "$root/scripts/testbed.sh" wine-start "$1" "$2" >/dev/null
  export WINEPREFIX=$2 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  unset DISPLAY
}

# A test bed of the benchmark's own with a wineserver in its host namespace:
#   bench_bed_up ENV_FILE PREFIX
# raises the bed, sources ENV_FILE and sets up Wine for PREFIX; at exit the
# wineserver stops and the bed goes down.
bench_bed_up() {
  bench_env_file=$1
  bench_prefix=$2
  bench_down=bench_bed_down
  NV_BED_OWNER_PID=$$ NV_BED_QUIET=1 "$root/scripts/testbed.sh" up "$bench_env_file"
  # shellcheck disable=SC1090
  . "$bench_env_file"
  bench_wine_up "$bench_env_file" "$bench_prefix"
}

bench_bed_down() {
  "$root/scripts/testbed.sh" wine-stop "$bench_env_file" "$bench_prefix" >/dev/null 2>&1 || true
  NV_BED_QUIET=1 "$root/scripts/testbed.sh" down "$bench_env_file" || true
}

# Or, for a benchmark whose peers all run on loopback, a network namespace of
# its own with loopback only:
#   bench_loopback_up NS
# makes the namespace NS and starts a wineserver for build/bench-wineprefix in
# it; at exit the wineserver and every process left in NS end and NS goes.
bench_loopback_up() {
  bench_ns=$1
  bench_prefix=$root/build/bench-wineprefix
  bench_env_file=$work/loopback.env
  bench_down=bench_loopback_down
  ip netns add "$bench_ns"
  ip -n "$bench_ns" link set lo up
  echo "NV_NS_HOST=$bench_ns" >"$bench_env_file"
  bench_wine_up "$bench_env_file" "$bench_prefix"
}

bench_loopback_down() {
  local pids
  if [ -e "/run/netns/$bench_ns" ]; then
    "$root/scripts/testbed.sh" wine-stop "$bench_env_file" "$bench_prefix" >/dev/null 2>&1 || true
    pids=$(ip netns pids "$bench_ns" || true)
    # shellcheck disable=SC2086 # one pid per word
    if [ -n "$pids" ]; then kill $pids 2>/dev/null || true; fi
    ip netns del "$bench_ns"
  fi
}
