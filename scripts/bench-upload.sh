#!/usr/bin/env bash
# Times streaming and upload, by hand (not a test): a body of N MiB from nginx
# streamed to a callback that drops it, plain and over TLS, beside curl
# writing it to /dev/null; a multipart upload of a file of N MiB to PHP's
# CLI server beside curl -F to the same peer; and uploads the peer answers
# before the end of the body, beside curl: a 64 MiB file that a scripted peer
# answers with 200 after 6 % and closes, and a 200 MiB file that Apache and
# lighttpd refuse with 413 from the head (a 1 KiB body limit) while they read
# on. Medians of R runs, all in the same run, on loopback in a network
# namespace of its own.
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
script = ps.add(uploadpeers.UploadScript())
apache = ps.add(uploadpeers.Apache(work))
lighttpd = ps.add(uploadpeers.Lighttpd(work))
path = os.path.join(nginx.dir, "files", "bench.bin")
# Files of zeros for the early replies, sparse.
early = {}
for name, size in (("64mib", 64 << 20), ("200mib", 200 << 20)):
    early[name] = os.path.join(work, name + ".bin")
    with open(early[name], "wb") as f:
        f.truncate(size)
win = lambda p: "Z:" + p.replace("/", "\\")
with open(os.path.join(work, "ports.env"), "w") as f:
    f.write("export NV_UPLOAD_NGINX_PORT=%d NV_UPLOAD_NGINX_TLS_PORT=%d NV_UPLOAD_PHP_PORT=%d\n"
            "export NV_UPLOAD_BENCH_FILE='%s' bench_file='%s'\n"
            % (nginx.ports["plain"], nginx.ports["tls"], php.port, win(path), path))
    answer_at = (64 << 20) * 6 // 100
    f.write("export NV_UPLOAD_BENCH_EARLY='200 after 6 %% of 64 MiB|%d|/answer-at/%d|%s;"
            "413 Apache, 200 MiB|%d|/index.html|%s;413 lighttpd, 200 MiB|%d|/index.html|%s'\n"
            % (script.port, answer_at, win(early["64mib"]), apache.port, win(early["200mib"]), lighttpd.port,
               win(early["200mib"])))
    f.write("early_answer_url='http://127.0.0.1:%d/answer-at/%d' early_64='%s'\n"
            "early_apache_url='http://127.0.0.1:%d/index.html' early_lighttpd_url='http://127.0.0.1:%d/index.html' "
            "early_200='%s'\n" % (script.port, answer_at, early["64mib"], apache.port, lighttpd.port, early["200mib"]))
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

# Early replies: the client's result and status, and curl's exit code,
# status and what it sent (curl -F without "Expect:", as the client sends).
echo "Uploads answered before the end of the body, ${runs} runs each:"
NV_UPLOAD_BENCH_RUNS=$runs ip netns exec "$ns" wine "$bin/test_httpupload.exe" --gtest_also_run_disabled_tests \
  --gtest_filter=Bench.DISABLED_EarlyReplies >"$work/early.txt" 2>&1 </dev/null || { cat "$work/early.txt"; exit 1; }
sed -n 's/^BENCH early /client /p' "$work/early.txt"
early_curl() {
  local name=$1 url=$2 file=$3 times=() out rc
  for _ in $(seq "$runs"); do
    rc=0
    out=$(ip netns exec "$ns" curl -s -o /dev/null -H "Expect:" -F "file=@$file" \
      -w '%{http_code} %{size_upload} %{time_total}' "$url") || rc=$?
    times+=("${out##* } $rc ${out% *}")
  done
  printf '%s\n' "${times[@]}" | sort -n | awk -v n="$name" \
    '{ t[NR] = $1 * 1000; rc = $2; code = $3; sent = $4 } END { m = t[int((NR + 1) / 2)]; printf "curl   %-24s exit %d status %s, %d bytes sent: median %.2f ms (min %.2f, max %.2f, %d runs)\n", n, rc, code, sent, m, t[1], t[NR], NR }'
}
early_curl "200 after 6 % of 64 MiB" "$early_answer_url" "$early_64"
early_curl "413 Apache, 200 MiB" "$early_apache_url" "$early_200"
early_curl "413 lighttpd, 200 MiB" "$early_lighttpd_url" "$early_200"
