#!/bin/bash
# Simulated LAN for the network tests: a HOST namespace (Wine runs there)
# linked by veth pairs to LAN namespaces that hold the device simulators.
# Nothing is ever linked to the root namespace.
#
#   testbed.sh up ENVFILE                 build a bed, write its description to ENVFILE
#   testbed.sh down ENVFILE               tear that bed down (idempotent)
#   testbed.sh clean-stale                remove beds whose owner process is gone
#   testbed.sh wine-start ENVFILE PREFIX  persistent wineserver + warm-up inside HOST
#   testbed.sh wine-stop ENVFILE PREFIX   stop that wineserver
#
# Topology (addresses are the same in every bed; beds differ by namespace names):
#   HOST  nv-a 10.77.1.1/24  <-> LAN1 lan1 10.77.1.254/24 + 10.77.1.10-29
#         nv-b 10.77.2.1/24  <-> LAN2 lan2 10.77.2.254/24 + 10.77.2.10-29
#         nv-d 10.77.3.1/24  <-> LAN3 lan3 10.77.3.254/24 + 10.77.3.10-29  (nv-d admin-down)
#         nv-t 10.77.4.1/24  tun device, up, no peer
#         route 255.255.255.255/32 dev nv-a (limited broadcast from a wildcard socket)
#
# Ownership: `up` records the owner (NV_BED_OWNER_PID, default: the calling
# process) in $NV_BED_RUNDIR/<prefix>.owner before creating anything, and
# writes a stub ENVFILE (NV_BED_PREFIX, NV_BED_READY=0) so that `down` works
# after an interrupted `up`; a complete ENVFILE ends with NV_BED_READY=1.
# `clean-stale` (also run by `up`) deletes nvbed-* namespaces whose owner is
# gone. When the calling shell is short-lived, pass the pid of a process that
# lives as long as the bed is used (e.g. a `sleep 7200 &` you kill afterwards).
#
# Environment: NV_BED_OWNER_PID, NV_BED_RUNDIR (default /run/nvbed),
# NV_BED_QUIET=1, NV_WINE / NV_WINESERVER (wine64 loader and wineserver
# binaries), NV_WINE_LOG (default PREFIX.log).
set -euo pipefail

RUNDIR=${NV_BED_RUNDIR:-/run/nvbed}
NS_PREFIX=nvbed-
WINE_LOADER_BIN=${NV_WINE:-/usr/lib/wine/wine64}
WINESERVER_BIN=${NV_WINESERVER:-/usr/lib/wine/wineserver64}

die() { echo "testbed: $*" >&2; exit 1; }
log() { [ -n "${NV_BED_QUIET:-}" ] || echo "testbed: $*" >&2; }

usage() {
    awk 'NR > 1 && /^#/ { sub(/^# ?/, ""); print; next } NR > 1 { exit }' "$0" >&2
    exit 2
}

need_root() { [ "$(id -u)" = 0 ] || die "must run as root"; }

# Process start time (field 22 of /proc/PID/stat); guards against PID reuse.
proc_start() {
    local stat
    stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
    stat=${stat##*) }
    # shellcheck disable=SC2086
    set -- $stat
    echo "${20}"
}

owner_alive() {
    local marker=$1 pid start now
    [ -f "$marker" ] || return 1
    read -r pid start <"$marker" || return 1
    [ -n "$pid" ] || return 1
    now=$(proc_start "$pid") || return 1
    [ "$now" = "$start" ]
}

bed_namespaces() { # prefix -> namespace names of that bed
    ip netns list 2>/dev/null | awk '{print $1}' | grep -E "^${NS_PREFIX}$1-" || true
}

all_bed_prefixes() {
    ip netns list 2>/dev/null | awk '{print $1}' | sed -n "s/^${NS_PREFIX}\([^-]*\)-.*/\1/p" | sort -u
}

kill_ns_procs() {
    local ns=$1 pids i
    pids=$(ip netns pids "$ns" 2>/dev/null || true)
    [ -n "$pids" ] || return 0
    # shellcheck disable=SC2086
    kill -TERM $pids 2>/dev/null || true
    # A winedevice.exe may sit out SIGTERM: a short grace, then SIGKILL.
    for i in $(seq 1 10); do
        pids=$(ip netns pids "$ns" 2>/dev/null || true)
        [ -n "$pids" ] || return 0
        sleep 0.1
    done
    # shellcheck disable=SC2086
    kill -KILL $pids 2>/dev/null || true
    for i in $(seq 1 20); do
        pids=$(ip netns pids "$ns" 2>/dev/null || true)
        [ -n "$pids" ] || return 0
        sleep 0.1
    done
    log "processes still in $ns after SIGKILL: $pids"
}

teardown_prefix() {
    local p=$1 ns
    [[ $p =~ ^nv[0-9a-f]{5}$ ]] || die "bad bed prefix '$p'"
    for ns in $(bed_namespaces "$p"); do
        kill_ns_procs "$ns"
        ip netns del "$ns" 2>/dev/null || true
        rm -rf "/etc/netns/$ns" 2>/dev/null || true
    done
    rm -f "$RUNDIR/$p.owner"
}

with_lock() {
    mkdir -p "$RUNDIR"
    exec 9>"$RUNDIR/.lock"
    flock 9
}

clean_stale_locked() {
    local p m
    for p in $(all_bed_prefixes); do
        if ! owner_alive "$RUNDIR/$p.owner"; then
            log "removing stale bed $p"
            teardown_prefix "$p"
        fi
    done
    for m in "$RUNDIR"/*.owner; do
        [ -e "$m" ] || continue
        p=$(basename "$m" .owner)
        owner_alive "$m" || rm -f "$m"
    done
}

envget() { # ENVFILE KEY
    sed -n "s/^$2=//p" "$1" | tail -n 1
}

# ---------------------------------------------------------------- up
new_prefix() {
    local p
    while :; do
        p=nv$(od -An -N3 -tx1 /dev/urandom | tr -d ' \n' | cut -c1-5)
        [ -e "$RUNDIR/$p.owner" ] && continue
        [ -z "$(bed_namespaces "$p")" ] && break
    done
    echo "$p"
}

ns_setup_base() { # ns
    ip netns add "$1"
    ip netns exec "$1" sysctl -q -w net.ipv6.conf.all.disable_ipv6=1 \
        net.ipv6.conf.default.disable_ipv6=1 net.ipv6.conf.lo.disable_ipv6=1
    ip -n "$1" link set lo up
}

lan_setup() { # host-ns lan-ns host-if lan-if subnet(10.77.N) index host-up(1/0)
    local hns=$1 lns=$2 hif=$3 lif=$4 net=$5 n=$6 hup=$7 i
    ip -n "$hns" link add "$hif" address "02:4e:76:00:0$n:01" type veth \
        peer name "$lif" address "02:4e:76:00:0$n:fe" netns "$lns"
    ip -n "$lns" addr add "$net.254/24" dev "$lif"
    {
        for i in $(seq 10 29); do echo "addr add $net.$i/24 dev $lif"; done
    } | ip -n "$lns" -batch -
    ip -n "$lns" link set "$lif" up
    ip -n "$lns" route add 224.0.0.0/4 dev "$lif"
    ip -n "$lns" route add 255.255.255.255/32 dev "$lif"
    ip -n "$hns" addr add "$net.1/24" dev "$hif"
    if [ "$hup" = 1 ]; then
        ip -n "$hns" link set "$hif" up
    else
        ip -n "$hns" link set "$hif" down
    fi
}

on_up_exit() {
    local rc=$?
    if [ -n "${BED_IN_PROGRESS:-}" ]; then
        log "up failed, removing $BED_IN_PROGRESS"
        teardown_prefix "$BED_IN_PROGRESS"
    fi
    exit "$rc"
}

cmd_up() {
    local envfile=$1 owner p tmp
    need_root
    with_lock
    clean_stale_locked
    owner=${NV_BED_OWNER_PID:-$PPID}
    proc_start "$owner" >/dev/null || die "owner pid $owner not alive"
    p=$(new_prefix)
    echo "$owner $(proc_start "$owner")" >"$RUNDIR/$p.owner"
    BED_IN_PROGRESS=$p
    trap on_up_exit EXIT

    # A stub first, so that `down ENVFILE` also works after an interrupted up.
    mkdir -p "$(dirname "$envfile")"
    printf 'NV_BED_PREFIX=%s\nNV_BED_READY=0\n' "$p" >"$envfile"

    local H=${NS_PREFIX}$p-host L1=${NS_PREFIX}$p-lan1 L2=${NS_PREFIX}$p-lan2 L3=${NS_PREFIX}$p-lan3
    local ns
    for ns in "$H" "$L1" "$L2" "$L3"; do ns_setup_base "$ns"; done
    lan_setup "$H" "$L1" nv-a lan1 10.77.1 1 1
    lan_setup "$H" "$L2" nv-b lan2 10.77.2 2 1
    lan_setup "$H" "$L3" nv-d lan3 10.77.3 3 0
    # Wildcard sockets that send to 255.255.255.255 reach LAN1 only.
    ip -n "$H" route add 255.255.255.255/32 dev nv-a
    ip -n "$H" tuntap add dev nv-t mode tun
    ip -n "$H" addr add 10.77.4.1/24 dev nv-t
    ip -n "$H" link set nv-t up
    # One IPv6 address on the host namespace's loopback for the HTTP client's
    # IPv6 test. Without ::1, "localhost" still resolves to 127.0.0.1 first.
    ip netns exec "$H" sysctl -q -w net.ipv6.conf.lo.disable_ipv6=0
    ip -n "$H" -6 addr del ::1/128 dev lo 2>/dev/null || true
    ip -n "$H" -6 addr add fd4e:7600::1/128 dev lo nodad

    tmp=$envfile.tmp.$$
    cat >"$tmp" <<EOF
NV_BED_PREFIX=$p
NV_BED_OWNER_FILE=$RUNDIR/$p.owner
NV_NS_HOST=$H
NV_NS_LAN1=$L1
NV_NS_LAN2=$L2
NV_NS_LAN3=$L3
NV_HOST_IFACE1=nv-a
NV_HOST_IFACE2=nv-b
NV_HOST_IFACE_DOWN=nv-d
NV_HOST_IFACE_TUN=nv-t
NV_HOST_IP1=10.77.1.1
NV_HOST_IP2=10.77.2.1
NV_HOST_IP_DOWN=10.77.3.1
NV_HOST_IP_TUN=10.77.4.1
NV_HOST_IP6_LOOPBACK=fd4e:7600::1
NV_LAN1_IFACE=lan1
NV_LAN2_IFACE=lan2
NV_LAN3_IFACE=lan3
NV_LAN1_IP=10.77.1.254
NV_LAN2_IP=10.77.2.254
NV_LAN3_IP=10.77.3.254
NV_LAN1_DEVICE_IPS=10.77.1.10-10.77.1.29
NV_LAN2_DEVICE_IPS=10.77.2.10-10.77.2.29
NV_LAN3_DEVICE_IPS=10.77.3.10-10.77.3.29
NV_BED_READY=1
EOF
    mv -f "$tmp" "$envfile"
    BED_IN_PROGRESS=
    trap - EXIT
    log "bed $p up (owner pid $owner), env in $envfile"
}

# ---------------------------------------------------------------- down
cmd_down() {
    local envfile=$1 p
    need_root
    if [ ! -f "$envfile" ]; then
        log "no env file $envfile, nothing to tear down"
        return 0
    fi
    p=$(envget "$envfile" NV_BED_PREFIX)
    [ -n "$p" ] || die "$envfile has no NV_BED_PREFIX"
    teardown_prefix "$p"
    log "bed $p down"
}

# ---------------------------------------------------------------- wine
# The wineserver of a prefix runs with its cwd in <tmp dir>/server-DEV-INO
# (DEV and INO of the prefix directory, in hex; Debian's build picks the tmp dir).
wine_server_tag() { # prefixdir
    printf 'server-%x-%x\n' "$(stat -c %d "$1")" "$(stat -c %i "$1")"
}

wine_server_pids() { # prefixdir -> pids of wineservers serving it
    local tag pid cwd
    [ -d "$1" ] || return 0
    tag=$(wine_server_tag "$1")
    for pid in $(pgrep -x wineserver64 2>/dev/null; pgrep -x wineserver 2>/dev/null); do
        cwd=$(readlink "/proc/$pid/cwd" 2>/dev/null) || continue
        [ "${cwd##*/}" = "$tag" ] && echo "$pid"
    done | sort -u
}

wait_no_server() { # prefixdir; waits up to 10 s
    local i
    for i in $(seq 1 100); do
        [ -n "$(wine_server_pids "$1")" ] || return 0
        sleep 0.1
    done
    return 1
}

same_netns() { # pid ns
    [ "$(stat -L -c %i "/proc/$1/ns/net" 2>/dev/null)" = "$(stat -L -c %i "/run/netns/$2" 2>/dev/null)" ]
}

wine_in_ns() { # ns prefixdir cmd...
    local ns=$1 pfx=$2
    shift 2
    ip netns exec "$ns" env -u DISPLAY -u WAYLAND_DISPLAY \
        WINEPREFIX="$pfx" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" \
        WINELOADER="$WINE_LOADER_BIN" WINESERVER="$WINESERVER_BIN" "$@"
}

wine_args() { # envfile prefixdir -> sets NS PFX LOGF
    [ -f "$1" ] || die "no env file $1"
    NS=$(envget "$1" NV_NS_HOST)
    if [ -z "$NS" ] || [ ! -e "/run/netns/$NS" ]; then die "host namespace '$NS' does not exist"; fi
    PFX=$(realpath -m "$2")
    LOGF=${NV_WINE_LOG:-$PFX.log}
    [ -x "$WINE_LOADER_BIN" ] || die "wine loader $WINE_LOADER_BIN not found (apt-get install wine64 wine)"
    [ -x "$WINESERVER_BIN" ] || die "wineserver $WINESERVER_BIN not found"
}

# Each Wine loader starts a program through its preloader, which reserves the
# address ranges Wine needs before anything else is mapped. Without it a start
# now and then ends with exit code 1 and nothing printed, when the kernel has
# put the loader's heap on the page of Wine's user shared data.
require_preloaders() {
    local loader
    for loader in "$WINE_LOADER_BIN" "$(dirname "$WINE_LOADER_BIN")/wine"; do
        [ -x "$loader" ] || continue
        [ -x "$loader-preloader" ] || die "$loader-preloader is missing (scripts/install-deps.sh installs it)"
    done
}

cmd_wine_start() {
    local NS PFX LOGF pid
    need_root
    require_preloaders
    wine_args "$@"
    mkdir -p "$PFX"
    for pid in $(wine_server_pids "$PFX"); do
        same_netns "$pid" "$NS" || die "a wineserver (pid $pid) for $PFX runs in another network namespace; stop it first"
    done
    if [ -f "$PFX/.nvbed-prefix-ok" ] && [ -d /usr/lib/i386-linux-gnu/wine ] \
        && [ ! -f "$PFX/drive_c/windows/syswow64/kernel32.dll" ]; then
        # Made before the 32-bit Wine was installed: it runs neither 32-bit
        # programs nor, through the wine launcher, 64-bit ones.
        log "wine prefix $PFX lacks its 32-bit half: creating it anew"
        rm -rf "${PFX:?}"
        mkdir -p "$PFX"
    fi
    if [ ! -f "$PFX/.nvbed-prefix-ok" ]; then
        # Created by a short-lived server that is waited for, so that the
        # registry is on disk before the marker says the prefix is complete.
        log "creating wine prefix $PFX"
        if [ -n "$(wine_server_pids "$PFX")" ]; then
            wine_in_ns "$NS" "$PFX" "$WINESERVER_BIN" -k </dev/null >>"$LOGF" 2>&1 || true
            wait_no_server "$PFX" || die "wineserver for $PFX does not stop"
        fi
        wine_in_ns "$NS" "$PFX" "$WINE_LOADER_BIN" wineboot -i </dev/null >>"$LOGF" 2>&1 \
            || die "wineboot -i failed, see $LOGF"
        wine_in_ns "$NS" "$PFX" "$WINESERVER_BIN" -w </dev/null >>"$LOGF" 2>&1 || true
        wait_no_server "$PFX" || die "wineserver for $PFX does not stop after wineboot"
        [ -f "$PFX/system.reg" ] || die "prefix $PFX has no system.reg after wineboot, see $LOGF"
        touch "$PFX/.nvbed-prefix-ok"
    fi
    if [ -z "$(wine_server_pids "$PFX")" ]; then
        wine_in_ns "$NS" "$PFX" "$WINESERVER_BIN" -p </dev/null >>"$LOGF" 2>&1 \
            || die "wineserver -p failed, see $LOGF"
    fi
    wine_in_ns "$NS" "$PFX" "$WINE_LOADER_BIN" cmd /c exit </dev/null >>"$LOGF" 2>&1 \
        || die "wine cmd /c exit failed, see $LOGF"
    for pid in $(wine_server_pids "$PFX"); do
        same_netns "$pid" "$NS" || die "wineserver $pid for $PFX is not in $NS"
    done
    [ -n "$(wine_server_pids "$PFX")" ] || die "no wineserver running for $PFX after start, see $LOGF"
}

cmd_wine_stop() {
    local NS PFX LOGF pid
    need_root
    [ -f "$1" ] || { log "no env file $1"; return 0; }
    NS=$(envget "$1" NV_NS_HOST)
    PFX=$(realpath -m "$2")
    LOGF=${NV_WINE_LOG:-$PFX.log}
    [ -n "$(wine_server_pids "$PFX")" ] || return 0
    if [ -z "$NS" ] || [ ! -e "/run/netns/$NS" ]; then log "host namespace '$NS' is gone"; return 0; fi
    # `wineserver -k` reaches the prefix's server wherever it runs: only
    # ask when it runs in this bed.
    for pid in $(wine_server_pids "$PFX"); do
        same_netns "$pid" "$NS" || die "wineserver $pid for $PFX runs outside $NS; not touching it"
    done
    wine_in_ns "$NS" "$PFX" "$WINESERVER_BIN" -k </dev/null >>"$LOGF" 2>&1 || true
    wait_no_server "$PFX" && return 0
    for pid in $(wine_server_pids "$PFX"); do
        if same_netns "$pid" "$NS"; then kill -KILL "$pid" 2>/dev/null || true; fi
    done
}

# ---------------------------------------------------------------- main
[ $# -ge 1 ] || usage
case "$1" in
    up)          [ $# = 2 ] || usage; cmd_up "$2" ;;
    down)        [ $# = 2 ] || usage; cmd_down "$2" ;;
    clean-stale) [ $# = 1 ] || usage; need_root; with_lock; clean_stale_locked ;;
    wine-start)  [ $# = 3 ] || usage; cmd_wine_start "$2" "$3" ;;
    wine-stop)   [ $# = 3 ] || usage; cmd_wine_stop "$2" "$3" ;;
    *) usage ;;
esac
