#!/usr/bin/env bash
# Times the read-out loop, by hand (not a test): N read-outs in a row of each
# family in one process through nivora.dll (readout_host.exe under Wine),
# beside curl making the same HTTP requests (one curl per request; a read-out
# is the sum of its requests) and the minimal Windows Sockets client
# (tests/bench/winsock_get.cpp) sending the same request bytes under the same
# Wine, all in the same run. The requests are those the device peers recorded
# of the library's own read-outs. Velmar reads from its web simulator, ACTi,
# Sony and Axis from device pages served by nginx, ONVIF from the ONVIF device
# simulator over WS-Security and over HTTP Digest, there also beside the npm
# onvif client. Every read-out must answer 0. Everything runs in a test bed of
# its own.
#
# ACTi is also read over HTTPS beside curl (-k), and ONVIF over both logins,
# in interleaved rounds (NV_BENCH_ROUNDS, default 5; the figures: medians of
# the rounds), beside another build when NV_BENCH_BASELINE_BIN names its bin
# folder (readout_host.exe and nivora.dll, e.g. a clean clone of an earlier
# commit built with scripts/build.sh). That build's ONVIF requests must be
# the same but for the logins' nonces, times and digests.
#
# For ONVIF, curl and the minimal client send the WS-Security read-out's
# POSTs (token included) to a device without a login, since a nonce is taken
# once only; curl does the Digest logins itself (--digest), the minimal client
# sends those POSTs without their Authorization line to the same device.
#
# Needs root and the npm client (scripts/install-deps.sh); builds the DLL and
# its tests (scripts/build.sh) when they are missing.
# Usage: scripts/bench-readout.sh [read-outs]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
count=${1:-50}
[ "$count" -ge 2 ] 2>/dev/null || { echo "usage: scripts/bench-readout.sh [read-outs, at least 2]" >&2; exit 2; }
bin=${NV_BIN_DIR:-$root/build/x64/bin}
# shellcheck source=scripts/benchbed.sh
. "$root/scripts/benchbed.sh"
bench_need_root
bench_need_npm_client
bench_need_build "$bin" readout_host.exe nivora.dll winsock_get.exe
if [ -n "${NV_BENCH_BASELINE_BIN:-}" ]; then
  for f in readout_host.exe nivora.dll; do
    [ -e "$NV_BENCH_BASELINE_BIN/$f" ] || { echo "bench-readout.sh: NV_BENCH_BASELINE_BIN has no $f" >&2; exit 1; }
  done
fi

bench_workdir readout
bench_bed_up "$work/bed.env" "$root/build/bench-wineprefix"
export NV_TESTBED_ENV=$work/bed.env NV_BIN_DIR=$bin
ip netns exec "$NV_NS_HOST" /usr/bin/python3 - "$root" "$work" "$count" <<'EOF'
import hashlib, json, os, re, statistics, subprocess, sys, time
root, work, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
sys.path.insert(0, os.path.join(root, "tests", "e2e"))
import bedlib, peers, readoutlib
import test_acti_readout as acti, test_axis_readout as axis, test_sony_readout as sony
import test_velmar_readout as velmar

env = bedlib.bed()
USER, PASSWORD = "admin", "1234"
VELMAR, ACTI, SONY, AXIS = "10.77.1.10", "10.77.1.11", "10.77.2.10", "10.77.2.11"
WSSE, DIGEST, OPEN = "10.77.1.20", "10.77.1.21", "10.77.1.22"


class Request:
    """One request a peer recorded, the status it answered, and whether it
    is what the library sends."""

    def __init__(self, method, target, headers, body, status, exact=True):
        self.method, self.target, self.headers, self.body = method, target, headers, body
        self.status, self.exact = status, exact

    def header(self, name):
        return next((v for k, v in self.headers if k.lower() == name.lower()), None)

    def raw(self, host, keep=("authorization",)):
        """The request bytes for one connection of the minimal client: as
        sent, but Connection: close (it reads up to the peer's close), the
        given Host, and Authorization only if kept."""
        lines = ["%s %s HTTP/1.1" % (self.method, self.target)]
        for k, v in self.headers:
            if k.lower() == "connection":
                v = "close"
            elif k.lower() == "host":
                v = host
            elif k.lower() == "authorization" and "authorization" not in keep:
                continue
            lines.append("%s: %s" % (k, v))
        return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1") + self.body


def from_nginx(nginx, dev, since):
    """The GETs nginx logged, rebuilt as the library sends them (the logged
    length must match)."""
    out = []
    for r in nginx.requests(dev, since):
        target = r["request"].split(" ")[1]
        raw = readoutlib.request_bytes(dev, target, USER, PASSWORD)
        head = raw.split(b"\r\n\r\n")[0].decode("latin-1").split("\r\n")
        out.append(Request("GET", target, [tuple(h.split(": ", 1)) for h in head[1:]], b"", r["status"],
                           r["length"] == len(raw) and r["status"] == 200))
    return out


def from_sim(record, dev, since):
    out = []
    for r in bedlib.simlib.read_records(record):
        if r.get("event") == "request" and r["dev"] == dev and r["t"] >= since:
            target = r["path"] + ("?" + r["query"] if r.get("query") else "")
            out.append(Request(r["method"], target, [tuple(h) for h in r["headers"]], bytes.fromhex(r["body_hex"]),
                               r.get("status") or 200))
    return out


def summary(times):
    """-> (median, total, first)"""
    return statistics.median(times), sum(times), times[0]


def nivora(type_, addr, tls=False, bin_dir=None):
    """N read-outs in one process -> (median ms, total ms, first ms); with
    `tls` over HTTPS on port 443, from the build in `bin_dir` (default the
    one under test)."""
    bin_dir = bin_dir or bedlib.BIN_DIR
    args = ["type=%d" % type_, "addr@hex=" + readoutlib.hexarg(addr), "repeat=%d" % count]
    if tls:
        args += ["ssl=1", "port=443"]
    args += readoutlib.text_args(USER, PASSWORD)
    rc, text, err = readoutlib.run_captured(readoutlib.wine_command(os.path.join(bin_dir, "readout_host.exe"),
                                                                   args), bin_dir, 3600)
    calls = readoutlib.calls_of(text)
    bad = [k for k, c in calls.items() if c.get("result") != "0"]
    if rc != 0 or len(calls) != count or bad:
        sys.exit("read-outs of %s failed (exit %d, %d calls, not 0: %s): %s %s"
                 % (addr, rc, len(calls), bad[:5], text[-1500:], err))
    return summary([float(calls[("0", str(i))]["ms"]) for i in range(count)])


def digest_login(challenge, nivora_login, nc, method):
    """An Authorization value like the library's (its algorithm, uri, qop,
    cnonce) for the newest challenge and this count."""
    def params(text):
        return dict((k.lower(), v.strip('"')) for k, v in re.findall(r'(\w+)=("[^"]*"|[^,\s]+)', text))
    c, mine = params(challenge), params(nivora_login)
    algorithm = mine.get("algorithm", "MD5")
    h = lambda text: hashlib.new("sha256" if algorithm.upper() == "SHA-256" else "md5",
                                 text.encode("utf-8")).hexdigest()
    ha1 = h("%s:%s:%s" % (USER, c["realm"], PASSWORD))
    ha2 = h("%s:%s" % (method, mine["uri"]))
    ncs = "%08x" % nc
    response = h(":".join([ha1, c["nonce"], ncs, mine["cnonce"], "auth", ha2]))
    return ('Digest username="%s", realm="%s", nonce="%s", uri="%s", algorithm=%s, response="%s", qop=auth, '
            'nc=%s, cnonce="%s"' % (USER, c["realm"], c["nonce"], mine["uri"], algorithm, response, ncs,
                                    mine["cnonce"]))


def curl(requests, base, options=()):
    """The requests of one read-out, N times, one curl each (with `options`)
    -> (median ms, total ms, first ms) of their sums. Each answer must have the
    status the library got; a Digest login is made anew from the newest
    challenge."""
    cmds = []
    for i, req in enumerate(requests):
        cmd = ["curl"] + list(options) + ["-s", "-o", "/dev/null", "-D", os.path.join(work, "curl-head"), "-w",
               "%{http_code} %{time_total}", "-X", req.method]
        for k, v in req.headers:
            if k.lower() not in ("host", "content-length", "authorization"):
                cmd += ["-H", "%s: %s" % (k, v)]
        if req.body:
            name = os.path.join(work, "curl-body-%d" % i)
            with open(name, "wb") as f:
                f.write(req.body)
            cmd += ["-H", "Expect:", "--data-binary", "@" + name]
        cmds.append(cmd + [base + req.target])
    times = []
    for _ in range(count):
        total, challenge, nc = 0.0, None, 0
        for req, cmd in zip(requests, cmds):
            login = req.header("authorization")
            if login and login.startswith("Digest "):
                nc += 1
                cmd = cmd[:-1] + ["-H", "Authorization: " + digest_login(challenge, login, nc, req.method), cmd[-1]]
            elif login:
                cmd = cmd[:-1] + ["-H", "Authorization: " + login, cmd[-1]]
            out = subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True, timeout=60).stdout.decode()
            code, seconds = out.split()
            if int(code) != req.status:
                sys.exit("curl got %s: %s" % (code, " ".join(cmd)))
            if code == "401":
                with open(os.path.join(work, "curl-head"), errors="replace") as f:
                    challenge = next(l.split(":", 1)[1] for l in f if l.lower().startswith("www-authenticate:"))
                nc = 0
            total += float(seconds) * 1000
        times.append(total)
    return summary(times)


def minimal(requests, dev, port=80, keep=("authorization",)):
    """The same request bytes from the minimal client -> (median ms, total ms, first ms)."""
    names = []
    for i, req in enumerate(requests):
        name = os.path.join(work, "minimal-%s-%d.req" % (dev, i))
        with open(name, "wb") as f:
            f.write(req.raw(dev, keep))
        names.append("@" + name)
    cmd = [bedlib.WINE, os.path.join(bedlib.BIN_DIR, "winsock_get.exe"), dev, "%s:%d" % (dev, port),
           ",".join(names), str(count), "65536"]
    rc, text, err = readoutlib.run_captured(cmd, bedlib.BIN_DIR, 3600)
    m = re.search(r"median ([\d.]+) ms, .*first ([\d.]+) ms, total ([\d.]+) ms", text)
    if rc != 0 or not m:
        sys.exit("minimal client failed: %s %s" % (text, err))
    return float(m.group(1)), float(m.group(3)), float(m.group(2))


def npm(ip, wsse, repeat=None):
    """N read-outs' requests after a connect, as bench-onvif.sh makes them ->
    (median ms, total ms, first ms) of the sums of each four."""
    repeat = repeat or count
    job = {"host": ip, "user": USER, "password": PASSWORD, "wsse": wsse, "allow": ["10.77.1.0/24"],
           "setup": ["connect"], "steps": ["time", "interfaces", "protocols", "info"], "repeat": repeat,
           "quiet": True}
    client = os.path.join(root, "tests", "onvif-client")
    out = subprocess.run(["node", os.path.join(client, "check.js"), json.dumps(job)], cwd=client,
                         stdin=subprocess.DEVNULL, capture_output=True, timeout=3600).stdout.decode()
    lines = [json.loads(l) for l in out.splitlines()][1:-1]
    if len(lines) != 4 * repeat or not all(l["ok"] for l in lines):
        sys.exit("npm onvif client failed: %s" % out[-1500:])
    return summary([sum(l["ms"] for l in lines[i:i + 4]) for i in range(0, len(lines), 4)])


rows = []


def row(family, client, figures, requests):
    rows.append((family, client, figures, requests))
    print("%-20s %-26s median %7.2f ms  total %8.1f ms  first %7.2f ms  %4.1f requests"
          % ((family, client) + figures + (requests,)))
    sys.stdout.flush()


def measured(records, run, per=None):
    """run() and the requests the peer saw meanwhile: -> (figures, the
    requests), or with `per` read-outs (figures, requests per read-out)."""
    since = time.time()
    figures = run()
    time.sleep(0.5)   # the peer's record of the last request
    reqs = records(since)
    return (figures, reqs) if per is None else (figures, len(reqs) / per)


ps = peers.PeerSet()
sims = []
try:
    cert, key = os.path.join(work, "device.pem"), os.path.join(work, "device.key")
    peers.self_signed(cert, key, "device")

    # Velmar: its web simulator, one HModel device (GET /config.txt, POST /system/network.php).
    control = os.path.join(work, "velmar.json")
    with open(control, "w") as f:
        json.dump({VELMAR: {"model": velmar.ROWS[velmar.H_ROW]}}, f)
    vsim = bedlib.Sim(env["NV_NS_LAN1"], "velmar_web.py", ["--bind-ip", VELMAR, "--control", control], work)
    sims.append(vsim)

    # ACTi, Sony and Axis: the pages of the family tests' first device, from nginx.
    lan1 = ps.add(readoutlib.NginxDevices(work, env["NV_NS_LAN1"], {ACTI: {
        "auth": (USER, PASSWORD), "pages": {acti.SYSTEM: acti.system_page(ACTI), acti.UPDATE: acti.update_page(ACTI)},
        "args": {acti.SYSTEM: (acti.system_target().split("?", 1)[1], "ERROR: user name or password")}}},
        cert, key))
    lan2 = ps.add(readoutlib.NginxDevices(work, env["NV_NS_LAN2"], {
        SONY: {"auth": (USER, PASSWORD), "pages": {sony.INQUIRY: sony.inquiry_page(SONY)}},
        AXIS: {"auth": (USER, PASSWORD), "pages": {axis.PAGE: axis.param_page(AXIS)}}}, cert, key))

    # ONVIF: one device with WS-Security, one with Digest, one without a login.
    control = os.path.join(work, "onvif.json")
    with open(control, "w") as f:
        json.dump({"*": {"user": USER, "password": PASSWORD}, WSSE: {"auth": "wsse"}, DIGEST: {"auth": "digest"},
                   OPEN: {"auth": "none"}}, f)
    osim = bedlib.Sim(env["NV_NS_LAN1"], "onvif_sim.py", ["--device-ips", "%s-%s" % (WSSE, OPEN.split(".")[3]),
                                                         "--control", control], work)
    sims.append(osim)

    print("%d read-outs of each family in one process (ms per read-out; requests per read-out):" % count)
    families = [("Velmar", 0, VELMAR, lambda s: from_sim(vsim.record, VELMAR, s)),
                ("ACTi", 3, ACTI, lambda s: from_nginx(lan1, ACTI, s)),
                ("Sony", 4, SONY, lambda s: from_nginx(lan2, SONY, s)),
                ("Axis", 2, AXIS, lambda s: from_nginx(lan2, AXIS, s))]
    for family, type_, dev, records in families:
        figures, reqs = measured(records, lambda: nivora(type_, dev))
        per = len(reqs) // count
        if len(reqs) != per * count or not all(r.exact for r in reqs):
            sys.exit("%s: %d requests for %d read-outs, or other than the library's read-out GETs"
                     % (family, len(reqs), count))
        row(family, "nivora", figures, per)
        row(family, "curl", *measured(records, lambda: curl(reqs[:per], "http://%s" % dev), count))
        row(family, "minimal Winsock client", *measured(records, lambda: minimal(reqs[:per], dev), count))

    # ACTi over HTTPS (the same nginx on port 443), the library beside curl
    # and, with NV_BENCH_BASELINE_BIN, beside another build's readout_host.exe
    # and nivora.dll: interleaved rounds of N read-outs each, the medians of
    # the rounds' figures.
    rounds = int(os.environ.get("NV_BENCH_ROUNDS", "5"))
    baseline = os.environ.get("NV_BENCH_BASELINE_BIN")
    family = "ACTi, HTTPS"
    since = time.time()
    nivora(3, ACTI, tls=True)
    time.sleep(0.5)
    reqs = from_nginx(lan1, ACTI, since)
    per = len(reqs) // count
    if len(reqs) != per * count or not all(r.exact for r in reqs) or \
            any((r["port"], r["tls"]) != (443, "on") for r in lan1.requests(ACTI, since)):
        sys.exit("%s: %d requests for %d read-outs, or other than the library's read-out GETs over TLS"
                 % (family, len(reqs), count))
    clients = [("nivora", lambda: nivora(3, ACTI, tls=True))]
    if baseline:
        clients.append(("nivora, baseline build", lambda: nivora(3, ACTI, tls=True, bin_dir=baseline)))
    clients.append(("curl", lambda: curl(reqs[:per], "https://%s" % ACTI, ("-k",))))
    runs = dict((name, []) for name, _ in clients)
    for r in range(rounds):
        for name, run in clients:
            runs[name].append(run())
        print("%-20s round %d of %d: %s" % (family, r + 1, rounds, ", ".join(
            "%s %.2f ms" % (name, runs[name][-1][0]) for name, _ in clients)))
    medians = {}
    for name, _ in clients:
        medians[name] = tuple(statistics.median(f[i] for f in runs[name]) for i in range(3))
        row(family, name, medians[name], per)
    print("%-20s nivora / curl %.2f" % (family, medians["nivora"][0] / medians["curl"][0])
          + ("; baseline / nivora %.2f, baseline / curl %.2f"
             % (medians["nivora, baseline build"][0] / medians["nivora"][0],
                medians["nivora, baseline build"][0] / medians["curl"][0]) if baseline else ""))

    url = "http://%s/onvif/device_service"
    records_of = lambda dev: (lambda s: from_sim(osim.record, dev, s))
    # The baseline build's ONVIF read-outs run in the same rounds,
    # interleaved with this build's, and must send the same requests, byte
    # for byte but for the nonces, times and digests of the logins.

    def masked(req):
        body = re.sub(rb"(<wsse:(?:Password|Nonce)\b[^>]*>|<wsu:Created>)[^<]*", rb"\1*", req.body)
        headers = [(k, re.sub(r'\b(nonce|cnonce|response)="[^"]*"', r'\1="*"', v)) for k, v in req.headers]
        return (req.method, req.target, headers, body)

    def onvif_rounds(dev):
        """`rounds` rounds of N read-outs, this build's and the base build's in
        turn -> (figures, requests) per build; figures are the medians of
        the rounds' medians, totals and firsts."""
        runs = {"nivora": []} if not baseline else {"nivora": [], "base": []}
        for _ in range(rounds):
            for name in runs:
                bin_dir = baseline if name == "base" else None
                runs[name].append(measured(records_of(dev), lambda: nivora(5, url % dev, bin_dir=bin_dir)))
        out = {}
        for name, results in runs.items():
            figures = tuple(statistics.median(r[0][k] for r in results) for k in range(3))
            out[name] = (figures, results[-1][1])
        return out

    for login, dev, wsse in (("WS-Security", WSSE, True), ("HTTP Digest", DIGEST, False)):
        family = "ONVIF, " + login
        by_build = onvif_rounds(dev)
        figures, reqs = by_build["nivora"]
        row(family, "nivora", figures, len(reqs) / count)
        per = len(reqs) // count
        if len(reqs) != per * count:
            sys.exit("%s: %d requests for %d read-outs" % (family, len(reqs), count))
        if baseline:
            base_figures, base_reqs = by_build["base"]
            row(family, "nivora, base build", base_figures, len(base_reqs) / count)
            if [masked(r) for r in base_reqs] != [masked(r) for r in reqs]:
                sys.exit("%s: the base build's requests differ from this build's" % family)
            print("%-20s requests of both builds the same but for nonces, times and digests (%d)"
                  % (family, len(reqs)))
        done = reqs[:per]
        # Its requests per read-out without those of its connect: N read-outs less one.
        _, once = measured(records_of(dev), lambda: npm(dev, wsse, 1))
        figures, reqs = measured(records_of(dev), lambda: npm(dev, wsse))
        row(family, "npm onvif", figures, (len(reqs) - len(once)) / (count - 1))
        if wsse:
            row(family, "curl, no-login device", *measured(records_of(OPEN), lambda: curl(done, "http://" + OPEN),
                                                            count))
        else:
            row(family, "curl", *measured(records_of(dev), lambda: curl(done, "http://" + dev), count))
        least, least_per = measured(records_of(OPEN), lambda: minimal(done, OPEN, keep=()), count)
        row(family, "minimal, no-login device", least, least_per)
        print("%-20s nivora / minimal %.2f" % (family, by_build["nivora"][0][0] / least[0])
              + ("; base build / minimal %.2f" % (by_build["base"][0][0] / least[0]) if baseline else ""))
finally:
    for sim in sims:
        sim.stop()
    ps.stop()

print()
print("| family | client | median ms per read-out | total ms, %d read-outs | first ms | requests per read-out |"
      % count)
print("|---|---|---|---|---|---|")
for family, client, (med, total, first), reqs in rows:
    print("| %s | %s | %.2f | %.0f | %.1f | %.1f |" % (family, client, med, total, first, reqs))
EOF
