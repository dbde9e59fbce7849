#!/usr/bin/env bash
# Times the HTTP client, by hand (not a test): one read-out-sized GET against
# nginx, plain and TLS, direct and through a CONNECT proxy (tinyproxy), the
# median of N runs beside curl making the same requests in the same run; and
# the reply parser's throughput on a 16 MiB chunked body.
#
# Needs root (it makes a network namespace of its own) and a build with the
# tests (scripts/build.sh). Usage: scripts/bench-http.sh [runs] [page bytes]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
runs=${1:-50}
page_bytes=${2:-4096}
bin=${NV_BIN_DIR:-$root/build/x64/bin}
# shellcheck source=scripts/benchbed.sh
. "$root/scripts/benchbed.sh"
bench_need_root
bench_need_build "$bin" test_httppeers.exe test_httprequest.exe winsock_get.exe

ns=nvbench-http-$$
bench_workdir http
peer_pid=
bench_before_down() {
  if [ -n "$peer_pid" ]; then kill "$peer_pid" 2>/dev/null || true; wait "$peer_pid" 2>/dev/null || true; fi
}
bench_loopback_up "$ns"

# nginx and tinyproxy through the test peers; their ports go to an env file.
ip netns exec "$ns" /usr/bin/python3 - "$root/tests/e2e" "$work" "$page_bytes" >"$work/peers.log" 2>&1 <<'EOF' &
import os, signal, sys, time
sys.path.insert(0, sys.argv[1])
import peers
work, size = sys.argv[2], int(sys.argv[3])
ps = peers.PeerSet()
signal.signal(signal.SIGTERM, lambda *a: (ps.stop(), sys.exit(0)))
certs = ps.add(peers.Certs(work))
page = bytes((i * 7 + 13) % 95 + 32 for i in range(size))
mib = bytes(range(256)) * 4096
nginx = ps.add(peers.Nginx(work, certs, "admin", "unused",
                           {"open/page.txt": page, "open/1m.bin": mib, "open/64m.bin": mib * 64}))
proxy = ps.add(peers.Tinyproxy(work, "tinyproxy"))
with open(os.path.join(work, "ports.env"), "w") as f:
    f.write("export NV_HTTP_NGINX_PORT=%d NV_HTTP_NGINX_TLS_SELF_PORT=%d NV_HTTP_TINYPROXY_PORT=%d\n"
            % (nginx.ports["plain"], nginx.ports["tls_self"], proxy.port))
while True:
    time.sleep(1)
EOF
peer_pid=$!
for _ in $(seq 100); do [ -f "$work/ports.env" ] && break; sleep 0.1; done
[ -f "$work/ports.env" ] || { cat "$work/peers.log" >&2; echo "bench-http.sh: the peers did not start" >&2; exit 1; }
# shellcheck disable=SC1091
. "$work/ports.env"
path=/open/page.txt

median_curl() {
  local name=$1; shift
  local times=()
  for _ in $(seq "$runs"); do
    times+=("$(ip netns exec "$ns" curl -s -o /dev/null -w '%{time_total}' "$@")")
  done
  printf '%s\n' "${times[@]}" | sort -n | awk -v n="$name" -v b="$page_bytes" \
    '{ t[NR] = $1 * 1000 } END { printf "curl   %-12s %6d bytes: median %.2f ms (min %.2f, max %.2f, %d runs)\n", n, b, t[int((NR + 1) / 2)], t[1], t[NR], NR }'
}

echo "HTTP client beside curl, ${runs} runs each, a ${page_bytes}-byte page:"
NV_HTTP_BENCH_PATH=$path NV_HTTP_BENCH_RUNS=$runs \
  ip netns exec "$ns" wine "$bin/test_httppeers.exe" --gtest_also_run_disabled_tests \
  --gtest_filter=Bench.DISABLED_RequestTimes >"$work/client.txt" 2>&1 </dev/null || { cat "$work/client.txt"; exit 1; }
sed -n 's/^BENCH /client /p' "$work/client.txt"
median_curl "plain direct" "http://127.0.0.1:$NV_HTTP_NGINX_PORT$path"
median_curl "tls direct" -k "https://127.0.0.1:$NV_HTTP_NGINX_TLS_SELF_PORT$path"
median_curl "plain proxy" -p -x "http://127.0.0.1:$NV_HTTP_TINYPROXY_PORT" "http://127.0.0.1:$NV_HTTP_NGINX_PORT$path"
median_curl "tls proxy" -k -p -x "http://127.0.0.1:$NV_HTTP_TINYPROXY_PORT" \
  "https://127.0.0.1:$NV_HTTP_NGINX_TLS_SELF_PORT$path"

echo "The platform's floor: a minimal Windows Sockets client under the same Wine:"
for read in 8191 65536; do
  ip netns exec "$ns" wine "$bin/winsock_get.exe" "plain direct" "$NV_HTTP_NGINX_PORT" "$path" "$runs" "$read" \
    </dev/null 2>&1 | sed -n 's/^BENCH /winsock /p'
done
echo "The same with what the HTTP client does besides, one step at a time (65536-byte reads):"
for steps in startup resolve timer linger timeouts select startup,resolve,timer,linger,timeouts,select; do
  ip netns exec "$ns" wine "$bin/winsock_get.exe" "+$steps" "$NV_HTTP_NGINX_PORT" "$path" "$runs" 65536 "$steps" \
    </dev/null 2>&1 | sed -n 's/^BENCH /winsock /p'
done

body_runs=${NV_HTTP_BENCH_BODY_RUNS:-5}
echo "Bodies of 1 MiB and 64 MiB, ${body_runs} runs each:"
NV_HTTP_BENCH_BODIES="/open/1m.bin /open/64m.bin" NV_HTTP_BENCH_BODY_RUNS=$body_runs \
  ip netns exec "$ns" wine "$bin/test_httppeers.exe" --gtest_also_run_disabled_tests \
  --gtest_filter=Bench.DISABLED_BodyTimes >"$work/bodies.txt" 2>&1 </dev/null || { cat "$work/bodies.txt"; exit 1; }
sed -n 's/^BENCH /client /p' "$work/bodies.txt"
for body in 1m 64m; do
  for read in 8191 65536; do
    ip netns exec "$ns" wine "$bin/winsock_get.exe" "plain $body" "$NV_HTTP_NGINX_PORT" "/open/$body.bin" \
      "$body_runs" "$read" </dev/null 2>&1 | sed -n 's/^BENCH /winsock /p'
  done
  runs=$body_runs page_bytes=$(stat -c %s "$work/nginx/www/open/$body.bin" 2>/dev/null || echo 0) \
    median_curl "plain $body" "http://127.0.0.1:$NV_HTTP_NGINX_PORT/open/$body.bin"
  runs=$body_runs page_bytes=$(stat -c %s "$work/nginx/www/open/$body.bin" 2>/dev/null || echo 0) \
    median_curl "tls $body" -k "https://127.0.0.1:$NV_HTTP_NGINX_TLS_SELF_PORT/open/$body.bin"
done

echo "Reply parser:"
ip netns exec "$ns" wine "$bin/test_httprequest.exe" --gtest_also_run_disabled_tests \
  --gtest_filter=Bench.DISABLED_ChunkedParserThroughput >"$work/parser.txt" 2>&1 </dev/null || { cat "$work/parser.txt"; exit 1; }
sed -n 's/^BENCH /client /p' "$work/parser.txt"
