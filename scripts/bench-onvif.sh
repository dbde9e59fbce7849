#!/usr/bin/env bash
# Times the ONVIF read-out, by hand (not a test): read-outs per second through
# nivora.dll (readout_host.exe under Wine, N read-outs in a row, one thread
# and four) against the ONVIF device simulator, beside the npm onvif client
# making the same requests (GetSystemDateAndTime, GetNetworkInterfaces,
# GetNetworkProtocols, GetDeviceInformation) in the same run, over
# WS-Security and over HTTP Digest. Everything runs in a test bed of its own.
#
# Needs root and a build with the tests (scripts/build.sh) and the npm client
# (scripts/install-deps.sh). Usage: scripts/bench-onvif.sh [read-outs]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
count=${1:-200}
bin=${NV_BIN_DIR:-$root/build/x64/bin}
# shellcheck source=scripts/benchbed.sh
. "$root/scripts/benchbed.sh"
bench_need_root
bench_need_npm_client
bench_need_build "$bin" readout_host.exe nivora.dll

bench_workdir onvif
sim_pid=
bench_before_down() {
  if [ -n "$sim_pid" ]; then kill "$sim_pid" 2>/dev/null || true; wait "$sim_pid" 2>/dev/null || true; fi
}
bench_bed_up "$work/bed.env" "$root/build/bench-wineprefix"

cat >"$work/control.json" <<'EOF'
{"10.77.1.10": {"auth": "wsse"}, "10.77.1.11": {"auth": "digest"}}
EOF
ip netns exec "$NV_NS_LAN1" /usr/bin/python3 "$root/tests/sim/onvif_sim.py" --device-ips 10.77.1.10-11 \
  --control "$work/control.json" --record "$work/requests.jsonl" --ready "$work/ready" \
  </dev/null >"$work/sim.log" 2>&1 &
sim_pid=$!
for _ in $(seq 100); do [ -e "$work/ready" ] && break; sleep 0.1; done
[ -e "$work/ready" ] || { cat "$work/sim.log" >&2; echo "bench-onvif.sh: the ONVIF simulator did not start" >&2; exit 1; }

ip netns exec "$NV_NS_HOST" /usr/bin/python3 - "$root" "$bin" "$work" "$count" <<'EOF'
import json, os, subprocess, sys, time
root, bin_dir, work, count = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
records = os.path.join(work, "requests.jsonl")

def requests_since(mark):
    with open(records) as f:
        return sum(1 for line in f) - mark

def mark():
    with open(records) as f:
        return sum(1 for line in f)

def ours(ip, threads):
    url = ("http://%s/onvif/device_service" % ip).encode().hex()
    m = mark()
    out = subprocess.run(["wine", os.path.join(bin_dir, "readout_host.exe"), "type=5", "addr@hex=" + url,
                          "user=admin", "pass=1234", "threads=%d" % threads, "repeat=%d" % (count // threads)],
                         stdin=subprocess.DEVNULL, capture_output=True, cwd=bin_dir, timeout=3600).stdout.decode()
    ok = out.count("result=0")
    ms = int([l for l in out.splitlines() if l.startswith("elapsed_ms=")][0].split("=")[1])
    return ok, ms, requests_since(m)

def npm(ip, wsse):
    m = mark()
    job = {"host": ip, "user": "admin", "password": "1234", "wsse": wsse, "allow": ["10.77.1.0/24"],
            "setup": ["connect"], "steps": ["time", "interfaces", "protocols", "info"], "repeat": count,
            "quiet": True}
    client = os.path.join(root, "tests", "onvif-client")
    out = subprocess.run(["node", os.path.join(client, "check.js"), json.dumps(job)], cwd=client,
                         stdin=subprocess.DEVNULL, capture_output=True, timeout=3600).stdout.decode()
    lines = [json.loads(l) for l in out.splitlines()]
    ok = sum(1 for l in lines[1:] if l.get("ok")) // 4
    setup = sum(1 for r in open(records).readlines()[m:] if json.loads(r)["op"] == "GetServices")
    return ok, lines[-1]["ms"], requests_since(m) - setup - 1

print("| login | client | read-outs | per second | ms per read-out | HTTP requests per read-out |")
print("|---|---|---|---|---|---|")
for ip, login, wsse in (("10.77.1.10", "WS-Security", True), ("10.77.1.11", "HTTP Digest", False)):
    for name, fn in (("nivora, 1 thread", lambda: ours(ip, 1)), ("nivora, 4 threads", lambda: ours(ip, 4)),
                     ("npm onvif", lambda: npm(ip, wsse))):
        ok, ms, reqs = fn()
        print("| %s | %s | %d | %.0f | %.2f | %.1f |" % (login, name, ok, ok * 1000.0 / ms, ms / max(ok, 1),
                                                         reqs / max(ok, 1)))
        sys.stdout.flush()
EOF
