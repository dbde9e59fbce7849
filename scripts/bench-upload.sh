#!/usr/bin/env bash
# Times streaming and upload, by hand (not a test): a body of N MiB from nginx
# streamed to a callback that drops it, plain and over TLS, beside curl
# writing it to /dev/null; and a multipart upload of a file of N MiB to PHP's
# CLI server beside curl -F to the same peer. Medians of R runs, all in the
# same run, on loopback in a network namespace of its own.
#
# Needs root (it makes the namespace) and a build with the tests
# (scripts/build.sh). Usage: scripts/bench-upload.sh [runs] [MiB]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
runs=${1:-3}
mib=${2:-64}
bin=${NV_BIN_DIR:-$root/build/x64/bin}
# shellcheck source=scripts/benchbed.sh
. "$root/scripts/benchbed.sh"
bench_need_root
bench_need_build "$bin" test_httpupload.exe

ns=nvbench-upload-$$
bench_workdir upload
peer_pid=
bench_before_down() {
  if [ -n "$peer_pid" ]; then kill "$peer_pid" 2>/dev/null || true; wait "$peer_pid" 2>/dev/null || true; fi
}
bench_loopback_up "$ns"

# nginx and PHP through the test peers; ports and the file's path go to an env file.
ip netns exec "$ns" /usr/bin/python3 - "$root/tests/e2e" "$work" "$mib" >"$work/peers.log" 2>&1 <<'EOF' &
import os, signal, sys, time
sys.path.insert(0, sys.argv[1])
import peers, uploadpeers
work, mib = sys.argv[2], int(sys.argv[3])
ps = peers.PeerSet()
signal.signal(signal.SIGTERM, lambda *a: (ps.stop(), sys.exit(0)))
certs = ps.add(peers.Certs(work))
php = ps.add(uploadpeers.PhpServer(work))
data = os.urandom(mib << 20)
nginx = ps.add(uploadpeers.UploadNginx(work, certs, "admin", "unused", {"bench.bin": data}, php.port))
path = os.path.join(nginx.dir, "files", "bench.bin")
with open(os.path.join(work, "ports.env"), "w") as f:
    f.write("export NV_UPLOAD_NGINX_PORT=%d NV_UPLOAD_NGINX_TLS_PORT=%d NV_UPLOAD_PHP_PORT=%d\n"
            "export NV_UPLOAD_BENCH_FILE='%s' bench_file='%s'\n"
            % (nginx.ports["plain"], nginx.ports["tls"], php.port, "Z:" + path.replace("/", "\\"), path))
while True:
    time.sleep(1)
EOF
peer_pid=$!
for _ in $(seq 300); do [ -f "$work/ports.env" ] && break; sleep 0.1; done
[ -f "$work/ports.env" ] || { cat "$work/peers.log" >&2; echo "bench-upload.sh: the peers did not start" >&2; exit 1; }
# shellcheck disable=SC1091
. "$work/ports.env"
bytes=$((mib << 20))

median_curl() {
  local name=$1; shift
  local times=()
  for _ in $(seq "$runs"); do
    times+=("$(ip netns exec "$ns" curl -s -o /dev/null -w '%{time_total}' "$@")")
  done
  printf '%s\n' "${times[@]}" | sort -n | awk -v n="$name" -v b="$bytes" \
    '{ t[NR] = $1 * 1000 } END { m = t[int((NR + 1) / 2)]; printf "curl   %-14s %d bytes: median %.0f ms, %.1f MiB/s (min %.0f, max %.0f, %d runs)\n", n, b, m, b / 1048576 / (m / 1000), t[1], t[NR], NR }'
}

echo "Streaming and upload beside curl, ${runs} runs each, ${mib} MiB:"
NV_UPLOAD_BENCH_RUNS=$runs ip netns exec "$ns" wine "$bin/test_httpupload.exe" --gtest_also_run_disabled_tests \
  --gtest_filter=Bench.DISABLED_StreamAndUpload >"$work/client.txt" 2>&1 </dev/null || { cat "$work/client.txt"; exit 1; }
sed -n 's/^BENCH /client /p' "$work/client.txt"
median_curl "stream plain" "http://127.0.0.1:$NV_UPLOAD_NGINX_PORT/files/bench.bin"
median_curl "stream tls" -k "https://127.0.0.1:$NV_UPLOAD_NGINX_TLS_PORT/files/bench.bin"
median_curl "upload plain" -H "Expect:" -F "file=@$bench_file" "http://127.0.0.1:$NV_UPLOAD_PHP_PORT/index.php"
