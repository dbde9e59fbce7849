#!/usr/bin/env bash
# The demo: builds, raises the simulated LAN with a few devices of every family
# built so far, runs a search from the host namespace for a few seconds and
# prints what the host receives, reads out one Velmar and one ONVIF device
# found, then tears the LAN down. Needs root.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
if [ "$(id -u)" != 0 ]; then
  echo "scripts/demo.sh needs root: it builds network namespaces" >&2
  exit 1
fi
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" >/dev/null

env_file="$root/build/demo.env"
prefix="$root/build/x64/wineprefix"
work=$(mktemp -d)
sims=()
cleanup() {
  for pid in "${sims[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  "$root/scripts/testbed.sh" wine-stop "$env_file" "$prefix" >/dev/null 2>&1 || true
  NV_BED_QUIET=1 "$root/scripts/testbed.sh" down "$env_file" || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

NV_BED_QUIET=1 "$root/scripts/testbed.sh" up "$env_file"
# shellcheck disable=SC1090
. "$env_file"
echo "preparing Wine in the simulated LAN's host namespace..."
"$root/scripts/testbed.sh" wine-start "$env_file" "$prefix" >/dev/null

sim() { # namespace script args...
  local ns=$1 script=$2
  shift 2
  ip netns exec "$ns" /usr/bin/python3 "$root/tests/sim/$script" "$@" >"$work/$script.$ns.log" 2>&1 &
  sims+=($!)
}
sim "$NV_NS_LAN1" wsd_sim.py --bind-ip "$NV_LAN1_IP" --count 3 --device-ips 10.77.1.10-12
sim "$NV_NS_LAN2" wsd_sim.py --bind-ip "$NV_LAN2_IP" --count 2 --device-ips 10.77.2.10-11
# The same ONVIF devices' device services, where their ProbeMatches point.
sim "$NV_NS_LAN1" onvif_sim.py --count 3 --device-ips 10.77.1.10-12 --ready "$work/onvif1.ready"
sim "$NV_NS_LAN2" onvif_sim.py --count 2 --device-ips 10.77.2.10-11 --ready "$work/onvif2.ready"
sim "$NV_NS_LAN1" velmar_sim.py --count 3 --device-ips 10.77.1.20-22
sim "$NV_NS_LAN2" velmar_sim.py --count 2 --device-ips 10.77.2.20-21
# ACTi and Sony probes leave through the adapter that the host's route for
# 255.255.255.255 names (LAN1 in the bed).
sim "$NV_NS_LAN1" acti_sim.py --count 2 --device-ips 10.77.1.23-24
sim "$NV_NS_LAN1" sony_sim.py --count 2 --device-ips 10.77.1.25-26
sim "$NV_NS_LAN1" mdns_sim.py --bind-ip "$NV_LAN1_IP" --count 2 --device-ips 10.77.1.27-28
sim "$NV_NS_LAN2" mdns_sim.py --bind-ip "$NV_LAN2_IP" --count 1 --device-ips 10.77.2.27
# The web pages of the first Velmar device, for the read-out.
sim "$NV_NS_LAN1" velmar_web.py --bind-ip 10.77.1.20 --ready "$work/web.ready"
for f in web onvif1 onvif2; do
  for _ in $(seq 100); do [ -e "$work/$f.ready" ] && break; sleep 0.1; done
done
sleep 1

echo "LAN 1 (10.77.1.0/24): 3 ONVIF, 3 Velmar, 2 ACTi, 2 Sony and 2 Axis devices;" \
  "LAN 2 (10.77.2.0/24): 2 ONVIF, 2 Velmar and 1 Axis"
echo "nivora-cli search velmar axis acti sony onvif --seconds 7"
echo
export WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY
ip netns exec "$NV_NS_HOST" wine "$root/build/x64/bin/nivora-cli.exe" search velmar axis acti sony onvif --seconds 7 \
  </dev/null >"$work/out.txt" 2>"$work/err.txt" || true
# ONVIF replies are whole SOAP messages: show their start and the device address.
/usr/bin/python3 - "$work/out.txt" <<'PY'
import re, sys
for line in open(sys.argv[1], encoding="latin-1"):
    vendor, _, text = line.rstrip("\n").partition(" ")
    if vendor == "0x10000000":
        addr = re.search(r"<d:XAddrs>([^<]*)</d:XAddrs>", text)
        print("%s ONVIF ProbeMatches, %d bytes, XAddrs %s" % (vendor, len(text), addr.group(1) if addr else "?"))
    else:
        print(line.rstrip("\n"))
PY
echo
tail -1 "$work/err.txt"

echo
echo "nivora-cli info velmar 10.77.1.20 --user admin --password 1234"
echo
ip netns exec "$NV_NS_HOST" wine "$root/build/x64/bin/nivora-cli.exe" info velmar 10.77.1.20 --user admin \
  --password 1234 </dev/null 2>/dev/null | tr -d '\r' | grep -v '^\(options\|ptz_options\)=$' || true

echo
echo "nivora-cli info onvif http://10.77.1.10/onvif/device_service --user admin --password 1234"
echo
ip netns exec "$NV_NS_HOST" wine "$root/build/x64/bin/nivora-cli.exe" info onvif \
  http://10.77.1.10/onvif/device_service --user admin --password 1234 </dev/null 2>/dev/null | tr -d '\r' \
  | grep -v '^\(options\|ptz_options\)=$' || true
